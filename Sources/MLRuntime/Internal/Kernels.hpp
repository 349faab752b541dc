#pragma once

// Helpers shared by the op kernels.

#include "MLRuntime/Internal/Interpreter.hpp"

#include <algorithm>
#include <vector>

namespace vkl::mlrt {

// NumPy broadcasting of two shapes; fails through `ctx` when they do not broadcast.
Shape broadcastShapes(const OpContext &ctx, const Shape &a, const Shape &b);
// Element strides of `in` read as `out` (0 along broadcast axes), aligned at the right.
std::vector<int64_t> broadcastStrides(const Shape &in, const Shape &out);

// Calls f(outIndex, offsetA, offsetB) for every element of `out`, row-major.
template <class F>
void forEachBroadcast(const Shape &out, const std::vector<int64_t> &sa,
                      const std::vector<int64_t> &sb, F &&f) {
  const size_t r = out.size();
  int64_t total = 1;
  for (int64_t d : out)
    total *= d;
  if (total == 0)
    return;
  const int64_t inner = r ? out[r - 1] : 1;
  const int64_t ia = r ? sa[r - 1] : 0, ib = r ? sb[r - 1] : 0;
  std::vector<int64_t> idx(r, 0);
  int64_t oa = 0, ob = 0;
  for (int64_t base = 0; base < total; base += inner) {
    for (int64_t j = 0; j < inner; ++j)
      f(base + j, oa + j * ia, ob + j * ib);
    for (size_t d = r >= 2 ? r - 1 : 0; d-- > 0;) {
      ++idx[d];
      oa += sa[d];
      ob += sb[d];
      if (idx[d] < out[d])
        break;
      oa -= sa[d] * out[d];
      ob -= sb[d] * out[d];
      idx[d] = 0;
    }
  }
}

// Splits `shape` around the axis range [first, last): sizes before, within and after.
struct AxisSplit {
  int64_t outer = 1, extent = 1, inner = 1;
};
AxisSplit splitAround(const Shape &shape, size_t first, size_t last);

// A contiguous copy of `x` with its axes permuted (out.shape[i] = x.shape[perm[i]]).
Tensor transposed(const Tensor &x, const std::vector<size_t> &perm);

// `v` as an int32 value; fails through `ctx` when it is not finite or outside the int32 range
// (how the platform overflows is not known, so nothing wraps or saturates silently).
int32_t checkedInt32(const OpContext &ctx, double v);

// Sets the op's first output to `values` in `shape`: float when `asFloat`, else the output's
// integer type, each value checked as checkedInt32 does.
void setNumbers(OpContext &ctx, bool asFloat, const Shape &shape,
                const std::vector<double> &values);

// The `epsilon` argument of an op on `x` (or `fallback` when absent). It has x's type: for an fp16
// x it is the nearest fp16 value, so a default of 1e-5 acts as 1.0013580322265625e-05.
float epsilonArg(const OpContext &ctx, const Tensor &x, double fallback);

// Normalised, sorted, unique axes from an `axes` argument (all axes when absent).
std::vector<size_t> axesArg(const OpContext &ctx, std::string_view name, size_t rank);

// Softmax of each of `rows` contiguous rows of `extent` values (`out` may be `in`), on the
// calling thread: the arithmetic of the softmax op along a last axis.
void softmaxOfRows(const float *in, float *out, int64_t rows, int64_t extent);
// The softmax op `ctx` on `x`, its result set as the op's output.
void softmaxWith(OpContext &ctx, const Tensor &x);

} // namespace vkl::mlrt
