// Reductions, softmax, normalisation, pooling, cumsum and topk.

#include "MLRuntime/Internal/Kernels.hpp"
#include "MLRuntime/Internal/ParallelFor.hpp"
#include "MLRuntime/Internal/VectorMath.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <type_traits>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#include <immintrin.h>
#endif

namespace vkl::mlrt {

namespace {

using mil::DType;

// x with the `axes` moved to the end (a copy only when they are not already contiguous there),
// and how its elements split into kept groups and reduced runs.
struct Grouped {
  // Shares x's buffer when the reduced axes are already adjacent, otherwise holds the transposed
  // tensor. layerNormKernel compares the two buffers to learn which case it got.
  Tensor data;
  int64_t groups = 1; // product of the kept axes
  int64_t extent = 1; // product of the reduced axes
  int64_t inner = 1;  // stride between neighbours of one run (1 after a transpose)
  // Group numbers run row-major over these axes, so a group's number is also its element index in
  // the reduced output.
  Shape kept;         // kept axes in order
  Shape keptDims;     // shape with reduced axes as 1
};

// Needs `axes` ascending and free of duplicates, since the adjacency test and the split look only
// at the first and last entry. Shape {2, 3, 4} with axes {1} stays in place: outer 2, extent 3,
// inner 4, so 8 groups. With axes {0, 2} it is transposed by {1, 0, 2} into 3 groups of 8 with
// inner 1.
Grouped groupAxes(const Tensor &x, const std::vector<size_t> &axes) {
  Grouped g;
  const size_t r = x.shape.size();
  g.keptDims = x.shape;
  for (size_t a : axes)
    g.keptDims[a] = 1;
  for (size_t k = 0; k < r; ++k)
    if (std::find(axes.begin(), axes.end(), k) == axes.end())
      g.kept.push_back(x.shape[k]);
  // Adjacent axes span exactly as many positions as there are entries: {1, 2} spans 2 and passes,
  // {0, 2} spans 3 and does not. The empty test comes first because front() and back() need an
  // element.
  const bool contiguous =
      axes.empty() || static_cast<size_t>(axes.back() - axes.front() + 1) == axes.size();
  // No axes at all takes the transposing path below with the identity order: extent stays 1 and
  // each element is a group of its own.
  if (contiguous && !axes.empty()) {
    const AxisSplit s = splitAround(x.shape, axes.front(), axes.back() + 1);
    g.data = x;
    g.groups = s.outer * s.inner;
    g.extent = s.extent;
    g.inner = s.inner;
    return g;
  }
  // Kept axes first, then the reduced ones, both in ascending order. layerNormKernel rebuilds this
  // same order to undo the move, so the two must change together.
  std::vector<size_t> perm;
  for (size_t k = 0; k < r; ++k)
    if (std::find(axes.begin(), axes.end(), k) == axes.end())
      perm.push_back(k);
  for (size_t a : axes)
    perm.push_back(a);
  g.data = transposed(x, perm);
  g.extent = 1;
  for (size_t a : axes)
    g.extent *= x.shape[a];
  // A reduced axis of length 0 makes the extent 0, and the division would be by zero. The kept
  // shape then gives the number of groups: shape {0, 3, 2} over axes {0, 2} has 3 empty groups.
  g.groups = g.extent ? x.count() / g.extent : shapeCount(g.kept);
  g.inner = 1;
  return g;
}

// Offset of element j of group `group` in the grouped data.
inline int64_t groupedOffset(const Grouped &g, int64_t group, int64_t j) {
  // With inner above 1 the groups interleave, so the number splits into an outer block and a
  // position inside it. For shape {2, 3, 4} over axis 1, group 5 is outer 1, in 1, and its element
  // 2 lies at (1 * 3 + 2) * 4 + 1 = 21. An inner of 0 means there are no groups, so loops over the
  // groups never divide by it.
  const int64_t outer = group / g.inner, in = group % g.inner;
  return (outer * g.extent + j) * g.inner + in;
}

enum class Reduce { sum, mean, prod, max, min, l1, l2, sumSquare, logSum, logSumExp };

// Attached to a table entry through its untyped `extra` pointer, which is how a single kernel
// serves all the reduce operations that share its arguments.
struct ReduceSpec {
  Reduce kind;
};

// The operation table keeps the addresses of these objects, so they must live as long as the table
// does; locals would leave it dangling.
const ReduceSpec kSum{Reduce::sum}, kMean{Reduce::mean}, kProd{Reduce::prod}, kMax{Reduce::max},
    kMin{Reduce::min}, kL1{Reduce::l1}, kL2{Reduce::l2}, kSumSquare{Reduce::sumSquare},
    kLogSum{Reduce::logSum}, kLogSumExp{Reduce::logSumExp};

// Folds each group into one double, applies the finishing step of its kind, and only then converts
// to the output type. Integer and float inputs share the loop, and int32 sums stay exact in a
// double up to 2^53.
void reduceKernel(OpContext &ctx) {
  // Holds only for table entries whose `extra` points to a ReduceSpec. A new operation registered
  // with this kernel has to supply one.
  const Reduce kind = static_cast<const ReduceSpec *>(ctx.spec().extra)->kind;
  const Tensor &x = ctx.in("x");
  if (x.isString())
    ctx.fail("does not take strings");
  const std::vector<size_t> axes = axesArg(ctx, "axes", x.shape.size());
  const bool keep = ctx.boolArg("keep_dims", false);
  const Grouped g = groupAxes(x, axes);
  const Shape out = keep ? g.keptDims : g.kept;
  // The other kinds have a result for an empty group: a sum gives 0, a product 1, and the log
  // forms -inf. A maximum or minimum would leak its infinite starting value, so it is rejected.
  if (g.extent == 0 && (kind == Reduce::max || kind == Reduce::min))
    ctx.fail("cannot take the maximum or minimum of no elements");
  std::vector<double> acc(static_cast<size_t>(g.groups));
  for (int64_t grp = 0; grp < g.groups; ++grp) {
    // Each start is the neutral element of its fold, so the first value replaces or joins it
    // unchanged. logSumExp starts like max because its first pass only looks for the largest
    // value.
    double a = kind == Reduce::prod                               ? 1.0
               : kind == Reduce::max || kind == Reduce::logSumExp ? -INFINITY
               : kind == Reduce::min                              ? INFINITY
                                                                  : 0.0;
    for (int64_t j = 0; j < g.extent; ++j) {
      const double v = g.data.at(groupedOffset(g, grp, j));
      switch (kind) {
      case Reduce::sum:
      case Reduce::mean:
      case Reduce::logSum:
        a += v;
        break;
      case Reduce::prod:
        a *= v;
        break;
      case Reduce::max:
      case Reduce::logSumExp:
        // The accumulator comes first on purpose: std::max returns its first argument when the
        // comparison is false, so a NaN in v is passed over. Swapping the arguments would let it
        // through.
        a = std::max(a, v);
        break;
      case Reduce::min:
        a = std::min(a, v);
        break;
      case Reduce::l1:
        a += std::fabs(v);
        break;
      case Reduce::l2:
      case Reduce::sumSquare:
        a += v * v;
        break;
      }
    }
    // Second pass for log(sum(e^v)), with the maximum m taken out so the exponentials cannot
    // overflow. For {1000, 1000} the plain e^1000 is infinite, while here s = 1 + 1 = 2 and the
    // result is 1000 + log 2, about 1000.69.
    if (kind == Reduce::logSumExp) {
      double s = 0;
      const double m = a;
      for (int64_t j = 0; j < g.extent; ++j)
        s += std::exp(g.data.at(groupedOffset(g, grp, j)) - m);
      // An infinite maximum is the answer already. Going through s would compute inf - inf, which
      // is NaN. This also covers an empty group, where m is still -inf.
      a = std::isinf(m) ? m : m + std::log(s);
    } else if (kind == Reduce::mean) {
      a /= double(g.extent);
    } else if (kind == Reduce::l2) {
      a = std::sqrt(a);
    } else if (kind == Reduce::logSum) {
      a = std::log(a);
    }
    acc[static_cast<size_t>(grp)] = a;
  }
  if (x.isFloat()) {
    FloatBuffer b = ctx.newFloat(0, out);
    for (int64_t k = 0; k < g.groups; ++k)
      b.data[k] = static_cast<float>(acc[static_cast<size_t>(k)]);
    ctx.setFloat(0, b);
  } else {
    IntBuffer b = newInt(ctx.outType(0), out);
    for (int64_t k = 0; k < g.groups; ++k) {
      const double v = acc[static_cast<size_t>(k)];
      b.data[k] = checkedInt32(ctx, v);
    }
    ctx.set(0, b.tensor);
  }
}

// The dtype of an index output: int32, or (ios17) uint16 when every index fits.
DType indexType(OpContext &ctx, std::string_view argument, int64_t extent) {
  const std::string name = ctx.stringArg(argument, std::string("int32"));
  if (name == "int32")
    return DType::int32;
  if (name != "uint16")
    ctx.fail(std::string(argument) + " must be 'int32' or 'uint16', got '" + name + "'");
  // The largest index is extent - 1, so an axis of 65536 elements still fits, ending at 65535.
  if (extent > 65536)
    ctx.fail("indices up to " + std::to_string(extent - 1) + " do not fit in uint16");
  return DType::uint16;
}

// Shared by argmax and argmin, with `max` choosing the direction of the comparison. One axis is
// always adjacent to itself, so groupAxes never transposes here.
void argKernel(OpContext &ctx, bool max) {
  const Tensor &x = ctx.in("x");
  if (x.isString())
    ctx.fail("does not take strings");
  const size_t axis = ctx.axis(ctx.intArg("axis", -1), x.shape.size());
  const bool keep = ctx.boolArg("keep_dims", false);
  const Grouped g = groupAxes(x, {axis});
  // Has to come before the loop, which reads element 0 of each group without asking whether it
  // exists.
  if (g.extent == 0)
    ctx.fail("cannot take the index over an empty axis");
  IntBuffer b = newInt(indexType(ctx, "output_dtype", g.extent), keep ? g.keptDims : g.kept);
  for (int64_t grp = 0; grp < g.groups; ++grp) {
    int64_t best = 0;
    double bestValue = g.data.at(groupedOffset(g, grp, 0));
    for (int64_t j = 1; j < g.extent; ++j) {
      const double v = g.data.at(groupedOffset(g, grp, j));
      // The strict comparison keeps the first of equal values: {3, 5, 5} gives index 1 for the
      // maximum.
      if (max ? v > bestValue : v < bestValue) {
        bestValue = v;
        best = j;
      }
    }
    b.data[grp] = static_cast<int32_t>(best);
  }
  ctx.set(0, b.tensor);
}
void argmaxKernel(OpContext &ctx) { argKernel(ctx, true); }
void argminKernel(OpContext &ctx) { argKernel(ctx, false); }

// Callers read the raw float buffer `f` directly afterwards, so the dtype has to be settled here
// first.
const Tensor &floatInput(OpContext &ctx, std::string_view name = "x") {
  const Tensor &x = ctx.in(name);
  if (!x.isFloat())
    ctx.fail("needs a floating-point '" + std::string(name) + "'");
  return x;
}

// Contiguous rows of softmax are handled this many at a time: each row's sum keeps its order, and
// the rows' chains of additions overlap instead of waiting on each other.
constexpr int64_t kRowsTogether = 8;

// The largest of `n` values as a left-to-right std::max gives it: NaN never wins and -inf
// starts, so lanes taken in any order agree (but for the sign of a zero, which the subtraction
// and exp that follow cannot tell apart). Four vectors of lanes: with one, each step waited on
// the last.
VKL_VECTOR_CLONES float rowMaximum(const float *v, int64_t n) {
  using Lanes = float __attribute__((vector_size(64)));
  // Subtracting a scalar from a vector applies to each lane, so all sixteen lanes start at -inf.
  // With n = 0 that is also what the function returns.
  const Lanes start = Lanes{} - INFINITY;
  Lanes a = start, b = start, c = start, d = start, w, x, y, z;
  int64_t j = 0;
  for (; j + 64 <= n; j += 64) {
    // memcpy is the unaligned load: a row can start at any float, not just at a 64-byte boundary,
    // and dereferencing a Lanes pointer would assume that alignment.
    std::memcpy(&w, v + j, sizeof w);
    std::memcpy(&x, v + j + 16, sizeof x);
    std::memcpy(&y, v + j + 32, sizeof y);
    std::memcpy(&z, v + j + 48, sizeof z);
    // Written so that a false comparison keeps the accumulator, which is what makes a NaN in w
    // drop out. `a > w ? a : w` would take the NaN instead.
    a = a < w ? w : a;
    b = b < x ? x : b;
    c = c < y ? y : c;
    d = d < z ? z : d;
  }
  // Whole vectors left over after the blocks of 64 go into `a` alone. For n = 100 there is one
  // block of 64, two vectors up to 96, and four values for the scalar loop at the end.
  for (; j + 16 <= n; j += 16) {
    std::memcpy(&w, v + j, sizeof w);
    a = a < w ? w : a;
  }
  a = a < b ? b : a;
  c = c < d ? d : c;
  a = a < c ? c : a;
  // The lanes in halves, so that the steps do not wait on each other one by one.
  float lanes[16];
  std::memcpy(lanes, &a, sizeof lanes);
  // Each round folds the upper half of the live lanes onto the lower half, 16 to 8 to 4 to 2 to 1,
  // leaving the maximum in lane 0.
  for (int width = 8; width >= 1; width /= 2)
    for (int l = 0; l < width; ++l)
      lanes[l] = std::max(lanes[l], lanes[l + width]);
  float m = lanes[0];
  for (; j < n; ++j)
    m = std::max(m, v[j]);
  return m;
}

// Softmax of `Rows` contiguous rows of `extent` values from `first` on: e^(x - max) in one
// vector pass per row (the subtraction in registers), then the rows' sums side by side (each in
// its own order) and the division.
template <int64_t Rows>
void softmaxRows(const float *p, float *out, int64_t first, int64_t extent) {
  float sum[Rows];
  for (int64_t r = 0; r < Rows; ++r) {
    const float *in = p + (first + r) * extent;
    float *row = out + (first + r) * extent;
    // After the subtraction the largest exponent is 0, so finite inputs give values from 0 to 1
    // and cannot overflow. All the rows must be written before the summing loop reads them back
    // from `out`.
    expMinusArray(in, rowMaximum(in, extent), row, extent);
    sum[r] = 0;
  }
  // Columns outside, rows inside: each row still adds its values from j = 0 upward, so its sum is
  // the same to the last bit whether it is handled alone or among eight.
  for (int64_t j = 0; j < extent; ++j)
#pragma GCC unroll 8
    for (int64_t r = 0; r < Rows; ++r)
      sum[r] += out[(first + r) * extent + j];
  for (int64_t r = 0; r < Rows; ++r) {
    float *row = out + (first + r) * extent;
    // Source and destination are the same row, so the division happens in place.
    divideBySum(row, sum[r], row, extent);
  }
}

void softmaxKernel(OpContext &ctx) { softmaxWith(ctx, floatInput(ctx)); }

} // namespace

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// The sums of 16 rows of `extent` values, `stride` apart, each from 0 in its own order, in one
// vector: 16 × 16 blocks turned in registers, so that each addition adds a column to every row
// at once. Lane r of `sum` is row r's sum.
[[gnu::target("avx512f")]] void sixteenRowSums(const float *rows, int64_t stride, int64_t extent,
                                               float *sums) {
  // (Zero-masked forms: with g++ 12 the plain unpacks and lane shuffles warn inside the
  // compiler's own header.)
  constexpr __mmask16 kAll = 0xffff;
  // Lane r belongs to row r throughout, and starts at 0 like the scalar sums.
  __m512 sum = _mm512_setzero_ps();
  int64_t j = 0;
  for (; j + 16 <= extent; j += 16) {
    __m512 r[16], t[16];
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i)
      r[i] = _mm512_loadu_ps(rows + i * stride + j);
      // Pairs of rows interleaved, then pairs of pairs: t[4q + k] holds column k (and k + 4,
      // k + 8, k + 12) of rows 4q .. 4q + 3.
#pragma GCC unroll 4
    for (int q = 0; q < 4; ++q) {
      // Unpacking works inside each 128-bit lane. In the first lane, `a` holds columns 0 and 1 of
      // the first two rows as r0[0], r1[0], r0[1], r1[1], and `b` holds columns 2 and 3. `c` and
      // `d` do the same for the other two rows.
      const __m512 a = _mm512_maskz_unpacklo_ps(kAll, r[4 * q], r[4 * q + 1]),
                   b = _mm512_maskz_unpackhi_ps(kAll, r[4 * q], r[4 * q + 1]),
                   c = _mm512_maskz_unpacklo_ps(kAll, r[4 * q + 2], r[4 * q + 3]),
                   d = _mm512_maskz_unpackhi_ps(kAll, r[4 * q + 2], r[4 * q + 3]);
      // 0x44 takes the low two elements of each source and 0xee the high two. The first lane of
      // t[4q] thus becomes column 0 of rows 4q to 4q + 3, and that of t[4q + 1] column 1.
      t[4 * q] = _mm512_shuffle_ps(a, c, 0x44);
      t[4 * q + 1] = _mm512_shuffle_ps(a, c, 0xee);
      t[4 * q + 2] = _mm512_shuffle_ps(b, d, 0x44);
      t[4 * q + 3] = _mm512_shuffle_ps(b, d, 0xee);
    }
    // Then the 128-bit lanes across the four groups: column 4l + k of all 16 rows.
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      // Whole 128-bit lanes move now: 0x44 picks lanes 0 and 1 of both sources, 0xee lanes 2 and
      // 3. lo01 therefore carries columns k and 4 + k for rows 0 to 7, and lo23 the same columns
      // for rows 8 to 15.
      const __m512 lo01 = _mm512_maskz_shuffle_f32x4(kAll, t[k], t[4 + k], 0x44),
                   hi01 = _mm512_maskz_shuffle_f32x4(kAll, t[k], t[4 + k], 0xee),
                   lo23 = _mm512_maskz_shuffle_f32x4(kAll, t[8 + k], t[12 + k], 0x44),
                   hi23 = _mm512_maskz_shuffle_f32x4(kAll, t[8 + k], t[12 + k], 0xee);
      // 0x88 picks lanes 0 and 2 of each source, 0xdd lanes 1 and 3, which gathers one column over
      // all 16 rows. Overwriting `r` is fine here because its rows were already carried over into
      // `t`.
      r[k] = _mm512_maskz_shuffle_f32x4(kAll, lo01, lo23, 0x88);
      r[4 + k] = _mm512_maskz_shuffle_f32x4(kAll, lo01, lo23, 0xdd);
      r[8 + k] = _mm512_maskz_shuffle_f32x4(kAll, hi01, hi23, 0x88);
      r[12 + k] = _mm512_maskz_shuffle_f32x4(kAll, hi01, hi23, 0xdd);
    }
#pragma GCC unroll 16
    // The columns must be added in ascending order, one at a time. Adding them pairwise would be a
    // different rounding from that of the scalar loop in softmaxRows.
    for (int c = 0; c < 16; ++c)
      sum = _mm512_add_ps(sum, r[c]);
  }
  // Stored before the tail, so the remaining columns continue the same chains of additions. With
  // extent 20, one block covers columns 0 to 15 and the loop adds 16 to 19.
  _mm512_storeu_ps(sums, sum);
  for (; j < extent; ++j)
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i)
      sums[i] += rows[i * stride + j];
}

