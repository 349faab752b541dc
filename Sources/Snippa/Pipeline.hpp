#pragma once

#include "Transcript/Clip.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vkl::snippa {

// A run of consecutive sentences with its score; `start` and `end` are sentence ids, both
// inclusive.
struct ScoredSpan {
  std::int64_t start = 0;
  std::int64_t end = 0;
  double score = 0;
  bool operator==(const ScoredSpan &) const = default;
};

// The model-independent half of clip selection: the budget, the discourse features fed to the
// select function, the candidate spans, the budgeted choice, near-duplicate removal and the
// ranking into clips. Pure functions; every member may run on any thread at once.
struct Pipeline {
  // Consecutive ascending sentence ids, first to last.
  using Candidate = std::vector<std::int64_t>;
  using Features = std::array<float, 5>;

  // A transcript's word total decides the clip count: below 750 words 8, below 1,500 words 11,
  // below 4,500 words 13, else 14. A sentence without words counts as one.
  static std::int64_t budget(const std::vector<std::string> &sentences);

  // The budget a call works with: the caller's limit (at least 1) or `budget(sentences)`.
  static std::int64_t effectiveBudget(const std::vector<std::string> &sentences,
                                      std::optional<std::int64_t> limit);

  // Position, hook-pattern count, payoff-pattern count, question flag and the share of numeric
  // characters of one sentence.
  static Features discourseFeatures(const std::string &sentence, double position);

  // Spans of 3 to 10 sentences around the max(4 × budget, 12) most salient sentences, each
  // once, by first then last sentence. None for fewer than 3 sentences.
  static std::vector<Candidate>
  enumerateCandidates(std::int64_t count, const std::vector<double> &saliency, std::int64_t budget);

  // The best-scoring set of at most `budget` spans that share no sentence, the fewest spans
  // among equal totals (within 0.000001), by ascending end.
  static std::vector<ScoredSpan> selectNonOverlapping(std::vector<ScoredSpan> spans,
                                                      std::int64_t budget);

  // The spans in order, less each one whose word set overlaps an earlier kept one by a Jaccard
  // similarity above 0.5.
  static std::vector<ScoredSpan> dedupe(const std::vector<ScoredSpan> &spans,
                                        const std::vector<std::string> &transcript);

  // The clips of the scored candidates, best first; `id` is the place in the result.
  static std::vector<Clip> rank(const std::vector<Candidate> &candidates,
                                const std::vector<double> &scores,
                                const std::vector<std::string> &transcript,
                                std::optional<std::int64_t> limit);

  // The pattern lists behind features 1 and 2, compiled once (for tests).
  static std::size_t hookPatternCount();
  static std::size_t payoffPatternCount();
};

} // namespace vkl::snippa
