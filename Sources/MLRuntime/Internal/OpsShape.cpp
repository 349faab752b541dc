// Shape, indexing and construction ops.

#include "MLRuntime/Internal/Kernels.hpp"

#include <cmath>
#include <numeric>

namespace vkl::mlrt {

namespace {

using mil::DType;

// Elements of one constructed tensor (range_1d, fill) are capped before allocating.
constexpr int64_t kMaxConstructedElements = int64_t(1) << 31;

// A new tensor of `out` shape whose element o is x's element src(o).
template <class F> Tensor pick(const Tensor &x, const Shape &out, F &&src) {
  const int64_t n = shapeCount(out);
  // The storage type is chosen once, outside the loops. Anything that is not float is read as
  // int32, so callers turn strings away with needTensor() first. src(o) must be a valid element
  // index of x; it is not checked here.
  if (x.isFloat()) {
    FloatBuffer b = newFloat(x.dtype, out);
    const float *p = x.f.get();
    for (int64_t o = 0; o < n; ++o)
      b.data[o] = p[src(o)];
    return b.tensor;
  }
  IntBuffer b = newInt(x.dtype, out);
  const int32_t *p = x.i.get();
  for (int64_t o = 0; o < n; ++o)
    b.data[o] = p[src(o)];
  return b.tensor;
}

// Copies `length` elements from x at `from` into the buffer of `out` at `to`.
struct BlockWriter {
  // Sets exactly one of `f` and `i`, by the storage type of `like`, whose dtype the new tensor
  // also takes. `tensor` refers to the same storage as that pointer, so blocks written later show
  // up in it.
  explicit BlockWriter(const Tensor &like, const Shape &shape) {
    if (like.isFloat()) {
      FloatBuffer b = newFloat(like.dtype, shape);
      f = b.data;
      tensor = b.tensor;
    } else {
      IntBuffer b = newInt(like.dtype, shape);
      i = b.data;
      tensor = b.tensor;
    }
  }
  // Offsets and length count elements, not bytes. Nothing is bounds-checked, and x must have the
  // same storage type as the tensor given to the constructor.
  void copy(const Tensor &x, int64_t from, int64_t to, int64_t length) {
    if (f)
      std::copy_n(x.f.get() + from, length, f + to);
    else
      std::copy_n(x.i.get() + from, length, i + to);
  }
  Tensor tensor;
  float *f = nullptr;
  int32_t *i = nullptr;
};

// Elements to skip per step along each axis, last axis densest: {2, 3, 4} gives {12, 4, 1}. Rank 0
// gives an empty list, as the loop test fails at once.
std::vector<int64_t> rowStrides(const Shape &s) {
  std::vector<int64_t> st(s.size(), 1);
  for (size_t k = s.size(); k-- > 1;)
    st[k - 1] = st[k] * s[k];
  return st;
}

// pick() and BlockWriter handle float and int32 storage only, so kernels that use them call this
// before touching elements.
void needTensor(OpContext &ctx, const Tensor &x) {
  if (x.isString())
    ctx.fail("does not take strings");
}

// Resolves the special entries 0 and -1, then gives the same elements a new shape. For x of {2, 3,
// 4} and shape {0, -1, 2}, the 0 becomes 2, `known` reaches 4 and the -1 becomes 24 / 4 = 6.
void reshapeKernel(OpContext &ctx) {
  const Tensor &x = ctx.in("x");
  needTensor(ctx, x);
  const std::vector<int64_t> want = ctx.intsArg("shape");
  Shape out;
  int inferred = -1;
  int64_t known = 1;
  for (size_t k = 0; k < want.size(); ++k) {
    int64_t d = want[k];
    // A 0 copies the size of x's axis only when the ranks match. Otherwise it stays a real
    // dimension of size 0.
    if (d == 0 && want.size() == x.shape.size())
      d = x.shape[k];
    if (d == -1) {
      if (inferred >= 0)
        ctx.fail("shape has more than one -1");
      inferred = static_cast<int>(k);
      // Holds the place of the inferred axis until `known` covers all the others.
      out.push_back(1);
      continue;
    }
    if (d < 0)
      ctx.fail("shape has dimension " + std::to_string(d));
    out.push_back(d);
    // Tested by division before multiplying, so `known` cannot overflow. The d != 0 test guards
    // that division.
    if (d != 0 && known > (int64_t(1) << 40) / d)
      ctx.fail("shape is too large");
    known *= d;
  }
  const int64_t n = x.count();
  if (inferred >= 0) {
    // With a 0 among the known sizes the -1 could be anything, and the remainder would divide by
    // zero.
    if (known == 0 || n % known != 0)
      ctx.fail("cannot reshape " + shapeText(x.shape) + " to " + shapeText(want));
    out[static_cast<size_t>(inferred)] = n / known;
  } else if (known != n) {
    ctx.fail("cannot reshape " + shapeText(x.shape) + " to " + shapeText(out));
  }
  ctx.set(0, reshaped(x, out));
}

void expandDimsKernel(OpContext &ctx) {
  const Tensor &x = ctx.in("x");
  needTensor(ctx, x);
  const std::vector<int64_t> axes = ctx.intsArg("axes");
  // The axes name positions in the result, not in x, so they are checked against the larger rank.
  // For x of {3, 4}, axes {0, 3} give {1, 3, 4, 1}.
  const size_t rank = x.shape.size() + axes.size();
  std::vector<size_t> normal;
  for (int64_t a : axes)
    normal.push_back(ctx.axis(a, rank));
  // Ascending order makes each insert final, as later ones land to its right. Inserting at 3
  // before 0 in the {3, 4} case would be past the end. Sorting also puts repeats side by side for
  // the check below.
  std::sort(normal.begin(), normal.end());
  if (std::adjacent_find(normal.begin(), normal.end()) != normal.end())
    ctx.fail("axes repeat");
  Shape out = x.shape;
  for (size_t a : normal)
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(a), 1);
  ctx.set(0, reshaped(x, out));
}

void squeezeKernel(OpContext &ctx) {
  const Tensor &x = ctx.in("x");
  needTensor(ctx, x);
  Shape out;
  // Listed axes must have size 1, while without `axes` every axis of size 1 goes: {1, 3, 1}
  // becomes {3, 1} for axes {0} and {3} for none.
  if (ctx.has("axes")) {
    const std::vector<size_t> axes = axesArg(ctx, "axes", x.shape.size());
    for (size_t k = 0; k < x.shape.size(); ++k) {
      const bool drop = std::find(axes.begin(), axes.end(), k) != axes.end();
      if (drop && x.shape[k] != 1)
        ctx.fail("cannot squeeze axis " + std::to_string(k) + " of size " +
                 std::to_string(x.shape[k]));
      if (!drop)
        out.push_back(x.shape[k]);
    }
  } else {
    for (int64_t d : x.shape)
      if (d != 1)
        out.push_back(d);
  }
  ctx.set(0, reshaped(x, out));
}

void transposeKernel(OpContext &ctx) {
  // A conv that runs inside writes the transposed result itself, or leaves its own to move.
  std::optional<OpContext> made = ctx.producer();
  if (made && convRowsFirst(*made, ctx))
    return;
  // When a producer exists but convRowsFirst() declined, the input is the producer's first result.
  // `made` has to outlive `x`, which may refer into it.
  const Tensor &x = made ? made->results()[0] : ctx.in("x");
  needTensor(ctx, x);
  const std::vector<int64_t> perm = ctx.intsArg("perm");
  if (perm.size() != x.shape.size())
    ctx.fail("perm has " + std::to_string(perm.size()) + " entries for rank " +
             std::to_string(x.shape.size()));
  std::vector<size_t> p;
  // Equal length plus no repeats means that p names every axis once, which makes it a permutation.
  std::vector<bool> seen(perm.size(), false);
  for (int64_t a : perm) {
    const size_t axis = ctx.axis(a, perm.size());
    if (seen[axis])
      ctx.fail("perm repeats axis " + std::to_string(axis));
    seen[axis] = true;
    p.push_back(axis);
  }
  ctx.set(0, transposed(x, p));
}

void concatKernel(OpContext &ctx) {
  // The list is a local copy of pointers, so a rank-0 entry can be redirected to its lifted form
  // without touching the inputs.
  std::vector<const Tensor *> values = ctx.tuple("values");
  const bool interleave = ctx.boolArg("interleave", false);
  // Rank-0 inputs count as length 1. The room is made first: pointers into `lifted` are kept.
  std::vector<Tensor> lifted;
  lifted.reserve(values.size());
  for (auto &v : values) {
    needTensor(ctx, *v);
    if (v->shape.empty()) {
      lifted.push_back(reshaped(*v, {1}));
      v = &lifted.back();
    }
  }
  const Tensor &first = *values[0];
  const size_t rank = first.shape.size();
  const size_t axis = ctx.axis(ctx.intArg("axis"), rank);
  Shape out = first.shape;
  // Starts from 0 because the loop below visits every input, the first included, and adds its
  // length.
  out[axis] = 0;
  for (const Tensor *v : values) {
    if (v->shape.size() != rank || v->isFloat() != first.isFloat())
      ctx.fail("inputs differ in rank or type");
    for (size_t k = 0; k < rank; ++k)
      if (k != axis && v->shape[k] != first.shape[k])
        ctx.fail("input shapes " + shapeText(first.shape) + " and " + shapeText(v->shape) +
                 " differ off the concatenation axis");
    // The interleaving loop uses one extent for all inputs, so they must also agree along the
    // concatenation axis.
    if (interleave && v->shape != first.shape)
      ctx.fail("interleaved inputs must have identical shapes");
    out[axis] += v->shape[axis];
  }
  // outer and inner are the element counts before and after the axis. Neither depends on the axis
  // length, so the split of `out` holds for each input as well.
  const AxisSplit s = splitAround(out, axis, axis + 1);
  BlockWriter w(first, out);
  int64_t to = 0;
  if (interleave) {
    const int64_t extent = first.shape[axis];
    // Takes one slice from each input in turn: two inputs a and b of two rows, joined on axis 0,
    // give a0, b0, a1, b1.
    for (int64_t o = 0; o < s.outer; ++o)
      for (int64_t j = 0; j < extent; ++j)
        for (const Tensor *v : values) {
          w.copy(*v, (o * extent + j) * s.inner, to, s.inner);
          to += s.inner;
        }
  } else {
    // Output is written front to back, so `to` only grows. Joining {2, 3} and {2, 1} on axis 1
    // writes 3 elements, then 1, for each of the two rows.
    for (int64_t o = 0; o < s.outer; ++o)
      for (const Tensor *v : values) {
        const int64_t block = v->shape[axis] * s.inner;
        w.copy(*v, o * block, to, block);
        to += block;
      }
  }
  ctx.set(0, w.tensor);
}

void splitKernel(OpContext &ctx) {
  const Tensor &x = ctx.in("x");
  needTensor(ctx, x);
  const size_t axis = ctx.axis(ctx.intArg("axis"), x.shape.size());
  const int64_t dim = x.shape[axis];
  std::vector<int64_t> sizes;
  // When split_sizes is given, num_splits is not read. Both ways end with one size per output in
  // `sizes`.
  if (ctx.has("split_sizes")) {
    sizes = ctx.intsArg("split_sizes");
  } else {
    const int64_t parts = ctx.intArg("num_splits");
    // Comparing with the output count first also bounds `parts` before it sizes a vector below.
    if (parts != static_cast<int64_t>(ctx.outputCount()))
      ctx.fail("makes " + std::to_string(parts) + " parts for " +
               std::to_string(ctx.outputCount()) + " outputs");
    // parts < 1 is tested first so that the remainder never divides by zero.
    if (parts < 1 || dim % parts != 0)
      ctx.fail("axis of size " + std::to_string(dim) + " does not split into " +
               std::to_string(parts) + " equal parts");
    sizes.assign(static_cast<size_t>(parts), dim / parts);
  }
  // Matters for split_sizes, whose length comes from the caller; each size below writes the output
  // of the same index.
  if (sizes.size() != ctx.outputCount())
    ctx.fail("makes " + std::to_string(sizes.size()) + " parts for " +
             std::to_string(ctx.outputCount()) + " outputs");
  int64_t total = 0;
  for (int64_t s : sizes) {
    if (s < 0)
      ctx.fail("negative split size");
    total += s;
  }
  // Together with the sign check, this means the parts cover the axis without gaps or reads past
  // its end. Parts of size 0 are allowed.
  if (total != dim)
    ctx.fail("split sizes add up to " + std::to_string(total) + ", the axis has " +
             std::to_string(dim));
  const AxisSplit s = splitAround(x.shape, axis, axis + 1);
  int64_t start = 0;
  for (size_t k = 0; k < sizes.size(); ++k) {
    Shape out = x.shape;
    out[axis] = sizes[k];
    BlockWriter w(x, out);
    // Source rows are `dim` long but the part's rows only sizes[k]. For x of {2, 5} and sizes {2,
    // 3}, the second part has start = 2 and copies its row 1 from element 7 to element 3.
    for (int64_t o = 0; o < s.outer; ++o)
      w.copy(x, (o * dim + start) * s.inner, o * sizes[k] * s.inner, sizes[k] * s.inner);
    start += sizes[k];
    ctx.set(k, w.tensor);
  }
}

void stackKernel(OpContext &ctx) {
  std::vector<const Tensor *> values = ctx.tuple("values");
  const Tensor &first = *values[0];
  needTensor(ctx, first);
  // The axis names a position in the result, which has one more dimension than the inputs, so
  // stacking after the last axis is allowed.
  const size_t axis = ctx.axis(ctx.intArg("axis"), first.shape.size() + 1);
  for (const Tensor *v : values)
    if (v->shape != first.shape || v->isFloat() != first.isFloat())
      ctx.fail("stacked inputs must have identical shapes and types");
  Shape out = first.shape;
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(axis), static_cast<int64_t>(values.size()));
  // Splits the input shape at the place where the new axis goes. For two inputs of {2, 3} on axis
  // 1, outer is 2 and block is 3, so the output alternates rows of the two inputs.
  const AxisSplit s = splitAround(first.shape, axis, first.shape.size());
  const int64_t block = s.extent * s.inner; // elements after the new axis
  BlockWriter w(first, out);
  int64_t to = 0;
  for (int64_t o = 0; o < s.outer; ++o)
    for (const Tensor *v : values) {
      w.copy(*v, o * block, to, block);
      to += block;
    }
  ctx.set(0, w.tensor);
}

