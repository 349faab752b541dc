/*
 * Cuts an image into the fixed-size RGB crops the network reads. `crops` asks `windows` for square
 * source areas, resamples each in a task of its own and, for the accurate quality, adds mirror
 * images. `resample` is a two-pass tent filter: `taps` computes integer weights for one axis, the
 * horizontal pass shrinks or stretches the rows into a buffer, and the vertical pass does the same
 * to its columns. Windows may reach outside the image, so source positions are checked before
 * pixels are read.
 */
#include "Guardel/Preprocess.hpp"

#include "Guardel/GuardelError.hpp"
#include "PlatformSupport/TaskGroup.hpp"

#include <algorithm>
#include <cmath>

namespace vkl::guardel {
namespace {

constexpr int kFractionBits = 22;
constexpr double kOne = 4194304.0; // 2^22
// Half a unit, the start value of each sum, so that the shift rounds to nearest. The sums fit in
// 32 bits: weights of about 2^22 in total times 255, plus this half, stay near 1.07 × 10^9.
constexpr std::int32_t kHalf = 1 << (kFractionBits - 1);

std::uint8_t clampedByte(std::int32_t accumulator) {
  return static_cast<std::uint8_t>(std::clamp(accumulator >> kFractionBits, 0, 255));
}

// Of one output sample's taps, the range [lo, hi) whose source index lies inside 0 … limit − 1.
struct Inside {
  std::int64_t lo;
  std::int64_t hi;
};
// Five taps from source -3 in a line of 100 give [3, 5). Bounding `hi` below by `lo` makes a
// sample wholly outside an empty range instead of a negative one.
Inside inside(std::int64_t firstSource, std::int64_t count, std::int64_t limit) {
  const std::int64_t lo = std::clamp<std::int64_t>(-firstSource, 0, count);
  const std::int64_t hi = std::clamp<std::int64_t>(limit - firstSource, lo, count);
  return {lo, hi};
}

} // namespace

std::vector<Preprocess::Window> Preprocess::windows(const ImagePixels &pixels, Quality quality) {
  const std::int64_t w = pixels.width();
  const std::int64_t h = pixels.height();
  const std::int64_t m = std::min(w, h);
  const std::int64_t M = std::max(w, h);
  // For a 1000 × 600 image this is the 600 square at (200, 0).
  if (quality == Quality::fast)
    return {Window{(w - m) / 2, (h - m) / 2, m}};
  // The same image gives the 1000 square at (0, -200), with 200 black rows above and below.
  std::vector<Window> windows{Window{-((M - w) / 2), -((M - h) / 2), M}};
  for (double zoom : zooms) {
    // Truncated to whole pixels: zoom 0.85 of 600 gives 510, placed at (245, 45). A short side of
    // 1 gives size 0, which `resample` turns into a black crop.
    const auto s = static_cast<std::int64_t>(zoom * static_cast<double>(m));
    windows.push_back(Window{(w - s) / 2, (h - s) / 2, s});
  }
  return windows;
}

Preprocess::Taps Preprocess::taps(std::int64_t inSize, std::int64_t outSize) {
  const double scale = static_cast<double>(inSize) / static_cast<double>(outSize);
  // When shrinking, the tent widens with the scale so that every source pixel contributes; when
  // enlarging, it keeps a radius of 1, which is linear interpolation.
  const double support = scale > 1 ? scale : 1.0;
  const double reciprocal = 1.0 / support;
  Taps taps;
  // Room for the widest tent: a scale of 2 gives 2 × 2 + 1 = 5 entries per output sample.
  taps.stride = 2 * static_cast<std::int64_t>(std::ceil(support)) + 1;
  taps.starts.resize(static_cast<std::size_t>(outSize));
  taps.counts.resize(static_cast<std::size_t>(outSize));
  taps.weights.assign(static_cast<std::size_t>(outSize * taps.stride), 0);
  std::vector<double> raw(static_cast<std::size_t>(taps.stride));
  for (std::int64_t i = 0; i < outSize; ++i) {
    const double centre = scale * (static_cast<double>(i) + 0.5);
    // From 768 to 384, sample 1 has its centre at 3 and radius 2, so it reads sources 1 to 4.
    // Sample 0, with its centre at 1, is cut at the window's edge and reads 0 to 2.
    const std::int64_t first =
        std::max<std::int64_t>(0, static_cast<std::int64_t>(centre - support + 0.5));
    const std::int64_t end =
        std::min<std::int64_t>(inSize, static_cast<std::int64_t>(centre + support + 0.5));
    const std::int64_t count = std::clamp<std::int64_t>(end - first, 0, taps.stride);
    double total = 0;
    for (std::int64_t k = 0; k < count; ++k) {
      const double t = std::abs((static_cast<double>(first + k) - centre + 0.5) * reciprocal);
      raw[static_cast<std::size_t>(k)] = t < 1 ? 1 - t : 0;
      total += raw[static_cast<std::size_t>(k)];
    }
    for (std::int64_t k = 0; k < count; ++k) {
      double weight = raw[static_cast<std::size_t>(k)];
      // Dividing by the total makes the weights sum to 1 even where the edge cuts the tent. Sample
      // 1 above has raw weights 0.25, 0.75, 0.75, 0.25 and ends with 0.125, 0.375, 0.375, 0.125.
      if (total != 0)
        weight /= total;
      // The cast drops the fraction, so half a unit is added away from zero first to round to
      // nearest.
      const double fixed = weight >= 0 ? weight * kOne + 0.5 : weight * kOne - 0.5;
      taps.weights[static_cast<std::size_t>(i * taps.stride + k)] =
          static_cast<std::int32_t>(fixed);
    }
    taps.starts[static_cast<std::size_t>(i)] = first;
    taps.counts[static_cast<std::size_t>(i)] = count;
  }
  return taps;
}

std::vector<std::uint8_t> Preprocess::resample(const ImagePixels &pixels, const Window &window) {
  constexpr std::int64_t side = cropSide;
  std::vector<std::uint8_t> crop(cropBytes, 0);
  const Taps H = taps(window.size, side);
  const Taps &V = H; // the window is square
  const std::int64_t firstRow = V.starts[0];
  // Spans from the first tap of the first output row to the last tap of the last one; the buffer
  // holds just these rows.
  const std::int64_t rows = V.starts[side - 1] + V.counts[side - 1] - firstRow;
  if (rows <= 0)
    return crop;
  const std::int64_t w = pixels.width();
  const std::int64_t h = pixels.height();
  const std::int64_t channels = pixels.channels();
  const std::uint8_t *source = pixels.bytes().data();

  // Horizontal pass over the rows the vertical pass reads.
  std::vector<Inside> columns(static_cast<std::size_t>(side));
  // Taps count from the window's corner; adding `x0` turns them into image columns. The clipping
  // is the same for every row, so it is done once here.
  for (std::int64_t c = 0; c < side; ++c)
    columns[static_cast<std::size_t>(c)] = inside(window.x0 + H.starts[static_cast<std::size_t>(c)],
                                                  H.counts[static_cast<std::size_t>(c)], w);
  // Zero-filled, so rows outside the image stay black without being written.
  std::vector<std::uint8_t> between(static_cast<std::size_t>(rows * side * 3), 0);
  for (std::int64_t r = 0; r < rows; ++r) {
    const std::int64_t sy = window.y0 + firstRow + r;
    if (sy < 0 || sy >= h)
      continue; // a black row
    const std::uint8_t *line = source + sy * w * channels;
    std::uint8_t *out = between.data() + r * side * 3;
    for (std::int64_t c = 0; c < side; ++c, out += 3) {
      const std::size_t ci = static_cast<std::size_t>(c);
      if (H.counts[ci] == 0)
        continue;
      const std::int32_t *weights = H.weights.data() + c * H.stride;
      const std::int64_t sx0 = window.x0 + H.starts[ci];
      std::int32_t red = kHalf, green = kHalf, blue = kHalf;
      // Taps outside add nothing and the weights are not rescaled: if a quarter of the weight
      // falls inside, on value 200, the result is 50.
      for (std::int64_t k = columns[ci].lo; k < columns[ci].hi; ++k) {
        // Steps by the image's own channel count but reads three, so the pixels need at least
        // three channels and any further one is ignored.
        const std::uint8_t *p = line + (sx0 + k) * channels;
        red += weights[k] * p[0];
        green += weights[k] * p[1];
        blue += weights[k] * p[2];
      }
      out[0] = clampedByte(red);
      out[1] = clampedByte(green);
      out[2] = clampedByte(blue);
    }
  }

  // Vertical pass.
  for (std::int64_t r = 0; r < side; ++r) {
    const std::size_t ri = static_cast<std::size_t>(r);
    const std::int32_t *weights = V.weights.data() + r * V.stride;
    // Tap positions count from the window's top, whereas the buffer begins at `firstRow`.
    const std::int64_t base = V.starts[ri] - firstRow;
    std::uint8_t *out = crop.data() + r * side * 3;
    for (std::int64_t p = 0; p < side * 3; ++p) {
      std::int32_t accumulator = kHalf;
      // Needs no clipping, because rows outside the image are already present as zeros.
      for (std::int64_t k = 0; k < V.counts[ri]; ++k)
        accumulator += weights[k] * between[static_cast<std::size_t>((base + k) * side * 3 + p)];
      out[p] = clampedByte(accumulator);
    }
  }
  return crop;
}

// Expects a full crop. Pixel 0 of a row takes pixel 383, and the three channels keep their order.
std::vector<std::uint8_t> Preprocess::mirrored(const std::vector<std::uint8_t> &crop) {
  std::vector<std::uint8_t> out(crop.size());
  for (std::size_t y = 0; y < cropSide; ++y)
    for (std::size_t x = 0; x < cropSide; ++x)
      for (std::size_t k = 0; k < 3; ++k)
        out[(y * cropSide + x) * 3 + k] = crop[(y * cropSide + (cropSide - 1 - x)) * 3 + k];
  return out;
}

std::vector<std::vector<std::uint8_t>> Preprocess::crops(const ImagePixels &pixels, Quality quality,
                                                         std::stop_token stop) {
  const std::vector<Window> windows = Preprocess::windows(pixels, quality);
  // Sized before any task starts, so the slots do not move while the tasks write to them.
  std::vector<std::vector<std::uint8_t>> crops(windows.size());
  {
    TaskGroup group(windows.size(), stop);
    for (std::size_t i = 0; i < windows.size(); ++i)
      group.spawn([&, i](std::stop_token childStop) {
        if (childStop.stop_requested())
          throw Cancelled();
        crops[i] = resample(pixels, windows[i]); // each child writes only its own slot
      });
    // The tasks refer to these locals, so they must be done before the crops are read below.
    group.wait();
  }
  // Catches a stop set after the last task had passed its check.
  if (stop.stop_requested())
    throw Cancelled();
  if (quality != Quality::accurate)
    return crops;
  std::vector<std::vector<std::uint8_t>> withMirrors;
  withMirrors.reserve(crops.size() * 2);
  for (std::vector<std::uint8_t> &crop : crops) {
    // The mirror must be made before the crop is moved from, or it would read an emptied vector.
    std::vector<std::uint8_t> mirror = mirrored(crop);
    withMirrors.push_back(std::move(crop));
    withMirrors.push_back(std::move(mirror));
  }
  return withMirrors;
}

} // namespace vkl::guardel