// Softmax of 16 contiguous rows from `first` on, as softmaxRows gives it, with the sums in
// vectors.
void sixteenSoftmaxRows(const float *p, float *out, int64_t first, int64_t extent) {
  // All 16 rows get their exponentials first, since sixteenRowSums reads them from `out` as one
  // block.
  for (int64_t r = 0; r < 16; ++r) {
    const float *in = p + (first + r) * extent;
    expMinusArray(in, rowMaximum(in, extent), out + (first + r) * extent, extent);
  }
  float sum[16];
  // The rows lie end to end, so the stride between them is the extent itself.
  sixteenRowSums(out + first * extent, extent, extent, sum);
  for (int64_t r = 0; r < 16; ++r) {
    float *row = out + (first + r) * extent;
    divideBySum(row, sum[r], row, extent);
  }
}
#endif

// Takes the rows in the largest batches available and lets `row` carry on from one loop to the
// next. With 16-lane vectors, 29 rows go as one batch of 16, one of 8 and five single rows; the
// batch a row lands in does not change its result.
void softmaxOfRows(const float *in, float *out, int64_t rows, int64_t extent) {
  int64_t row = 0;
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
  // Asked once and kept, as the answer cannot change while the program runs. The test must guard
  // the 16-row path, because that path executes AVX-512 instructions. Initialising a local static
  // is thread-safe, which matters since softmaxWith calls this from inside parallelFor.
  static const bool sixteen = widestFloatLanes() >= 16;
  if (sixteen)
    for (; row + 16 <= rows; row += 16)
      sixteenSoftmaxRows(in, out, row, extent);
#endif
  for (; row + kRowsTogether <= rows; row += kRowsTogether)
    softmaxRows<kRowsTogether>(in, out, row, extent);
  for (; row < rows; ++row)
    softmaxRows<1>(in, out, row, extent);
}