// A strided slice: per axis a start, a step and a count.
Tensor sliced(const Tensor &x, const std::vector<int64_t> &start, const std::vector<int64_t> &step,
              const Shape &counts) {
  // Turns the slice into a base offset plus one stride per axis. A negative step gives a negative
  // stride: on an axis of 5, start 4, step -2 and count 3 read 4, 2, 0. Callers must have checked
  // that the positions lie inside x.
  const auto st = rowStrides(x.shape);
  int64_t base = 0;
  std::vector<int64_t> strides(x.shape.size());
  for (size_t k = 0; k < x.shape.size(); ++k) {
    base += start[k] * st[k];
    strides[k] = step[k] * st[k];
  }
  // forEachBroadcast walks two operands; only the first is used here, so the second gets strides
  // of 0.
  std::vector<int64_t> zero(x.shape.size(), 0);
  // Source offsets are recorded by output index first, because pick() asks for them one output
  // element at a time.
  std::vector<int64_t> source(static_cast<size_t>(shapeCount(counts)));
  forEachBroadcast(counts, strides, zero, [&](int64_t o, int64_t a, int64_t) {
    source[static_cast<size_t>(o)] = base + a;
  });
  return pick(x, counts, [&](int64_t o) { return source[static_cast<size_t>(o)]; });
}

