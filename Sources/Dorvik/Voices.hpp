#pragma once

#include "Dorvik/Diarization.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vkl::dorvik {

// One run of the voice graph: the window starts at feature frame `start`; its output columns
// keepLow … keepHigh − 1 are used and belong to recording columns from `placeLow` on.
struct VoiceWindow {
  std::int64_t start = 0;
  std::int64_t keepLow = 0;
  std::int64_t keepHigh = 0;
  std::int64_t placeLow = 0;
  bool operator==(const VoiceWindow &) const = default;
};

// The recording columns that a lane's solo frames reach, from column `first` on: true where at
// least half of the column's frames are solo frames of the lane. Columns before `first` and
// after the last flag are false.
struct ColumnMask {
  std::int64_t first = 0;
  std::vector<bool> flags;
  bool operator==(const ColumnMask &) const = default;
};

// The pieces of speaker linking that decide which voice columns belong to which lane. Pure
// functions; thread-safe.
namespace Voices {

// The voice windows over `usable` frames (a whole number of columns of `perColumn` frames)
// for a graph of `windowFrames` frames with `margin` unused frames at each inner edge: one
// window when it holds everything, else windows every windowFrames − 2 × margin frames, the
// last moved back to end at the last frame, whose kept columns are contiguous and cover every
// column once. Needs perColumn ≥ 1 and, when the window is shorter than `usable`,
// windowFrames > 2 × margin.
std::vector<VoiceWindow> plan(std::int64_t usable, std::int64_t windowFrames, std::int64_t margin,
                              std::int64_t perColumn);

// The mask of a lane whose solo values start at frame `offset`, over recording columns
// 0 … columns − 1 of `perColumn` frames each.
ColumnMask soloColumns(const std::vector<float> &solo, std::int64_t offset, std::int64_t columns,
                       std::int64_t perColumn);

// The same as one flag per recording column.
std::vector<bool> columnMask(const std::vector<float> &solo, std::int64_t offset,
                             std::int64_t columns, std::int64_t perColumn);

// The solo minimum in frames: minSoloSeconds ÷ step rounded, halves away from zero.
std::int64_t soloMinimum(double minSoloSeconds, double step);

// A lane's column mask, or none when its solo frames (their float sum, truncated) are fewer
// than `minimum`.
std::optional<ColumnMask> laneMask(const std::vector<float> &solo, std::int64_t offset,
                                   std::int64_t minimum, std::int64_t columns,
                                   std::int64_t perColumn);

// The entry of `lanes` whose candidate turns lie nearest to `turns`: the smallest gap (0 when
// any pair overlaps), then the largest total overlap, then the earliest candidate; the first
// candidate for a lane without turns. `candidates` and `lanes` pair by position and must not
// be empty.
std::int64_t nearest(const std::vector<LabelledTurn> &turns,
                     const std::vector<std::vector<LabelledTurn>> &candidates,
                     const std::vector<std::int64_t> &lanes);

// One speaker label per lane from the cluster numbers of the lanes that have a voice vector
// (`clusters[e]` belongs to lane `embedded[e]`, in lane order). With `voiceless` "fold" and at
// least one such lane, every other lane takes the label of the nearest of them in time and the
// list is renumbered by first appearance; otherwise each other lane, in order, is a new
// speaker numbered from the highest cluster + 1.
std::vector<std::int64_t> labels(const std::vector<std::int64_t> &clusters,
                                 const std::vector<std::int64_t> &embedded,
                                 const std::vector<std::vector<LabelledTurn>> &laneTurns,
                                 const std::optional<std::string> &voiceless);

// Each value replaced by the number of distinct values met before its first occurrence.
std::vector<std::int64_t> firstAppearance(const std::vector<std::int64_t> &values);

} // namespace Voices

} // namespace vkl::dorvik