// Takes the tensor as an argument and has external linkage, so it checks the dtype itself instead
// of relying on floatInput. The axis still comes from the context's own arguments, and the result
// goes to output 0.
void softmaxWith(OpContext &ctx, const Tensor &x) {
  if (!x.isFloat())
    ctx.fail("needs a floating-point 'x'");
  const size_t axis = ctx.axis(ctx.intArg("axis", -1), x.shape.size());
  const AxisSplit s = splitAround(x.shape, axis, axis + 1);
  FloatBuffer b = ctx.newFloat(0, x.shape);
  const float *p = x.f.get();
  // Counted in rows, so that a grain holds roughly 4096 values: extent 1000 gives 4 rows, extent
  // 10000 gives 0 and is raised to 1. The inner max keeps an empty axis from dividing by zero.
  const int64_t grain = std::max<int64_t>(1, 4096 / std::max<int64_t>(s.extent, 1));
  if (s.inner == 1) {
    // Contiguous rows, several at a time.
    parallelFor(s.outer, grain, [&](int64_t begin, int64_t end) {
      // Both pointers are moved to row `begin`, because softmaxOfRows counts its rows from 0.
      softmaxOfRows(p + begin * s.extent, b.data + begin * s.extent, end - begin, s.extent);
    });
    ctx.setFloat(0, b);
    return;
  }
  parallelFor(s.outer * s.inner, grain, [&](int64_t begin, int64_t end) {
    for (int64_t row = begin; row < end; ++row) {
      // A row here is a strided run. For shape {2, 3, 4} and axis 1, row 5 is o = 1, in = 1, so
      // base is 13 and its elements are 13, 17 and 21.
      const int64_t o = row / s.inner, in = row % s.inner;
      const int64_t base = o * s.extent * s.inner + in;
      // The same three steps as for contiguous rows, done one value at a time: maximum,
      // exponentials with their sum, division.
      float m = -INFINITY;
      for (int64_t j = 0; j < s.extent; ++j)
        m = std::max(m, p[base + j * s.inner]);
      float sum = 0;
      for (int64_t j = 0; j < s.extent; ++j) {
        const float e = std::exp(p[base + j * s.inner] - m);
        b.data[base + j * s.inner] = e;
        sum += e;
      }
      for (int64_t j = 0; j < s.extent; ++j)
        b.data[base + j * s.inner] /= sum;
    }
  });
  ctx.setFloat(0, b);
}