// A slice with negative indices, masks and clamping already resolved. `counts` has one entry per
// axis of x and drives the iteration; `squeezed` describes the same elements in the same order.
struct SliceGeometry {
  std::vector<int64_t> start, step;
  Shape counts;   // per axis, squeezed axes as 1
  Shape squeezed; // the slice's shape without the squeezed axes
};

// NumPy slicing of x by the op's begin/end/stride and masks.
SliceGeometry sliceGeometry(OpContext &ctx, const Tensor &x) {
  const size_t r = x.shape.size();
  std::vector<int64_t> begin = ctx.intsArg("begin"), end = ctx.intsArg("end");
  SliceGeometry g;
  // Starts as the raw strides; squeezed axes are set to 1 below.
  g.step = ctx.intsArg("stride", std::vector<int64_t>(r, 1));
  if (begin.size() != r || end.size() != r || g.step.size() != r)
    ctx.fail("begin, end and stride need " + std::to_string(r) + " entries");
  const auto beginMask = ctx.boolsArg("begin_mask", r), endMask = ctx.boolsArg("end_mask", r),
             squeezeMask = ctx.boolsArg("squeeze_mask", r);
  g.start.resize(r);
  for (size_t k = 0; k < r; ++k) {
    const int64_t d = x.shape[k];
    const int64_t s = g.step[k];
    // Checked ahead of the squeeze branch, so a zero stride fails on squeezed axes too. Elsewhere
    // it would be a divisor in the count.
    if (s == 0)
      ctx.fail("stride 0 on axis " + std::to_string(k));
    // A squeezed axis takes the single element at `begin`; its end, its stride and the other two
    // masks have no effect. Unlike slice bounds, the index is not clamped but must lie inside the
    // axis.
    if (squeezeMask[k]) {
      int64_t b = begin[k] < 0 ? begin[k] + d : begin[k];
      if (b < 0 || b >= d)
        ctx.fail("index " + std::to_string(begin[k]) + " is outside axis " + std::to_string(k) +
                 " of size " + std::to_string(d));
      g.start[k] = b;
      g.step[k] = 1;
      g.counts.push_back(1);
      continue;
    }
    int64_t b = begin[k], e = end[k];
    // Masks win over the given bounds, negative bounds count from the end, and clamping comes
    // last. On an axis of 5, a begin of -7 becomes -2 and then 0.
    if (s > 0) {
      b = beginMask[k] ? 0 : (b < 0 ? b + d : b);
      e = endMask[k] ? d : (e < 0 ? e + d : e);
      b = std::clamp<int64_t>(b, 0, d);
      e = std::clamp<int64_t>(e, 0, d);
    } else {
      // Going backwards, the bounds shift down by one: -1 is the stop just before element 0. A
      // given end of -1 still means the last element, so reaching element 0 takes the end mask or
      // an end below -d, such as -6 on an axis of 5.
      b = beginMask[k] ? d - 1 : (b < 0 ? b + d : b);
      e = endMask[k] ? -1 : (e < 0 ? e + d : e);
      b = std::clamp<int64_t>(b, -1, d - 1);
      e = std::clamp<int64_t>(e, -1, d - 1);
    }
    // Distance divided by step size, rounded up. Begin 1, end 6, stride 2 gives (5 + 1) / 2 = 3
    // elements: 1, 3, 5. Begin 4, end -1, stride -2 gives (5 + 1) / 2 = 3 as well: 4, 2, 0.
    const int64_t n =
        s > 0 ? (e > b ? (e - b + s - 1) / s : 0) : (b > e ? (b - e - s - 1) / -s : 0);
    // An empty slice can have b equal to d or -1, outside the axis; 0 keeps the base offset within
    // range.
    g.start[k] = n > 0 ? b : 0;
    g.counts.push_back(n);
    g.squeezed.push_back(n);
  }
  return g;
}

