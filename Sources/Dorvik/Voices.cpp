/*
 * Places voice-graph windows over a recording, works out which columns belong to a lane's solo
 * speech, and turns cluster numbers into one speaker label per lane. plan() and the mask functions
 * share one grid, in which column c starts at frame perColumn × c. laneMask() and columnMask()
 * both rest on soloColumns(), while labels() uses nearest() to place lanes without a voice vector
 * and firstAppearance() to renumber the result. Nothing is kept between calls.
 */
#include "Dorvik/Voices.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace vkl::dorvik {

std::vector<VoiceWindow> Voices::plan(std::int64_t usable, std::int64_t windowFrames,
                                      std::int64_t margin, std::int64_t perColumn) {
  const std::int64_t columns = usable / perColumn;
  // Tested before the column count, so a recording shorter than one column still gets one window,
  // with keepHigh 0.
  if (windowFrames >= usable)
    return {{0, 0, columns, 0}};
  if (columns < 1)
    return {};
  // With 70 usable frames, a window of 40, a margin of 10 and 10 frames per column, the windows
  // start at 0, 20 and 30 and keep recording columns 0–2, 3–4 and 5–6.
  const std::int64_t stride = windowFrames - 2 * margin;
  std::vector<VoiceWindow> windows;
  std::int64_t start = 0;
  std::int64_t place = 0;
  while (true) {
    std::int64_t high;
    if (start + windowFrames < usable) {
      high = (start + windowFrames - margin) / perColumn;
    } else {
      // Moving back widens the overlap while place stays put, so keepLow grows to skip the columns
      // already supplied: in the example start 40 becomes 30 and keepLow is 2.
      start = usable - windowFrames;
      high = columns;
    }
    const std::int64_t first = start / perColumn;
    windows.push_back({start, place - first, high - first, place});
    if (high == columns)
      return windows;
    start += stride;
    place = high;
  }
}

ColumnMask Voices::soloColumns(const std::vector<float> &solo, std::int64_t offset,
                               std::int64_t columns, std::int64_t perColumn) {
  const auto count = static_cast<std::int64_t>(solo.size());
  const std::int64_t low = std::max<std::int64_t>(0, offset / perColumn);
  // Rounded up so that a partly reached last column counts: 10 values above 0 from frame 25, at 10
  // frames per column, reach columns 2 and 3, each flagged with 5 solo frames.
  const std::int64_t high = std::min(columns, (offset + count + perColumn - 1) / perColumn);
  ColumnMask mask{low, std::vector<bool>(
                           static_cast<std::size_t>(std::max<std::int64_t>(high - low, 0)), false)};
  for (std::int64_t column = low; column < high; ++column) {
    std::int64_t soloFrames = 0;
    for (std::int64_t k = 0; k < perColumn; ++k) {
      const std::int64_t at = perColumn * column + k - offset;
      if (at >= 0 && at < count && solo[static_cast<std::size_t>(at)] > 0)
        ++soloFrames;
    }
    mask.flags[static_cast<std::size_t>(column - low)] = 2 * soloFrames >= perColumn;
  }
  return mask;
}

std::vector<bool> Voices::columnMask(const std::vector<float> &solo, std::int64_t offset,
                                     std::int64_t columns, std::int64_t perColumn) {
  std::vector<bool> mask(static_cast<std::size_t>(std::max<std::int64_t>(columns, 0)), false);
  const ColumnMask reached = soloColumns(solo, offset, columns, perColumn);
  // Skipped when empty, since first may then lie past the end of mask.
  if (!reached.flags.empty())
    std::copy(reached.flags.begin(), reached.flags.end(),
              mask.begin() + static_cast<std::ptrdiff_t>(reached.first));
  return mask;
}

std::int64_t Voices::soloMinimum(double minSoloSeconds, double step) {
  return static_cast<std::int64_t>(std::round(minSoloSeconds / step));
}

std::optional<ColumnMask> Voices::laneMask(const std::vector<float> &solo, std::int64_t offset,
                                           std::int64_t minimum, std::int64_t columns,
                                           std::int64_t perColumn) {
  float soloFrames = 0;
  for (float value : solo)
    soloFrames += value;
  if (static_cast<std::int64_t>(soloFrames) < minimum)
    return std::nullopt;
  return soloColumns(solo, offset, columns, perColumn);
}

std::int64_t Voices::nearest(const std::vector<LabelledTurn> &turns,
                             const std::vector<std::vector<LabelledTurn>> &candidates,
                             const std::vector<std::int64_t> &lanes) {
  if (turns.empty() || candidates.empty())
    return lanes.front();
  std::size_t best = 0;
  double bestGap = std::numeric_limits<double>::infinity();
  // Below any real total, so the first candidate is taken even when its gap is infinite for want
  // of turns.
  double bestOverlap = -1;
  for (std::size_t c = 0; c < candidates.size() && c < lanes.size(); ++c) {
    double gap = std::numeric_limits<double>::infinity();
    double overlapTotal = 0;
    for (const LabelledTurn &mine : turns)
      for (const LabelledTurn &theirs : candidates[c]) {
        const double overlap = std::min(mine.end, theirs.end) - std::max(mine.start, theirs.start);
        if (overlap > 0) {
          overlapTotal += overlap;
          gap = 0;
        } else {
          gap = std::min(gap, -overlap);
        }
      }
    if (gap < bestGap || (gap == bestGap && overlapTotal > bestOverlap)) {
      best = c;
      bestGap = gap;
      bestOverlap = overlapTotal;
    }
  }
  return lanes[best];
}

std::vector<std::int64_t> Voices::labels(const std::vector<std::int64_t> &clusters,
                                         const std::vector<std::int64_t> &embedded,
                                         const std::vector<std::vector<LabelledTurn>> &laneTurns,
                                         const std::optional<std::string> &voiceless) {
  std::vector<std::int64_t> result(laneTurns.size(), -1);
  for (std::size_t e = 0; e < embedded.size() && e < clusters.size(); ++e)
    result[static_cast<std::size_t>(embedded[e])] = clusters[e];
  // If lanes 1 and 2 have clusters 0 and 1, four lanes stand at -1, 0, 1, -1 here. Folding both
  // others onto lane 2 gives 1, 0, 1, 1, renumbered to 0, 1, 0, 0; without folding the labels
  // become 2, 0, 1, 3.
  if (voiceless == "fold" && !embedded.empty()) {
    std::vector<std::vector<LabelledTurn>> candidates;
    for (std::int64_t lane : embedded)
      candidates.push_back(laneTurns[static_cast<std::size_t>(lane)]);
    for (std::size_t i = 0; i < result.size(); ++i)
      if (result[i] < 0)
        result[i] = result[static_cast<std::size_t>(nearest(laneTurns[i], candidates, embedded))];
    return firstAppearance(result);
  }
  std::int64_t next =
      clusters.empty() ? 0 : *std::max_element(clusters.begin(), clusters.end()) + 1;
  for (std::int64_t &label : result)
    if (label < 0)
      label = next++;
  return result;
}

std::vector<std::int64_t> Voices::firstAppearance(const std::vector<std::int64_t> &values) {
  std::map<std::int64_t, std::int64_t> numbers;
  std::vector<std::int64_t> result;
  result.reserve(values.size());
  // The map's size is read before the insertion, and a known value keeps its number: 5, 2, 5, 9
  // becomes 0, 1, 0, 2.
  for (std::int64_t value : values)
    result.push_back(
        numbers.try_emplace(value, static_cast<std::int64_t>(numbers.size())).first->second);
  return result;
}

} // namespace vkl::dorvik
