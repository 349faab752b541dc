/*
 * Turns the raw planes of a centre-point detector into boxes. `boxes` and `faces` first check the
 * map lengths, because `peaks` and the index arithmetic after it read the spans unchecked; they
 * then take the peaks, build one candidate at each cell and refuse any that is not finite. `nms`
 * is a separate step that neither of them runs, and `softmax` stands alone. No state is shared
 * between calls, and a failed check throws, which gives up the whole call rather than one box.
 */
#include "Lumek/Decode.hpp"

#include "Lumek/LumekError.hpp"

#include <algorithm>
#include <cmath>

namespace vkl::lumek {
namespace {

// A heat of 0 gives 0.5; a threshold of 0.05 is reached at a heat of about −2.94.
double sigmoid(double x) { return 1 / (1 + std::exp(-x)); }

void require(bool holds) {
  if (!holds)
    throw LumekError(LumekError::Case::predictionFailed);
}

// A negative plane count asks for no values, as the plane loop in `peaks` then makes no turn.
std::size_t cells(std::int64_t planes, std::int64_t h, std::int64_t w) {
  return static_cast<std::size_t>(std::max<std::int64_t>(0, planes) * h * w);
}

// e^size overflows for a large size: such a box is refused here rather than written later.
void requireFinite(const Decode::Candidate &candidate) {
  require(std::isfinite(candidate.x0) && std::isfinite(candidate.y0) &&
          std::isfinite(candidate.x1) && std::isfinite(candidate.y1));
  for (const auto &[x, y] : candidate.landmarks)
    require(std::isfinite(x) && std::isfinite(y));
}

// An inverted box has area 0; without the clamps two negative sides would multiply to a positive
// area.
double area(const Decode::Candidate &b) {
  return std::max(0.0, b.x1 - b.x0) * std::max(0.0, b.y1 - b.y0);
}

// Boxes apart on both axes give two negative gaps, so each factor is clamped before the product.
double intersection(const Decode::Candidate &a, const Decode::Candidate &b) {
  return std::max(0.0, std::min(a.x1, b.x1) - std::max(a.x0, b.x0)) *
         std::max(0.0, std::min(a.y1, b.y1) - std::max(a.y0, b.y0));
}

bool suppresses(const Decode::Candidate &kept, const Decode::Candidate &a, double iou,
                std::optional<double> contain, double ratio) {
  // For a kept 10 × 10 box and a 5 × 10 candidate inside it, shared is 50, united is 50 + 100 − 50
  // = 100 and the overlap 0.5, while the candidate's covered share is 1.
  const double shared = intersection(a, kept);
  const double ownArea = area(a);
  const double united = ownArea + area(kept) - shared;
  // Two boxes without area have a union of 0, and dividing would give NaN.
  const double overlap = united > 0 ? shared / united : 0;
  if (overlap >= iou)
    return true;
  if (!contain)
    return false;
  // A candidate without area has no share to compute, so it counts as inside only when nothing is
  // demanded.
  const bool inside = ownArea > 0 ? shared / ownArea >= *contain : *contain <= 0;
  // A confident box inside a larger one survives: with a kept confidence of 0.8 and a ratio of
  // 0.5, only candidates below 0.4 are dropped.
  return inside && a.confidence < ratio * kept.confidence;
}

} // namespace

std::vector<double> Decode::softmax(std::span<const float> values) {
  if (values.empty())
    return {};
  // Subtracting the maximum makes the largest exponent 0, so finite inputs cannot overflow and the
  // sum is at least 1. For 1000 and 1000 both terms are 1 and both results 0.5.
  const double top = *std::max_element(values.begin(), values.end());
  std::vector<double> out(values.size());
  double sum = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    out[i] = std::exp(static_cast<double>(values[i]) - top);
    sum += out[i];
  }
  for (double &value : out)
    value /= sum;
  return out;
}

std::vector<Decode::Peak> Decode::peaks(std::span<const float> heatmap, std::int64_t classes,
                                        std::int64_t h, std::int64_t w, std::int64_t k,
                                        double threshold) {
  std::vector<Peak> found;
  for (std::int64_t c = 0; c < classes; ++c) {
    const float *plane = heatmap.data() + c * h * w;
    for (std::int64_t y = 0; y < h; ++y)
      for (std::int64_t x = 0; x < w; ++x) {
        const float v = plane[y * w + x];
        bool peak = true;
        // The window is cut at the grid's edges, so a corner cell of a larger grid has three
        // neighbours. The cell also meets itself, which the strict comparison makes harmless.
        for (std::int64_t ny = std::max<std::int64_t>(0, y - 1);
             peak && ny <= std::min(h - 1, y + 1); ++ny)
          for (std::int64_t nx = std::max<std::int64_t>(0, x - 1); nx <= std::min(w - 1, x + 1);
               ++nx)
            if (plane[ny * w + nx] > v) {
              peak = false;
              break;
            }
        // Peaks below the threshold would sort after every kept one, so dropping them before
        // the cut to k keeps the same peaks and sorts far fewer.
        if (!peak)
          continue;
        // A NaN heat passes the neighbour test, since no comparison with it is true, and is
        // dropped by the threshold test for the same reason.
        const double p = sigmoid(v);
        if (p >= threshold)
          found.push_back({c, y, x, p});
      }
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const Peak &a, const Peak &b) { return a.p > b.p; });
  if (static_cast<std::int64_t>(found.size()) > std::max<std::int64_t>(0, k))
    found.resize(static_cast<std::size_t>(std::max<std::int64_t>(0, k)));
  return found;
}