void sliceByIndexKernel(OpContext &ctx) {
  const Tensor &x = ctx.in("x");
  needTensor(ctx, x);
  const SliceGeometry g = sliceGeometry(ctx, x);
  // The copy runs with the full rank, then the squeezed axes are dropped by reshaping, which
  // leaves the element order alone.
  ctx.set(0, reshaped(sliced(x, g.start, g.step, g.counts), g.squeezed));
}

// Returns a copy of x with the slice overwritten. It shares sliceGeometry() with
// sliceByIndexKernel, so both address the same elements for the same arguments.
void sliceUpdateKernel(OpContext &ctx) {
  const Tensor &x = ctx.in("x");
  const Tensor &update = ctx.in("update");
  needTensor(ctx, x);
  if (update.isFloat() != x.isFloat() || update.isString())
    ctx.fail("update must have the type of x");
  const SliceGeometry g = sliceGeometry(ctx, x);
  // The squeezed axes may be left out or kept as size 1. Element order is the same either way, so
  // update is read straight through by output index.
  if (update.shape != g.squeezed && update.shape != g.counts)
    ctx.fail("update of shape " + shapeText(update.shape) + " does not fit the slice " +
             shapeText(g.squeezed));
  const auto st = rowStrides(x.shape);
  int64_t base = 0;
  std::vector<int64_t> strides(x.shape.size()), zero(x.shape.size(), 0);
  for (size_t k = 0; k < x.shape.size(); ++k) {
    base += g.start[k] * st[k];
    strides[k] = g.step[k] * st[k];
  }
  BlockWriter w(x, x.shape);
  // x itself must stay unchanged, so everything is copied before the slice is written over it.
  w.copy(x, 0, 0, x.count());
  // Here base + a is the place written, not read as in sliced(). Steps are never 0, so no two
  // update elements hit the same place.
  forEachBroadcast(g.counts, strides, zero, [&](int64_t o, int64_t a, int64_t) {
    if (w.f)
      w.f[base + a] = update.f.get()[o];
    else
      w.i[base + a] = update.i.get()[o];
  });
  ctx.set(0, w.tensor);
}

void sliceBySizeKernel(OpContext &ctx) {
  const Tensor &x = ctx.in("x");
  needTensor(ctx, x);
  const size_t r = x.shape.size();
  const std::vector<int64_t> begin = ctx.intsArg("begin"), size = ctx.intsArg("size");
  if (begin.size() != r || size.size() != r)
    ctx.fail("begin and size need " + std::to_string(r) + " entries");
  Shape counts;
  for (size_t k = 0; k < r; ++k) {
    // begin may equal the axis length, which leaves room only for an empty slice. Negative values
    // are rejected, not counted from the end.
    if (begin[k] < 0 || begin[k] > x.shape[k])
      ctx.fail("begin " + std::to_string(begin[k]) + " is outside axis " + std::to_string(k));
    // A size of -1 runs to the end: begin 2 on an axis of 5 gives 3. Sizes too large fail below;
    // nothing is clamped as it is in sliceGeometry().
    const int64_t n = size[k] == -1 ? x.shape[k] - begin[k] : size[k];
    if (n < 0 || begin[k] + n > x.shape[k])
      ctx.fail("size " + std::to_string(size[k]) + " runs past axis " + std::to_string(k));
    counts.push_back(n);
  }
  ctx.set(0, sliced(x, begin, std::vector<int64_t>(r, 1), counts));
}

// Indices may count from the end up to ios16; from ios17 on a negative index is out of bounds.
int64_t checkedIndex(OpContext &ctx, int64_t v, int64_t d) {
  if (v < 0 && ctx.opsetAtLeast(17))
    ctx.fail("index " + std::to_string(v) +
             " is out of bounds (negative indices count from "
             "the end only up to ios16)");
  // Accepts -d to d - 1, so on an axis of size 0 every index fails. With d = 5, index -2 becomes
  // 3.
  if (v < -d || v >= d)
    ctx.fail("index " + std::to_string(v) + " is out of range for an axis of size " +
             std::to_string(d));
  return v < 0 ? v + d : v;
}

// Replaces the gathered axis of x with the non-batch axes of indices. For x of {2, 5, 3}, indices
// of {2, 4}, axis 1 and batch_dims 1, the result is {2, 4, 3}: batch k of x is read with row k of
// the indices.
void gatherKernel(OpContext &ctx) {
  const Tensor &x = ctx.in("x");
  const Tensor &indices = ctx.in("indices");
  needTensor(ctx, x);
  if (!indices.isInteger())
    ctx.fail("indices must be integers");
  const int64_t batchDims = ctx.intArg("batch_dims", 0);
  const size_t axis = ctx.axis(ctx.intArg("axis", 0), x.shape.size());
  if (batchDims < 0)
    ctx.fail("batch_dims " + std::to_string(batchDims) + " must not be negative");
  const size_t b = static_cast<size_t>(batchDims);
  // Batch axes must come before the gathered axis, and indices must have them all, as the shape
  // comparison below reads both.
  if (b > axis || b > indices.shape.size())
    ctx.fail("batch_dims " + std::to_string(batchDims) + " is too large");
  for (size_t k = 0; k < b; ++k)
    if (x.shape[k] != indices.shape[k])
      ctx.fail("batch dimensions of x and indices differ");
  Shape out(x.shape.begin(), x.shape.begin() + static_cast<std::ptrdiff_t>(axis));
  out.insert(out.end(), indices.shape.begin() + static_cast<std::ptrdiff_t>(b),
             indices.shape.end());
  out.insert(out.end(), x.shape.begin() + static_cast<std::ptrdiff_t>(axis) + 1, x.shape.end());
  // x is seen as batch * pre * D * post elements: `pre` covers the axes between the batch and the
  // gathered axis, `post` those after it. `I` is the number of indices per batch.
  const AxisSplit batch = splitAround(x.shape, 0, b);
  const AxisSplit xs = splitAround(x.shape, b, axis);
  const int64_t D = x.shape[axis];
  const int64_t post = splitAround(x.shape, 0, axis + 1).inner;
  const int64_t I = splitAround(indices.shape, 0, b).inner;
  const int32_t *idx = indices.i.get();
  // Indices are checked and made non-negative once up front, because the loops use each of them
  // `pre` times.
  std::vector<int64_t> resolved(static_cast<size_t>(indices.count()));
  for (size_t k = 0; k < resolved.size(); ++k)
    resolved[k] = checkedIndex(ctx, idx[k], D);
  const int64_t pre = xs.extent;
  BlockWriter w(x, out);
  int64_t to = 0;
  for (int64_t bb = 0; bb < batch.extent; ++bb)
    for (int64_t p = 0; p < pre; ++p)
      for (int64_t i = 0; i < I; ++i) {
        // With the shapes above, batch 1 and index 3 give (1 * 5 + 3) * 3 = 24, the start of a run
        // of 3 elements.
        const int64_t from =
            ((bb * pre + p) * D + resolved[static_cast<size_t>(bb * I + i)]) * post;
        w.copy(x, from, to, post);
        to += post;
      }
  ctx.set(0, w.tensor);
}

