#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace vkl::lumek {

// Centre-point detection maps to boxes: peaks of the heat maps, a box (and landmarks) at each,
// and suppression of overlapping duplicates. Maps of a grid of h rows and w columns hold planes
// of h × w values row by row, planes one after another. Pure functions; any thread may call them.
struct Decode {
  // One decoded box; coordinates grow right and down and are never clamped.
  struct Candidate {
    std::int64_t label = 0; // the heat-map plane of the peak (0 for faces)
    double confidence = 0;  // sigmoid of the peak's heat value
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    std::vector<std::pair<double, double>> landmarks; // five for faces, else none
    bool operator==(const Candidate &) const = default;
  };

  struct Peak {
    std::int64_t c = 0, y = 0, x = 0;
    double p = 0;
    bool operator==(const Peak &) const = default;
  };

  // Peaks kept by the box and face decoders.
  static constexpr std::int64_t kBoxPeaks = 20;
  static constexpr std::int64_t kFacePeaks = 300;
  static constexpr double kPeakThreshold = 0.05;

  // e^(x − max) / Σ, in double precision; empty for empty.
  static std::vector<double> softmax(std::span<const float> values);

  // Cells that no cell of their 3 × 3 neighbourhood (same plane) exceeds, equal neighbours
  // allowed, most probable first (stable: equal ones in plane, row, column order); the first
  // k of them, and of those the ones with probability ≥ threshold. The heat map holds
  // classes × h × w values.
  static std::vector<Peak> peaks(std::span<const float> heatmap, std::int64_t classes,
                                 std::int64_t h, std::int64_t w, std::int64_t k, double threshold);

  // People and pets: up to 20 peaks over all classes, boxes in fractions of the grid. Throws
  // LumekError.predictionFailed for a heat map shorter than classes × h × w, a size or offset
  // map shorter than 2 × h × w, or a box that is not finite.
  static std::vector<Candidate> boxes(std::span<const float> heatmap, std::span<const float> size,
                                      std::span<const float> offset, std::int64_t classes,
                                      std::int64_t h, std::int64_t w);

  // Faces: up to 300 peaks of the one plane, boxes and five landmarks in input pixels (`stride`
  // pixels per cell). Throws LumekError.predictionFailed for maps shorter than h × w, 2 × h × w
  // and 10 × h × w, or a box or landmark that is not finite.
  static std::vector<Candidate> faces(std::span<const float> heatmap, std::span<const float> size,
                                      std::span<const float> offset,
                                      std::span<const float> landmarks, std::int64_t h,
                                      std::int64_t w, double stride);

  // Most confident first (stable); a candidate is dropped when a kept one of its label has an
  // IoU with it of at least `iou`, or, with `contain`, covers at least `contain` of its area
  // while it is less confident than `ratio` × the kept one's confidence.
  static std::vector<Candidate> nms(std::vector<Candidate> candidates, double iou,
                                    std::optional<double> contain, double ratio);
};

} // namespace vkl::lumek