std::vector<Decode::Candidate> Decode::boxes(std::span<const float> heatmap,
                                             std::span<const float> size,
                                             std::span<const float> offset, std::int64_t classes,
                                             std::int64_t h, std::int64_t w) {
  require(heatmap.size() >= cells(classes, h, w) && size.size() >= cells(2, h, w) &&
          offset.size() >= cells(2, h, w));
  std::vector<Candidate> out;
  const auto gridW = static_cast<double>(w);
  const auto gridH = static_cast<double>(h);
  for (const Peak &peak : peaks(heatmap, classes, h, w, kBoxPeaks, kPeakThreshold)) {
    const std::int64_t i = peak.y * w + peak.x;
    // Plane 0 of the offset and size maps is horizontal, plane 1 vertical, and sizes are
    // logarithms of cells. On a grid 10 wide, x 3 with offset 0.5 and size 0 gives cx 0.35 and bw
    // 0.1, so the box runs from 0.3 to 0.4.
    const double cx = (static_cast<double>(peak.x) + offset[i]) / gridW;
    const double cy = (static_cast<double>(peak.y) + offset[h * w + i]) / gridH;
    const double bw = std::exp(static_cast<double>(size[i])) / gridW;
    const double bh = std::exp(static_cast<double>(size[h * w + i])) / gridH;
    Candidate candidate{peak.c, peak.p, cx - bw / 2, cy - bh / 2, cx + bw / 2, cy + bh / 2, {}};
    requireFinite(candidate);
    out.push_back(std::move(candidate));
  }
  return out;
}

std::vector<Decode::Candidate> Decode::faces(std::span<const float> heatmap,
                                             std::span<const float> size,
                                             std::span<const float> offset,
                                             std::span<const float> landmarks, std::int64_t h,
                                             std::int64_t w, double stride) {
  require(heatmap.size() >= cells(1, h, w) && size.size() >= cells(2, h, w) &&
          offset.size() >= cells(2, h, w) && landmarks.size() >= cells(10, h, w));
  constexpr std::int64_t kLandmarks = 5;
  std::vector<Candidate> out;
  for (const Peak &peak : peaks(heatmap, 1, h, w, kFacePeaks, kPeakThreshold)) {
    const std::int64_t i = peak.y * w + peak.x;
    const std::int64_t plane = h * w;
    // The same decoding scaled by the stride instead of divided by the grid: stride 8, x 3, offset
    // 0.5 and size 0 give cx 28 and bw 8, so the box runs from 24 to 32.
    const double cx = stride * (static_cast<double>(peak.x) + offset[i]);
    const double cy = stride * (static_cast<double>(peak.y) + offset[plane + i]);
    const double bw = stride * std::exp(static_cast<double>(size[i]));
    const double bh = stride * std::exp(static_cast<double>(size[plane + i]));
    Candidate candidate{0, peak.p, cx - bw / 2, cy - bh / 2, cx + bw / 2, cy + bh / 2, {}};
    // Landmark planes alternate x and y, so k = 2 reads planes 4 and 5. Values are measured from
    // the box centre in box widths and heights: cx 100, bw 40 and −0.25 give 90.
    for (std::int64_t k = 0; k < kLandmarks; ++k)
      candidate.landmarks.emplace_back(cx + bw * landmarks[2 * k * plane + i],
                                       cy + bh * landmarks[(2 * k + 1) * plane + i]);
    requireFinite(candidate);
    out.push_back(std::move(candidate));
  }
  return out;
}

std::vector<Decode::Candidate> Decode::nms(std::vector<Candidate> candidates, double iou,
                                           std::optional<double> contain, double ratio) {
  std::stable_sort(
      candidates.begin(), candidates.end(),
      [](const Candidate &a, const Candidate &b) { return a.confidence > b.confidence; });
  std::vector<Candidate> kept;
  // The sort must come first: it makes each kept box at least as confident as the candidate tested
  // against it. A dropped box suppresses nothing, so one that overlapped only a dropped box stays.
  for (Candidate &candidate : candidates) {
    const bool dropped = std::any_of(kept.begin(), kept.end(), [&](const Candidate &k) {
      return k.label == candidate.label && suppresses(k, candidate, iou, contain, ratio);
    });
    if (!dropped)
      kept.push_back(std::move(candidate));
  }
  return kept;
}

} // namespace vkl::lumek