// The result has the shape of indices. Each element keeps its own position in x, except along the
// axis, where the index takes over; so only that axis may differ in size.
void gatherAlongAxisKernel(OpContext &ctx) {
  const Tensor &x = ctx.in("x");
  const Tensor &indices = ctx.in("indices");
  needTensor(ctx, x);
  if (!indices.isInteger() || indices.shape.size() != x.shape.size())
    ctx.fail("indices must be integers of the same rank as x");
  const size_t axis = ctx.axis(ctx.intArg("axis", 0), x.shape.size());
  for (size_t k = 0; k < x.shape.size(); ++k)
    if (k != axis && indices.shape[k] != x.shape[k])
      ctx.fail("indices of shape " + shapeText(indices.shape) + " do not fit x of shape " +
               shapeText(x.shape));
  const AxisSplit sx = splitAround(x.shape, axis, axis + 1);
  const AxisSplit si = splitAround(indices.shape, axis, axis + 1);
  const int32_t *idx = indices.i.get();
  // Only checks; the returned values are dropped, and the lookup below wraps negative indices
  // itself.
  for (int64_t e = 0; e < indices.count(); ++e)
    checkedIndex(ctx, idx[e], sx.extent);
  ctx.set(0, pick(x, indices.shape, [&](int64_t o) {
            // Takes the output position apart, leaving out its axis coordinate. For x of {2, 3},
            // indices of {2, 2} and axis 1, output 3 has outer 1; an index of 0 there reads
            // element 1 * 3 + 0 = 3.
            const int64_t n = o % si.inner;
            const int64_t outer = o / (si.inner * si.extent);
            const int64_t v = idx[o] < 0 ? idx[o] + sx.extent : idx[o];
            return (outer * sx.extent + v) * sx.inner + n;
          }));
}

void tileKernel(OpContext &ctx) {
  const Tensor &x = ctx.in("x");
  needTensor(ctx, x);
  const std::vector<int64_t> reps = ctx.intsArg("reps");
  if (reps.size() != x.shape.size())
    ctx.fail("reps needs " + std::to_string(x.shape.size()) + " entries");
  Shape out;
  for (size_t k = 0; k < reps.size(); ++k) {
    // Caps each output axis at 2^40 by division, before the product is formed. A repetition of 0
    // is valid and gives an empty result.
    if (reps[k] < 0 || (x.shape[k] > 0 && reps[k] > (int64_t(1) << 40) / x.shape[k]))
      ctx.fail("repetition " + std::to_string(reps[k]) + " is out of range");
    out.push_back(x.shape[k] * reps[k]);
  }
  const auto inStrides = rowStrides(x.shape);
  ctx.set(0, pick(x, out, [&](int64_t o) {
            int64_t src = 0;
            // Peels coordinates off from the last axis forward, using up the lambda's own copy of
            // `o`. The remainder wraps each one into x: size 2 repeated 3 times maps output 5 to 5
            // % 2 = 1. An empty result never gets here, so no size is 0.
            for (size_t k = out.size(); k-- > 0;) {
              const int64_t c = o % out[k];
              o /= out[k];
              src += (c % x.shape[k]) * inStrides[k];
            }
            return src;
          }));
}

void padKernel(OpContext &ctx) {
  const Tensor &x = ctx.in("x");
  if (!x.isFloat())
    ctx.fail("pads floating-point tensors only");
  const std::vector<int64_t> pad = ctx.intsArg("pad");
  const std::string mode = ctx.stringArg("mode", std::string("constant"));
  const float value = static_cast<float>(ctx.floatArg("constant_val", 0.0));
  const size_t r = x.shape.size();
  if (pad.size() % 2 != 0 || pad.size() / 2 > r)
    ctx.fail("pad needs an even count of at most " + std::to_string(2 * r) + " entries");
  // The pairs apply to the last axes, in axis order. For rank 4 and four entries, `first` is 2,
  // and pad[0] and pad[1] are the amounts before and after axis 2.
  const size_t first = r - pad.size() / 2;
  std::vector<int64_t> before(r, 0), after(r, 0);
  Shape out = x.shape;
  for (size_t k = first; k < r; ++k) {
    before[k] = pad[2 * (k - first)];
    after[k] = pad[2 * (k - first) + 1];
    if (before[k] < 0 || after[k] < 0)
      ctx.fail("negative padding");
    const int64_t d = x.shape[k];
    // Reflection does not repeat the edge element, so an axis of size d offers only d - 1 others.
    // The limit also ensures that one reflection always lands inside the axis.
    if (mode == "reflect" && (before[k] > d - 1 || after[k] > d - 1))
      ctx.fail("reflect padding larger than the axis allows");
    if (mode == "replicate" && d == 0 && before[k] + after[k] > 0)
      ctx.fail("cannot replicate an empty axis");
    out[k] = d + before[k] + after[k];
  }
  if (mode != "constant" && mode != "reflect" && mode != "replicate")
    ctx.fail("unknown pad mode '" + mode + "'");
  const auto inStrides = rowStrides(x.shape);
  FloatBuffer b = ctx.newFloat(0, out);
  const int64_t n = shapeCount(out);
  const float *p = x.f.get();
  for (int64_t o = 0; o < n; ++o) {
    int64_t rest = o, src = 0;
    bool outside = false;
    for (size_t k = r; k-- > 0;) {
      // Coordinate in x: negative in the leading padding, d or more in the trailing one.
      int64_t c = rest % out[k] - before[k];
      rest /= out[k];
      const int64_t d = x.shape[k];
      // For d = 4, reflect turns -2 into 2 and 5 into 2 * 3 - 5 = 1, while replicate turns them
      // into 0 and 3. In constant mode `c` stays out of range, so `src` may be invalid.
      if (c < 0 || c >= d) {
        if (mode == "constant")
          outside = true;
        else if (mode == "reflect")
          c = c < 0 ? -c : 2 * (d - 1) - c;
        else
          c = c < 0 ? 0 : d - 1;
      }
      src += c * inStrides[k];
    }
    // `outside` has to be tested before p[src] is read, for the constant case.
    b.data[o] = outside ? value : p[src];
  }
  ctx.setFloat(0, b);
}