namespace {

// A per-channel parameter vector (axis 1), or `fallback` everywhere when absent.
std::vector<float> channelParam(OpContext &ctx, std::string_view name, int64_t channels,
                                std::optional<float> fallback) {
  const Tensor *t = ctx.find(name);
  if (!t) {
    // Without a fallback the parameter is mandatory, as batch_norm's mean and variance are; gamma
    // and beta come with 1 and 0 and may be left out.
    if (!fallback)
      ctx.fail("missing required argument '" + std::string(name) + "'");
    return std::vector<float>(static_cast<size_t>(channels), *fallback);
  }
  if (t->count() != channels)
    ctx.fail("'" + std::string(name) + "' must hold " + std::to_string(channels) + " values");
  std::vector<float> v;
  // Read through at() and narrowed to float, so the parameter does not have to share x's dtype.
  for (int64_t c = 0; c < channels; ++c)
    v.push_back(static_cast<float>(t->at(c)));
  return v;
}

void batchNormKernel(OpContext &ctx) {
  const Tensor &x = floatInput(ctx);
  if (x.shape.size() < 2)
    ctx.fail("needs rank 2 or more");
  const int64_t C = x.shape[1];
  const auto mean = channelParam(ctx, "mean", C, std::nullopt);
  const auto var = channelParam(ctx, "variance", C, std::nullopt);
  const auto gamma = channelParam(ctx, "gamma", C, 1.0f);
  const auto beta = channelParam(ctx, "beta", C, 0.0f);
  const float eps = epsilonArg(ctx, x, 1e-5);
  // Outer is the batch, extent the channels and inner everything after them. At rank 2 inner is 1,
  // so each row below is a single value.
  const AxisSplit s = splitAround(x.shape, 1, 2);
  FloatBuffer b = ctx.newFloat(0, x.shape);
  // Rows of one channel each, in parallel.
  parallelFor(s.outer * C, std::max<int64_t>(1, 4096 / std::max<int64_t>(s.inner, 1)),
              [&](int64_t begin, int64_t end) {
                for (int64_t row = begin; row < end; ++row) {
                  // Rows are numbered batch by batch, so the remainder is the channel: with C = 3,
                  // row 4 is batch 1, channel 1.
                  const size_t ci = static_cast<size_t>(row % C);
                  // Worked out once per row. Epsilon goes inside the root, so a variance of 0
                  // divides by sqrt(eps) rather than by zero.
                  const float scale = gamma[ci] / std::sqrt(var[ci] + eps);
                  const int64_t base = row * s.inner;
                  for (int64_t k = 0; k < s.inner; ++k)
                    b.data[base + k] = (x.f.get()[base + k] - mean[ci]) * scale + beta[ci];
                }
              });
  ctx.setFloat(0, b);
}

// A row's sum and its sum of squared deviations from `mean`, in double: sixteen partial sums
// (element j in sum j % 16) added pairwise at the end, so every build's vectors run the same
// additions in the same order.
constexpr int kPartialSums = 16;

// Folds the upper half onto the lower in rounds of 8, 4, 2 and 1. The array is used as scratch
// space and no longer holds the partial sums afterwards.
double pairwiseTotal(double (&partial)[kPartialSums]) {
  for (int width = kPartialSums / 2; width >= 1; width /= 2)
    for (int i = 0; i < width; ++i)
      partial[i] += partial[i + width];
  return partial[0];
}

VKL_VECTOR_CLONES double rowSum(const float *v, int64_t n) {
  double partial[kPartialSums] = {};
  int64_t j = 0;
  for (; j + kPartialSums <= n; j += kPartialSums)
    for (int i = 0; i < kPartialSums; ++i)
      partial[i] += v[j + i];
  // j is a multiple of 16 here, so starting i at 0 keeps element j in sum j % 16: for n = 20,
  // elements 16 to 19 go to sums 0 to 3.
  for (int i = 0; j + i < n; ++i)
    partial[i] += v[j + i];
  return pairwiseTotal(partial);
}

// Expects the mean still in double. The deviations are taken and squared in double too, so little
// is lost when the values are large and close together.
VKL_VECTOR_CLONES double rowSquaredDeviations(const float *v, int64_t n, double mean) {
  double partial[kPartialSums] = {};
  int64_t j = 0;
  for (; j + kPartialSums <= n; j += kPartialSums)
    for (int i = 0; i < kPartialSums; ++i) {
      const double d = v[j + i] - mean;
      partial[i] += d * d;
    }
  for (int i = 0; j + i < n; ++i) {
    const double d = v[j + i] - mean;
    partial[i] += d * d;
  }
  return pairwiseTotal(partial);
}

// Normalises the contiguous row `r` of `extent` values, as normalizeGroups does one group.
template <class Affine>
void normalizeRow(const float *p, int64_t r, int64_t extent, float eps, float *out,
                  Affine &affine) {
  const float *row = p + r * extent;
  // An empty row would divide 0 by 0, so its mean and variance are set to 0 instead.
  const double mean = extent ? rowSum(row, extent) / double(extent) : 0;
  const double var = extent ? rowSquaredDeviations(row, extent, mean) / double(extent) : 0;
  // The variance divides by the count, not the count less one. For {1, 3} the mean is 2 and the
  // variance 1, so the values come out near -1 and 1. A constant row has variance 0, and epsilon
  // keeps the root above zero.
  const float inv = static_cast<float>(1.0 / std::sqrt(var + eps));
  const float m = static_cast<float>(mean);
  float *o = out + r * extent;
  for (int64_t j = 0; j < extent; ++j)
    o[j] = affine(r, j, (row[j] - m) * inv);
}

// Normalises each group of `g` (two passes, biased variance) and applies an affine step.
template <class Affine>
void normalizeGroups(const Grouped &g, float eps, float *out, Affine &&affine) {
  // Results are written at the same offsets as they are read, so `out` has the layout of g.data,
  // which is not x's layout after a transpose. `affine` is called from several threads at once and
  // must not modify shared state.
  const float *p = g.data.f.get();
  if (g.inner == 1) {
    parallelFor(g.groups, std::max<int64_t>(1, 4096 / std::max<int64_t>(g.extent, 1)),
                [&](int64_t begin, int64_t end) {
                  for (int64_t grp = begin; grp < end; ++grp)
                    normalizeRow(p, grp, g.extent, eps, out, affine);
                });
    return;
  }
  parallelFor(g.groups, std::max<int64_t>(1, 4096 / std::max<int64_t>(g.extent, 1)),
              [&](int64_t begin, int64_t end) {
                for (int64_t grp = begin; grp < end; ++grp) {
                  // Strided groups add their values in plain order rather than in sixteen partial
                  // sums, so the last bits can differ from those of the contiguous path.
                  double sum = 0;
                  for (int64_t j = 0; j < g.extent; ++j)
                    sum += p[groupedOffset(g, grp, j)];
                  const double mean = g.extent ? sum / double(g.extent) : 0;
                  double sq = 0;
                  for (int64_t j = 0; j < g.extent; ++j) {
                    const double d = p[groupedOffset(g, grp, j)] - mean;
                    sq += d * d;
                  }
                  const double var = g.extent ? sq / double(g.extent) : 0;
                  const float inv = static_cast<float>(1.0 / std::sqrt(var + eps));
                  for (int64_t j = 0; j < g.extent; ++j) {
                    const int64_t at = groupedOffset(g, grp, j);
                    out[at] = affine(grp, j, (p[at] - static_cast<float>(mean)) * inv);
                  }
                }
              });
}

void instanceNormKernel(OpContext &ctx) {
  const Tensor &x = floatInput(ctx);
  if (x.shape.size() < 3)
    ctx.fail("needs rank 3 or more");
  const int64_t C = x.shape[1];
  const auto gamma = channelParam(ctx, "gamma", C, 1.0f);
  const auto beta = channelParam(ctx, "beta", C, 0.0f);
  const float eps = epsilonArg(ctx, x, 1e-5);
  // Axes 2 to the end are always adjacent and trailing, so groupAxes leaves x where it is and the
  // output can use x's shape directly.
  std::vector<size_t> axes;
  for (size_t k = 2; k < x.shape.size(); ++k)
    axes.push_back(k);
  const Grouped g = groupAxes(x, axes);
  FloatBuffer b = ctx.newFloat(0, x.shape);
  normalizeGroups(g, eps, b.data, [&](int64_t grp, int64_t, float v) {
    // There is one group per batch entry and channel, the channel running fastest: with C = 3,
    // group 7 is batch 2, channel 1.
    const size_t c = static_cast<size_t>(grp % C);
    return v * gamma[c] + beta[c];
  });
  ctx.setFloat(0, b);
}

void layerNormKernel(OpContext &ctx) {
  const Tensor &x = floatInput(ctx);
  const std::vector<size_t> axes = axesArg(ctx, "axes", x.shape.size());
  const float eps = epsilonArg(ctx, x, 1e-5);
  const Grouped g = groupAxes(x, axes);
  const Tensor *gamma = ctx.find("gamma");
  const Tensor *beta = ctx.find("beta");
  // Both are indexed by the position j within a group and read as raw floats, so their count must
  // equal the extent and their dtype must be floating.
  for (const Tensor *t : {gamma, beta})
    if (t && (t->count() != g.extent || !t->isFloat()))
      ctx.fail("gamma and beta must hold " + std::to_string(g.extent) + " values");
  // A differing buffer means groupAxes transposed. The results then come out in the transposed
  // layout and need the shape to match until they are moved back.
  const bool moved = g.data.f.get() != x.f.get();
  FloatBuffer b = ctx.newFloat(0, moved ? g.data.shape : x.shape);
  // The absent parameters decided once, not per element: 1 for gamma, 0 for beta.
  const float *scale = gamma ? gamma->f.get() : nullptr, *shift = beta ? beta->f.get() : nullptr;
  // The two flags travel as types, so each of the four cases compiles into its own loop without a
  // test per element. The seemingly idle `+ 0.0f` turns -0 into +0, so leaving beta out gives the
  // same bits as passing zeros.
  const auto normalize = [&](auto withScale, auto withShift) {
    normalizeGroups(g, eps, b.data, [&](int64_t, int64_t j, float v) {
      if constexpr (decltype(withScale)::value && decltype(withShift)::value)
        return v * scale[j] + shift[j];
      else if constexpr (decltype(withScale)::value)
        return v * scale[j] + 0.0f;
      else if constexpr (decltype(withShift)::value)
        return v * 1.0f + shift[j];
      else
        return v * 1.0f + 0.0f;
    });
  };
  if (scale && shift)
    normalize(std::true_type{}, std::true_type{});
  else if (scale)
    normalize(std::true_type{}, std::false_type{});
  else if (shift)
    normalize(std::false_type{}, std::true_type{});
  else
    normalize(std::false_type{}, std::false_type{});
  if (!moved) {
    ctx.setFloat(0, b);
    return;
  }
  // Axes that were not trailing: move the result back.
  const size_t r = x.shape.size();
  // Repeats the order groupAxes built: kept axes, then normalised ones.
  std::vector<size_t> perm;
  for (size_t k = 0; k < r; ++k)
    if (std::find(axes.begin(), axes.end(), k) == axes.end())
      perm.push_back(k);
  for (size_t a : axes)
    perm.push_back(a);
  // Axis perm[k] of x sits at position k now, so the inverse sends it home. At rank 4 with axes
  // {0, 2}, perm is {1, 3, 0, 2} and the inverse {2, 0, 3, 1}.
  std::vector<size_t> inverse(r);
  for (size_t k = 0; k < r; ++k)
    inverse[perm[k]] = k;
  // This path ends in ctx.set instead of setFloat, so the rounding is called for explicitly, and
  // before the transpose reads the buffer.
  roundIfHalf(b.tensor.dtype, b.data, b.tensor.count());
  ctx.set(0, transposed(b.tensor, inverse));
}

void l2NormKernel(OpContext &ctx) {
  const Tensor &x = floatInput(ctx);
  // ios17 only widened the epsilon's dtype; the normalised axes stay the last three.
  if (x.shape.size() < 3)
    ctx.fail("needs rank 3 or more");
  const float eps = epsilonArg(ctx, x, 1e-6);
  const size_t r = x.shape.size();
  // The split reaches the last axis, so inner is 1 and each block of `extent` values is
  // contiguous.
  const AxisSplit s = splitAround(x.shape, r - 3, r);
  FloatBuffer b = ctx.newFloat(0, x.shape);
  for (int64_t o = 0; o < s.outer; ++o) {
    // Summed in double, where the square of even the largest float does not overflow. It is a sum
    // and not a mean: {3, 4} has norm 5 and becomes about 0.6 and 0.8.
    double sq = 0;
    for (int64_t j = 0; j < s.extent; ++j)
      sq += double(x.f.get()[o * s.extent + j]) * x.f.get()[o * s.extent + j];
    const float inv = static_cast<float>(1.0 / std::sqrt(sq + eps));
    for (int64_t j = 0; j < s.extent; ++j)
      b.data[o * s.extent + j] = x.f.get()[o * s.extent + j] * inv;
  }
  ctx.setFloat(0, b);
}

// ---- pooling ----

struct PoolGeometry {
  // One entry per spatial dimension in each, entry k belonging to axis k + 2 of x. `before` and
  // `after` are the padding at the two ends.
  std::vector<int64_t> in, out, kernel, stride, before, after;
};

PoolGeometry poolGeometry(OpContext &ctx, const Tensor &x) {
  // The subtraction is unsigned, so the caller has to reject low ranks first; poolKernel does so
  // before it calls this.
  const size_t spatial = x.shape.size() - 2;
  PoolGeometry g;
  g.kernel = ctx.intsArg("kernel_sizes");
  g.stride = ctx.intsArg("strides", std::vector<int64_t>(spatial, 1));
  const std::string padType = ctx.stringArg("pad_type");
  std::vector<int64_t> pad = ctx.intsArg("pad", std::vector<int64_t>(2 * spatial, 0));
  const bool ceilMode = ctx.boolArg("ceil_mode", false);
  if (ceilMode && spatial > 2)
    ctx.fail("ceil_mode applies to 1 or 2 spatial dimensions only");
  if (g.kernel.size() != spatial || g.stride.size() != spatial || pad.size() != 2 * spatial)
    ctx.fail("kernel_sizes, strides and pad must match the " + std::to_string(spatial) +
             " spatial dimensions");
  for (size_t k = 0; k < spatial; ++k) {
    const int64_t D = x.shape[k + 2], K = g.kernel[k], S = g.stride[k];
    if (K < 1 || S < 1)
      ctx.fail("kernel sizes and strides must be 1 or more");
    int64_t before = 0, after = 0;
    if (padType == "same" || padType == "same_lower") {
      if (ceilMode)
        ctx.fail("ceil_mode applies to pad_type 'valid' and 'custom' only");
      // The odd unit of padding goes to the end ("same") or the start ("same_lower").
      const int64_t total = std::max<int64_t>(0, ((D + S - 1) / S - 1) * S + K - D);
      // The total is what gives ceil(D / S) windows. For D = 6, S = 2, K = 3 it is (3 - 1) * 2 + 3
      // - 6 = 1, split 0 and 1 for "same", 1 and 0 for "same_lower". A kernel shorter than its
      // stride could make it negative, hence the floor at 0.
      before = padType == "same" ? total / 2 : (total + 1) / 2;
      after = total - before;
    } else if (padType == "custom") {
      // `pad` lists start and end in pairs, one pair per dimension. Only this mode reads the
      // values, though the length is checked in every mode.
      before = pad[2 * k];
      after = pad[2 * k + 1];
      if (before < 0 || after < 0)
        ctx.fail("negative padding");
    } else if (padType != "valid") {
      ctx.fail("unknown pad_type '" + padType + "'");
    }
    const int64_t total = before + after;
    int64_t outSize;
    if (ceilMode && (padType == "valid" || padType == "custom")) {
      // ceil_mode is defined for symmetric padding only.
      if (before != after)
        ctx.fail("ceil_mode needs symmetric padding, got (" + std::to_string(before) + ", " +
                 std::to_string(after) + ")");
      // Rounds the division up, so a last window that only partly fits is still counted.
      outSize = (D + total - K + S - 1) / S + 1;
      // Drops a last window that would begin in the end padding. D = 4, K = 2, S = 3 with 1 on
      // each side first gives 3 windows; the third would start at 2 * 3 = 6 in padded coordinates,
      // past the input's end at 5, so 2 remain.
      if (total > 0 && (outSize - 1) * S >= D + total / 2)
        --outSize;
    } else {
      // The comparison is needed because integer division truncates towards zero: D = 2, K = 3, S
      // = 2 without padding would give -1 / 2 + 1 = 1 window instead of none.
      outSize = D + total >= K ? (D + total - K) / S + 1 : 0;
    }
    if (outSize < 1)
      ctx.fail("the kernel is larger than the padded input");
    g.in.push_back(D);
    g.out.push_back(outSize);
    g.before.push_back(before);
    g.after.push_back(after);
  }
  return g;
}

enum class Pool { max, avg, l2 };

// Runs 1, 2 and 3 spatial dimensions through the same depth, height and width loops by giving the
// absent leading axes a single position.
void poolKernel(OpContext &ctx, Pool kind) {
  const Tensor &x = floatInput(ctx);
  const size_t maxSpatial = kind == Pool::l2 ? 2 : 3;
  if (x.shape.size() < 3 || x.shape.size() > maxSpatial + 2)
    ctx.fail("supports 1 to " + std::to_string(maxSpatial) + " spatial dimensions");
  const PoolGeometry g = poolGeometry(ctx, x);
  // The argument is asked for only when averaging, since the max and l2 entries in the table do
  // not list it.
  const bool excludePadding =
      kind == Pool::avg && ctx.boolArg("exclude_padding_from_average", false);
  // Depth, height and width; the missing leading axes are 1.
  const size_t spatial = g.in.size();
  // Aligns the dimensions to the right. With two of them, k = 0 yields `missing`, k = 1 reads v[0]
  // and k = 2 reads v[1].
  auto axis = [&](const std::vector<int64_t> &v, size_t k, int64_t missing) {
    return k + spatial >= 3 ? v[k + spatial - 3] : missing;
  };
  const int64_t Z = axis(g.in, 0, 1), H = axis(g.in, 1, 1), W = axis(g.in, 2, 1);
  const int64_t OZ = axis(g.out, 0, 1), OH = axis(g.out, 1, 1), OW = axis(g.out, 2, 1);
  const int64_t KZ = axis(g.kernel, 0, 1), KH = axis(g.kernel, 1, 1), KW = axis(g.kernel, 2, 1);
  const int64_t SZ = axis(g.stride, 0, 1), SH = axis(g.stride, 1, 1), SW = axis(g.stride, 2, 1);
  // Absent axes are padded by 0 while their sizes and strides are 1, so they add no extra
  // positions.
  const int64_t PZ = axis(g.before, 0, 0), PH = axis(g.before, 1, 0), PW = axis(g.before, 2, 0);
  // Window positions past the padded input (ceil mode) are never counted.
  const int64_t endZ = Z + axis(g.after, 0, 0), endH = H + axis(g.after, 1, 0),
                endW = W + axis(g.after, 2, 0);
  Shape outShape{x.shape[0], x.shape[1]};
  for (int64_t d : g.out)
    outShape.push_back(d);
  FloatBuffer b = ctx.newFloat(0, outShape);
  const int64_t planes = x.shape[0] * x.shape[1];
  const float *p = x.f.get();
  for (int64_t pl = 0; pl < planes; ++pl)
    for (int64_t oz = 0; oz < OZ; ++oz)
      for (int64_t oh = 0; oh < OH; ++oh)
        for (int64_t ow = 0; ow < OW; ++ow) {
          double acc = kind == Pool::max ? -INFINITY : 0.0;
          // `inside` counts window positions on real input values, `window` those within the
          // padded input. They differ exactly where padding is covered, which is what the choice
          // of divisor below turns on.
          int64_t inside = 0, window = 0;
          for (int64_t kz = 0; kz < KZ; ++kz)
            for (int64_t kh = 0; kh < KH; ++kh)
              for (int64_t kw = 0; kw < KW; ++kw) {
                // Output position times stride gives the window's start in padded coordinates;
                // taking off the leading padding converts it to an input index. With stride 2 and
                // padding 1, the first window starts at -1.
                const int64_t iz = oz * SZ + kz - PZ, ih = oh * SH + kh - PH,
                              iw = ow * SW + kw - PW;
                // Padding is skipped rather than read as a value. It adds nothing to a sum, and it
                // cannot win a maximum even if all inputs are negative.
                if (iz >= 0 && iz < Z && ih >= 0 && ih < H && iw >= 0 && iw < W) {
                  const float v = p[((pl * Z + iz) * H + ih) * W + iw];
                  if (kind == Pool::max)
                    acc = std::max(acc, double(v));
                  else if (kind == Pool::avg)
                    acc += v;
                  else
                    acc += double(v) * v;
                  ++inside;
                }
                // Only the upper ends need a test, as no index can fall below minus the leading
                // padding.
                if (iz < endZ && ih < endH && iw < endW)
                  ++window;
              }
          // What Core ML divides by when a ceil-mode window runs past the padded input is not
          // known; such averages are refused.
          if (kind == Pool::avg && !excludePadding && window != KZ * KH * KW)
            ctx.refuse("an average over a window past the padded input is not supported; use "
                       "exclude_padding_from_average");
          // For an average, a window lying wholly in padding has `inside` at 0, and raising it to
          // 1 gives 0 instead of 0 / 0.
          float v;
          if (kind == Pool::max)
            v = static_cast<float>(acc);
          else if (kind == Pool::l2)
            v = static_cast<float>(std::sqrt(acc));
          else
            v = static_cast<float>(acc /
                                   double(excludePadding ? std::max<int64_t>(inside, 1) : window));
          b.data[((pl * OZ + oz) * OH + oh) * OW + ow] = v;
        }
  ctx.setFloat(0, b);
}
void maxPoolKernel(OpContext &ctx) { poolKernel(ctx, Pool::max); }
void avgPoolKernel(OpContext &ctx) { poolKernel(ctx, Pool::avg); }
void l2PoolKernel(OpContext &ctx) { poolKernel(ctx, Pool::l2); }

void cumsumKernel(OpContext &ctx) {
  const Tensor &x = ctx.in("x");
  if (x.isString())
    ctx.fail("does not take strings");
  const size_t axis = ctx.axis(ctx.intArg("axis", 0), x.shape.size());
  const bool exclusive = ctx.boolArg("exclusive", false), reverse = ctx.boolArg("reverse", false);
  const AxisSplit s = splitAround(x.shape, axis, axis + 1);
  std::vector<double> out(static_cast<size_t>(x.count()));
  for (int64_t o = 0; o < s.outer; ++o)
    for (int64_t in = 0; in < s.inner; ++in) {
      double acc = 0;
      for (int64_t step = 0; step < s.extent; ++step) {
        // Reversal changes only the order of the walk; each result is still stored at its own
        // element's position.
        const int64_t j = reverse ? s.extent - 1 - step : step;
        const int64_t at = (o * s.extent + j) * s.inner + in;
        const double v = x.at(at);
        // Exclusive stores the total before adding the current value. {1, 2, 3} gives {1, 3, 6} by
        // default, {0, 1, 3} exclusive, {6, 5, 3} reversed and {5, 3, 0} with both.
        if (exclusive) {
          out[static_cast<size_t>(at)] = acc;
          acc += v;
        } else {
          acc += v;
          out[static_cast<size_t>(at)] = acc;
        }
      }
    }
  setNumbers(ctx, x.isFloat(), x.shape, out);
}

// `order` as the positions 0 … n - 1 of one slice, stably sorted by the values `at` gives them:
// largest first, or smallest first when `ascending`.
template <class At> void sortPositions(std::vector<int64_t> &order, bool ascending, At &&at) {
  // Refilled on each call because callers reuse one vector for all slices, and it still holds the
  // previous slice's order. Its size must already be that of the slice.
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
    const double va = at(a), vb = at(b);
    // Strict in both directions, so equal values never count as out of order and the stable sort
    // leaves the lower position first, ascending or not.
    return ascending ? va < vb : va > vb;
  });
}

