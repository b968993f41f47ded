// How evenly the cells above a level spread over a grid of blocks: the
// coefficient of variation of the per-block counts and the share of blocks
// that hold any such cell.
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "binding_guard.hpp"
#include "convert.hpp"
#include "defaults.hpp"
#include "kernels/block_counts.hpp"
#include "module_functions.hpp"
#include "module_state.hpp"
#include "pycall.hpp"
#include "without_gil.hpp"

namespace korvane {

namespace {

constexpr Param params[] = {
    required_array("matrix", 2),
    real("threshold", defaults::spatial_threshold),
    tuple_or_none("grid_shape", Default::None),
    flag("debug", defaults::debug),
};

// Where the body finds each argument, from the table.
constexpr std::size_t MATRIX = param_index(params, "matrix");
constexpr std::size_t THRESHOLD = param_index(params, "threshold");
constexpr std::size_t GRID_SHAPE = param_index(params, "grid_shape");
constexpr std::size_t DEBUG = param_index(params, "debug");

// The native counts stand in for numpy's asarray, split, sum, array, mean,
// std and concatenate through the module's np and DTYPE.
BindingGuard guard;
void record_bindings() {
  guard = numpy_guard({"asarray", "split", "sum", "array", "mean", "std", "concatenate"}, true);
}

// The slices numpy.split cuts along one axis of length `n`, for the grid
// elements whose meaning can be worked out here: a plain int that divides
// `n`, or a list or tuple of plain ints taken as cut indices. Anything else,
// including every grid that makes numpy.split raise, returns false and is
// left to numpy itself.
bool split_pieces(PyObject* grid, Py_ssize_t axis, Py_ssize_t n, std::vector<Piece>& out) {
  if (PyTuple_GET_SIZE(grid) <= axis) return false;
  PyObject* element = PyTuple_GET_ITEM(grid, axis);
  out.clear();
  if (PyLong_CheckExact(element)) {
    int overflow = 0;
    const long long sections = PyLong_AsLongLongAndOverflow(element, &overflow);
    if (overflow || sections <= 0 || n % sections != 0) return false;
    const Py_ssize_t each = n / static_cast<Py_ssize_t>(sections);
    out.reserve(static_cast<size_t>(sections));
    for (long long i = 0; i < sections; ++i) out.push_back({i * each, (i + 1) * each});
    return true;
  }
  if (!PyList_CheckExact(element) && !PyTuple_CheckExact(element)) return false;
  const Py_ssize_t cuts = PySequence_Fast_GET_SIZE(element);
  PyObject** items = PySequence_Fast_ITEMS(element);
  std::vector<Py_ssize_t> points{0};
  for (Py_ssize_t i = 0; i < cuts; ++i) {
    if (!PyLong_CheckExact(items[i])) return false;
    const Py_ssize_t point = PyLong_AsSsize_t(items[i]);
    if (point == -1 && PyErr_Occurred()) {
      clear_expected({PyExc_OverflowError});  // beyond any index: numpy's to judge
      return false;
    }
    points.push_back(point);
  }
  points.push_back(n);
  for (size_t i = 0; i + 1 < points.size(); ++i) {
    Py_ssize_t begin = points[i], end = points[i + 1];
    PySlice_AdjustIndices(n, &begin, &end, 1);
    out.push_back({begin, std::max(begin, end)});
  }
  return true;
}

// "counts: [...], mean: ..., std: ..." for a grid without marked cells.
void print_empty_counts(PyObject* counts) {
  Ref np = global(names.np);
  Ref mean = call(getattr(np.get(), names.mean).get(), {counts});
  Ref std = call(getattr(np.get(), names.std).get(), {counts});
  Ref line = ok(PyUnicode_FromFormat("counts: %S, mean: %S, std: %S", counts, mean.get(), std.get()));
  call(builtin_print(), {line.get()});
}

Ref result_pair(double cv, double percentage) {
  Ref a = new_float(cv);
  Ref b = new_float(percentage);
  return ok(PyTuple_Pack(2, a.get(), b.get()));
}

// The native steps over the blocks that `rows` and `cols` cut, with the
// early result (and trace) of a grid without marked cells.
Ref native_statistics(const BoundArgs& args, const std::vector<Piece>& rows,
                      const std::vector<Piece>& cols) {
  const StridedMatrix m = args.view(MATRIX).matrix();
  const double threshold = args.real(THRESHOLD);
  BlockStatistics stats;
  {
    WithoutGil unlocked(m.rows * m.cols);
    stats = block_statistics(m, threshold, rows, cols);
  }
  if (stats.total == 0) {
    if (args.flag(DEBUG)) {
      Ref np = global(names.np);
      Ref shape = ok(Py_BuildValue("(nn)", static_cast<Py_ssize_t>(rows.size()),
                                   static_cast<Py_ssize_t>(cols.size())));
      Ref dtype = global(names.DTYPE);
      Ref zeros = call(getattr(np.get(), names.zeros).get(), {shape.get(), dtype.get()},
                       constants.kw_dtype);
      Ref bands = ok(PySequence_List(zeros.get()));
      print_empty_counts(bands.get());
    }
    return Ref::borrow(constants.zero_pair);
  }
  return result_pair(stats.cv, stats.share);
}

// The steps as numpy calls, for grids numpy.split alone can interpret.
Ref through_numpy(const BoundArgs& args, PyObject* grid) {
  const bool debug = args.flag(DEBUG);
  Ref np = global(names.np);
  Ref bound = new_float(args.real(THRESHOLD));
  Ref marked = ok(PyObject_RichCompare(args.object(MATRIX), bound.get(), Py_GT));
  Ref dtype = global(names.DTYPE);
  Ref binary = call(getattr(np.get(), names.asarray).get(), {marked.get(), dtype.get()},
                    constants.kw_dtype);
  marked.reset();
  Ref axis0 = new_int(0);
  Ref axis1 = new_int(1);
  Ref rows_cut = ok(PySequence_GetItem(grid, 0));
  Ref bands = call(getattr(np.get(), names.split).get(), {binary.get(), rows_cut.get(), axis0.get()},
                   constants.kw_axis);
  Ref counts = ok(PyList_New(0));
  Ref band_iter = ok(PyObject_GetIter(bands.get()));
  while (Ref band = Ref::steal(PyIter_Next(band_iter.get()))) {
    Ref cols_cut = ok(PySequence_GetItem(grid, 1));
    Ref blocks = call(getattr(global(names.np).get(), names.split).get(),
                      {band.get(), cols_cut.get(), axis1.get()}, constants.kw_axis);
    Ref sums = ok(PyList_New(0));
    Ref block_iter = ok(PyObject_GetIter(blocks.get()));
    while (Ref block = Ref::steal(PyIter_Next(block_iter.get()))) {
      Ref sum = call(getattr(global(names.np).get(), names.sum).get(), {block.get()});
      ok_status(PyList_Append(sums.get(), sum.get()));
    }
    if (PyErr_Occurred()) throw PyError{};
    Ref sub_count = call(getattr(global(names.np).get(), names.array).get(),
                         {sums.get(), global(names.DTYPE).get()}, constants.kw_dtype);
    ok_status(PyList_Append(counts.get(), sub_count.get()));
  }
  if (PyErr_Occurred()) throw PyError{};
  if (PyList_GET_SIZE(counts.get()) == 0) {
    if (debug) {
      Ref line = ok(PyUnicode_FromString("no noise signal"));
      call(builtin_print(), {line.get()});
    }
    return Ref::borrow(constants.zero_pair);
  }
  np = global(names.np);
  Ref mean = call(getattr(np.get(), names.mean).get(), {counts.get()});
  Ref zero = new_int(0);
  if (truth(ok(PyObject_RichCompare(mean.get(), zero.get(), Py_EQ)).get())) {
    if (debug) print_empty_counts(counts.get());
    return Ref::borrow(constants.zero_pair);
  }
  Ref joined = call(getattr(np.get(), names.concatenate).get(), {counts.get()});
  Ref all_counts = call_method(joined.get(), names.astype, {global(names.DTYPE).get()});
  Ref std = call(getattr(global(names.np).get(), names.std).get(), {all_counts.get()});
  Ref avg = call(getattr(global(names.np).get(), names.mean).get(), {all_counts.get()});
  const double cv = as_double(ok(PyNumber_TrueDivide(std.get(), avg.get())).get());
  Ref nonzero_mask = ok(PyObject_RichCompare(all_counts.get(), zero.get(), Py_NE));
  Ref nonzero = call(getattr(global(names.np).get(), names.sum).get(), {nonzero_mask.get()});
  const Py_ssize_t length = PyObject_Length(all_counts.get());
  if (length < 0) throw PyError{};
  Ref len_obj = new_int(length);
  Ref share = ok(PyNumber_TrueDivide(nonzero.get(), len_obj.get()));
  Ref hundred = new_int(100);
  const double percentage = as_double(ok(PyNumber_Multiply(share.get(), hundred.get())).get());
  return result_pair(cv, percentage);
}

Ref spatial_coefficient_of_variation(const BoundArgs& args) {
  PyObject* matrix = args.object(MATRIX);
  if (matrix == Py_None) {
    PyErr_SetString(PyExc_TypeError, "matrix must be a numpy.ndarray, not None");
    throw PyError{};
  }
  const ArrayView& view = args.view(MATRIX);
  Ref shape = ok(Py_BuildValue("(nn)", view.shape(0), view.shape(1)));
  PyObject* grid = args.object(GRID_SHAPE) == Py_None ? shape.get() : args.object(GRID_SHAPE);
  std::vector<Piece> rows, cols;
  // Subclasses may define their own comparison, and rebound numpy functions
  // must be the ones that run: both take numpy's way.
  if (Py_IS_TYPE(matrix, ndarray_type()) && guard.holds() &&
      split_pieces(grid, 0, view.shape(0), rows) && split_pieces(grid, 1, view.shape(1), cols)) {
    return native_statistics(args, rows, cols);
  }
  return through_numpy(args, grid);
}

}  // namespace

const FunctionDef spatial_coefficient_of_variation_def = {
    make_signature("__spatial_coefficient_of_variation", params),
    spatial_coefficient_of_variation,
    "spatial_coefficient_of_variation.cpp",
    1,
    record_bindings,
};

}  // namespace korvane
