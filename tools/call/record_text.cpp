#include "call/record_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvane_detect {
namespace {

// A Result record nests three deep; anything far deeper (or a container
// inside itself) is left to the interface, which refuses it.
constexpr int kMaxDepth = 16;

// Keys that nlohmann writes unchanged: no escaping to get right.
bool plain(std::string_view key) {
  return std::none_of(key.begin(), key.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\';
  });
}

template <class Integer>
void append_integer(std::string& out, Integer value) {
  char buffer[24];
  const char* end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, static_cast<size_t>(end - buffer));
}

bool append(PyObject* value, std::string& out, int depth);

bool append_int(PyObject* value, std::string& out) {
  // As the converter: a signed 64-bit integer if it fits, else unsigned.
  int overflow = 0;
  const long long s = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (overflow == 0) {
    if (s == -1 && PyErr_Occurred()) return false;
    append_integer(out, s);
    return true;
  }
  if (overflow < 0) return false;
  const unsigned long long u = PyLong_AsUnsignedLongLong(value);
  if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  append_integer(out, u);
  return true;
}

void append_float(double x, std::string& out) {
  // nlohmann's dump: null for what JSON cannot hold, else its shortest
  // round-trip digits.
  if (!std::isfinite(x)) {
    out += "null";
    return;
  }
  char buffer[64];
  const char* end = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, x);
  out.append(buffer, static_cast<size_t>(end - buffer));
}

bool append_sequence(PyObject* sequence, std::string& out, int depth) {
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(sequence);
  PyObject** items = PySequence_Fast_ITEMS(sequence);
  out += '[';
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    if (!append(items[i], out, depth + 1)) return false;
  }
  out += ']';
  return true;
}

bool append_dict(PyObject* dict, std::string& out, int depth) {
  // nlohmann's objects are maps: keys in ascending byte order.
  std::vector<std::pair<std::string_view, PyObject*>> items;
  items.reserve(static_cast<size_t>(PyDict_GET_SIZE(dict)));
  PyObject* key;
  PyObject* value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key)) return false;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(key, &size);
    if (!text) return false;
    const std::string_view name(text, static_cast<size_t>(size));
    if (!plain(name)) return false;
    items.emplace_back(name, value);
  }
  std::sort(items.begin(), items.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  out += '{';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    out += items[i].first;
    out += "\":";
    if (!append(items[i].second, out, depth + 1)) return false;
  }
  out += '}';
  return true;
}

bool append(PyObject* value, std::string& out, int depth) {
  if (depth > kMaxDepth) return false;
  if (value == Py_None) {
    out += "null";
    return true;
  }
  if (PyBool_Check(value)) {
    out += value == Py_True ? "true" : "false";
    return true;
  }
  if (PyLong_CheckExact(value)) return append_int(value, out);
  if (PyFloat_CheckExact(value)) {
    append_float(PyFloat_AS_DOUBLE(value), out);
    return true;
  }
  if (PyList_CheckExact(value) || PyTuple_CheckExact(value)) {
    return append_sequence(value, out, depth);
  }
  if (PyDict_CheckExact(value)) return append_dict(value, out, depth);
  return false;
}

}  // namespace

std::optional<std::string> record_text(PyObject* record) {
  std::string out;
  out.reserve(1024);
  if (!append(record, out, 0)) {
    // Whatever failed on the way (a key's UTF-8) is the interface's to report.
    PyErr_Clear();
    return std::nullopt;
  }
  return out;
}

}  // namespace korvane_detect
