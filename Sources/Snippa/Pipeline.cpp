#include "Snippa/Pipeline.hpp"

#include "Regex/Regex.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <string_view>
#include <utility>

namespace vkl::snippa {

namespace {

constexpr double kGainEpsilon = 0.000001;
constexpr double kWordsPerSecond = 2.5;
constexpr std::int64_t kMinimumAnchors = 12;
constexpr std::int64_t kAnchorsPerClip = 4;
constexpr std::int64_t kLookBehind = 8;
constexpr std::int64_t kLookAhead = 15;
constexpr std::int64_t kShortestSpan = 3;
constexpr std::int64_t kLongestSpan = 10;
constexpr double kJaccardLimit = 0.5;

// The words of a text: the pieces between plain spaces, empty ones dropped. Tabs and line
// breaks stay inside words.
std::vector<std::string_view> wordsOf(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t space = std::min(text.find(' ', at), text.size());
    if (space > at)
      words.push_back(text.substr(at, space - at));
    at = space + 1;
  }
  return words;
}

std::vector<Pattern> compiled(std::initializer_list<const char *> texts) {
  std::vector<Pattern> patterns;
  for (const char *text : texts) {
    try {
      patterns.push_back(Pattern(text).ignoresCase(true));
    } catch (const RegexError &) {
      // A pattern that does not compile is left out; the others keep their order.
    }
  }
  return patterns;
}

const std::vector<Pattern> &hookPatterns() {
  static const std::vector<Pattern> patterns = compiled({
      R"(\bhere'?s\b)",
      R"(nobody)",
      R"(most people)",
      R"(the (mistake|secret|truth|problem|reason))",
      R"(\bwhat if\b)",
      R"(\bwhy\b)",
      R"(\bhow (to|i|we|you)\b)",
      R"(\?)",
      R"(\b(never|always|everyone|no one|nobody)\b)",
      R"(\b(biggest|worst|best|craziest|first|only|most)\b)",
  });
  return patterns;
}

const std::vector<Pattern> &payoffPatterns() {
  static const std::vector<Pattern> patterns = compiled({
      R"(\bso\b)",
      R"(that'?s why)",
      R"(the point)",
      R"(which means)",
      R"(turns out)",
      R"(the result)",
  });
  return patterns;
}

float matchingPatterns(const std::vector<Pattern> &patterns, std::string_view text) {
  int count = 0;
  for (const Pattern &pattern : patterns)
    if (pattern.contains(text))
      ++count;
  return static_cast<float>(count);
}

// A grapheme-cluster iterator of this thread, cloned from one built once.
icu::BreakIterator *clusterIterator() {
  static const std::unique_ptr<icu::BreakIterator> prototype = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> iterator(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    return U_SUCCESS(status) ? std::move(iterator) : nullptr;
  }();
  thread_local const std::unique_ptr<icu::BreakIterator> local(prototype ? prototype->clone()
                                                                         : nullptr);
  return local.get();
}

bool endsWithQuestionMark(const icu::UnicodeString &text) {
  std::int32_t end = text.length();
  while (end > 0) {
    const UChar32 last = text.char32At(end - 1);
    if (!u_hasBinaryProperty(last, UCHAR_WHITE_SPACE))
      return last == U'?';
    end = text.moveIndex32(end, -1);
  }
  return false;
}

// The share of clusters that count as numeric, over the cluster count plus one. A cluster
// counts when its first scalar has a Numeric_Type other than None (decimal, digit or numeric),
// so fractions such as ½ and the digits of every script count.
float numericShare(const icu::UnicodeString &text) {
  std::int64_t clusters = 0;
  std::int64_t numeric = 0;
  icu::BreakIterator *iterator = clusterIterator();
  const auto count = [&](std::int32_t start) {
    ++clusters;
    if (u_getIntPropertyValue(text.char32At(start), UCHAR_NUMERIC_TYPE) != U_NT_NONE)
      ++numeric;
  };
  if (iterator) {
    iterator->setText(text);
    std::int32_t start = iterator->first();
    for (std::int32_t end = iterator->next(); end != icu::BreakIterator::DONE;
         end = iterator->next()) {
      count(start);
      start = end;
    }
  } else {
    for (std::int32_t at = 0; at < text.length(); at = text.moveIndex32(at, 1))
      count(at);
  }
  return static_cast<float>(numeric) / (static_cast<float>(clusters) + 1.0f);
}

// A strict weak order that sorts higher values first and NaN after every number, so a model
// that answers NaN cannot break the sorts.
bool higherFirst(double a, double b) {
  if (std::isnan(a))
    return false;
  if (std::isnan(b))
    return true;
  return a > b;
}

// The most spans that share no sentence, found greedily by end (no subset holds more).
std::int64_t mostDisjoint(const std::vector<ScoredSpan> &byEnd) {
  std::int64_t count = 0;
  std::int64_t lastEnd = std::numeric_limits<std::int64_t>::min();
  for (const ScoredSpan &span : byEnd)
    if (count == 0 || span.start > lastEnd) {
      ++count;
      lastEnd = span.end;
    }
  return count;
}

// The budgeted choice over spans sorted by end: totals best[j][k] of the first j spans with at
// most k of them, and which cells took span j.
class SelectionTable {
public:
  SelectionTable(const std::vector<ScoredSpan> &byEnd, std::size_t columns)
      : n_(byEnd.size()), columns_(columns), prev_(previousCompatible(byEnd)),
        taken_((n_ + 1) * columns, false) {
    fill(byEnd);
  }

