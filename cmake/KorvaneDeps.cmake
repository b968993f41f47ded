# Locates the header-only dependencies through the venv interpreter and proves,
# before anything is built, that the headers the compiler will actually pick
# up are the pinned ones.  A mismatch here would otherwise show up much later
# as an ABI problem at import time (pybind11 internals, NumPy C-API), so every
# check stops configuration with a message saying what was found instead.

# Runs a snippet with the venv interpreter and stores its stdout in OUT_VAR.
function(korvane_python_query OUT_VAR WHAT CODE)
  execute_process(
    COMMAND "${Python3_EXECUTABLE}" -c "${CODE}"
    OUTPUT_VARIABLE out
    ERROR_VARIABLE err
    RESULT_VARIABLE rc
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0 OR out STREQUAL "")
    message(FATAL_ERROR
      "korvane: could not determine ${WHAT} with ${Python3_EXECUTABLE}:\n${err}\n"
      "Run 'make setup' (scripts/setup.sh) to create .venv with requirements.txt.")
  endif()
  set(${OUT_VAR} "${out}" PARENT_SCOPE)
endfunction()

korvane_python_query(KORVANE_NUMPY_INCLUDE "the NumPy include dir"
  "import numpy; print(numpy.get_include())")
korvane_python_query(KORVANE_PYBIND11_INCLUDE "the pybind11 include dir"
  "import pybind11; print(pybind11.get_include())")
korvane_python_query(KORVANE_NLOHMANN_INCLUDE "the nlohmann json include dir"
  "import nlohmann_json, os; print(os.path.join(os.path.dirname(nlohmann_json.__file__), 'include'))")
# Not on PyPI, so a copy of the header is kept here (a wheel is built from the
# checkout and PyPI alone).
set(KORVANE_PYBIND11_JSON_INCLUDE "${PROJECT_SOURCE_DIR}/third_party/pybind11_json/include")

foreach(pair
    "KORVANE_NUMPY_INCLUDE|numpy/ndarrayobject.h"
    "KORVANE_PYBIND11_INCLUDE|pybind11/pybind11.h"
    "KORVANE_NLOHMANN_INCLUDE|nlohmann/json.hpp"
    "KORVANE_PYBIND11_JSON_INCLUDE|pybind11_json/pybind11_json.hpp")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 var)
  list(GET pair 1 hdr)
  if(NOT EXISTS "${${var}}/${hdr}")
    message(FATAL_ERROR
      "korvane: ${hdr} not found in ${${var}} (${var}).\n"
      "Run 'make setup' (scripts/setup.sh).")
  endif()
endforeach()

# Order matters: these come before every system directory so that nothing in
# /usr/include can shadow the pinned headers.
set(KORVANE_DEP_INCLUDE_DIRS
  "${KORVANE_PYBIND11_INCLUDE}"
  "${KORVANE_NLOHMANN_INCLUDE}"
  "${KORVANE_PYBIND11_JSON_INCLUDE}"
  "${KORVANE_NUMPY_INCLUDE}")

# Oldest NumPy C-API the extension relies on; keeps the compiled module
# loadable by any NumPy >= 1.23 while building against NumPy 2 headers.
set(KORVANE_NUMPY_DEFINITIONS
  NPY_TARGET_VERSION=NPY_1_23_API_VERSION
  NPY_NO_DEPRECATED_API=NPY_1_23_API_VERSION)

# ---------------------------------------------------------------------------
# Interpreter
# ---------------------------------------------------------------------------
if(NOT Python3_VERSION_MAJOR EQUAL 3 OR NOT Python3_VERSION_MINOR EQUAL 12)
  message(FATAL_ERROR
    "korvane: Python 3.12 is required, but ${Python3_EXECUTABLE} is ${Python3_VERSION}.")
endif()
# (A wheel's module links no libpython.)
if(NOT KORVANE_WHEEL AND NOT Python3_LIBRARY_RELEASE MATCHES "libpython3\\.12\\.so" AND NOT Python3_LIBRARIES MATCHES "libpython3\\.12\\.so")
  message(FATAL_ERROR
    "korvane: need the shared libpython3.12.so, found '${Python3_LIBRARIES}'.\n"
    "Use a CPython built with --enable-shared (pyenv: "
    "env PYTHON_CONFIGURE_OPTS=--enable-shared pyenv install 3.12).")
endif()

# ---------------------------------------------------------------------------
# Header checks
# ---------------------------------------------------------------------------
set(_korvane_check_dir "${CMAKE_BINARY_DIR}/korvane-checks")

