// record_text against the C++ interface's own conversion: for every value
// it takes, the text must be what converting it with pybind11_json and
// dumping it as the detector does gives; everything else it must leave to
// the interface, without an error left set.
#include "call/record_text.hpp"

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <pybind11_json/pybind11_json.hpp>
#include <string>

namespace py = pybind11;

namespace {

// Types the record never holds, to see that subclasses are left alone.
constexpr const char* kClasses = R"(
class F(float): pass
class I(int): pass
class D(dict): pass
class L(list): pass
loop = []
loop.append(loop)
deep = []
for _ in range(40):
    deep = [deep]
)";

py::dict& names() {
  static py::scoped_interpreter interpreter;
  static py::dict globals = [] {
    py::dict g;
    g["__builtins__"] = py::module_::import("builtins");
    py::exec(kClasses, g);
    return g;
  }();
  return globals;
}

py::object value_of(const char* expression) { return py::eval(expression, names()); }

std::string interface_text(const py::object& value) {
  const nlohmann::json converted = value.cast<nlohmann::json>();
  return converted.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

class Covered : public testing::TestWithParam<const char*> {};

TEST_P(Covered, TextIsTheInterfacesDump) {
  const py::object value = value_of(GetParam());
  const auto text = korvane_detect::record_text(value.ptr());
  ASSERT_TRUE(text.has_value()) << GetParam();
  EXPECT_EQ(*text, interface_text(value)) << GetParam();
}

INSTANTIATE_TEST_SUITE_P(
    Values, Covered,
    testing::Values(
        // Floats: shortest round-trip digits, exponents, signed zero,
        // extremes; NaN and infinities as null.
        "0.0", "-0.0", "1.0", "-2.5", "0.1", "1/3", "1e-7", "1e-5", "123456789.0", "1e16",
        "1e21", "1e22", "1.5e300", "5e-324", "2.2250738585072014e-308",
        "1.7976931348623157e308", "97.70717327219128", "float('nan')", "float('inf')",
        "-float('inf')",
        // Integers across both 64-bit ranges.
        "0", "-1", "9159", "2**53 + 1", "2**63 - 1", "-2**63", "2**63", "2**64 - 1",
        "None", "True", "False",
        // Containers: keys in ascending byte order, whatever the insertion
        // order; UTF-8 keys sort by their bytes.
        "{}", "[]", "()", "{'b': 1, 'a': 2.5, 'B': None}", "(1, 2.0, None)",
        "{'\u00e9': 1, 'e': 2, 'f': 3, '\u00c9': 4, '\u65e5': 5, '': 6}",
        "{'z': {'y': [1.0, -0.0, [float('nan')]], 'x': {}}, 'a': [True, False, ()]}",
        // A record's shape, silent and sounding.
        "{'silence_state': {'max_signal': 0.0, 'silence_threshold': 0.003, 'silence': True},"
        " 'above_db_threshold_stats': None, 'spatial_coefficient_of_variation': None,"
        " 'median_fluctuation_strength': None, 'noise': False}",
        "{'silence_state': {'max_signal': 0.78, 'silence_threshold': 0.003, 'silence': False},"
        " 'above_db_threshold_stats': {'total_count': 9159, 'db_threshold': -70.0,"
        " 'above_db_val_count': 8949, 'above_db_val_percentage': 97.70717327219128},"
        " 'spatial_coefficient_of_variation': {'cv_threshold': -70.0, 'cv': float('inf'),"
        " 'cv_percentage': 97.7}, 'median_fluctuation_strength': {'abs_fs_count': [46.69, 1e-300],"
        " 'abs_fs_ratio': [0.667, float('nan')]}, 'noise': True}"));

class LeftToTheInterface : public testing::TestWithParam<const char*> {};

TEST_P(LeftToTheInterface, NoTextAndNoErrorSet) {
  const py::object value = value_of(GetParam());
  EXPECT_FALSE(korvane_detect::record_text(value.ptr()).has_value()) << GetParam();
  EXPECT_EQ(PyErr_Occurred(), nullptr) << GetParam();
}

INSTANTIATE_TEST_SUITE_P(
    Values, LeftToTheInterface,
    testing::Values(
        // Beyond 64 bits: the interface refuses them.
        "2**64", "-2**63 - 1", "{'a': [2**70]}",
        // Kinds it converts by rules of its own, or refuses.
        "'text'", "{'a': 'text'}", "b'bytes'", "{'a': 1j}", "{'a': {1, 2}}", "{1: 2}",
        "{(1,): 2}",
        // Subclasses, which it reads through their own methods.
        "F(1.5)", "I(3)", "D(a=1)", "L([1])", "{'a': F(2.0)}",
        // Keys it would escape.
        "{'a\"b': 1}", "{'a\\\\b': 1}", "{'a\\nb': 1}", "{'\\x7f\\x01': 1}",
        // A key that is not UTF-8, which the interface fails to convert.
        "{'\\ud800': 1}",
        // Containers inside themselves, or nested past any record.
        "loop", "{'a': loop}", "deep"));

}  // namespace