  // The fewest spans whose total comes within 0.000001 of the best total.
  std::size_t fewestReachingBest() const {
    const double most = *std::max_element(last_.begin(), last_.end());
    std::size_t k = 0;
    while (k + 1 < columns_ && last_[k] < most - kGainEpsilon)
      ++k;
    return k;
  }

  // The spans of the cell (n, k), by ascending end.
  std::vector<ScoredSpan> walkBack(const std::vector<ScoredSpan> &byEnd, std::size_t k) const {
    std::vector<ScoredSpan> chosen;
    for (std::size_t j = n_; j >= 1 && k >= 1;) {
      if (taken_[at(j, k)]) {
        chosen.push_back(byEnd[j - 1]);
        j = prev_[j];
        --k;
      } else {
        --j;
      }
    }
    std::reverse(chosen.begin(), chosen.end());
    return chosen;
  }

private:
  // prev[j]: the number (1-based) of the last span ending before span j starts, else 0. Ends
  // ascend, so those spans are exactly the ones before the first end at or after the start.
  static std::vector<std::size_t> previousCompatible(const std::vector<ScoredSpan> &byEnd) {
    std::vector<std::size_t> prev(byEnd.size() + 1, 0);
    for (std::size_t j = 1; j <= byEnd.size(); ++j) {
      const std::int64_t start = byEnd[j - 1].start;
      const auto first = std::partition_point(byEnd.begin(), byEnd.begin() + (j - 1),
                                              [&](const ScoredSpan &s) { return s.end < start; });
      prev[j] = static_cast<std::size_t>(first - byEnd.begin());
    }
    return prev;
  }

  // Row j reads rows j - 1 and prev[j] only; a row that no later row reads is released, so the
  // totals of candidates (whose prev lies a few dozen rows back) take a window of rows instead
  // of the whole table. A span is taken only when it raises the total by more than 0.000001.
  void fill(const std::vector<ScoredSpan> &byEnd) {
    std::vector<std::size_t> oldestRead(n_ + 2, n_);
    for (std::size_t j = n_; j >= 1; --j)
      oldestRead[j] = std::min(oldestRead[j + 1], prev_[j]);
    std::vector<std::vector<double>> best(n_ + 1);
    best[0].assign(columns_, 0.0);
    std::size_t released = 0;
    for (std::size_t j = 1; j <= n_; ++j) {
      const double score = byEnd[j - 1].score;
      const std::vector<double> &above = best[j - 1];
      const std::vector<double> &before = best[prev_[j]];
      std::vector<double> &row = best[j];
      row.assign(columns_, 0.0);
      row[0] = above[0];
      for (std::size_t k = 1; k < columns_; ++k) {
        const double skip = above[k];
        const double take = before[k - 1] + score;
        if (take > skip + kGainEpsilon) {
          row[k] = take;
          taken_[at(j, k)] = true;
        } else {
          row[k] = skip;
        }
      }
      for (; released < std::min(oldestRead[j + 1], j); ++released)
        std::vector<double>().swap(best[released]);
    }
    last_ = std::move(best[n_]);
  }

