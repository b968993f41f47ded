/*
 * Collects the block records of each input as JSON Lines in memory and has Python draw them when
 * the input's last task ends. opened() sets up a file's Records, block() adds to them through a
 * jsonl report, and finished() takes the text out, drops the Records and calls draw(). Events
 * carry task indexes; tasks_ turns them into file indexes, which pick the job, the records and the
 * picture path alike. A drawing that fails becomes a complaint to the collector.
 */
#include "output/plotter.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>

#include <pybind11/pybind11.h>

#include "output/collector.hpp"

namespace py = pybind11;

namespace korvane_detect {

std::vector<std::string> picture_paths(const std::vector<FileJob>& files, const std::string& dir) {
  std::vector<std::string> paths;
  std::set<std::string> taken;
  for (const FileJob& job : files) {
    std::string stem = "stdin";
    if (job.path != "-") {
      // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept.
      stem = job.name.substr(job.name.rfind('/') + 1);
      const auto dot = stem.rfind('.');
      // Only the last suffix goes, "take.1.wav" becoming "take.1"; a dot in first place is no
      // suffix, so ".wav" stays whole.
      if (dot != std::string::npos && dot > 0) stem.resize(dot);
      if (stem.empty() || stem == "." || stem == "..") stem = "input";
    }
    std::string name = stem;
    // The insert both tests a name and claims it. Inputs x.wav, x-2.wav and x.flac get x, x-2 and
    // x-3, as x-2 is taken by then.
    for (int n = 2; !taken.insert(name).second; ++n) name = stem + "-" + std::to_string(n);
    paths.push_back(dir + "/" + name + ".png");
  }
  return paths;
}

void prepare_picture_dir(const std::string& dir, const std::string& shown) {
  auto fail = [&](const std::string& why) {
    throw std::runtime_error("--plot: cannot write pictures to " + shown + ": " + why);
  };
  // Each missing parent in turn, as mkdir -p.
  for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    // For "/a/b" the parts are "/a" and then, with slash at npos, the whole path.
    const std::string part = dir.substr(0, slash);
    // EEXIST also comes when something other than a directory has that name; for the last part the
    // S_ISDIR check below catches it.
    if (!part.empty() && mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
      fail(std::string("cannot make ") + part + ": " + std::strerror(errno));
    }
    if (slash == std::string::npos) break;
  }
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) fail(std::strerror(errno));
  // stat() succeeded, so errno holds no reason here and ENOTDIR is named outright.
  if (!S_ISDIR(st.st_mode)) fail(std::strerror(ENOTDIR));
  if (access(dir.c_str(), W_OK | X_OK) != 0) fail(std::strerror(errno));
}

Plotter::Plotter(const std::vector<FileJob>& files, const std::vector<Task>& tasks,
                 const Settings& settings, const std::string& dir, Collector& collector)
    : files_(files),
      tasks_(tasks),
      settings_(settings),
      collector_(collector),
      pictures_(picture_paths(files, dir)) {}

Plotter::~Plotter() = default;

void Plotter::opened(size_t task, const AudioInfo& info) {
  const size_t file = tasks_[task].file;
  if (records_.count(file)) return;  // a later task of the same file
  Records& r = records_[file];
  r.info = info;
  ReportOptions jsonl;
  jsonl.per_channel = settings_.channel == kEachChannel;
  // The report writes into r.records by reference. That holds because map entries stay where they
  // are when others are added or erased.
  r.report = make_report(jsonl, r.records);
}

void Plotter::block(size_t task, const BlockResult& result) {
  const size_t file = tasks_[task].file;
  const auto found = records_.find(file);
  if (found == records_.end()) return;
  Records& r = found->second;
  r.report->block({files_[file].name, r.info}, result);
  ++r.blocks;
}

void Plotter::finished(size_t task, const std::string&, const std::string&) {
  const Task& t = tasks_[task];
  if (!t.last_of_file) return;
  const auto found = records_.find(t.file);
  if (found == records_.end()) return;  // never opened: no picture
  Records& r = found->second;
  const bool any = r.blocks > 0;
  // Copied, not referenced: the erase below destroys the Output that owns the text.
  const std::string text = r.records.text();
  records_.erase(found);
  if (any) draw(t.file, text);
}

namespace {

// A path as Python names files (os.fsdecode): any bytes, UTF-8 or not.
py::object path_object(const std::string& path) {
  PyObject* name = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
  if (name == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(name);
}

// Where plot() reads the spectrogram from: the file, or standard input
// again when it is a file (a stream is read once: the picture then has no
// spectrogram).
py::object audio_of(const FileJob& job) {
  if (job.path != "-") return path_object(job.path);
  struct stat st {};
  if (fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode)) return py::str("/dev/stdin");
  return py::none();
}

// Never returns an empty string, since draw() takes an empty error to mean that the picture was
// made.
std::string first_line(const std::string& text) {
  const std::string line = text.substr(0, text.find('\n'));
  return line.empty() ? "unknown error" : line;
}

}  // namespace

void Plotter::draw(size_t file, const std::string& text) {
  const AnalysisParams& a = settings_.analysis;
  std::string error;
  {
    // The lock is held for this inner scope only. The Python objects and the caught exception are
    // gone before it is released, and complain() is called without it.
    py::gil_scoped_acquire gil;
    try {
      const py::object loads = py::module_::import("json").attr("loads");
      py::list records;
      // Each line is parsed on its own; a last line without a newline is taken up to the end of
      // the text.
      for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        records.append(loads(py::str(text.substr(at, end - at))));
        at = end == std::string::npos ? text.size() : end + 1;
      }
      using namespace py::literals;
      py::module_::import("korvane_detect").attr("plot")(
          records, path_object(pictures_[file]), "audio"_a = audio_of(files_[file]),
          "block"_a = settings_.whole ? py::object(py::none()) : py::float_(settings_.block_seconds),
          "channel"_a = settings_.channel >= 0 ? py::object(py::int_(settings_.channel + 1))
                                               : py::object(py::none()),
          "window"_a = py::make_tuple(a.window.at(0), std::stod(a.window.at(1))),
          "nperseg"_a = a.nperseg, "noverlap"_a = a.noverlap, "nfft"_a = a.nfft,
          "db_threshold"_a = a.db_threshold);
    } catch (const py::error_already_set& e) {
      error = first_line(e.what());
    } catch (const std::exception& e) {
      error = first_line(e.what());
    }
  }
  if (!error.empty()) collector_.complain(file, "--plot: cannot draw " + pictures_[file] + ": " + error);
}

}  // namespace korvane_detect
