#include "MLRuntime/Internal/Kernels.hpp"

#include "MLRuntime/Float16.hpp"
#include "MLRuntime/Internal/ParallelFor.hpp"
#include "MLRuntime/Internal/Transpose8.hpp"
#include "MLRuntime/Internal/VectorMath.hpp"

#include <algorithm>
#include <numeric>

namespace vkl::mlrt {

Shape broadcastShapes(const OpContext &ctx, const Shape &a, const Shape &b) {
  const size_t r = std::max(a.size(), b.size());
  Shape out(r, 1);
  for (size_t k = 0; k < r; ++k) {
    const int64_t da = k < r - a.size() ? 1 : a[k - (r - a.size())];
    const int64_t db = k < r - b.size() ? 1 : b[k - (r - b.size())];
    if (da != db && da != 1 && db != 1)
      ctx.fail("shapes " + shapeText(a) + " and " + shapeText(b) + " do not broadcast");
    out[k] = da == 1 ? db : da;
  }
  return out;
}

std::vector<int64_t> broadcastStrides(const Shape &in, const Shape &out) {
  std::vector<int64_t> strides(out.size(), 0);
  int64_t s = 1;
  for (size_t k = in.size(); k-- > 0;) {
    const size_t o = k + (out.size() - in.size());
    strides[o] = in[k] == 1 ? 0 : s;
    s *= in[k];
  }
  return strides;
}

AxisSplit splitAround(const Shape &shape, size_t first, size_t last) {
  AxisSplit s;
  for (size_t k = 0; k < shape.size(); ++k)
    (k < first ? s.outer : k < last ? s.extent : s.inner) *= shape[k];
  return s;
}

namespace {

// Sides of the square tiles a transpose copies at a time.
constexpr int64_t kTile = 16;

// The input offset of the `outer`-th element of the output's first `axes` axes.
int64_t outerOffset(const Shape &shape, const std::vector<int64_t> &strides, size_t axes,
                    int64_t outer) {
  int64_t offset = 0;
  for (size_t d = axes; d-- > 0;) {
    offset += (outer % shape[d]) * strides[d];
    outer /= shape[d];
  }
  return offset;
}

// `gather` where the last two output axes swap their input strides (the input's last axis is the
// output's second-last, as in a 2-D transpose): the output in tiles of kTile x kTile, so both the
// rows read and the rows written stay in cache instead of one cache line per element read.
template <class T>
void gatherByTiles(const T *src, T *dst, const Shape &shape, const std::vector<int64_t> &strides) {
  const size_t r = shape.size();
  const int64_t inner = shape[r - 1], step = strides[r - 1], run = shape[r - 2];
  int64_t runs = 1;
  for (size_t d = 0; d + 2 < r; ++d)
    runs *= shape[d];
  const int64_t tiles = (run + kTile - 1) / kTile;
  // Whole tiles of 4-byte values (a copy: floats and int32 alike) go by register transposes where
  // the processor has AVX2.
  const bool inRegisters = sizeof(T) == 4 && widestFloatLanes() >= 8;
  parallelFor(
      runs * tiles, std::max<int64_t>(1, (1 << 14) / (kTile * inner)),
      [&](int64_t begin, int64_t end) {
        for (int64_t item = begin; item < end; ++item) {
          const int64_t outer = item / tiles, first = (item % tiles) * kTile;
          const int64_t last = std::min(run, first + kTile);
          const int64_t offset = outerOffset(shape, strides, r - 2, outer);
          for (int64_t j0 = 0; j0 < inner; j0 += kTile) {
            const int64_t j1 = std::min(inner, j0 + kTile);
#ifdef VKL_TRANSPOSE8
            if constexpr (sizeof(T) == 4)
              if (inRegisters && last - first == kTile && j1 - j0 == kTile) {
                for (int64_t a = 0; a < kTile; a += 8)
                  for (int64_t b = 0; b < kTile; b += 8)
                    transposeEight(
                        reinterpret_cast<const float *>(src + offset + first + a + (j0 + b) * step),
                        step,
                        reinterpret_cast<float *>(dst + (outer * run + first + a) * inner + j0 + b),
                        inner);
                continue;
              }
#endif
            for (int64_t i = first; i < last; ++i) {
              T *out = dst + (outer * run + i) * inner;
              const T *in = src + offset + i;
              for (int64_t j = j0; j < j1; ++j)
                out[j] = in[j * step];
            }
          }
        }
      });
}

// Output rows shorter than this many elements may be copied by `gatherRunTiles`.
constexpr int64_t kShortRun = 16;

// `gather` where the output's rows are short runs of contiguous input, and the axis before the
// last two is the input's axis of whole runs ([.., C, H, run] read as [.., H, C, run], as a
// speech front end's channels and frames swap): rows one by one would read one short run from
// each of C places in turn, each a cache line of its own; kTile × kTile runs at a time read and
// write whole stretches instead.
template <class T>
void gatherRunTiles(const T *src, T *dst, const Shape &shape, const std::vector<int64_t> &strides) {
  const size_t r = shape.size();
  const int64_t inner = shape[r - 1], across = shape[r - 2], down = shape[r - 3];
  const int64_t acrossStride = strides[r - 2];
  int64_t outers = 1;
  for (size_t d = 0; d + 3 < r; ++d)
    outers *= shape[d];
  const int64_t downTiles = (down + kTile - 1) / kTile, acrossTiles = (across + kTile - 1) / kTile;
  const int64_t tiles = downTiles * acrossTiles;
  parallelFor(outers * tiles, std::max<int64_t>(1, (1 << 14) / (kTile * kTile * inner)),
              [&](int64_t begin, int64_t end) {
                for (int64_t item = begin; item < end; ++item) {
                  const int64_t outer = item / tiles, tile = item % tiles;
                  const int64_t h0 = tile / acrossTiles * kTile, c0 = tile % acrossTiles * kTile;
                  const int64_t offset = outerOffset(shape, strides, r - 3, outer);
                  const int64_t h1 = std::min(down, h0 + kTile), c1 = std::min(across, c0 + kTile);
                  // Along the input's runs for each c: the reads are one stretch each.
                  for (int64_t c = c0; c < c1; ++c) {
                    const T *in = src + offset + c * acrossStride + h0 * inner;
                    T *out = dst + ((outer * down + h0) * across + c) * inner;
                    for (int64_t h = h0; h < h1; ++h, in += inner, out += across * inner)
                      std::copy_n(in, inner, out);
                  }
                }
              });
}

// Copies `src` read through `strides` into `dst` laid out as `shape`, rows of the output in
// parallel; each element is a plain copy, so the thread count cannot change a result.
template <class T>
void gather(const T *src, T *dst, const Shape &shape, const std::vector<int64_t> &strides) {
  const size_t r = shape.size();
  int64_t n = 1;
  for (int64_t d : shape)
    n *= d;
  if (n == 0)
    return;
  if (r == 0) {
    dst[0] = src[0];
    return;
  }
  const int64_t inner = shape[r - 1], step = strides[r - 1];
  constexpr int64_t kGrain = 1 << 14;
  if (step != 1 && r >= 2 && strides[r - 2] == 1) {
    gatherByTiles(src, dst, shape, strides);
    return;
  }
  if (step == 1 && r >= 3 && inner < kShortRun && strides[r - 3] == inner) {
    gatherRunTiles(src, dst, shape, strides);
    return;
  }
  parallelFor(n / inner, std::max<int64_t>(1, kGrain / inner), [&](int64_t begin, int64_t end) {
    // The first row's index along each outer axis, then counted along row by row (a division
    // per axis and row costs more than copying a short row).
    std::vector<int64_t> index(r - 1);
    int64_t rest = begin, offset = 0;
    for (size_t d = r - 1; d-- > 0;) {
      index[d] = rest % shape[d];
      offset += index[d] * strides[d];
      rest /= shape[d];
    }
    for (int64_t row = begin; row < end; ++row) {
      T *out = dst + row * inner;
      const T *in = src + offset;
      if (step == 1)
        std::copy_n(in, inner, out);
      else
        for (int64_t j = 0; j < inner; ++j)
          out[j] = in[j * step];
      for (size_t d = r - 1; d-- > 0;) {
        offset += strides[d];
        if (++index[d] < shape[d])
          break;
        offset -= index[d] * strides[d];
        index[d] = 0;
      }
    }
  });
}

} // namespace

Tensor transposed(const Tensor &x, const std::vector<size_t> &perm) {
  const size_t r = x.shape.size();
  Shape outShape(r);
  std::vector<int64_t> inStrides(r, 1);
  for (size_t k = r; k-- > 1;)
    inStrides[k - 1] = inStrides[k] * x.shape[k];
  std::vector<int64_t> strides(r);
  for (size_t k = 0; k < r; ++k) {
    outShape[k] = x.shape[perm[k]];
    strides[k] = inStrides[perm[k]];
  }
  if (x.isFloat()) {
    FloatBuffer b = newFloat(x.dtype, outShape);
    gather(x.f.get(), b.data, outShape, strides);
    return b.tensor;
  }
  IntBuffer b = newInt(x.dtype, outShape);
  gather(x.i.get(), b.data, outShape, strides);
  return b.tensor;
}

int32_t checkedInt32(const OpContext &ctx, double v) {
  if (!(v >= -2147483648.0 && v <= 2147483647.0))
    ctx.fail("value " + std::to_string(v) + " does not fit in int32");
  return static_cast<int32_t>(v);
}

void setNumbers(OpContext &ctx, bool asFloat, const Shape &shape,
                const std::vector<double> &values) {
  if (asFloat) {
    FloatBuffer b = ctx.newFloat(0, shape);
    for (size_t e = 0; e < values.size(); ++e)
      b.data[e] = static_cast<float>(values[e]);
    ctx.setFloat(0, b);
  } else {
    IntBuffer b = newInt(ctx.outType(0), shape);
    for (size_t e = 0; e < values.size(); ++e)
      b.data[e] = checkedInt32(ctx, values[e]);
    ctx.set(0, b.tensor);
  }
}

float epsilonArg(const OpContext &ctx, const Tensor &x, double fallback) {
  const float eps = static_cast<float>(ctx.floatArg("epsilon", fallback));
  return x.dtype == mil::DType::fp16 ? roundToHalf(eps) : eps;
}

std::vector<size_t> axesArg(const OpContext &ctx, std::string_view name, size_t rank) {
  std::vector<size_t> axes;
  if (!ctx.has(name)) {
    axes.resize(rank);
    std::iota(axes.begin(), axes.end(), 0);
    return axes;
  }
  for (int64_t a : ctx.intsArg(name))
    axes.push_back(ctx.axis(a, rank));
  std::sort(axes.begin(), axes.end());
  if (std::adjacent_find(axes.begin(), axes.end()) != axes.end())
    ctx.fail("argument '" + std::string(name) + "' repeats an axis");
  return axes;
}

} // namespace vkl::mlrt
