#include "VelkorClipping/Captions.hpp"

#include "VelkorClipping/Internal/TextUnits.hpp"
#include "VelkorClipping/Internal/Tokens.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <limits>
#include <utility>

namespace vkl {
namespace {

constexpr int kLineLength = 42;
constexpr std::size_t kMostLines = 2;
constexpr double kMostSeconds = 7.0;
// A word this close outside a sentence's span still belongs to it.
constexpr double kEdgeSlackSeconds = 0.001;
constexpr std::string_view kClauseEnds = ",;:";
constexpr double kBalanceWeight = 0.5;
constexpr double kPauseWeight = 2.0;
constexpr double kClauseEndScore = 1.0;
constexpr double kShortestCueSeconds = 1.0;
constexpr double kClosedGapSeconds = 0.3;
constexpr double kEmptyCueSeconds = 0.5;

using clipping::Tokens;

// Words with their tokens measured once, cut into groups as index ranges.
class Group {
public:
  explicit Group(std::span<const TimedWord> words) : words_(words), tokens_(words) {}

  bool fits(std::size_t from, std::size_t to) const {
    if (from >= to)
      return true;
    const double span = words_[to - 1].end - words_[from].start;
    if (!(span <= kMostSeconds))
      return false;
    if (tokens_.count(from, to) <= static_cast<std::size_t>(kLineLength))
      return true;
    const std::string text = tokens_.layout(from, to, kLineLength);
    const auto lines = clipping::nonEmptyLines(text);
    return lines.size() == kMostLines &&
           std::all_of(lines.begin(), lines.end(), [](std::string_view line) {
             return clipping::characterCount(line) <= static_cast<std::size_t>(kLineLength);
           });
  }

  // The number of words left of the best cut of from..to-1 (at least two words).
  std::size_t bestCut(std::size_t from, std::size_t to) const {
    const std::size_t n = to - from;
    std::size_t best = n / 2;
    double bestScore = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i + 1 < n; ++i) {
      const std::size_t k = i + 1;
      const double balance = kBalanceWeight * (1 - std::fabs(static_cast<double>(k) / n - 0.5));
      const double pause = kPauseWeight * (words_[from + i + 1].start - words_[from + i].end);
      const double clause = tokens_.endsWithOneOf(from + i, kClauseEnds) ? kClauseEndScore : 0;
      const double score = balance + pause + clause;
      if (score > bestScore) {
        best = k;
        bestScore = score;
      }
    }
    return best;
  }

  // Cut by an explicit stack rather than recursion: a long sentence of short words cut one
  // word at a time would otherwise go thousands of calls deep.
  std::vector<std::pair<std::size_t, std::size_t>> split() const {
    std::vector<std::pair<std::size_t, std::size_t>> groups;
    std::vector<std::pair<std::size_t, std::size_t>> pending = {{0, words_.size()}};
    while (!pending.empty()) {
      const auto [from, to] = pending.back();
      pending.pop_back();
      if (to - from < 2 || fits(from, to)) {
        groups.emplace_back(from, to);
        continue;
      }
      const std::size_t cut = from + bestCut(from, to);
      pending.emplace_back(cut, to);
      pending.emplace_back(from, cut);
    }
    return groups;
  }

  const Tokens &tokens() const { return tokens_; }

private:
  std::span<const TimedWord> words_;
  Tokens tokens_;
};

// The words of each sentence, found through the words ordered by start instead of testing
// every word against every sentence.
class WordIndex {
public:
  explicit WordIndex(const std::vector<TimedWord> &words) : words_(words) {
    for (std::size_t i = 0; i < words.size(); ++i) {
      const TimedWord &word = words[i];
      if (std::isnan(word.start) || std::isnan(word.end))
        continue; // inside no span
      (word.end >= word.start ? ordered_ : backwards_).push_back(i);
    }
    std::stable_sort(ordered_.begin(), ordered_.end(),
                     [&](std::size_t a, std::size_t b) { return words[a].start < words[b].start; });
  }

  // The words with start ≥ from and end ≤ to, in word order.
  std::vector<TimedWord> within(double from, double to) const {
    std::vector<std::size_t> found;
    if (std::isnan(from) || std::isnan(to))
      return {};
    const auto inside = [&](std::size_t i) {
      return words_[i].start >= from && words_[i].end <= to;
    };
    // An ordinary word ends no earlier than it starts, so it can only lie inside when its start
    // does.
    const auto first =
        std::lower_bound(ordered_.begin(), ordered_.end(), from,
                         [&](std::size_t i, double t) { return words_[i].start < t; });
    const auto last = std::upper_bound(
        first, ordered_.end(), to, [&](double t, std::size_t i) { return t < words_[i].start; });
    std::copy_if(first, last, std::back_inserter(found), inside);
    std::copy_if(backwards_.begin(), backwards_.end(), std::back_inserter(found), inside);
    std::sort(found.begin(), found.end());
    std::vector<TimedWord> result;
    result.reserve(found.size());
    for (std::size_t i : found)
      result.push_back(words_[i]);
    return result;
  }

private:
  const std::vector<TimedWord> &words_;
  std::vector<std::size_t> ordered_;
  // Words whose end lies before their start (made without the constructor).
  std::vector<std::size_t> backwards_;
};

} // namespace

std::string Captions::join(std::span<const TimedWord> words) {
  return Tokens(words).join(0, words.size());
}

std::string Captions::layout(std::span<const TimedWord> words, int lineLength) {
  return Tokens(words).layout(0, words.size(), lineLength);
}

bool Captions::fits(std::span<const TimedWord> group) { return Group(group).fits(0, group.size()); }

std::vector<std::span<const TimedWord>> Captions::split(std::span<const TimedWord> group) {
  std::vector<std::span<const TimedWord>> groups;
  for (const auto &[from, to] : Group(group).split())
    groups.push_back(group.subspan(from, to - from));
  return groups;
}

std::vector<Caption> Captions::captions(const std::vector<TimedWord> &words,
                                        const std::vector<Sentence> &sentences, double until) {
  const WordIndex index(words);
  std::vector<Caption> cues;
  for (const Sentence &sentence : sentences) {
    const std::vector<TimedWord> inside =
        index.within(sentence.start - kEdgeSlackSeconds, sentence.end + kEdgeSlackSeconds);
    if (inside.empty()) {
      cues.push_back({sentence.start, sentence.end, sentence.text});
      continue;
    }
    const Group group(inside);
    for (const auto &[from, to] : group.split())
      cues.push_back(
          {inside[from].start, inside[to - 1].end, group.tokens().layout(from, to, kLineLength)});
  }
  return settle(std::move(cues), until);
}

std::vector<Caption> Captions::settle(std::vector<Caption> cues, double until) {
  for (std::size_t i = 0; i < cues.size(); ++i) {
    const double next =
        i + 1 < cues.size() ? cues[i + 1].start : std::numeric_limits<double>::infinity();
    Caption &cue = cues[i];
    cue.end = std::max(cue.end, cue.start + kShortestCueSeconds);
    if (i > 0)
      cue.start = std::max(cue.start, cues[i - 1].end);
    if (next - cue.end < kClosedGapSeconds)
      cue.end = next;
    if (cue.end <= cue.start)
      cue.end = cue.start + kEmptyCueSeconds;
    if (cue.end > until) {
      cue.end = until;
      cue.start = std::min(cue.start, until);
    }
  }
  return cues;
}

} // namespace vkl