void range1dKernel(OpContext &ctx) {
  const double start = ctx.floatArg("start"), end = ctx.floatArg("end"),
               step = ctx.floatArg("step");
  if (step == 0 || !std::isfinite(start) || !std::isfinite(end) || !std::isfinite(step))
    ctx.fail("needs finite bounds and a step other than 0");
  // The end is excluded: 0 to 1 by 0.3 gives ceil(3.33) = 4 values, and 5 to 0 by -2 gives 5, 3,
  // 1. A step pointing away from the end gives length 0.
  const double length = std::max(0.0, std::ceil((end - start) / step));
  // Compared as a double, because casting a value too large for int64_t is undefined.
  if (length > double(kMaxConstructedElements))
    ctx.fail("range is too long");
  const Shape out{static_cast<int64_t>(length)};
  // The declared output type decides the storage, not the type of the bounds.
  if (mil::isFloat(ctx.outType(0))) {
    FloatBuffer b = ctx.newFloat(0, out);
    // Each value is computed from `start`, not from the one before, so rounding errors do not pile
    // up.
    for (int64_t e = 0; e < out[0]; ++e)
      b.data[e] = static_cast<float>(start + double(e) * step);
    ctx.setFloat(0, b);
  } else {
    IntBuffer b = newInt(ctx.outType(0), out);
    for (int64_t e = 0; e < out[0]; ++e)
      b.data[e] = checkedInt32(ctx, start + double(e) * step);
    ctx.set(0, b.tensor);
  }
}

// Shared by fill and fill_like. The shape must have no negative sizes, and the element cap is
// applied before a buffer is requested.
void fillShaped(OpContext &ctx, const Shape &out) {
  if (shapeCount(out) > kMaxConstructedElements)
    ctx.fail("shape " + shapeText(out) + " is too large");
  const double value = ctx.floatArg("value", 0.0);
  if (mil::isFloat(ctx.outType(0))) {
    FloatBuffer b = ctx.newFloat(0, out);
    std::fill_n(b.data, shapeCount(out), static_cast<float>(value));
    ctx.setFloat(0, b);
  } else {
    IntBuffer b = newInt(ctx.outType(0), out);
    std::fill_n(b.data, shapeCount(out), checkedInt32(ctx, value));
    ctx.set(0, b.tensor);
  }
}

void fillKernel(OpContext &ctx) {
  Shape out = ctx.intsArg("shape");
  for (int64_t d : out)
    if (d < 0)
      ctx.fail("negative dimension in " + shapeText(out));
  fillShaped(ctx, out);
}

// Only the shape of ref_tensor is used; the element type comes from the declared output.
void fillLikeKernel(OpContext &ctx) { fillShaped(ctx, ctx.in("ref_tensor").shape); }

// Reads no elements, so it takes any tensor type. The result is a vector with one entry per axis,
// and for rank 0 it is empty.
void shapeKernel(OpContext &ctx) {
  const Tensor &x = ctx.in("x");
  IntBuffer b = newInt(DType::int32, {static_cast<int64_t>(x.shape.size())});
  for (size_t k = 0; k < x.shape.size(); ++k)
    b.data[k] = static_cast<int32_t>(x.shape[k]);
  ctx.set(0, b.tensor);
}

void bandPartKernel(OpContext &ctx) {
  const Tensor &x = ctx.in("x");
  if (!x.isFloat() || x.shape.size() < 2)
    ctx.fail("needs a floating-point tensor of rank 2 or more");
  // A negative limit keeps that whole side, so lower = 0 with upper = -1 leaves the upper
  // triangle. The main diagonal is kept for every choice of limits.
  const int64_t lower = ctx.intArg("lower", -1), upper = ctx.intArg("upper", -1);
  const int64_t rows = x.shape[x.shape.size() - 2], cols = x.shape.back();
  FloatBuffer b = ctx.newFloat(0, x.shape);
  const int64_t n = x.count();
  for (int64_t e = 0; e < n; ++e) {
    // Leading axes are batches of matrices; the remainder by `rows` drops them, so the same band
    // applies to each matrix.
    const int64_t col = e % cols, row = (e / cols) % rows;
    const bool keep = (lower < 0 || row - col <= lower) && (upper < 0 || col - row <= upper);
    b.data[e] = keep ? x.f.get()[e] : 0.0f;
  }
  ctx.setFloat(0, b);
}

void reverseKernel(OpContext &ctx) {
  const Tensor &x = ctx.in("x");
  needTensor(ctx, x);
  const std::vector<size_t> axes = axesArg(ctx, "axes", x.shape.size());
  std::vector<int64_t> start(x.shape.size(), 0), step(x.shape.size(), 1);
  for (size_t a : axes) {
    // Reading starts at the last element and steps back: size 3 reads 2, 1, 0.
    start[a] = x.shape[a] - 1;
    step[a] = -1;
  }
  // An axis of size 0 would get a start of -1. Nothing is there to reverse, so x is passed on as
  // it is.
  if (x.count() == 0) {
    ctx.set(0, x);
    return;
  }
  ctx.set(0, sliced(x, start, step, x.shape));
}