  std::size_t at(std::size_t j, std::size_t k) const { return j * columns_ + k; }

  std::size_t n_;
  std::size_t columns_;
  std::vector<std::size_t> prev_;
  std::vector<bool> taken_;
  std::vector<double> last_; // row n of the totals
};

std::int64_t wordCount(const std::vector<std::string> &transcript, std::int64_t id) {
  if (id < 0 || id >= static_cast<std::int64_t>(transcript.size()))
    return 0;
  return static_cast<std::int64_t>(wordsOf(transcript[static_cast<std::size_t>(id)]).size());
}

} // namespace

std::size_t Pipeline::hookPatternCount() { return hookPatterns().size(); }
std::size_t Pipeline::payoffPatternCount() { return payoffPatterns().size(); }

std::int64_t Pipeline::budget(const std::vector<std::string> &sentences) {
  std::int64_t words = 0;
  for (const std::string &sentence : sentences)
    words += std::max<std::int64_t>(1, static_cast<std::int64_t>(wordsOf(sentence).size()));
  // At 2.5 words a second: 5, 10 and 30 minutes.
  if (words < 750)
    return 8;
  if (words < 1500)
    return 11;
  if (words < 4500)
    return 13;
  return 14;
}

std::int64_t Pipeline::effectiveBudget(const std::vector<std::string> &sentences,
                                       std::optional<std::int64_t> limit) {
  if (limit)
    return std::max<std::int64_t>(1, *limit);
  return budget(sentences);
}

Pipeline::Features Pipeline::discourseFeatures(const std::string &sentence, double position) {
  icu::UnicodeString lowered = icu::UnicodeString::fromUTF8(sentence);
  lowered.toLower(icu::Locale::getRoot());
  std::string text;
  lowered.toUTF8String(text);
  return Features{static_cast<float>(position), matchingPatterns(hookPatterns(), text),
                  matchingPatterns(payoffPatterns(), text),
                  endsWithQuestionMark(lowered) ? 1.0f : 0.0f, numericShare(lowered)};
}

std::vector<Pipeline::Candidate> Pipeline::enumerateCandidates(std::int64_t count,
                                                               const std::vector<double> &saliency,
                                                               std::int64_t budget) {
  if (count < kShortestSpan)
    return {};
  std::vector<std::int64_t> order(saliency.size());
  for (std::size_t i = 0; i < order.size(); ++i)
    order[i] = static_cast<std::int64_t>(i);
  std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
    return higherFirst(saliency[static_cast<std::size_t>(a)],
                       saliency[static_cast<std::size_t>(b)]);
  });
  // 4 × budget, saturated: any budget beyond a quarter of the sentences takes all of them.
  const auto available = static_cast<std::int64_t>(order.size());
  const std::int64_t wanted = budget < 1                             ? 0
                              : budget > available / kAnchorsPerClip ? available
                                                                     : kAnchorsPerClip * budget;
  order.resize(static_cast<std::size_t>(std::min(available, std::max(wanted, kMinimumAnchors))));

  std::set<std::pair<std::int64_t, std::int64_t>> spans;
  for (const std::int64_t anchor : order) {
    if (anchor >= count)
      continue;
    const std::int64_t lo = std::max<std::int64_t>(0, anchor - kLookBehind);
    const std::int64_t hi = std::min(anchor + kLookAhead, count);
    for (std::int64_t first = lo; first <= anchor; ++first)
      for (std::int64_t last = anchor; last < hi; ++last) {
        const std::int64_t length = last - first + 1;
        if (length >= kShortestSpan && length <= kLongestSpan)
          spans.emplace(first, last);
      }
  }
  std::vector<Candidate> candidates;
  candidates.reserve(spans.size());
  for (const auto &[first, last] : spans) {
    Candidate ids;
    for (std::int64_t id = first; id <= last; ++id)
      ids.push_back(id);
    candidates.push_back(std::move(ids));
  }
  return candidates;
}

