// The Result record as compact JSON text, written straight from the Python
// dictionary the analysis returns: the very text that converting it to
// nlohmann::json through the C++ interface and dumping it gives, without
// building the JSON value (a map per dictionary, a node per number) first.
#pragma once

#include <Python.h>

#include <optional>
#include <string>

namespace korvane_detect {

// The text of `record`, or nullopt for what it does not cover: anything
// but exact dicts with plain str keys (no control character, quote or
// backslash), exact lists and tuples, None, bool, exact int within 64 bits
// and exact float, and nesting deeper than a record has. A caller then
// takes the C++ interface's path, which converts (or refuses) such values
// by its own rules. Runs no Python code; the caller holds the interpreter.
std::optional<std::string> record_text(PyObject* record);

}  // namespace korvane_detect
