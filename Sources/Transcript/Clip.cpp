/*
 * Turns a clip's sentence ids into padded, merged time ranges, and sums their lengths for the
 * duration.
 */
#include "Transcript/Clip.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace vkl {
namespace {

// Half the gap when that is below `padding`, the padding otherwise, nothing without a gap.
double padTowards(double gap, double padding) {
  // Negated so that a NaN gap gets no padding, like a zero or negative one.
  if (!(gap > 0))
    return 0;
  // With padding 0.3, a gap of 0.4 gives 0.2 and a gap of 1.0 gives 0.3. An infinite gap gives the
  // full padding.
  if (std::isfinite(gap) && gap / 2 < padding)
    return gap / 2;
  return padding;
}

} // namespace

std::vector<TimeRange> Clip::ranges(const std::vector<Sentence> &sentences, double padding) const {
  std::unordered_map<std::int64_t, const Sentence *> byID;
  for (const auto &sentence : sentences)
    byID.emplace(sentence.id, &sentence);
  const auto find = [&](std::int64_t id) -> const Sentence * {
    const auto it = byID.find(id);
    return it == byID.end() ? nullptr : it->second;
  };

  std::vector<std::int64_t> ids = sentenceIDs;
  std::sort(ids.begin(), ids.end());
  std::vector<TimeRange> merged;
  for (const std::int64_t id : ids) {
    const Sentence *sentence = find(id);
    if (sentence == nullptr)
      continue;
    // The limit checks keep id - 1 and id + 1 from overflowing, which is undefined for signed
    // integers.
    const Sentence *before = id > std::numeric_limits<std::int64_t>::min() ? find(id - 1) : nullptr;
    const Sentence *after = id < std::numeric_limits<std::int64_t>::max() ? find(id + 1) : nullptr;
    const double gapBefore = before ? sentence->start - before->end : sentence->start;
    // Without a following sentence the gap counts as infinite, so the tail gets the full padding.
    const double gapAfter =
        after ? after->start - sentence->end : std::numeric_limits<double>::infinity();
    const double lead = padTowards(gapBefore, padding);
    const double tail = padTowards(gapAfter, padding);
    double start = std::max(0.0, sentence->start - lead);
    if (std::isnan(start))
      start = 0;
    const TimeRange range(start, sentence->end + tail);
    // Ranges 1.0 to 2.2 and 2.2 to 3.0 become 1.0 to 3.0. The larger end is kept because the later
    // id may end earlier. An id listed twice merges with itself, so duration() counts it once.
    if (!merged.empty() && range.start <= merged.back().end)
      merged.back() = TimeRange(merged.back().start, std::max(merged.back().end, range.end));
    else
      merged.push_back(range);
  }
  return merged;
}

double Clip::duration(const std::vector<Sentence> &sentences, double padding) const {
  double total = 0;
  for (const auto &range : ranges(sentences, padding))
    total += range.end - range.start;
  return total;
}

} // namespace vkl
