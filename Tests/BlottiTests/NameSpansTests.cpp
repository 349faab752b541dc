/*
 * Checks the steps that turn model tags into name spans and then promote, snap, bridge and extend
 * them. Most tests run a table of cases: a helper finds a piece of text and makes a span over it,
 * the pass under test runs, and the result is compared as text or as offsets. Offsets count UTF-16
 * units and ends are exclusive. The passes are called one at a time on hand-made spans, so a
 * failure points at one pass and not at the chain.
 */
#include "Blotti/Pipeline.hpp"

#include "Blotti/Internal/PipelineParts.hpp"

#include <gtest/gtest.h>

namespace vkl {
namespace name_spans_tests {
namespace {

// Turns offsets back into label and text pairs in the order given, so an expected result can be
// written as words and also pins the order of the spans.
std::vector<std::pair<std::string, std::string>> labelled(const UTF16Text &t,
                                                          const std::vector<Span> &spans) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto &s : spans)
    out.emplace_back(s.label, t.slice(s.start, s.end));
  return out;
}

// A span over the first occurrence of `part` in `text`.
Span over(const UTF16Text &t, const std::string &part, const std::string &label) {
  // A missing part records a failure without ending the test, so an empty span is returned in
  // place of reading an unset result. For a repeated word it is the first occurrence that counts.
  auto r = t.find(part, 0);
  EXPECT_TRUE(r) << part;
  return r ? Span{r->first, r->second, label, 1.0} : Span{};
}

TEST(NameSpansTests, BioesDecoding) {
  using Offsets = std::vector<std::pair<int, int>>;
  struct Case {
    const char *name;
    std::vector<std::string> tags;
    Offsets offsets;
    std::vector<Span> spans;
  };
  // Tags and offsets are read in parallel. In the empty token case the middle offset {0, 0} is
  // skipped and the open span runs on from 0 to 5. In the unknown prefix case X-CITY ends CITY at
  // 2, and I-STATE then opens a span of its own at 5. The label is what follows the first dash, so
  // S-A-B gives A-B.
  const Case cases[] = {
      {"begin inside outside",
       {"B-GIVEN_NAME", "I-GIVEN_NAME", "O"},
       {{0, 2}, {2, 4}, {5, 6}},
       {{0, 4, "GIVEN_NAME", 1}}},
      {"label change",
       {"B-GIVEN_NAME", "I-SURNAME"},
       {{0, 2}, {3, 5}},
       {{0, 2, "GIVEN_NAME", 1}, {3, 5, "SURNAME", 1}}},
      {"inside opens", {"I-CITY", "I-CITY"}, {{0, 2}, {2, 4}}, {{0, 4, "CITY", 1}}},
      {"lone end", {"E-CITY"}, {{1, 3}}, {{1, 3, "CITY", 1}}},
      {"empty token does not break",
       {"B-CITY", "I-CITY", "E-CITY"},
       {{0, 2}, {0, 0}, {3, 5}},
       {{0, 5, "CITY", 1}}},
      {"single closes open",
       {"B-CITY", "S-ORG"},
       {{0, 2}, {3, 5}},
       {{0, 2, "CITY", 1}, {3, 5, "ORG", 1}}},
      {"unknown prefix closes",
       {"B-CITY", "X-CITY", "I-STATE"},
       {{0, 2}, {3, 4}, {5, 6}},
       {{0, 2, "CITY", 1}, {5, 6, "STATE", 1}}},
      {"tag without dash", {"B-CITY", "CITY"}, {{0, 2}, {3, 4}}, {{0, 2, "CITY", 1}}},
      {"label keeps later dashes", {"S-A-B"}, {{0, 1}}, {{0, 1, "A-B", 1}}},
      {"fewer offsets than tags", {"B-CITY", "I-CITY"}, {{0, 2}}, {{0, 2, "CITY", 1}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Pipeline::bioesToSpans(c.tags, c.offsets), c.spans);
  }
}

// The strong span scores 0.9 and the weak one 0.59, just under the threshold of 0.6, so the weak
// one survives only by promotion. That takes a name label on both sides and a gap that is short or
// name-like.
TEST(NameSpansTests, HysteresisPromotesWeakNamesBesideStrongOnes) {
  const double minScore = 0.6;
  struct Case {
    const char *name;
    std::string text;
    std::string strongPart, strongLabel;
    std::string weakPart, weakLabel;
    bool promoted;
  };
  // In the last case the comma in the gap keeps Smith out, not its place before John: a weak Ann
  // right before John is promoted in the test of the rounds below.
  const Case cases[] = {
      {"one space away", "John Smith", "John", "GIVEN_NAME", "Smith", "SURNAME", true},
      {"four spaces away", "John    Smith", "John", "GIVEN_NAME", "Smith", "SURNAME", false},
      {"touching", "JohnSmith", "John", "GIVEN_NAME", "Smith", "SURNAME", true},
      {"initial between", "John J. Smith", "John", "GIVEN_NAME", "Smith", "SURNAME", true},
      {"weak e-mail", "John a@b.co", "John", "GIVEN_NAME", "a@b.co", "EMAIL", false},
      {"strong span is no name", "Paris John", "Paris", "CITY", "John", "GIVEN_NAME", false},
      {"weak before strong", "Smith, John", "John", "GIVEN_NAME", "Smith", "SURNAME", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    UTF16Text t(c.text);
    std::vector<std::pair<Span, double>> scored = {{over(t, c.strongPart, c.strongLabel), 0.9},
                                                   {over(t, c.weakPart, c.weakLabel), 0.59}};
    auto kept = Pipeline::hysteresis(t, scored, minScore);
    // The strong span is kept either way, so promotion shows as a second span.
    EXPECT_EQ(kept.size(), c.promoted ? 2u : 1u);
  }
  UTF16Text alone("Smith");
  EXPECT_TRUE(Pipeline::hysteresis(alone, {{over(alone, "Smith", "SURNAME"), 0.3}}, 0.6).empty());
  // A promoted span carries a further one: Smith is too far from John (a gap of more than 20
  // units) but one space from the middle name, which John promotes first.
  const std::string middle = "Q" + std::string(20, 'q');
  // The middle name has 21 units, so with its two spaces the gap between John and Smith is 23.
  UTF16Text chain("John " + middle + " Smith");
  // Smith stands first in the input, where nothing kept is near it yet; a single pass in this
  // order would lose it.
  auto kept = Pipeline::hysteresis(chain,
                                   {{over(chain, "Smith", "SURNAME"), 0.4},
                                    {over(chain, middle, "GIVEN_NAME"), 0.4},
                                    {over(chain, "John", "GIVEN_NAME"), 0.95}},
                                   0.6);
  EXPECT_EQ(labelled(chain, kept),
            (std::vector<std::pair<std::string, std::string>>{
                {"GIVEN_NAME", "John"}, {"GIVEN_NAME", middle}, {"SURNAME", "Smith"}}));
}

// Each round promotes the first weak span, in the given order, that qualifies beside what is
// kept so far; a span that qualifies only beside a promoted one comes in once that one is kept.
TEST(NameSpansTests, HysteresisPromotesInRoundsInTheWeakSpansOrder) {
  const std::string far = "B" + std::string(20, 'b'); // too long a gap for a name
  struct Weak {
    std::string part;
    std::string label;
  };
  struct Case {
    const char *name;
    std::string text;
    std::vector<Weak> weak; // in this order, after the one strong "John"
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      // Aaron is too far from John but next to the long name, which John promotes first; Aaron
      // then comes before Carl, who stands after it among the weak spans.
      {"a span carried by a promoted one comes first",
       "Carl John " + far + " Aaron",
       {{"Aaron", "SURNAME"}, {far, "GIVEN_NAME"}, {"Carl", "GIVEN_NAME"}},
       {"John", far, "Aaron", "Carl"}},
      {"both beside the strong span",
       "Ann John Lee",
       {{"Lee", "SURNAME"}, {"Ann", "GIVEN_NAME"}},
       {"John", "Lee", "Ann"}},
      {"a copy is promoted once",
       "John Smith",
       {{"Smith", "SURNAME"}, {"Smith", "SURNAME"}},
       {"John", "Smith"}},
      {"a copy under another label is a span of its own",
       "John Smith",
       {{"Smith", "SURNAME"}, {"Smith", "GIVEN_NAME"}},
       {"John", "Smith", "Smith"}},
      // A long weak span that ends right before the strong one, starting far before it.
      {"long span ending beside the strong one",
       far + far + far + " John",
       {{far + far + far, "SURNAME"}},
       {"John", far + far + far}},
      {"overlapping the strong span", "Johnson", {{"Johnson", "SURNAME"}}, {"John", "Johnson"}},
      {"no chain across a long gap", "John " + far + " Smith", {{"Smith", "SURNAME"}}, {"John"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    UTF16Text t(c.text);
    std::vector<std::pair<Span, double>> scored = {{over(t, "John", "GIVEN_NAME"), 0.9}};
    // The same part gives the same offsets, so two entries for Smith are exact copies under one
    // label and differ under two. John is found inside Johnson too, which makes the overlapping
    // case.
    for (const Weak &w : c.weak)
      scored.push_back({over(t, w.part, w.label), 0.4});
    std::vector<std::string> kept;
    // The order matters here: promoted spans follow the strong one in the order of promotion, not
    // of the text, so "Ann John Lee" gives John, Lee, Ann.
    for (const auto &[label, text] : labelled(t, Pipeline::hysteresis(t, scored, 0.6)))
      kept.push_back(text);
    EXPECT_EQ(kept, c.kept);
  }
}

TEST(NameSpansTests, SnapToWholeWords) {
  struct Case {
    const char *name;
    std::string text;
    std::string part;
    std::string snapped;
  };
  // An apostrophe or hyphen belongs to the word when a letter follows it: "mail" at 5..9 grows
  // back over the hyphen to 3..9. In "Jean- Paul" a space follows the hyphen, so the word ends
  // before it.
  const Case cases[] = {
      {"apostrophe joins", "John's car", "Jo", "John's"},
      {"hyphen joins", "an e-mail", "mail", "e-mail"},
      {"trailing hyphen before space", "Jean- Paul", "Jea", "Jean"},
      {"emoji stops", "Ana\xF0\x9F\x98\x80 x", "An", "Ana"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    UTF16Text t(c.text);
    Span s = over(t, c.part, "GIVEN_NAME");
    auto [a, b] = Pipeline::snapOne(t, s.start, s.end);
    EXPECT_EQ(t.slice(a, b), c.snapped);
  }
  UTF16Text t("abc def");
  // Offsets outside the text are clipped to it before snapping: -1..99 becomes 0..7, and -1..2
  // becomes 0..2 and then the whole word 0..3.
  EXPECT_EQ(Pipeline::snapOne(t, -1, 99), std::make_pair(0, 7));
  EXPECT_EQ(Pipeline::snapOne(t, -1, 2), std::make_pair(0, 3));
  // Both spans lie in the word "abc" and snap to 0..3; the result must hold that span once.
  auto snapped = Pipeline::snapSpans(t, {{1, 2, "CITY", 1}, {2, 3, "CITY", 1}});
  EXPECT_EQ(snapped, (std::vector<Span>{{0, 3, "CITY", 1}}));
}

TEST(NameSpansTests, CasingAndNameLikeGaps) {
  struct Casing {
    const char *text;
    bool informative;
  };
  // Casing tells nothing about names when the whole text is in capitals or has a capital on each
  // word. The two-word and the empty text still count as informative, although JOHN SMITH is in
  // capitals throughout.
  const Casing casing[] = {{"JOHN SMITH LIVES HERE", false},
                           {"John Smith Lives Here", false},
                           {"John lives here", true},
                           {"JOHN SMITH", true},
                           {"", true}};
  for (const auto &c : casing) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Pipeline::casingIsInformative(c.text), c.informative);
  }
  struct Gap {
    std::string gap;
    bool nameLike;
  };
  // An initial, particles or capitalised words make a gap name-like; a lower-case word such as
  // "and", a comma or white space alone does not. The last entry has 21 units, one over the limit.
  const Gap gaps[] = {
      {" Q. ", true}, {" de la ", true}, {" and ", false},    {", ", false},
      {"   ", false}, {"", false},       {" Van Der ", true}, {std::string(21, 'A'), false}};
  for (const auto &g : gaps) {
    SCOPED_TRACE(g.gap);
    EXPECT_EQ(Pipeline::gapIsNameLike(g.gap), g.nameLike);
  }
  EXPECT_TRUE(Pipeline::gapIsNameLike(std::string(20, 'A'))) << "20 units is not too long";
}

TEST(NameSpansTests, BridgeNameGaps) {
  UTF16Text t("Maria de la Cruz was here");
  // The spans are passed in reverse, yet the joined span takes the label of the one that comes
  // first in the text. It covers 0..16, with the gap " de la " inside.
  auto out =
      Pipeline::bridgeNameGaps(t, {over(t, "Cruz", "SURNAME"), over(t, "Maria", "GIVEN_NAME")});
  EXPECT_EQ(labelled(t, out),
            (std::vector<std::pair<std::string, std::string>>{{"GIVEN_NAME", "Maria de la Cruz"}}));
  UTF16Text spaced("John  Smith was here");
  EXPECT_EQ(Pipeline::bridgeNameGaps(
                spaced, {over(spaced, "John", "GIVEN_NAME"), over(spaced, "Smith", "SURNAME")})
                .size(),
            2u)
      << "white space alone is no name-like gap";
  // The same words in capitals are not joined: casing is not informative here, so it cannot vouch
  // for the gap.
  UTF16Text shouting("MARIA DE LA CRUZ WAS HERE");
  EXPECT_EQ(Pipeline::bridgeNameGaps(shouting, {over(shouting, "MARIA", "GIVEN_NAME"),
                                                over(shouting, "CRUZ", "SURNAME")})
                .size(),
            2u);
}

TEST(NameSpansTests, ExtendParticleNames) {
  struct Case {
    const char *name;
    std::string text;
    std::string part;
    std::string extended;
  };
  // A particle is needed before a capitalised word is taken in, so Anna does not grow over Smith.
  // Particles are taken even when no name follows: Rosa grows to "Rosa de la" and stops before the
  // lower-case "casa". In a text all in capitals nothing grows.
  const Case cases[] = {
      {"particle and capitalised word", "Ludwig van Beethoven said", "Ludwig",
       "Ludwig van Beethoven"},
      {"particles without a name after", "Rosa de la casa", "Rosa", "Rosa de la"},
      {"no particle", "Anna Smith said", "Anna", "Anna"},
      {"casing not informative", "JOHN VAN DAM IS HERE", "JOHN", "JOHN"},
      {"span ending in a particle takes the next name", "Jan van Dijk", "Jan van", "Jan van Dijk"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    UTF16Text t(c.text);
    auto out = Pipeline::extendParticleNames(t, {over(t, c.part, "GIVEN_NAME")});
    // Must stop the test here, since out[0] is read next.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(t.slice(out[0].start, out[0].end), c.extended);
  }
}

} // namespace
}  // namespace name_spans_tests
} // namespace vkl
