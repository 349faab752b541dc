// Weight decompression ops: evaluated once at load time and then used like constants.

#include "MLRuntime/Internal/Kernels.hpp"

#include <cmath>

namespace vkl::mlrt {

namespace {

using mil::DType;

// Values of a float or integer output of `shape`, produced element by element.
template <class F> void produce(OpContext &ctx, const Shape &shape, bool floating, F &&value) {
  // The callback receives a flat element index, last axis fastest, and each kernel below differs
  // mainly in how it maps that index to its inputs. Output 0 is set only after the whole buffer is
  // filled.
  const int64_t n = shapeCount(shape);
  if (floating) {
    FloatBuffer b = ctx.newFloat(0, shape);
    for (int64_t e = 0; e < n; ++e)
      b.data[e] = static_cast<float>(value(e));
    ctx.setFloat(0, b);
  } else {
    // Integer results take the type declared for output 0, and each value goes through
    // checkedInt32 before it is stored.
    IntBuffer b = newInt(ctx.outType(0), shape);
    for (int64_t e = 0; e < n; ++e)
      b.data[e] = checkedInt32(ctx, value(e));
    ctx.set(0, b.tensor);
  }
}

// The target name is only validated here. The values pass through unchanged into the buffer that
// ctx.newFloat supplies for output 0.
void castKernel(OpContext &ctx) {
  const Tensor &source = ctx.in("source_val");
  const std::string to = ctx.stringArg("output_dtype");
  if (!source.isFloat() || (to != "fp32" && to != "fp16"))
    ctx.fail("casts floating-point values to fp16 or fp32 only");
  produce(ctx, source.shape, true, [&](int64_t e) { return source.f.get()[e]; });
}

// A per-axis parameter (scalar or one value per index of `axis`) read at element e of `shape`.
struct AxisParameter {
  const Tensor *t;
  // inner is the number of elements in one step along the axis, extent the length of the axis.
  int64_t inner = 1, extent = 1;
  double at(int64_t e) const {
    if (!t)
      return 0;
    // For shape [2, 3] and axis 0, inner is 3 and extent is 2, so element 4 reads value 4 / 3 % 2
    // = 1. The modulo drops the axes before this one.
    return t->count() == 1 ? t->at(0) : t->at((e / inner) % extent);
  }
};

void affineDequantizeKernel(OpContext &ctx) {
  const Tensor &q = ctx.in("quantized_data");
  const Tensor &scale = ctx.in("scale");
  const Tensor &zero = ctx.in("zero_point");
  // A scalar has no axes, so its rank is raised to 1 to leave axis 0 valid.
  const size_t axis = ctx.axis(ctx.intArg("axis"), std::max<size_t>(q.shape.size(), 1));
  const AxisSplit s = splitAround(q.shape, axis, axis + 1);
  // AxisParameter indexes up to extent - 1 without a check of its own, so the counts must be
  // settled before any element is read.
  for (const Tensor *t : {&scale, &zero})
    if (t->count() != 1 && t->count() != s.extent)
      ctx.fail("scale and zero_point must be scalars or hold " + std::to_string(s.extent) +
               " values");
  const AxisParameter sc{&scale, s.inner, s.extent}, zp{&zero, s.inner, s.extent};
  produce(ctx, q.shape, true, [&](int64_t e) { return sc.at(e) * (q.at(e) - zp.at(e)); });
}

void blockwiseShiftScaleKernel(OpContext &ctx) {
  const Tensor &data = ctx.in("data");
  const Tensor &scale = ctx.in("scale");
  const Tensor *offset = ctx.find("offset");
  const size_t r = data.shape.size();
  // The offset needs exactly the shape of scale because one computed position reads both.
  if (scale.shape.size() != r || (offset && offset->shape != scale.shape))
    ctx.fail("scale and offset must have the rank of data");
  std::vector<int64_t> block(r);
  for (size_t d = 0; d < r; ++d) {
    // The test for a size below 1 comes first, since it keeps the remainder from dividing by zero.
    if (scale.shape[d] < 1 || data.shape[d] % scale.shape[d] != 0)
      ctx.fail("scale of shape " + shapeText(scale.shape) + " does not divide data of shape " +
               shapeText(data.shape));
    // Data of shape [4, 6] with scale [2, 3] gives blocks of [2, 2], each sharing one scale and
    // one offset.
    block[d] = data.shape[d] / scale.shape[d];
  }
  produce(ctx, data.shape, true, [&](int64_t e) {
    // Peels coordinates off the last axis first and builds the block's flat position alongside.
    // With the shapes [4, 6] and [2, 3], element 15 is at (2, 3), which lies in block (1, 1), so
    // it reads scale 1 + 1 * 3 = 4.
    int64_t rest = e, at = 0, stride = 1;
    for (size_t d = r; d-- > 0;) {
      const int64_t i = rest % data.shape[d];
      rest /= data.shape[d];
      at += (i / block[d]) * stride;
      stride *= scale.shape[d];
    }
    return scale.at(at) * (data.at(e) - (offset ? offset->at(at) : 0.0));
  });
}

// The presence of shape chooses between two layouts: packed bits with one flat table, or one
// integer per index with a table per group.
void lutToDenseKernel(OpContext &ctx) {
  const Tensor &indices = ctx.in("indices");
  const Tensor &lut = ctx.in("lut");
  if (!indices.isInteger())
    ctx.fail("indices must be integers");
  if (ctx.has("shape")) {
    // Packed form: uint8 bytes holding n-bit indices LSB first, a flat table, the output shape.
    const Shape shape = ctx.intsArg("shape");
    const int64_t palettes = lut.count();
    int bits = 0;
    // Finds the smallest width that can number all entries. The equality test after it then
    // accepts only powers of two, so no bit pattern can point past the table.
    while ((int64_t(1) << bits) < palettes)
      ++bits;
    if (bits == 0 || (int64_t(1) << bits) != palettes || bits > 8)
      ctx.fail("lut must hold 2, 4, 16, 64 or 256 entries");
    const int64_t n = shapeCount(shape);
    if (indices.count() * 8 < n * bits)
      ctx.fail("indices hold too few bits for shape " + shapeText(shape));
    produce(ctx, shape, lut.isFloat(), [&](int64_t e) {
      // An index may straddle two bytes. With 6 bits, element 1 starts at bit 6 and takes 2 bits
      // from byte 0 and 4 from byte 1. Two bytes suffice, since an offset of at most 7 plus 8 bits
      // is 15.
      const int64_t bit = e * bits;
      uint32_t two = static_cast<uint32_t>(indices.i.get()[bit / 8]) & 0xffu;
      // The last byte has no successor. The size check above ensures that an index starting there
      // also ends there.
      if (bit / 8 + 1 < indices.count())
        two |= (static_cast<uint32_t>(indices.i.get()[bit / 8 + 1]) & 0xffu) << 8;
      return lut.at((two >> (bit % 8)) & ((1u << bits) - 1));
    });
    return;
  }
  // Grouped form: indices of the output's shape (but the vector axis), lut [*groups, palettes,
  // vector size]; each index stands for `vector size` consecutive elements along the vector axis.
  const size_t r = indices.shape.size();
  // The two extra axes are the palette entries and the vector elements, and the leading r axes
  // count groups along each axis of indices.
  if (lut.shape.size() != r + 2)
    ctx.fail("lut must have rank " + std::to_string(r + 2));
  const int64_t palettes = lut.shape[r];
  const int64_t vectorSize = lut.shape[r + 1];
  size_t vectorAxis = 0;
  if (vectorSize > 1) {
    if (!ctx.has("vector_axis"))
      ctx.fail("lut holds vectors of " + std::to_string(vectorSize) +
               " values, which needs vector_axis");
    vectorAxis = ctx.axis(ctx.intArg("vector_axis"), r);
  }
  std::vector<int64_t> block(r);
  for (size_t d = 0; d < r; ++d) {
    if (lut.shape[d] < 1 || indices.shape[d] % lut.shape[d] != 0)
      ctx.fail("lut groups do not divide the indices");
    block[d] = indices.shape[d] / lut.shape[d];
  }
  // All indices are checked before the lookup, because one past its palette would land on another
  // group's entries.
  for (int64_t e = 0; e < indices.count(); ++e)
    if (indices.i.get()[e] < 0 || indices.i.get()[e] >= palettes)
      ctx.fail("index " + std::to_string(indices.i.get()[e]) + " is outside the palette");
  Shape shape = indices.shape;
  if (vectorSize > 1)
    shape[vectorAxis] *= vectorSize;
  produce(ctx, shape, lut.isFloat(), [&](int64_t e) {
    // For indices [4], lut [2, 4, 2] and output [8], element 5 has lane 1 and index position 2,
    // which falls in group 1. If the index there is 3, the entry read is (1 * 4 + 3) * 2 + 1 = 15.
    int64_t rest = e, group = 0, stride = 1, at = 0, indexStride = 1, lane = 0;
    for (size_t d = r; d-- > 0;) {
      int64_t i = rest % shape[d];
      rest /= shape[d];
      if (vectorSize > 1 && d == vectorAxis) {
        lane = i % vectorSize;
        i /= vectorSize;
      }
      at += i * indexStride;
      // The coordinate was already divided by the vector size, so this stride follows the shape of
      // indices and not that of the output.
      indexStride *= indices.shape[d];
      group += (i / block[d]) * stride;
      stride *= lut.shape[d];
    }
    return lut.at((group * palettes + indices.i.get()[at]) * vectorSize + lane);
  });
}

void sparseToDenseKernel(OpContext &ctx) {
  const Tensor &values = ctx.in("nonzero_data");
  const Tensor &mask = ctx.in("mask");
  if (!mask.isInteger())
    ctx.fail("mask must hold integers");
  // Packed form: mask bytes holding one bit per element, LSB first, and the output shape. Typed
  // form: a uint1 mask of the output's shape.
  const bool packed = ctx.has("shape");
  const Shape shape = packed ? ctx.intsArg("shape") : mask.shape;
  const int64_t n = shapeCount(shape);
  if (packed ? mask.count() * 8 < n : mask.count() != n)
    ctx.fail("mask holds too few bits for shape " + shapeText(shape));
  auto isSet = [&](int64_t e) {
    return packed ? ((mask.i.get()[e / 8] >> (e % 8)) & 1) != 0 : mask.i.get()[e] != 0;
  };
  // Maps each output element to its position in nonzero_data, with -1 for a zero. A mask of 1, 0,
  // 1 gives 0, -1, 1. The running count makes this a pass in element order, done before produce.
  std::vector<int64_t> source(static_cast<size_t>(n), -1);
  int64_t next = 0;
  for (int64_t e = 0; e < n; ++e)
    if (isSet(e)) {
      if (next >= values.count())
        ctx.fail("mask sets more bits than there are values");
      source[static_cast<size_t>(e)] = next++;
    }
  // Leftover values are refused as well, so mask and data must agree exactly.
  if (next != values.count())
    ctx.fail("mask sets " + std::to_string(next) + " bits for " + std::to_string(values.count()) +
             " values");
  produce(ctx, shape, values.isFloat(), [&](int64_t e) {
    const int64_t s = source[static_cast<size_t>(e)];
    return s < 0 ? 0.0 : values.at(s);
  });
}

} // namespace

// The table is built on the first call, and later calls return the same vector.
const std::vector<OpSpec> &constexprOps() {
  static const std::vector<OpSpec> ops = {
      {"constexpr_cast", castKernel, {"source_val", "output_dtype"}, 1, 1, nullptr, true},
      {"constexpr_affine_dequantize",
       affineDequantizeKernel,
       {"quantized_data", "zero_point", "scale", "axis"},
       1,
       1,
       nullptr,
       true},
      {"constexpr_blockwise_shift_scale",
       blockwiseShiftScaleKernel,
       {"data", "scale", "offset"},
       1,
       1,
       nullptr,
       true},
      {"constexpr_lut_to_dense",
       lutToDenseKernel,
       {"indices", "lut", "shape", "vector_axis"},
       1,
       1,
       nullptr,
       true},
      {"constexpr_sparse_to_dense",
       sparseToDenseKernel,
       {"nonzero_data", "mask", "shape"},
       1,
       1,
       nullptr,
       true},
  };
  return ops;
}

} // namespace vkl::mlrt