void topkKernel(OpContext &ctx) {
  const Tensor &x = ctx.in("x");
  if (x.isString())
    ctx.fail("does not take strings");
  const size_t axis = ctx.axis(ctx.intArg("axis", -1), x.shape.size());
  const bool ascending = ctx.boolArg("ascending", false);
  // Unsorted results come in no particular order, so the sorted order serves as well.
  ctx.boolArg("sort", true);
  const bool withIndices = ctx.boolArg("return_indices", true);
  const AxisSplit s = splitAround(x.shape, axis, axis + 1);
  // k = -1 (ios17) takes the whole axis.
  int64_t k = ctx.intArg("k", 1);
  // Before opset 17, -1 gets no special meaning and fails the range check that follows.
  if (k == -1 && ctx.opsetAtLeast(17))
    k = s.extent;
  // An empty axis always ends here too, since no k can be both at least 1 and at most 0.
  if (k < 1 || k > s.extent)
    ctx.fail("k = " + std::to_string(k) + " outside 1..." + std::to_string(s.extent));
  if (ctx.outputCount() != (withIndices ? 2u : 1u))
    ctx.fail(withIndices ? "needs two outputs" : "without indices has one output");
  Shape out = x.shape;
  out[axis] = k;
  // The uint16 check uses the whole axis and not k, because even a small k can select the last
  // position.
  IntBuffer idx = newInt(indexType(ctx, "output_indices_dtype", s.extent), out);
  std::vector<double> values(static_cast<size_t>(shapeCount(out)));
  // Allocated once and sorted afresh for each slice.
  std::vector<int64_t> order(static_cast<size_t>(s.extent));
  for (int64_t o = 0; o < s.outer; ++o)
    for (int64_t in = 0; in < s.inner; ++in) {
      auto at = [&](int64_t j) { return x.at((o * s.extent + j) * s.inner + in); };
      sortPositions(order, ascending, at);
      for (int64_t j = 0; j < k; ++j) {
        // Reading steps by the full extent, writing by k, because the output axis is shorter. With
        // inner 1, extent 4 and k = 2, slice 1 reads elements 4 to 7 and writes to 2 and 3.
        const int64_t dst = (o * k + j) * s.inner + in;
        idx.data[dst] = static_cast<int32_t>(order[static_cast<size_t>(j)]);
        values[static_cast<size_t>(dst)] = at(order[static_cast<size_t>(j)]);
      }
    }
  setNumbers(ctx, x.isFloat(), out, values);
  if (withIndices)
    ctx.set(1, idx.tensor);
}