void flatten2dKernel(OpContext &ctx) {
  const Tensor &x = ctx.in("x");
  needTensor(ctx, x);
  const int64_t r = static_cast<int64_t>(x.shape.size());
  int64_t axis = ctx.intArg("axis", 1);
  // An axis equal to the rank is allowed here, hence the own range check: it puts all elements in
  // the first dimension and 1 in the second.
  if (axis < -r || axis > r)
    ctx.fail("axis " + std::to_string(axis) + " is out of range");
  if (axis < 0)
    axis += r;
  // Splitting from axis 0 leaves nothing before it, so `extent` holds the axes before `axis` and
  // `inner` the rest. {2, 3, 4} gives {2, 12} for axis 1, {1, 24} for axis 0 and {6, 4} for axis
  // -1.
  const AxisSplit s = splitAround(x.shape, 0, static_cast<size_t>(axis));
  ctx.set(0, reshaped(x, {s.outer * 1, s.extent * s.inner}));
}

// The last axis of indices holds coordinates into the first k axes of x, and each such vector
// picks the slice over the remaining axes. Indices of {4, 2} into x of {5, 6, 7} give {4, 7}.
void gatherNdKernel(OpContext &ctx) {
  const Tensor &x = ctx.in("x");
  const Tensor &indices = ctx.in("indices");
  needTensor(ctx, x);
  if (!indices.isInteger() || indices.shape.empty())
    ctx.fail("indices must be integers of rank 1 or more");
  if (const int64_t batchDims = ctx.intArg("batch_dims", 0); batchDims != 0)
    ctx.refuse("batch_dims " + std::to_string(batchDims) + " is not supported (only 0)");
  const size_t k = static_cast<size_t>(indices.shape.back());
  // Also keeps k = 0 away from the division that counts the vectors.
  if (k < 1 || k > x.shape.size())
    ctx.fail("index vectors of length " + std::to_string(k) + " do not fit rank " +
             std::to_string(x.shape.size()));
  Shape out(indices.shape.begin(), indices.shape.end() - 1);
  out.insert(out.end(), x.shape.begin() + static_cast<std::ptrdiff_t>(k), x.shape.end());
  const auto st = rowStrides(x.shape);
  const int64_t slice = splitAround(x.shape, 0, k).inner;
  const int64_t vectors = indices.count() / static_cast<int64_t>(k);
  BlockWriter w(x, out);
  for (int64_t v = 0; v < vectors; ++v) {
    int64_t from = 0;
    // For x of {5, 6, 7} the strides are {42, 7, 1}, so the vector (2, 3) starts at 2 * 42 + 3 * 7
    // = 105 and copies 7 elements.
    for (size_t d = 0; d < k; ++d)
      from +=
          checkedIndex(ctx, indices.i.get()[v * static_cast<int64_t>(k) + static_cast<int64_t>(d)],
                       x.shape[d]) *
          st[d];
    w.copy(x, from, v * slice, slice);
  }
  ctx.set(0, w.tensor);
}

// Combines an update into a value by the scatter mode.
double combine(OpContext &ctx, const std::string &mode, double old, double update) {
  // The mode is compared for each update. In sub and div the old value is the left operand.
  if (mode == "update")
    return update;
  if (mode == "add")
    return old + update;
  if (mode == "sub")
    return old - update;
  if (mode == "mul")
    return old * update;
  if (mode == "div")
    return old / update;
  if (mode == "max")
    return std::max(old, update);
  if (mode == "min")
    return std::min(old, update);
  ctx.fail("unknown scatter mode '" + mode + "'");
}

// A copy of data as doubles, then combined at target(e) with updates[e], then written back.
template <class Target>
void scatterInto(OpContext &ctx, const Tensor &data, const Tensor &updates, Target &&target) {
  const std::string mode = ctx.stringArg("mode", std::string("add"));
  if (updates.isFloat() != data.isFloat())
    ctx.fail("updates must have the type of data");
  // A double holds every int32 and float value exactly, so one path serves both storage types.
  std::vector<double> values(static_cast<size_t>(data.count()));
  for (int64_t e = 0; e < data.count(); ++e)
    values[static_cast<size_t>(e)] = data.at(e);
  // Updates are applied in order to the running value, so repeated targets build on each other:
  // adding 10 and 20 at an element holding 1 gives 31.
  for (int64_t e = 0; e < updates.count(); ++e) {
    auto &v = values[static_cast<size_t>(target(e))];
    v = combine(ctx, mode, v, updates.at(e));
  }
  // Nothing has been set on ctx at this point, so a refusal leaves no output behind.
  if (!data.isFloat() && mode == "div")
    ctx.refuse("integer scatter with mode 'div' is not supported");
  setNumbers(ctx, data.isFloat(), data.shape, values);
}

void scatterKernel(OpContext &ctx) {
  const Tensor &data = ctx.in("data");
  const Tensor &indices = ctx.in("indices");
  const Tensor &updates = ctx.in("updates");
  needTensor(ctx, data);
  if (!indices.isInteger() || indices.shape.size() != 1)
    ctx.fail("indices must be an integer vector");
  const size_t axis = ctx.axis(ctx.intArg("axis", 0), data.shape.size());
  Shape expected = data.shape;
  // Updates have the shape of data, with one slice per index along the axis.
  expected[axis] = indices.shape[0];
  if (updates.shape != expected)
    ctx.fail("updates of shape " + shapeText(updates.shape) + ", expected " + shapeText(expected));
  const AxisSplit s = splitAround(data.shape, axis, axis + 1);
  const int64_t C = indices.shape[0];
  // Holds non-negative positions, so an index and its negative form count as the same place in the
  // check for repeats.
  std::vector<int64_t> resolved;
  for (int64_t c = 0; c < C; ++c)
    resolved.push_back(checkedIndex(ctx, indices.i.get()[c], s.extent));
  // Which of several writes to one place wins in mode "update" is not known.
  if (ctx.stringArg("mode", std::string("add")) == "update") {
    // Sorted as a copy, since the order in `resolved` ties each index to its slice of updates.
    std::vector<int64_t> sorted = resolved;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
      ctx.refuse("mode 'update' with repeated indices is not supported");
  }
  scatterInto(ctx, data, updates, [&](int64_t e) {
    // Splits the update's position into outer, index and inner parts, then swaps the index part
    // for its target. For data of {2, 5}, indices {3, 0} and axis 1, update 2 has o = 1 and c = 0
    // and goes to 1 * 5 + 3 = 8.
    const int64_t in = e % s.inner, c = (e / s.inner) % C, o = e / (s.inner * C);
    return (o * s.extent + resolved[static_cast<size_t>(c)]) * s.inner + in;
  });
}

