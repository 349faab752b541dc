/*
 * Turns per-query scores into runs of active frames, and frame counts into pieces. `stretches`
 * drops a query by its presence, copies its masks into a zero-filled row, scales and
 * block-averages that row as configured, then scans it once against the mask threshold. It applies
 * no sigmoid itself, so raw network output has to go through `sigmoid` first.
 */
#include "Dorvik/Decision.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace vkl::dorvik {
namespace {

struct RuleRow {
  Decision::Rule rule;
  std::string_view text;
};
constexpr RuleRow kRuleRows[] = {{Decision::Rule::product, "product"},
                                 {Decision::Rule::mask, "mask"}};
static_assert(std::size(kRuleRows) == 2, "every rule needs its text");

// Replaces every value of each block of `pool` frames by the block's mean.
void poolBlocks(std::vector<float> &row, std::int64_t pool) {
  const auto frames = static_cast<std::int64_t>(row.size());
  for (std::int64_t start = 0; start < frames; start += pool) {
    // The last block may be short and is averaged over its own length: 5 frames with a pool of 2
    // give blocks 0–2, 2–4 and 4–5, the last divided by 1.
    const std::int64_t end = std::min(frames, start + std::min(pool, frames - start));
    float sum = 0;
    for (std::int64_t f = start; f < end; ++f)
      sum += row[static_cast<std::size_t>(f)];
    const float mean = sum / static_cast<float>(end - start);
    std::fill(row.begin() + start, row.begin() + end, mean);
  }
}

} // namespace

std::string_view textValue(Decision::Rule rule) {
  for (const RuleRow &row : kRuleRows)
    if (row.rule == rule)
      return row.text;
  return {};
}

std::optional<Decision::Rule> ruleFromText(std::string_view text) {
  for (const RuleRow &row : kRuleRows)
    if (row.text == text)
      return row.rule;
  return std::nullopt;
}

std::vector<Decision::Stretch> Decision::stretches(const std::vector<float> &presence,
                                                   const std::vector<float> &masks,
                                                   std::int64_t frames) const {
  std::vector<Stretch> result;
  if (frames < 0)
    return result;
  const auto count = static_cast<std::size_t>(frames);
  for (std::size_t q = 0; q < presence.size(); ++q) {
    // The negated comparison is what makes a NaN presence skip the query; `<=` would let it
    // through.
    if (!(presence[q] > presenceThreshold))
      continue;
    std::vector<float> row(count, 0.0f);
    const std::size_t begin = q * count;
    // The check keeps the iterator inside `masks`. With 4 frames per query and 6 mask values,
    // query 1 copies 2 values and its last 2 frames stay 0.
    if (begin < masks.size())
      std::copy_n(masks.begin() + static_cast<std::ptrdiff_t>(begin),
                  std::min(count, masks.size() - begin), row.begin());
    // Scaling raises the bar for weaker queries: with presence 0.8 and a threshold of 0.5, a mask
    // has to exceed 0.625.
    if (rule == Rule::product)
      for (float &value : row)
        value *= presence[q];
    // Averaging precedes the threshold, so a block is active or inactive as a whole: 0.9 and 0.3
    // average to 0.6, and both frames pass 0.5.
    if (pool > 1 && frames > 0)
      poolBlocks(row, pool);
    std::int64_t runStart = -1;
    for (std::int64_t f = 0; f < frames; ++f) {
      const bool active = row[static_cast<std::size_t>(f)] > maskThreshold;
      if (active && runStart < 0)
        runStart = f;
      if (!active && runStart >= 0) {
        result.push_back({static_cast<std::int64_t>(q), runStart, f});
        runStart = -1;
      }
    }
    // A run still open after the last frame has seen no inactive frame to close it, so it ends at
    // `frames`.
    if (runStart >= 0)
      result.push_back({static_cast<std::int64_t>(q), runStart, frames});
  }
  return result;
}

std::vector<float> Decision::sigmoid(const std::vector<float> &values) {
  std::vector<float> result(values.size());
  std::transform(values.begin(), values.end(), result.begin(),
                 [](float x) { return 1.0f / (1.0f + std::exp(-x)); });
  return result;
}

std::vector<Piece> Pieces::cut(std::int64_t frames, std::int64_t window) {
  // A step of at least 1 keeps the loop below advancing.
  window = std::max<std::int64_t>(window, 1);
  if (frames <= window)
    return {Piece{0, std::max<std::int64_t>(frames, 0)}};
  std::vector<Piece> pieces;
  for (std::int64_t start = 0; start < frames; start += window)
    pieces.push_back({start, std::min(frames, start + window)});
  return pieces;
}

} // namespace vkl::dorvik
