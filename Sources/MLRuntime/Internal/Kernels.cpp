#include "MLRuntime/Internal/Kernels.hpp"

#include "MLRuntime/Float16.hpp"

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
  std::vector<int64_t> zero(r, 0);
  if (x.isFloat()) {
    FloatBuffer b = newFloat(x.dtype, outShape);
    const float *src = x.f.get();
    forEachBroadcast(outShape, strides, zero,
                     [&](int64_t o, int64_t a, int64_t) { b.data[o] = src[a]; });
    return b.tensor;
  }
  IntBuffer b = newInt(x.dtype, outShape);
  const int32_t *src = x.i.get();
  forEachBroadcast(outShape, strides, zero,
                   [&](int64_t o, int64_t a, int64_t) { b.data[o] = src[a]; });
  return b.tensor;
}

int32_t checkedInt32(const OpContext &ctx, double v) {
  if (!(v >= -2147483648.0 && v <= 2147483647.0))
    ctx.fail("value " + std::to_string(v) + " does not fit in int32");
  return static_cast<int32_t>(v);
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
