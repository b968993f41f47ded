/*
 * Takes buffers from NumPy arrays and accepts them only as native doubles with the expected number
 * of dimensions. A buffer is stored in the view only after it passes validation; assignment adds a
 * way back to the former array when the new one fails. held_ tells whether buf_ owns a buffer, and
 * release relies on it to give each buffer back once. Failures set a Python error and throw
 * PyError.
 */
#include "buffer_view.hpp"

#include "module_state.hpp"

namespace korvane {

namespace {

constexpr const char* kElementName = "DTYPE_t";

// How the dtype-mismatch message names the element type of a format
// character; NULL for characters the check does not understand.
const char* describe_type_char(char ch, bool is_complex) {
  switch (ch) {
    case '?': return "'bool'";
    case 'c': return "'char'";
    case 'b': return "'signed char'";
    case 'B': return "'unsigned char'";
    case 'h': return "'short'";
    case 'H': return "'unsigned short'";
    case 'i': return "'int'";
    case 'I': return "'unsigned int'";
    case 'l': return "'long'";
    case 'L': return "'unsigned long'";
    case 'q': return "'long long'";
    case 'Q': return "'unsigned long long'";
    // A leading Z in the format marks a complex element, and only the floating-point characters
    // change their name for it.
    case 'f': return is_complex ? "'complex float'" : "'float'";
    case 'd': return is_complex ? "'complex double'" : "'double'";
    case 'g': return is_complex ? "'complex long double'" : "'long double'";
    case 'T': return "a struct";
    case 'O': return "Python object";
    case 'P': return "a pointer";
    case 's':
    case 'p': return "a string";
    default: return nullptr;
  }
}

[[noreturn]] void raise_value(const char* message) {
  PyErr_SetString(PyExc_ValueError, message);
  throw PyError{};
}

[[noreturn]] void raise_dtype_mismatch(const char* found) {
  PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got %s", "'",
               kElementName, "'", found);
  throw PyError{};
}

// Accepts exactly one native-order double: "d" after an optional byte-order
// mark that means native order on this little-endian machine.
void check_format(const Py_buffer& view) {
  // A missing format means unsigned bytes in the buffer protocol, so it is rejected below as
  // 'unsigned char'.
  const char* fmt = view.format ? view.format : "B";
  switch (*fmt) {
    case '@':
    case '=':
    case '<':
    case '^': ++fmt; break;
    case '>':
    case '!': raise_value("Big-endian buffer not supported on little-endian compiler");
    default: break;
  }
  if (fmt[0] == 'd' && fmt[1] == '\0') return;
  if (fmt[0] == '\0') raise_dtype_mismatch("end");
  const bool is_complex = fmt[0] == 'Z';
  const char ch = is_complex ? fmt[1] : fmt[0];
  // "<f" is reported as 'float' and "Zd" as 'complex double'; "e", a half float, has no name here
  // and gets the message with its character.
  if (const char* name = describe_type_char(ch, is_complex)) raise_dtype_mismatch(name);
  if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z')) {
    PyErr_Format(PyExc_ValueError, "Does not understand character buffer dtype format string ('%c')",
                 ch);
    throw PyError{};
  }
  // Repeat counts, sub-arrays and other punctuation: not one plain element.
  raise_dtype_mismatch("unparsable format string");
}

void validate(const Py_buffer& view, int ndim) {
  if (view.ndim != ndim) {
    PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)",
                 ndim, view.ndim);
    throw PyError{};
  }
  check_format(view);
  if (view.itemsize != static_cast<Py_ssize_t>(sizeof(double))) {
    PyErr_Format(PyExc_ValueError,
                 "Item size of buffer (%zd byte%s) does not match size of '%s' (%zd byte%s)",
                 view.itemsize, view.itemsize > 1 ? "s" : "", kElementName,
                 static_cast<Py_ssize_t>(sizeof(double)), "s");
    throw PyError{};
  }
}

}  // namespace

void raise_argument_type(const char* param, PyTypeObject* expected, PyObject* given) {
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
               param, expected->tp_name, Py_TYPE(given)->tp_name);
  throw PyError{};
}

void ArrayView::acquire(PyObject* obj, int ndim) {
  // Gives back a buffer still held, which overwriting buf_ would leak.
  release();
  Py_buffer view;
  // PyBUF_RECORDS_RO asks for shape, strides and format and admits read-only arrays, so validate
  // and the accessors have what they read.
  ok_status(PyObject_GetBuffer(obj, &view, PyBUF_RECORDS_RO));
  try {
    validate(view, ndim);
  } catch (const PyError&) {
    // buf_ has not been touched yet, so the object stays unheld and only the local buffer needs
    // returning.
    PyBuffer_Release(&view);
    throw;
  }
  buf_ = view;
  held_ = true;
}

void ArrayView::assign(PyObject* obj, int ndim) {
  if (obj == Py_None) {
    release();
    return;
  }
  if (!PyObject_TypeCheck(obj, ndarray_type())) {
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(obj)->tp_name,
                 ndarray_type()->tp_name);
    throw PyError{};
  }
  // The held buffer may own the last reference to the old array; this one keeps it alive past
  // release() for the retry.
  Ref previous = Ref::borrow(held_ ? buf_.obj : nullptr);
  release();
  try {
    acquire(obj, ndim);
  } catch (const PyError&) {
    if (!previous) throw;
    // Keep the local consistent with its old value, as the assignment failed.
    PyObject* exc = PyErr_GetRaisedException();
    // The first error is set aside while Python is called again, and is raised once the old view
    // is back.
    try {
      acquire(previous.get(), ndim);
    } catch (const PyError&) {
      // Both attempts failed: the saved error is dropped, a ValueError takes its place and the
      // view stays unheld.
      Py_XDECREF(exc);
      PyErr_SetString(PyExc_ValueError,
                      "Buffer acquisition failed on assignment; and then reacquiring the old "
                      "buffer failed too!");
      throw;
    }
    PyErr_SetRaisedException(exc);
    throw;
  }
}

void ArrayView::release() noexcept {
  if (held_) {
    PyBuffer_Release(&buf_);
    held_ = false;
  }
}

}  // namespace korvane
