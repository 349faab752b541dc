/*
 * Runs seeded random text and random spans through masking, merging and detection, and checks
 * properties that must hold for any input instead of fixed outputs. The random helpers build the
 * input; two small reducers turn a span list into a yes/no answer or a per-unit map that can be
 * compared. Offsets are half-open ranges of UTF-16 units throughout. Each test seeds its own
 * generator with a constant, so a failing round comes back on the next run, but an added or
 * removed draw changes every round after it.
 */
#include "Blotti/Deterministic.hpp"
#include "Blotti/Pipeline.hpp"

#include <gtest/gtest.h>

#include <random>

namespace vkl {
namespace {

// The escaped pieces are whole UTF-8 sequences, so any concatenation is valid UTF-8. The four-byte
// one takes two UTF-16 units, which makes byte, scalar and unit counts differ.
const std::vector<std::string> kPieces = {"a",
                                          "Z",
                                          " ",
                                          "\n",
                                          "7",
                                          "-",
                                          ".",
                                          "@",
                                          "\xC3\xA9",
                                          "\xF0\x9F\x98\x80",
                                          "\xE4\xB8\xAD",
                                          "\xEF\xBC\x91",
                                          "card ",
                                          "4111 ",
                                          "John ",
                                          "van "};
const std::vector<std::string> kLabels = {"PHONE", "SSN",   "GIVEN_NAME",  "SURNAME",
                                          "CITY",  "EMAIL", "STREET_NAME", "BUILDING_NUMBER"};

std::string randomText(std::mt19937 &rng, int pieces) {
  std::string s;
  for (int i = 0; i < pieces; ++i)
    s += kPieces[rng() % kPieces.size()];
  return s;
}

// Every span is non-empty and lies inside 0..n: with n = 40, a start of 38 and a drawn length of 6
// give 44, clipped to 40. The test on n in the loop also keeps rng() % n from dividing by zero.
std::vector<Span> randomSpans(std::mt19937 &rng, int n, int count) {
  std::vector<Span> spans;
  for (int i = 0; i < count && n > 0; ++i) {
    int a = static_cast<int>(rng() % n);
    int b = a + 1 + static_cast<int>(rng() % 8);
    spans.push_back({a, std::min(b, n), kLabels[rng() % kLabels.size()], (rng() % 10) / 10.0});
  }
  return spans;
}

// Takes a copy because it sorts. Once sorted by start, comparing neighbours is enough. Touching
// spans such as 0..5 and 5..9 pass.
bool noOverlaps(std::vector<Span> spans) {
  std::sort(spans.begin(), spans.end(),
            [](const Span &a, const Span &b) { return a.start < b.start; });
  for (std::size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].start < spans[i - 1].end)
      return false;
  }
  return true;
}

std::vector<bool> covered(const std::vector<Span> &spans, int n) {
  std::vector<bool> c(n, false);
  for (const auto &s : spans) {
    for (int i = std::max(s.start, 0); i < std::min(s.end, n); ++i)
      c[i] = true;
  }
  return c;
}

// The spans are drawn without regard to characters, so one may begin or end in the middle of a
// surrogate pair; the length must hold even then.
TEST(PropertiesTests, MaskingKeepsTheUTF16Length) {
  std::mt19937 rng(11);
  for (int round = 0; round < 500; ++round) {
    const std::string text = randomText(rng, 1 + rng() % 30);
    const int n = UTF16Text(text).count();
    const std::string masked = Pipeline::maskText(text, randomSpans(rng, n, rng() % 4));
    ASSERT_EQ(UTF16Text(masked).count(), n) << text;
  }
}

TEST(PropertiesTests, MergesAndResolveLeaveNoOverlapAndDropNoCoveredUnit) {
  std::mt19937 rng(12);
  for (int round = 0; round < 1000; ++round) {
    const int n = 40;
    auto rules = randomSpans(rng, n, rng() % 6);
    auto model = randomSpans(rng, n, rng() % 6);
    auto priority = Pipeline::mergePriority(model);
    auto same = Pipeline::mergeSameLabel(model);
    auto resolved = Pipeline::resolve(Deterministic::merge(rules), priority);
    ASSERT_TRUE(noOverlaps(priority));
    ASSERT_TRUE(noOverlaps(same));
    ASSERT_TRUE(noOverlaps(resolved));
    ASSERT_TRUE(noOverlaps(Deterministic::merge(rules)));
    // Nothing that any span covered is left uncovered by a contest.
    EXPECT_EQ(covered(priority, n), covered(model, n));
    EXPECT_EQ(covered(same, n), covered(model, n));
    EXPECT_EQ(covered(Deterministic::merge(rules), n), covered(rules, n));
    // Checked in one direction only: the resolved spans must cover whatever the rules or the model
    // covered, and may cover more.
    for (int i = 0; i < n; ++i) {
      if (covered(Deterministic::merge(rules), n)[i] || covered(priority, n)[i]) {
        ASSERT_TRUE(covered(resolved, n)[i]) << "unit " << i << " leaked";
      }
    }
  }
}

TEST(PropertiesTests, DetectorSpansAreOrderedInsideAndApart) {
  std::mt19937 rng(13);
  for (int round = 0; round < 300; ++round) {
    const std::string text = randomText(rng, 1 + rng() % 40);
    const int n = UTF16Text(text).count();
    auto enabled = Deterministic::owned();
    enabled.insert("PHONE");
    auto spans = Deterministic::detect(text, enabled);
    for (const auto &s : spans) {
      ASSERT_LT(s.start, s.end);
      ASSERT_GE(s.start, 0);
      ASSERT_LE(s.end, n);
    }
    ASSERT_TRUE(noOverlaps(spans));
  }
}

} // namespace
} // namespace vkl