# The checks parse pybind11 and nlohmann json, which takes a while, and
# configuration re-runs whenever a source file is added.  A passed check is
# remembered together with a fingerprint of the headers that carry the
# versions, the check's own text and the compiler, so it runs again only when
# one of those changes.
set(_korvane_fingerprint "${CMAKE_CXX_COMPILER}|${CMAKE_CXX_COMPILER_VERSION}|${Python3_INCLUDE_DIRS}")
foreach(f
    "${Python3_INCLUDE_DIRS}/patchlevel.h"
    "${KORVANE_PYBIND11_INCLUDE}/pybind11/detail/common.h"
    "${KORVANE_PYBIND11_INCLUDE}/pybind11/detail/internals.h"
    "${KORVANE_NUMPY_INCLUDE}/numpy/numpyconfig.h"
    "${KORVANE_NUMPY_INCLUDE}/numpy/_numpyconfig.h"
    "${KORVANE_NLOHMANN_INCLUDE}/nlohmann/json.hpp"
    "${KORVANE_PYBIND11_JSON_INCLUDE}/pybind11_json/pybind11_json.hpp")
  if(EXISTS "${f}")
    file(SHA256 "${f}" h)
  else()
    set(h missing)
  endif()
  string(APPEND _korvane_fingerprint "|${f}=${h}")
endforeach()

# Compiles SOURCE with exactly the include dirs and definitions the library
# uses; on failure prints the compiler's output (which carries the
# static_assert text) and stops. Syntax only: that is where a wrong header
# shows (templates are still instantiated), in half the time of an object,
# without a project to generate for each check.
function(korvane_header_check NAME WHAT SOURCE)
  string(SHA256 key "${SOURCE}|${KORVANE_DEP_INCLUDE_DIRS}|${KORVANE_NUMPY_DEFINITIONS}|${_korvane_fingerprint}")
  if("$CACHE{KORVANE_CHECK_PASSED_${NAME}}" STREQUAL key)
    message(STATUS "korvane: check ${NAME}: ok (unchanged)")
    return()
  endif()
  unset(KORVANE_CHECK_PASSED_${NAME} CACHE)
  set(dir "${_korvane_check_dir}/${NAME}")
  file(MAKE_DIRECTORY "${dir}")
  file(WRITE "${dir}/${NAME}.cpp" "${SOURCE}\n")
  set(incs ${KORVANE_DEP_INCLUDE_DIRS} ${Python3_INCLUDE_DIRS})
  set(args ${CMAKE_CXX17_STANDARD_COMPILE_OPTION} -fsyntax-only)
  foreach(i IN LISTS incs)
    list(APPEND args "-I${i}")
  endforeach()
  foreach(d IN LISTS KORVANE_NUMPY_DEFINITIONS)
    list(APPEND args "-D${d}")
  endforeach()
  execute_process(COMMAND "${CMAKE_CXX_COMPILER}" ${args} "${dir}/${NAME}.cpp"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR
      "korvane: configure check '${NAME}' failed: ${WHAT}\n"
      "Include dirs: ${incs}\n"
      "Compiler output:\n${out}\n"
      "korvane: configure check '${NAME}' failed: ${WHAT}")
  endif()
  set(KORVANE_CHECK_PASSED_${NAME} "${key}" CACHE INTERNAL "fingerprint of a passed configure check")
  message(STATUS "korvane: check ${NAME}: ok")
endfunction()

korvane_header_check(python_headers
  "Python.h is not from CPython 3.12"
  [=[
#include <Python.h>
static_assert(PY_MAJOR_VERSION == 3 && PY_MINOR_VERSION == 12,
              "Python.h must be CPython 3.12");
]=])

korvane_header_check(pybind11_version
  "pybind11 headers must be 2.13.x with internals version 5 (the ABI shared with other pybind11 modules)"
  [=[
#include <pybind11/pybind11.h>
#include <pybind11/detail/internals.h>
static_assert(PYBIND11_VERSION_MAJOR == 2 && PYBIND11_VERSION_MINOR == 13,
              "pybind11 headers must be 2.13.x");
static_assert(PYBIND11_INTERNALS_VERSION == 5,
              "pybind11 internals version must be 5");
]=])

korvane_header_check(numpy_abi
  "NumPy headers must be 2.x (NPY_ABI_VERSION 0x02000000)"
  [=[
#include <Python.h>
#include <numpy/numpyconfig.h>
#include <numpy/ndarrayobject.h>
static_assert(NPY_ABI_VERSION == 0x02000000, "NumPy headers must be 2.x");
]=])

korvane_header_check(nlohmann_version
  "nlohmann/json.hpp must be exactly 3.12.0"
  [=[
#include <nlohmann/json.hpp>
static_assert(NLOHMANN_JSON_VERSION_MAJOR == 3 &&
              NLOHMANN_JSON_VERSION_MINOR == 12 &&
              NLOHMANN_JSON_VERSION_PATCH == 0,
              "nlohmann json must be 3.12.0");
]=])

# Instantiates both conversion directions, so template incompatibilities
# between pybind11_json and the pinned pybind11 / nlohmann headers show here.
korvane_header_check(pybind11_json
  "pybind11_json/pybind11_json.hpp does not compile against the pinned pybind11 and nlohmann json"
  [=[
#include <pybind11/pybind11.h>
#include <nlohmann/json.hpp>
#include <pybind11_json/pybind11_json.hpp>
nlohmann::json korvane_check_to_json(const pybind11::handle &h) {
  return pyjson::to_json(h);
}
pybind11::object korvane_check_from_json(const nlohmann::json &j) {
  return pyjson::from_json(j);
}
nlohmann::json korvane_check_implicit(const pybind11::object &o) {
  nlohmann::json j = o;
  return j;
}
]=])