void scatterAlongAxisKernel(OpContext &ctx) {
  const Tensor &data = ctx.in("data");
  const Tensor &indices = ctx.in("indices");
  const Tensor &updates = ctx.in("updates");
  needTensor(ctx, data);
  if (!indices.isInteger() || indices.shape.size() != data.shape.size() ||
      updates.shape != indices.shape)
    ctx.fail("indices and updates must share a shape of the rank of data");
  const size_t axis = ctx.axis(ctx.intArg("axis", 0), data.shape.size());
  // Outside the axis, an update's coordinates are used as they are in data, so those sizes must
  // match.
  for (size_t k = 0; k < data.shape.size(); ++k)
    if (k != axis && indices.shape[k] != data.shape[k])
      ctx.fail("indices of shape " + shapeText(indices.shape) + " do not fit data of shape " +
               shapeText(data.shape));
  const AxisSplit sd = splitAround(data.shape, axis, axis + 1);
  const AxisSplit si = splitAround(indices.shape, axis, axis + 1);
  // All indices are checked before any update is applied; the target function then only has to
  // wrap negative ones.
  for (int64_t e = 0; e < indices.count(); ++e)
    checkedIndex(ctx, indices.i.get()[e], sd.extent);
  scatterInto(ctx, data, updates, [&](int64_t e) {
    // The same mapping as in gatherAlongAxisKernel, but giving the place to write in data.
    const int64_t in = e % si.inner, outer = e / (si.inner * si.extent);
    const int64_t v = indices.i.get()[e] < 0 ? indices.i.get()[e] + sd.extent : indices.i.get()[e];
    return (outer * sd.extent + v) * sd.inner + in;
  });
}

void oneHotKernel(OpContext &ctx) {
  const Tensor &indices = ctx.in("indices");
  if (!indices.isInteger())
    ctx.fail("indices must be integers");
  const int64_t depth = ctx.intArg("one_hot_vector_size");
  if (depth < 1)
    ctx.fail("one_hot_vector_size must be 1 or more");
  // The new axis may also come after the last one, hence rank + 1; by default it does.
  const size_t axis = ctx.axis(ctx.intArg("axis", -1), indices.shape.size() + 1);
  const double on = ctx.floatArg("on_value", 1.0), off = ctx.floatArg("off_value", 0.0);
  Shape out = indices.shape;
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(axis), depth);
  const AxisSplit s = splitAround(out, axis, axis + 1);
  // Negative indices do not wrap here, and one past the depth is an error, not a vector made up of
  // off_value.
  for (int64_t e = 0; e < indices.count(); ++e)
    if (indices.i.get()[e] < 0 || indices.i.get()[e] >= depth)
      ctx.fail("index " + std::to_string(indices.i.get()[e]) + " is outside 0..." +
               std::to_string(depth - 1));
  // Works out an output element from its position: `j` is its place on the new axis, and the other
  // two parts find its index. With three indices, depth 4 and axis 1, element 6 has o = 1 and j =
  // 2, so it is `on` when the second index is 2.
  auto value = [&](int64_t e) {
    const int64_t in = e % s.inner, j = (e / s.inner) % depth, o = e / (s.inner * depth);
    return indices.i.get()[o * s.inner + in] == j ? on : off;
  };
  if (mil::isFloat(ctx.outType(0))) {
    FloatBuffer b = ctx.newFloat(0, out);
    for (int64_t e = 0; e < shapeCount(out); ++e)
      b.data[e] = static_cast<float>(value(e));
    ctx.setFloat(0, b);
  } else {
    IntBuffer b = newInt(ctx.outType(0), out);
    for (int64_t e = 0; e < shapeCount(out); ++e)
      b.data[e] = checkedInt32(ctx, value(e));
    ctx.set(0, b.tensor);
  }
}

} // namespace

// Ties each op name to its kernel and the arguments it takes. A name read through ctx in a kernel
// above is listed in its row, so the two must change together. The index checks above run whatever
// validate_indices holds.
const std::vector<OpSpec> &shapeOps() {
  static const std::vector<OpSpec> ops = {
      {"reshape", reshapeKernel, {"x", "shape"}},
      {"expand_dims", expandDimsKernel, {"x", "axes"}},
      {"squeeze", squeezeKernel, {"x", "axes"}},
      {"transpose", transposeKernel, {"x", "perm"}},
      {"concat", concatKernel, {"values", "axis", "interleave"}},
      {"split", splitKernel, {"x", "axis", "num_splits", "split_sizes"}, 1, 1 << 20},
      {"stack", stackKernel, {"values", "axis"}},
      {"slice_by_index",
       sliceByIndexKernel,
       {"x", "begin", "end", "stride", "begin_mask", "end_mask", "squeeze_mask"}},
      {"slice_by_size", sliceBySizeKernel, {"x", "begin", "size"}},
      {"slice_update",
       sliceUpdateKernel,
       {"x", "update", "begin", "end", "stride", "begin_mask", "end_mask", "squeeze_mask"}},
      {"gather_nd", gatherNdKernel, {"x", "indices", "batch_dims", "validate_indices"}},
      {"scatter",
       scatterKernel,
       {"data", "indices", "updates", "axis", "mode", "validate_indices"}},
      {"scatter_along_axis",
       scatterAlongAxisKernel,
       {"data", "indices", "updates", "axis", "mode", "validate_indices"}},
      {"one_hot",
       oneHotKernel,
       {"indices", "one_hot_vector_size", "axis", "on_value", "off_value"}},
      {"gather", gatherKernel, {"x", "indices", "axis", "batch_dims", "validate_indices"}},
      {"gather_along_axis", gatherAlongAxisKernel, {"x", "indices", "axis", "validate_indices"}},
      {"tile", tileKernel, {"x", "reps"}},
      {"pad", padKernel, {"x", "pad", "mode", "constant_val"}},
      {"range_1d", range1dKernel, {"start", "end", "step"}},
      {"fill", fillKernel, {"shape", "value"}},
      {"fill_like", fillLikeKernel, {"ref_tensor", "value"}},
      {"shape", shapeKernel, {"x"}},
      {"band_part", bandPartKernel, {"x", "lower", "upper"}},
      {"reverse", reverseKernel, {"x", "axes"}},
      {"flatten2d", flatten2dKernel, {"x", "axis"}},
  };
  return ops;
}

} // namespace vkl::mlrt
