// How evenly the cells above a level spread over a grid of blocks: the
// coefficient of variation of the per-block counts and the share of blocks
// that hold any such cell.
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "binding_guard.hpp"
#include "cells.hpp"
#include "convert.hpp"
#include "defaults.hpp"
#include "module_functions.hpp"
#include "module_state.hpp"
#include "pairwise_sum.hpp"
#include "pycall.hpp"

namespace korvane {

namespace {

enum { MATRIX, THRESHOLD, GRID_SHAPE, DEBUG };

constexpr Param params[] = {
    required_array("matrix", 2),
    real("threshold", defaults::spatial_threshold),
    tuple_or_none("grid_shape", Default::None),
    flag("debug", defaults::debug),
};

// The native counts stand in for numpy's asarray, split, sum, array, mean,
// std and concatenate through the module's np and DTYPE.
BindingGuard guard;
void record_bindings() {
  guard = numpy_guard({"asarray", "split", "sum", "array", "mean", "std", "concatenate"}, true);
}

struct Piece {
  Py_ssize_t begin, end;
  Py_ssize_t size() const { return end - begin; }
};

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
      PyErr_Clear();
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

bool disjoint(const std::vector<Piece>& pieces) {
  Py_ssize_t reached = 0;
  for (const Piece& p : pieces) {
    if (p.size() == 0) continue;
    if (p.begin < reached) return false;
    reached = p.end;
  }
  return true;
}

// Whether piece i is exactly index i, for every index.
bool one_per_index(const std::vector<Piece>& pieces, Py_ssize_t n) {
  if (pieces.size() != static_cast<size_t>(n)) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (pieces[i].begin != i || pieces[i].end != i + 1) return false;
  }
  return true;
}

// Which piece each index belongs to, -1 for none (pieces are disjoint).
std::vector<int64_t> piece_map(const std::vector<Piece>& pieces, Py_ssize_t n) {
  std::vector<int64_t> map(static_cast<size_t>(n), -1);
  for (size_t i = 0; i < pieces.size(); ++i) {
    for (Py_ssize_t j = pieces[i].begin; j < pieces[i].end; ++j) map[j] = static_cast<int64_t>(i);
  }
  return map;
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

// Block counts in band-major order, each at most `T`'s range.
template <class T>
std::vector<T> count_blocks(const ArrayView& view, double threshold, const std::vector<Piece>& rows,
                            const std::vector<Piece>& cols) {
  const size_t ncols = cols.size();
  std::vector<T> counts(rows.size() * ncols, 0);
  if (one_per_index(rows, view.shape(0)) && one_per_index(cols, view.shape(1))) {
    // The grid of the matrix's own shape (what the pipeline passes): every
    // block is one cell, so the counts are the marked cells in row order.
    for_each_cell(view, [&](Py_ssize_t r, Py_ssize_t c, double v) {
      counts[static_cast<size_t>(r) * ncols + static_cast<size_t>(c)] = v > threshold;
    });
    return counts;
  }
  if (disjoint(rows) && disjoint(cols)) {
    // One pass over the buffer: every cell adds to the one block it lies in.
    const std::vector<int64_t> row_of = piece_map(rows, view.shape(0));
    const std::vector<int64_t> col_of = piece_map(cols, view.shape(1));
    for_each_cell(view, [&](Py_ssize_t r, Py_ssize_t c, double v) {
      if (v > threshold) {
        const int64_t br = row_of[r], bc = col_of[c];
        if (br >= 0 && bc >= 0) ++counts[static_cast<size_t>(br) * ncols + bc];
      }
    });
    return counts;
  }
  // Cut indices that go backwards make pieces overlap: count each block.
  for (size_t i = 0; i < rows.size(); ++i) {
    for (size_t j = 0; j < ncols; ++j) {
      T n = 0;
      for (Py_ssize_t r = rows[i].begin; r < rows[i].end; ++r) {
        for (Py_ssize_t c = cols[j].begin; c < cols[j].end; ++c) n += view.at(r, c) > threshold;
      }
      counts[i * ncols + j] = n;
    }
  }
  return counts;
}

// Mean and population standard deviation as numpy.mean and numpy.std compute
// them: the sum (exact here, as the counts are integers), the mean by true
// division, then the pairwise sum of squared deviations.
template <class T>
Ref statistics(const std::vector<T>& counts, const BoundArgs& args, Py_ssize_t nrows,
               Py_ssize_t ncols) {
  uint64_t total = 0, nonzero = 0;
  for (T c : counts) {
    total += c;
    nonzero += c != 0;
  }
  if (total == 0) {
    if (args.flag(DEBUG)) {
      Ref np = global(names.np);
      Ref shape = ok(Py_BuildValue("(nn)", nrows, ncols));
      Ref dtype = global(names.DTYPE);
      Ref zeros = call(getattr(np.get(), names.zeros).get(), {shape.get(), dtype.get()},
                       constants.kw_dtype);
      Ref bands = ok(PySequence_List(zeros.get()));
      print_empty_counts(bands.get());
    }
    return Ref::borrow(constants.zero_pair);
  }
  const double n = static_cast<double>(counts.size());
  const double mean = static_cast<double>(total) / n;
  const double squares = pairwise_sum(
      [&](std::ptrdiff_t i) {
        const double d = static_cast<double>(counts[static_cast<size_t>(i)]) - mean;
        return d * d;
      },
      static_cast<std::ptrdiff_t>(counts.size()));
  const double std = std::sqrt(squares / n);
  return result_pair(std / mean, static_cast<double>(nonzero) / n * 100.0);
}

Ref fast_path(const BoundArgs& args, const std::vector<Piece>& rows,
              const std::vector<Piece>& cols) {
  const ArrayView& view = args.view(MATRIX);
  const double threshold = args.real(THRESHOLD);
  Py_ssize_t tallest = 0, widest = 0;
  for (const Piece& p : rows) tallest = std::max(tallest, p.size());
  for (const Piece& p : cols) widest = std::max(widest, p.size());
  const double most = static_cast<double>(tallest) * static_cast<double>(widest);
  const auto nrows = static_cast<Py_ssize_t>(rows.size());
  const auto ncols = static_cast<Py_ssize_t>(cols.size());
  if (most <= std::numeric_limits<uint8_t>::max()) {
    return statistics(count_blocks<uint8_t>(view, threshold, rows, cols), args, nrows, ncols);
  }
  if (most <= std::numeric_limits<uint32_t>::max()) {
    return statistics(count_blocks<uint32_t>(view, threshold, rows, cols), args, nrows, ncols);
  }
  return statistics(count_blocks<uint64_t>(view, threshold, rows, cols), args, nrows, ncols);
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
    return fast_path(args, rows, cols);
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
