// Prints the Result record of one second of noise. Run it with the bundle
// as working directory; started elsewhere, it says so and exits with 2.
#include <cstdio>
#include <exception>
#include <random>
#include <vector>

#include <korvane_bundle.h>
#include <korvane_wrapper.h>

int main() {
  try {
    korvane_bundle::check_working_directory();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }

  std::mt19937 gen(42);
  std::normal_distribution<double> noise(0.0, 0.3);
  std::vector<double> samples(16000);
  for (double& s : samples) s = noise(gen);

  nlohmann::json result;
  try {
    korvane_wrapper::initialize();
    korvane_wrapper::detect_signal_wrapper(result, samples, 16000);
  } catch (const std::exception&) {
    // The library has printed the error, one line per layer; printing
    // e.what() again (or letting std::terminate do it) would repeat it.
    korvane_wrapper::finalize();
    return 2;
  }
  std::printf("%s\n", result.dump(2).c_str());
  korvane_wrapper::finalize();
  return result["noise"].get<bool>() ? 0 : 1;
}
