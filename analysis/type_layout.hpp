// Checks that the builtin `type` and the NumPy types have the layout this
// module was compiled against, before anything of NumPy's is used.
#pragma once

#include "pyref.hpp"

namespace korvane {

// Imports builtins and numpy to fetch the types; returns numpy.ndarray.
// Throws PyError (ModuleNotFoundError when NumPy is missing).
Ref check_type_layouts();

}  // namespace korvane