// Like topk with k equal to the whole axis, but it returns positions only, and always as int32.
void argsortKernel(OpContext &ctx) {
  const Tensor &x = ctx.in("x");
  if (x.isString())
    ctx.fail("does not take strings");
  const size_t axis = ctx.axis(ctx.intArg("axis", -1), x.shape.size());
  const bool ascending = ctx.boolArg("ascending", false);
  const AxisSplit s = splitAround(x.shape, axis, axis + 1);
  IntBuffer b = newInt(DType::int32, x.shape);
  std::vector<int64_t> order(static_cast<size_t>(s.extent));
  for (int64_t o = 0; o < s.outer; ++o)
    for (int64_t in = 0; in < s.inner; ++in) {
      sortPositions(order, ascending,
                    [&](int64_t j) { return x.at((o * s.extent + j) * s.inner + in); });
      for (int64_t j = 0; j < s.extent; ++j)
        b.data[(o * s.extent + j) * s.inner + in] =
            static_cast<int32_t>(order[static_cast<size_t>(j)]);
    }
  ctx.set(0, b.tensor);
}

} // namespace

// The table is built on the first call and kept for the life of the program, so callers may hold
// on to the reference. Initialising the static is thread-safe.
const std::vector<OpSpec> &reductionOps() {
  static const std::vector<OpSpec> ops = [] {
    std::vector<OpSpec> t = {
        {"reduce_argmax", argmaxKernel, {"x", "axis", "keep_dims", "output_dtype"}},
        {"reduce_argmin", argminKernel, {"x", "axis", "keep_dims", "output_dtype"}},
        {"softmax", softmaxKernel, {"x", "axis"}},
        {"argsort", argsortKernel, {"x", "axis", "ascending"}},
        {"batch_norm", batchNormKernel, {"x", "mean", "variance", "gamma", "beta", "epsilon"}},
        {"instance_norm", instanceNormKernel, {"x", "gamma", "beta", "epsilon"}},
        {"layer_norm", layerNormKernel, {"x", "axes", "gamma", "beta", "epsilon"}},
        {"l2_norm", l2NormKernel, {"x", "epsilon"}},
        {"max_pool",
         maxPoolKernel,
         {"x", "kernel_sizes", "strides", "pad_type", "pad", "ceil_mode"}},
        {"avg_pool",
         avgPoolKernel,
         {"x", "kernel_sizes", "strides", "pad_type", "pad", "ceil_mode",
          "exclude_padding_from_average"}},
        {"l2_pool", l2PoolKernel, {"x", "kernel_sizes", "strides", "pad_type", "pad", "ceil_mode"}},
        {"cumsum", cumsumKernel, {"x", "axis", "exclusive", "reverse"}},
        {"topk",
         topkKernel,
         {"x", "k", "axis", "ascending", "sort", "return_indices", "output_indices_dtype"},
         1,
         2},
    };
    // These operations differ only in name and spec, so they are listed as pairs and expanded
    // below.
    const std::pair<std::string_view, const ReduceSpec *> reductions[] = {
        {"reduce_sum", &kSum},        {"reduce_mean", &kMean},
        {"reduce_prod", &kProd},      {"reduce_max", &kMax},
        {"reduce_min", &kMin},        {"reduce_l1_norm", &kL1},
        {"reduce_l2_norm", &kL2},     {"reduce_sum_square", &kSumSquare},
        {"reduce_log_sum", &kLogSum}, {"reduce_log_sum_exp", &kLogSumExp},
    };
    // The spec goes into the entry's last field, the pointer that reduceKernel casts back to a
    // ReduceSpec.
    for (const auto &[name, spec] : reductions)
      t.push_back({name, reduceKernel, {"x", "axes", "keep_dims"}, 1, 1, spec});
    return t;
  }();
  return ops;
}

} // namespace vkl::mlrt