std::vector<ScoredSpan> Pipeline::selectNonOverlapping(std::vector<ScoredSpan> spans,
                                                       std::int64_t budget) {
  if (spans.empty() || budget < 1)
    return {};
  std::stable_sort(spans.begin(), spans.end(), [](const ScoredSpan &a, const ScoredSpan &b) {
    return a.end != b.end ? a.end < b.end : a.start < b.start;
  });
  // More columns than spans that can be chosen together change nothing, and a limit from a
  // host may be as large as 2^32 - 1.
  const auto columns = static_cast<std::size_t>(std::min(budget, mostDisjoint(spans))) + 1;
  const SelectionTable table(spans, columns);
  return table.walkBack(spans, table.fewestReachingBest());
}

std::vector<ScoredSpan> Pipeline::dedupe(const std::vector<ScoredSpan> &spans,
                                         const std::vector<std::string> &transcript) {
  // Each span's distinct words, sorted, so that two sets meet in one merge.
  const auto wordSet = [&](const ScoredSpan &span) {
    std::vector<std::string_view> words;
    for (std::int64_t id = std::max<std::int64_t>(0, span.start);
         id <= span.end && id < static_cast<std::int64_t>(transcript.size()); ++id) {
      const std::vector<std::string_view> sentence =
          wordsOf(transcript[static_cast<std::size_t>(id)]);
      words.insert(words.end(), sentence.begin(), sentence.end());
    }
    std::sort(words.begin(), words.end());
    words.erase(std::unique(words.begin(), words.end()), words.end());
    return words;
  };
  const auto similarity = [](const std::vector<std::string_view> &a,
                             const std::vector<std::string_view> &b) {
    std::size_t shared = 0;
    for (auto x = a.begin(), y = b.begin(); x != a.end() && y != b.end();) {
      if (*x < *y) {
        ++x;
      } else if (*y < *x) {
        ++y;
      } else {
        ++shared;
        ++x;
        ++y;
      }
    }
    const std::size_t together = std::max<std::size_t>(1, a.size() + b.size() - shared);
    return static_cast<double>(shared) / static_cast<double>(together);
  };

  std::vector<ScoredSpan> accepted;
  std::vector<std::vector<std::string_view>> acceptedWords;
  for (const ScoredSpan &span : spans) {
    std::vector<std::string_view> words = wordSet(span);
    const bool duplicate =
        std::any_of(acceptedWords.begin(), acceptedWords.end(),
                    [&](const auto &other) { return similarity(words, other) > kJaccardLimit; });
    if (duplicate)
      continue;
    accepted.push_back(span);
    acceptedWords.push_back(std::move(words));
  }
  return accepted;
}

std::vector<Clip> Pipeline::rank(const std::vector<Candidate> &candidates,
                                 const std::vector<double> &scores,
                                 const std::vector<std::string> &transcript,
                                 std::optional<std::int64_t> limit) {
  std::vector<ScoredSpan> scored;
  const std::size_t paired = std::min(candidates.size(), scores.size());
  for (std::size_t i = 0; i < paired; ++i)
    if (!candidates[i].empty())
      scored.push_back(ScoredSpan{candidates[i].front(), candidates[i].back(), scores[i]});

  std::vector<ScoredSpan> kept = dedupe(
      selectNonOverlapping(std::move(scored), effectiveBudget(transcript, limit)), transcript);
  std::stable_sort(kept.begin(), kept.end(), [](const ScoredSpan &a, const ScoredSpan &b) {
    return higherFirst(a.score, b.score);
  });

  std::vector<Clip> clips;
  clips.reserve(kept.size());
  const std::size_t total = kept.size();
  for (std::size_t i = 0; i < total; ++i) {
    const ScoredSpan &span = kept[i];
    Clip clip;
    clip.id = static_cast<std::int64_t>(i);
    std::int64_t words = 0;
    for (std::int64_t id = span.start; id <= span.end; ++id) {
      clip.sentenceIDs.push_back(id);
      if (id >= 0 && id < static_cast<std::int64_t>(transcript.size())) {
        if (id > span.start)
          clip.text += ' ';
        clip.text += transcript[static_cast<std::size_t>(id)];
      }
      words += wordCount(transcript, id);
    }
    clip.score = span.score;
    clip.percentile =
        total < 2 ? 1.0 : 1.0 - static_cast<double>(i) / static_cast<double>(total - 1);
    clip.estimatedDurationSec = static_cast<double>(words) / kWordsPerSecond;
    clips.push_back(std::move(clip));
  }
  return clips;
}

} // namespace vkl::snippa
