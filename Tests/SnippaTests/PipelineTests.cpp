/*
 * Tests the steps that turn sentences and model scores into clips: the word-based budget,
 * discourse features, candidate spans around salient anchors, choice of non-overlapping spans,
 * removal of near duplicates and final ranking. Spans are pairs of first and last sentence id,
 * both inclusive. Tables of cases fix the limits and tie rules, while random trials compare the
 * results with simpler rules or with an exhaustive search written here. The static Pipeline
 * functions are called directly, with no model loaded.
 */
#include "Snippa/Pipeline.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vkl::test {
namespace {

using snippa::Pipeline;
using snippa::ScoredSpan;
using Span = std::pair<std::int64_t, std::int64_t>;

// `words` words of one letter spread over sentences of at most 100 words.
std::vector<std::string> sentencesOfWords(std::int64_t words) {
  std::vector<std::string> sentences;
  // 749 words become seven sentences of 100 and one of 49, and 0 words give no sentence at all.
  while (words > 0) {
    const std::int64_t here = std::min<std::int64_t>(words, 100);
    std::string sentence;
    for (std::int64_t i = 0; i < here; ++i)
      sentence += i == 0 ? "w" : " w";
    sentences.push_back(sentence);
    words -= here;
  }
  return sentences;
}

// Shortens each candidate to its first and last id. The check for consecutive ids makes sure that
// nothing is lost by this. A candidate must not be empty, as front() and back() need an element.
std::vector<Span> spansOf(const std::vector<Pipeline::Candidate> &candidates) {
  std::vector<Span> spans;
  for (const Pipeline::Candidate &candidate : candidates) {
    for (std::size_t i = 1; i < candidate.size(); ++i)
      EXPECT_EQ(candidate[i], candidate[i - 1] + 1) << "ids are consecutive";
    spans.emplace_back(candidate.front(), candidate.back());
  }
  return spans;
}

// Every span of 3 to 10 sentences within 0 … n − 1 whose first sentence is at most `maxFirst`.
std::vector<Span> allSpans(std::int64_t n, std::int64_t maxFirst) {
  // Spans come out by first id and then by last id. The tests compare whole vectors, so
  // enumerateCandidates() must keep this order too.
  std::vector<Span> spans;
  for (std::int64_t first = 0; first < n && first <= maxFirst; ++first)
    for (std::int64_t last = first + 2; last < n && last <= first + 9; ++last)
      spans.emplace_back(first, last);
  return spans;
}

TEST(SnippaPipelineTests, BudgetStepsWithTheWordCount) {
  struct Case {
    const char *name;
    std::vector<std::string> sentences;
    std::int64_t budget;
  };
  // An empty sentence adds one word: 749 + 1 reaches the step at 750, and the budget goes from 8
  // to 11.
  std::vector<std::string> withEmpty = sentencesOfWords(749);
  withEmpty.push_back("");
  // Here 748 + 1 + 1 makes 750, so both blank sentences have to count for the budget to be 11.
  std::vector<std::string> spacesOnly = sentencesOfWords(748);
  spacesOnly.push_back("   ");
  spacesOnly.push_back("\t");
  const Case cases[] = {
      {"no sentence", {}, 8},
      {"749 words", sentencesOfWords(749), 8},
      {"750 words", sentencesOfWords(750), 11},
      {"1,499 words", sentencesOfWords(1499), 11},
      {"1,500 words", sentencesOfWords(1500), 13},
      {"4,499 words", sentencesOfWords(4499), 13},
      {"4,500 words", sentencesOfWords(4500), 14},
      {"an empty sentence counts one word", withEmpty, 11},
      {"spaces and a tab are one word each as sentences", spacesOnly, 11},
      {"only plain spaces split words", {std::string(749, 'x') + "\tx\nx"}, 8},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Pipeline::budget(c.sentences), c.budget);
  }
}

TEST(SnippaPipelineTests, EffectiveBudgetIsTheLimitOfAtLeastOne) {
  // 800 words lie between 750 and 1,500, which gives 11 without a limit. A given limit replaces
  // that number and is raised to 1 if it is lower.
  const std::vector<std::string> sentences = sentencesOfWords(800);
  EXPECT_EQ(Pipeline::effectiveBudget(sentences, std::nullopt), 11);
  EXPECT_EQ(Pipeline::effectiveBudget(sentences, 3), 3);
  EXPECT_EQ(Pipeline::effectiveBudget(sentences, 0), 1);
  EXPECT_EQ(Pipeline::effectiveBudget(sentences, -5), 1);
}

