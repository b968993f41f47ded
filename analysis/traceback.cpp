#include "traceback.hpp"

#include <Python.h>
#include <frameobject.h>

#include "module_state.hpp"
#include "pyref.hpp"

namespace korvane {

void add_traceback(const char* funcname, const char* filename, int line) noexcept {
  // Building the code object and frame must not see the pending exception.
  PyObject* exc = PyErr_GetRaisedException();
  Ref globals = Ref::borrow(module_dict());
  if (!globals) globals = Ref::steal(PyDict_New());
  Ref frame;
  if (globals) {
    Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(filename, funcname, line)));
    if (code) {
      frame = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_New(
          PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()), globals.get(), nullptr)));
    }
  }
  // A failure here must not replace the error being reported, whatever it
  // is: the entry is only decoration, the pending exception is the news.
  PyErr_Clear();
  PyErr_SetRaisedException(exc);
  if (frame) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

}  // namespace korvane
