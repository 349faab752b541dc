// Resizing of the last two axes (height, width).

#include "MLRuntime/Internal/Kernels.hpp"

#include <cmath>

namespace vkl::mlrt {

namespace {

// Source position of output index i along one axis, for a bilinear grid.
using Grid = double (*)(int64_t i, int64_t in, int64_t out);

// Maps the first output sample to source 0 and the last to in - 1. A single output would divide by
// zero, so it takes position 0. With in = 4 and out = 7, index 3 lands at 3 * 3 / 6 = 1.5.
double alignCorners(int64_t i, int64_t in, int64_t out) {
  return out == 1 ? 0.0 : double(i) * double(in - 1) / double(out - 1);
}
// Differs from alignCorners only for a single output, which reads the middle of the axis: in = 4
// gives 1.5, an even blend of samples 1 and 2.
double alignCornersHalf(int64_t i, int64_t in, int64_t out) {
  return out == 1 ? double(in - 1) / 2 : alignCorners(i, in, out);
}
// Can leave the source range at both ends: in = 2, out = 4 gives -0.25 for index 0 and 1.25 for
// index 3. The clamp in taps() brings these back to 0 and 1.
double halfPixel(int64_t i, int64_t in, int64_t out) {
  return (double(i) + 0.5) * double(in) / double(out) - 0.5;
}
double legacy(int64_t i, int64_t in, int64_t out) { return double(i) * double(in) / double(out); }
// Samples the middle of `out` equal steps over the span in - 1: in = 5, out = 4 gives 0.5, 1.5,
// 2.5 and 3.5. The lower bound of 1 keeps the step above zero when in is 1.
double offsetCorners(int64_t i, int64_t in, int64_t out) {
  const double delta = std::max<double>(1.0, double(in - 1)) / double(out);
  return 0.5 * delta + double(i) * delta;
}

// One entry per output index: the two source indices to blend and the weight of `hi`; `lo` gets
// the rest.
struct Taps {
  std::vector<int64_t> lo, hi;
  std::vector<float> frac;
};

Taps taps(Grid grid, int64_t in, int64_t out) {
  Taps t;
  for (int64_t i = 0; i < out; ++i) {
    // The upper bound must not fall below 0, so `in` has to be at least 1; imageInput() checks
    // that for both axes.
    const double src = std::clamp(grid(i, in, out), 0.0, double(in - 1));
    const int64_t lo = static_cast<int64_t>(std::floor(src));
    t.lo.push_back(lo);
    // On the last sample lo + 1 would be past the end. There src is a whole number, so the weight
    // is 0 and repeating `lo` changes nothing.
    t.hi.push_back(std::min(lo + 1, in - 1));
    t.frac.push_back(static_cast<float>(src - double(lo)));
  }
  return t;
}

// Only height and width must be nonzero, since the kernels divide by H * W. An empty leading axis
// passes and gives zero planes, so the loops do no work.
const Tensor &imageInput(OpContext &ctx) {
  const Tensor &x = ctx.in("x");
  if (!x.isFloat() || x.shape.size() < 3)
    ctx.fail("needs a floating-point tensor of rank 3 or more");
  if (x.shape[x.shape.size() - 1] < 1 || x.shape[x.shape.size() - 2] < 1)
    ctx.fail("height and width must be 1 or more");
  return x;
}

int64_t scaled(OpContext &ctx, int64_t size, double scale) {
  // Rounds down: size 5 with scale 1.5 gives 7, while size 3 with scale 0.3 gives 0 and is
  // rejected.
  const double out = std::floor(double(size) * scale);
  // Written as !(scale > 0) so that a NaN scale fails too. The upper bound is tested while still a
  // double, before the cast to an integer.
  if (!(scale > 0) || out < 1 || out > double(int64_t(1) << 31))
    ctx.fail("scale factor " + std::to_string(scale) + " gives no valid size");
  return static_cast<int64_t>(out);
}

void bilinear(OpContext &ctx, const Tensor &x, int64_t OH, int64_t OW, Grid gh, Grid gw) {
  const size_t r = x.shape.size();
  const int64_t H = x.shape[r - 2], W = x.shape[r - 1];
  // All leading axes are folded into one plane count, so any rank from 3 up runs through the same
  // loops.
  const int64_t planes = x.count() / (H * W);
  Shape out = x.shape;
  out[r - 2] = OH;
  out[r - 1] = OW;
  FloatBuffer b = ctx.newFloat(0, out);
  // The taps depend only on the row or the column, so they are worked out once per axis and shared
  // by all planes.
  const Taps th = taps(gh, H, OH), tw = taps(gw, W, OW);
  for (int64_t p = 0; p < planes; ++p) {
    const float *src = x.f.get() + p * H * W;
    for (int64_t i = 0; i < OH; ++i)
      for (int64_t j = 0; j < OW; ++j) {
        const size_t ii = static_cast<size_t>(i), jj = static_cast<size_t>(j);
        const float *r0 = src + th.lo[ii] * W, *r1 = src + th.hi[ii] * W;
        // Blends along the width in both source rows first, then between the two results along the
        // height.
        const float top = r0[tw.lo[jj]] + (r0[tw.hi[jj]] - r0[tw.lo[jj]]) * tw.frac[jj];
        const float bottom = r1[tw.lo[jj]] + (r1[tw.hi[jj]] - r1[tw.lo[jj]]) * tw.frac[jj];
        b.data[(p * OH + i) * OW + j] = top + (bottom - top) * th.frac[ii];
      }
  }
  ctx.setFloat(0, b);
}

void upsampleBilinearKernel(OpContext &ctx) {
  const Tensor &x = imageInput(ctx);
  const size_t r = x.shape.size();
  const bool align = ctx.boolArg("align_corners", true);
  // The default is the opposite of align_corners, so giving only that flag always yields a valid
  // pair.
  const bool half = ctx.boolArg("half_pixel_centers", !align);
  if (align == half)
    ctx.fail("align_corners and half_pixel_centers must differ");
  const int64_t OH = scaled(ctx, x.shape[r - 2], ctx.floatArg("scale_factor_height", 1.0));
  const int64_t OW = scaled(ctx, x.shape[r - 1], ctx.floatArg("scale_factor_width", 1.0));
  const Grid g = align ? alignCorners : halfPixel;
  bilinear(ctx, x, OH, OW, g, g);
}

void resizeBilinearKernel(OpContext &ctx) {
  const Tensor &x = imageInput(ctx);
  const int64_t OH = ctx.intArg("target_size_height", 1), OW = ctx.intArg("target_size_width", 1);
  if (OH < 1 || OW < 1)
    ctx.fail("target sizes must be 1 or more");
  const std::string mode = ctx.stringArg("sampling_mode", std::string("DEFAULT"));
  Grid g = nullptr;
  if (mode == "STRICT_ALIGN_CORNERS")
    g = alignCorners;
  else if (mode == "ALIGN_CORNERS")
    g = alignCornersHalf;
  else if (mode == "DEFAULT")
    g = legacy;
  else if (mode == "OFFSET_CORNERS")
    g = offsetCorners;
  else if (mode == "UNALIGN_CORNERS")
    g = halfPixel;
  else
    ctx.fail("unknown sampling_mode '" + mode + "'");
  bilinear(ctx, x, OH, OW, g, g);
}

void upsampleNearestKernel(OpContext &ctx) {
  const Tensor &x = imageInput(ctx);
  const size_t r = x.shape.size();
  const double sh = ctx.floatArg("scale_factor_height", 1.0);
  const double sw = ctx.floatArg("scale_factor_width", 1.0);
  const int64_t H = x.shape[r - 2], W = x.shape[r - 1];
  const int64_t OH = scaled(ctx, H, sh), OW = scaled(ctx, W, sw);
  const int64_t planes = x.count() / (H * W);
  // The source of output i is floor(i * in / out): the scale is recomputed from the sizes, so a
  // fractional factor picks the same rows as a whole one would for the same sizes.
  std::vector<int64_t> rows(static_cast<size_t>(OH)), cols(static_cast<size_t>(OW));
  // Since i < OH, the quotient stays below H. With H = 2 and OH = 3 the rows are 0, 0, 1.
  for (int64_t i = 0; i < OH; ++i)
    rows[static_cast<size_t>(i)] = i * H / OH;
  for (int64_t j = 0; j < OW; ++j)
    cols[static_cast<size_t>(j)] = j * W / OW;
  Shape out = x.shape;
  out[r - 2] = OH;
  out[r - 1] = OW;
  FloatBuffer b = ctx.newFloat(0, out);
  for (int64_t p = 0; p < planes; ++p)
    for (int64_t i = 0; i < OH; ++i)
      for (int64_t j = 0; j < OW; ++j)
        b.data[(p * OH + i) * OW + j] =
            x.f.get()[(p * H + rows[static_cast<size_t>(i)]) * W + cols[static_cast<size_t>(j)]];
  ctx.setFloat(0, b);
}

} // namespace

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid.
const std::vector<OpSpec> &resizeOps() {
  static const std::vector<OpSpec> ops = {
      {"upsample_bilinear",
       upsampleBilinearKernel,
       {"x", "scale_factor_height", "scale_factor_width", "align_corners", "half_pixel_centers"}},
      {"resize_bilinear",
       resizeBilinearKernel,
       {"x", "target_size_height", "target_size_width", "sampling_mode"}},
      {"upsample_nearest_neighbor",
       upsampleNearestKernel,
       {"x", "scale_factor_height", "scale_factor_width"}},
  };
  return ops;
}

} // namespace vkl::mlrt