TEST(SnippaPipelineTests, EveryPatternCompiles) {
  // Adding or removing a pattern means changing these counts as well.
  EXPECT_EQ(Pipeline::hookPatternCount(), 10u);
  EXPECT_EQ(Pipeline::payoffPatternCount(), 6u);
}

TEST(SnippaPipelineTests, DiscourseFeaturesOfOneSentence) {
  struct Case {
    const char *name;
    std::string sentence;
    // Hooks and payoffs count the patterns that match, not the matches. `question` is 1 only if
    // the sentence ends in a question mark once white space is trimmed. `numeric` is the number of
    // numeric characters divided by the length plus one: 6 of 19 gives 6/20, and an empty sentence
    // gives 0/1 without a division by zero.
    float hooks, payoffs, question, numeric;
  };
  // A question mark anywhere is a hook of its own, so "why? not" has two hooks but no question
  // flag. The accent literal is split in two because a hex escape takes in all hex digits that
  // follow, and the "1" would become part of it.
  const Case cases[] = {
      {"here's, why and a question mark", "here's why this matters?", 3, 0, 1, 0},
      {"a curly apostrophe is not the straight one", "here\xE2\x80\x99s a thing", 0, 0, 0, 0},
      {"upper case is lowered first", "HERE'S WHY", 2, 0, 0, 0},
      {"so and that's why", "so that's why.", 1, 2, 0, 0},
      {"nobody matches two patterns", "nobody", 2, 0, 0, 0},
      {"each pattern counts once", "why why why", 1, 0, 0, 0},
      {"words inside words do not match", "whyever also", 0, 0, 0, 0},
      {"the mistake, most people, what if", "what if most people make the mistake", 4, 0, 0, 0},
      {"every payoff", "so that is the point which means it turns out the result", 0, 5, 0, 0},
      {"a question mark inside", "why? not", 2, 0, 0, 0},
      {"trailing spaces and a line break keep the flag", "really?  \n", 1, 0, 1, 0},
      {"a no-break space is white space too", "really?\xC2\xA0", 1, 0, 1, 0},
      {"6 digits of 19 characters", "call 555 123 now ok", 0, 0, 0, 6.0f / 20.0f},
      {"a decomposed accent is one character",
       "e\xCC\x81"
       "1",
       0, 0, 0, 1.0f / 3.0f},
      {"a vulgar fraction is numeric",
       "\xC2\xBD"
       "x",
       0, 0, 0, 1.0f / 3.0f},
      {"Arabic-Indic digits are numeric", "\xD9\xA3\xD9\xA4", 0, 0, 0, 2.0f / 3.0f},
      {"an empty sentence", "", 0, 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Pipeline::Features features = Pipeline::discourseFeatures(c.sentence, 0.25);
    // The order of the array is fixed: position, hooks, payoffs, question, numeric. The position
    // is the second argument passed through.
    EXPECT_EQ(features[0], 0.25f);
    EXPECT_EQ(features[1], c.hooks);
    EXPECT_EQ(features[2], c.payoffs);
    EXPECT_EQ(features[3], c.question);
    EXPECT_EQ(features[4], c.numeric);
  }
  // 16/17 has no exact binary form, so this checks that the position is rounded to float, which
  // 0.25 above cannot show.
  EXPECT_EQ(Pipeline::discourseFeatures("x", 16.0 / 17.0)[0], static_cast<float>(16.0 / 17.0));
}

TEST(SnippaPipelineTests, CandidatesAroundTheAnchors) {
  const std::vector<double> flat(30, 0.0);
  std::vector<double> nanFirst(20, 0.0);
  nanFirst[0] = std::nan("");
  struct Case {
    const char *name;
    std::int64_t count;
    std::vector<double> saliency;
    std::int64_t budget;
    std::vector<Span> expected;
  };
  // At least 12 sentences serve as anchors, however small the budget. On equal saliency the lower
  // ids win, so ids 0 to 11 are anchors and spans start at 11 at the latest. With NaN at id 0 the
  // anchors are 1 to 12, yet spans from 0 remain because they contain anchor 1. The largest budget
  // must not overflow when the number of anchors is worked out from it.
  const Case cases[] = {
      {"two sentences", 2, {1, 2}, 8, {}},
      {"three sentences", 3, {0, 5, 1}, 1, {{0, 2}}},
      {"budget 8 makes every one of 30 an anchor", 30, flat, 8, allSpans(30, 29)},
      {"budget 2: the 12 lowest ids on equal saliency", 30, flat, 2, allSpans(30, 11)},
      {"an enormous budget takes all", 30, flat, std::numeric_limits<std::int64_t>::max(),
       allSpans(30, 29)},
      {"a budget below 1 still takes 12", 30, flat, -7, allSpans(30, 11)},
      {"NaN saliency ranks last", 20, nanFirst, 1, allSpans(20, 12)},
      {"anchors not below the count are ignored", 3, {0, 0, 0, 9, 9}, 1, {{0, 2}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(spansOf(Pipeline::enumerateCandidates(c.count, c.saliency, c.budget)), c.expected);
  }
}

TEST(SnippaPipelineTests, CandidatesHoldTheirAnchorWithinReach) {
  // The seed fixes the engine's sequence, but the distribution may turn it into other values in
  // another standard library. The checks below therefore hold for whatever values are drawn.
  std::mt19937 random(7);
  std::uniform_real_distribution<double> value(0, 1);
  for (int trial = 0; trial < 20; ++trial) {
    const std::int64_t n = 40;
    std::vector<double> saliency(static_cast<std::size_t>(n));
    for (double &s : saliency)
      s = value(random);
    std::vector<std::int64_t> order(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i)
      order[static_cast<std::size_t>(i)] = i;
    // Rebuilds the anchor choice on its own: highest saliency first, with the stable sort keeping
    // lower ids ahead on ties. A budget of 1 gives the minimum of 12 anchors.
    std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
      return saliency[static_cast<std::size_t>(a)] > saliency[static_cast<std::size_t>(b)];
    });
    const std::set<std::int64_t> anchors(order.begin(), order.begin() + 12);

    const std::vector<Span> spans = spansOf(Pipeline::enumerateCandidates(n, saliency, 1));
    EXPECT_TRUE(std::is_sorted(spans.begin(), spans.end()));
    EXPECT_EQ(std::set<Span>(spans.begin(), spans.end()).size(), spans.size()) << "each once";
    for (const auto &[first, last] : spans) {
      EXPECT_GE(last - first + 1, 3);
      EXPECT_LE(last - first + 1, 10);
      // A span is allowed if it contains an anchor at most 8 sentences after its start. Sentences
      // 0 to 9 with an anchor only at 9 would be out of reach, since 0 is less than 9 − 8.
      bool reached = false;
      for (std::int64_t a = first; a <= last; ++a)
        reached = reached || (anchors.contains(a) && first >= a - 8);
      EXPECT_TRUE(reached) << first << " … " << last;
    }
    // Every short span starting at an anchor is there.
    for (const std::int64_t a : anchors)
      if (a + 2 < n) {
        // Anchors 38 and 39 of 40 are skipped by the condition, as three sentences no longer fit
        // after them.
        EXPECT_NE(std::find(spans.begin(), spans.end(), Span{a, a + 2}), spans.end()) << a;
      }
  }
}

// The best total of compatible subsets of at most `budget` spans, and the fewest spans that
// reach it.
std::pair<double, std::size_t> bruteForce(const std::vector<ScoredSpan> &spans,
                                          std::int64_t budget) {
  // The empty choice with a total of 0 is the starting point, so spans that add up to nothing or
  // less do not replace it.
  double best = 0;
  std::size_t fewest = 0;
  const std::size_t n = spans.size();
  // Each bit of the mask stands for one span, so 10 spans mean 1,023 subsets. The shift needs
  // fewer than 32 spans, and the time doubles with each one added.
  for (std::uint32_t mask = 1; mask < (1u << n); ++mask) {
    std::vector<ScoredSpan> chosen;
    for (std::size_t i = 0; i < n; ++i)
      if (mask & (1u << i))
        chosen.push_back(spans[i]);
    if (static_cast<std::int64_t>(chosen.size()) > budget)
      continue;
    bool compatible = true;
    double total = 0;
    for (std::size_t i = 0; i < chosen.size(); ++i) {
      total += chosen[i].score;
      for (std::size_t j = i + 1; j < chosen.size(); ++j)
        compatible =
            compatible && (chosen[i].end < chosen[j].start || chosen[j].end < chosen[i].start);
    }
    if (!compatible)
      continue;
    // The tolerance absorbs rounding in the sums, so that 0.5 + 0.5 ties with 1.0 and the single
    // span wins. At a total of 0 the empty choice already has the fewest spans.
    if (total > best + 1e-9 || (std::abs(total - best) <= 1e-9 && chosen.size() < fewest)) {
      best = total;
      fewest = chosen.size();
    }
  }
  return {best, fewest};
}

TEST(SnippaPipelineTests, SelectionMatchesBruteForce) {
  std::mt19937 random(2024);
  // Scores are whole hundredths, so totals that really differ do so by about 0.01. That is far
  // above the margin of 0.000001 in the selection, which therefore cannot make it disagree with
  // the exhaustive search. Negative scores, no spans and a budget of 0 are drawn as well.
  std::uniform_int_distribution<int> count(0, 10), start(0, 14), length(0, 4), cents(-50, 150),
      budget(0, 4);
  for (int trial = 0; trial < 3000; ++trial) {
    std::vector<ScoredSpan> spans(static_cast<std::size_t>(count(random)));
    for (ScoredSpan &span : spans) {
      span.start = start(random);
      span.end = span.start + length(random);
      span.score = cents(random) / 100.0;
    }
    const std::int64_t b = budget(random);
    SCOPED_TRACE("trial " + std::to_string(trial));
    const std::vector<ScoredSpan> chosen = Pipeline::selectNonOverlapping(spans, b);
    const auto [best, fewest] = bruteForce(spans, b);
    double total = 0;
    for (std::size_t i = 0; i < chosen.size(); ++i) {
      total += chosen[i].score;
      EXPECT_NE(std::find(spans.begin(), spans.end(), chosen[i]), spans.end());
      if (i > 0) {
        EXPECT_LT(chosen[i - 1].end, chosen[i].start) << "disjoint, by ascending end";
      }
    }
    // Several choices can tie, so the total and the number of spans are compared and not the spans
    // themselves.
    EXPECT_NEAR(total, best, 1e-9);
    EXPECT_EQ(chosen.size(), fewest);
  }
}

TEST(SnippaPipelineTests, SelectionRulesAtTheMargin) {
  struct Case {
    const char *name;
    std::vector<ScoredSpan> spans;
    std::int64_t budget;
    std::vector<ScoredSpan> expected;
  };
  // Both ends belong to a span: 0–2 and 2–4 overlap, while 0–2 and 3–5 do not. A span, or a larger
  // set, has to improve the total by more than 0.000001 to be taken. So 0.5 + 0.5000005 does not
  // beat the single span of 1.0, and 1.0000005 does not displace the earlier-ending 1.0. Input may
  // come in any order, but the result is ordered by end.
  const Case cases[] = {
      {"no span", {}, 3, {}},
      {"a budget of 0", {{0, 2, 1.0}}, 0, {}},
      {"a gain of exactly 0.000001 is not taken", {{0, 2, 0.000001}}, 3, {}},
      {"a gain just above is", {{0, 2, 0.0000011}}, 3, {{0, 2, 0.0000011}}},
      {"all negative", {{0, 2, -1.0}, {3, 5, -0.5}}, 3, {}},
      {"all zero", {{0, 2, 0.0}, {3, 5, 0.0}}, 3, {}},
      {"overlapping spans: one", {{0, 2, 1.0}, {2, 4, 1.0}}, 3, {{0, 2, 1.0}}},
      {"adjacent spans: both", {{0, 2, 1.0}, {3, 5, 1.0}}, 3, {{0, 2, 1.0}, {3, 5, 1.0}}},
      {"a tie keeps the span without the later one", {{0, 3, 1.0}, {0, 2, 1.0}}, 3, {{0, 2, 1.0}}},
      {"a gain within 0.000001 keeps the earlier span",
       {{0, 3, 1.0000005}, {0, 2, 1.0}},
       3,
       {{0, 2, 1.0}}},
      {"the fewest spans within 0.000001 of the best",
       {{0, 1, 0.5}, {2, 3, 0.5000005}, {0, 4, 1.0}},
       2,
       {{0, 4, 1.0}}},
      {"the fewest spans among equal totals",
       {{0, 2, 0.5}, {3, 5, 0.5}, {0, 5, 1.0}},
       2,
       {{0, 5, 1.0}}},
      {"budget 1 takes the better", {{0, 2, 0.6}, {3, 5, 0.5}}, 1, {{0, 2, 0.6}}},
      {"budget 2 takes both", {{0, 2, 0.6}, {3, 5, 0.5}}, 2, {{0, 2, 0.6}, {3, 5, 0.5}}},
      {"by ascending end", {{6, 8, 0.2}, {0, 2, 0.6}}, 2, {{0, 2, 0.6}, {6, 8, 0.2}}},
      {"a NaN score is never taken", {{0, 2, std::nan("")}, {3, 5, 0.5}}, 2, {{3, 5, 0.5}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Pipeline::selectNonOverlapping(c.spans, c.budget), c.expected);
  }
}

TEST(SnippaPipelineTests, AHugeBudgetChoosesAsTheSpanCountDoes) {
  // A table with one column per unit of budget would need 2^32 columns here.
  std::vector<ScoredSpan> spans;
  std::mt19937 random(5);
  std::uniform_int_distribution<int> cents(1, 100);
  for (std::int64_t first = 0; first < 600; ++first)
    for (std::int64_t last = first + 2; last <= first + 9; ++last)
      spans.push_back({first, last, cents(random) / 100.0});
  // 600 starts with 8 lengths each make 4,800 spans. No choice can hold more than that, so a
  // larger budget must give the same result.
  const auto count = static_cast<std::int64_t>(spans.size());
  const std::vector<ScoredSpan> bounded = Pipeline::selectNonOverlapping(spans, count);
  EXPECT_EQ(Pipeline::selectNonOverlapping(spans, (std::int64_t{1} << 32) - 1), bounded);
  // Adding one to this budget would overflow, so it also guards against sizing anything by budget
  // + 1.
  EXPECT_EQ(Pipeline::selectNonOverlapping(spans, std::numeric_limits<std::int64_t>::max()),
            bounded);
  // Makes sure that the equal results above are real selections and not empty or tiny ones.
  EXPECT_GT(bounded.size(), 50u);
}

TEST(SnippaPipelineTests, DedupeDropsSpansOverHalfAlike) {
  const std::vector<std::string> transcript = {
      "a b c",   // 0
      "a b d",   // 1: 2 of 4 words shared with 0
      "a b c d", // 2: 3 of 4 shared with 0
      "A B c",   // 3: only c shared with 0
      "",        // 4
      "",        // 5
  };
  struct Case {
    const char *name;
    std::vector<ScoredSpan> spans;
    std::vector<ScoredSpan> kept;
  };
  // Likeness is the number of shared words divided by the number of different words in both spans.
  // Sentences 0 and 1 share a and b out of a, b, c, d, which is exactly 0.5 and stays; 0 and 2
  // reach 0.75. The order of the input decides which one goes, even when the later span scores
  // higher. Sentence 1 is 0.75 like sentence 2, but stays once 2 has been dropped.
  const Case cases[] = {
      {"exactly 0.5 stays", {{0, 0, 1}, {1, 1, 1}}, {{0, 0, 1}, {1, 1, 1}}},
      {"above 0.5 the later goes", {{0, 0, 1}, {2, 2, 2}}, {{0, 0, 1}}},
      {"capitals are other words", {{0, 0, 1}, {3, 3, 1}}, {{0, 0, 1}, {3, 3, 1}}},
      {"compared with every kept span", {{0, 0, 1}, {3, 3, 1}, {2, 2, 1}}, {{0, 0, 1}, {3, 3, 1}}},
      {"a dropped span is no reference", {{0, 0, 1}, {2, 2, 1}, {1, 1, 1}}, {{0, 0, 1}, {1, 1, 1}}},
      {"two spans without words are alike by 0", {{4, 4, 1}, {5, 5, 1}}, {{4, 4, 1}, {5, 5, 1}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Pipeline::dedupe(c.spans, transcript), c.kept);
  }
  // Sentences of a span pool their words: {a, b, c, d} against {a, b, c, d}.
  EXPECT_EQ(Pipeline::dedupe({{0, 1, 1}, {2, 2, 1}}, transcript),
            (std::vector<ScoredSpan>{{0, 1, 1}}));
}

TEST(SnippaPipelineTests, RankingBuildsClipsBestFirst) {
  std::vector<std::string> transcript;
  for (int i = 0; i < 20; ++i)
    transcript.push_back("s" + std::to_string(i));
  // The spans are disjoint and each sentence is a word of its own, so neither overlap nor likeness
  // can remove a clip. Only the limit of 5 does, and it drops the span at 12 with the lowest
  // score, 0.1.
  const std::vector<Pipeline::Candidate> candidates = {{0, 1, 2},   {3, 4, 5},    {6, 7, 8},
                                                       {9, 10, 11}, {12, 13, 14}, {15, 16, 17}};
  const std::vector<double> scores = {0.2, 0.9, 0.5, 0.9, 0.1, 0.7};

  const std::vector<Clip> clips = Pipeline::rank(candidates, scores, transcript, 5);
  ASSERT_EQ(clips.size(), 5u);
  const std::vector<std::int64_t> firsts = {3, 9, 15, 6, 0};
  // Place i of 5 gets 1 − i/4.
  const std::vector<double> percentiles = {1, 0.75, 0.5, 0.25, 0};
  for (std::size_t i = 0; i < clips.size(); ++i) {
    SCOPED_TRACE(i);
    const std::int64_t first = firsts[i];
    EXPECT_EQ(clips[i].id, static_cast<std::int64_t>(i));
    EXPECT_EQ(clips[i].sentenceIDs, (std::vector<std::int64_t>{first, first + 1, first + 2}));
    EXPECT_EQ(clips[i].text, "s" + std::to_string(first) + " s" + std::to_string(first + 1) + " s" +
                                 std::to_string(first + 2));
    EXPECT_EQ(clips[i].percentile, percentiles[i]);
    // Three words at 2.5 words per second make 1.2 seconds.
    EXPECT_EQ(clips[i].estimatedDurationSec, 3 / 2.5);
  }
  EXPECT_EQ(clips[0].score, 0.9) << "equal scores keep the earlier-ending clip first";

  const std::vector<Clip> one = Pipeline::rank(candidates, scores, transcript, 0);
  ASSERT_EQ(one.size(), 1u) << "a limit below 1 is 1";
  // A lone clip gets 1, where dividing by the count less one would be a division by zero.
  EXPECT_EQ(one[0].percentile, 1);
  EXPECT_EQ(one[0].sentenceIDs.front(), 3);

  EXPECT_EQ(Pipeline::rank(candidates, scores, transcript, std::nullopt).size(), 6u)
      << "the budget of 20 short sentences is 8";
  EXPECT_TRUE(Pipeline::rank({}, {}, transcript, std::nullopt).empty());
}

TEST(SnippaPipelineTests, DurationCountsTheWordsOfEverySentence) {
  const std::string ten = "a b c d e f g h i j";
  const std::string fifteen = "k l m n o p q r s t u v w x y";
  const std::vector<std::string> transcript = {ten, "", fifteen};
  const std::vector<Clip> clips = Pipeline::rank({{0, 1, 2}}, {1.0}, transcript, std::nullopt);
  ASSERT_EQ(clips.size(), 1u);
  // 10 + 15 words at 2.5 per second are 10 seconds. The empty sentence adds nothing here, unlike
  // in budget(), where it counts as one word and would make this 10.4.
  EXPECT_EQ(clips[0].estimatedDurationSec, 10.0);
  EXPECT_EQ(clips[0].text, ten + "  " + fifteen) << "texts joined with one space, unchanged";
}

TEST(SnippaPipelineTests, NaNScoresAreNeverRanked) {
  std::vector<std::string> transcript;
  for (int i = 0; i < 12; ++i)
    transcript.push_back("w" + std::to_string(i));
  // The limit of 4 leaves room for all four spans, so the one at 3 is absent because of its NaN
  // score alone. The others follow by score: 0.8, 0.5, 0.3.
  const std::vector<Clip> clips = Pipeline::rank({{0, 1, 2}, {3, 4, 5}, {6, 7, 8}, {9, 10, 11}},
                                                 {0.3, std::nan(""), 0.8, 0.5}, transcript, 4);
  ASSERT_EQ(clips.size(), 3u);
  EXPECT_EQ(clips[0].sentenceIDs.front(), 6);
  EXPECT_EQ(clips[1].sentenceIDs.front(), 9);
  EXPECT_EQ(clips[2].sentenceIDs.front(), 0);
}

} // namespace
} // namespace vkl::test
