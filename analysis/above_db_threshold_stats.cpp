// Share of the cells of a level matrix strictly above a threshold.
#include "binding_guard.hpp"
#include "convert.hpp"
#include "defaults.hpp"
#include "kernels/cells.hpp"
#include "module_functions.hpp"
#include "module_state.hpp"
#include "pycall.hpp"
#include "without_gil.hpp"

namespace korvane {

namespace {

constexpr Param params[] = {
    required_array("matrix", 2),
    real("threshold", defaults::db_threshold),
};

// Where the body finds each argument, from the table.
constexpr std::size_t MATRIX = param_index(params, "matrix");
constexpr std::size_t THRESHOLD = param_index(params, "threshold");

// The native count stands in for numpy.sum through the module's np.
BindingGuard guard;
void record_bindings() { guard = numpy_guard({"sum"}, false); }

struct Counts {
  int64_t above;
  int64_t total;
};

// flatten, compare, numpy.sum and len of a second flatten, as Python calls:
// the way for ndarray subclasses, whose methods may differ.
Counts count_through_numpy(PyObject* matrix, double threshold, PyObject* np_sum) {
  Ref flat = call_method(matrix, names.flatten);
  Ref bound = new_float(threshold);
  Ref above = ok(PyObject_RichCompare(flat.get(), bound.get(), Py_GT));
  flat.reset();
  Ref total_above = call(np_sum, {above.get()});
  above.reset();
  const int64_t above_count = as_int64(total_above.get());
  Ref flat_again = call_method(matrix, names.flatten);
  const Py_ssize_t length = PyObject_Length(flat_again.get());
  if (length < 0) throw PyError{};
  return {above_count, static_cast<int64_t>(length)};
}

// The same counts for a plain ndarray, from its buffer in one pass: an
// integer count is the same whichever way it is taken.
Counts count_in_buffer(const ArrayView& view, double threshold) {
  const int64_t cells = static_cast<int64_t>(view.shape(0)) * view.shape(1);
  WithoutGil unlocked(cells);
  return {count_above(view.matrix(), threshold), cells};
}

Ref above_db_threshold_stats(const BoundArgs& args) {
  Ref np = global(names.np);
  Ref np_sum = getattr(np.get(), names.sum);
  PyObject* matrix = args.object(MATRIX);
  const double threshold = args.real(THRESHOLD);
  const bool native = Py_IS_TYPE(matrix, ndarray_type()) && guard.holds();
  const Counts counts = native
                            ? count_in_buffer(args.view(MATRIX), threshold)
                            : count_through_numpy(matrix, threshold, np_sum.get());
  if (counts.total == 0) {
    PyErr_SetString(PyExc_ZeroDivisionError, "float division");
    throw PyError{};
  }
  const double percentage =
      static_cast<double>(counts.above) / static_cast<double>(counts.total) * 100.0;
  Ref total = new_int(counts.total);
  Ref bound = new_float(threshold);
  Ref above = new_int(counts.above);
  Ref share = new_float(percentage);
  return ok(PyTuple_Pack(4, total.get(), bound.get(), above.get(), share.get()));
}

}  // namespace

const FunctionDef above_db_threshold_stats_def = {
    make_signature("__above_db_threshold_stats", params),
    above_db_threshold_stats,
    "above_db_threshold_stats.cpp",
    1,
    record_bindings,
};

}  // namespace korvane
