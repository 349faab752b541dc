/*
 * Checks the phrase booster on its own: a trie over Unicode scalars is built from phrases, token
 * ids step through it, and the results are compared with hand-worked states, bonuses and verdicts.
 * Token ids index one shared piece table, and several tests use the same default booster, so a
 * change to either moves many expectations. A step turns trie nodes and a token into new nodes,
 * two flags and a bonus. A verdict then takes such a step, together with the word-end flag of the
 * path before it, and decides whether the path is kept, dropped or watched further.
 */
#include "Sayla/Booster.hpp"

#include <gtest/gtest.h>

namespace vkl::sayla {
namespace {

using States = std::vector<std::int32_t>;

const std::vector<std::string> kPieces = {"\u2581New",   "\u2581York", "\u2581Yo",   "rk",
                                          "\u2581N",     "\u2581Ne",   "\u2581ne",   "\u2581new",
                                          "\u2581Nemo,", "mo",         "?!",         "",
                                          "a.",          "\u2581Nemo", "\u2581nemo", "w"};
// Each enumerator is the index of its string in kPieces, so both lists must change together and in
// the same order. For instance, `marks` is 10 and selects "?!", while `empty` is 11 and selects
// the piece without text.
enum Piece : std::int64_t {
  New,
  York,
  Yo,
  rk,
  N,
  Ne,
  ne,
  newLower,
  NemoComma,
  mo,
  marks,
  empty,
  letterStop,
  Nemo,
  nemo,
  w
};

// The uneven spaces in the first phrase must collapse to one word mark before each word; the trie
// test checks this with the key "▁New▁York".
Booster makeBooster(std::vector<std::string> phrases = {"  New   York  ", "Nemo"}) {
  auto booster = Booster::make(phrases, kPieces, 2.5f, 4, 4, 6);
  EXPECT_TRUE(booster.has_value());
  return *booster;
}

// The node reached from the root along `key`, or -1.
std::int32_t node(const Booster &booster, const std::u32string &key) {
  // Node 0 is the root. A caller that indexes with the result needs the key to exist, since -1
  // cast to std::size_t becomes a huge index.
  std::int32_t at = 0;
  for (char32_t scalar : key) {
    const auto &next = booster.children[static_cast<std::size_t>(at)];
    const auto found = next.find(scalar);
    if (found == next.end())
      return -1;
    at = found->second;
  }
  return at;
}

TEST(BoosterTests, BuildsTheTrieFromThePhrasesWords) {
  // Phrases made of nothing but whitespace count as no phrases, so the optional has to be tested
  // before use.
  EXPECT_FALSE(Booster::make({"", " \t "}, kPieces, 2.5f, 4, 4, 6).has_value());
  EXPECT_FALSE(Booster::make({}, kPieces, 2.5f, 4, 4, 6).has_value());

  const Booster booster = makeBooster();
  EXPECT_EQ(booster.startBonus, 2.5f);
  EXPECT_EQ(booster.margin, 6.0f);
  EXPECT_EQ(booster.children.size(), booster.terminal.size());
  EXPECT_EQ(booster.children[0].size(), 1u); // only "▁" below the root
  const std::int32_t newYork = node(booster, U"\u2581New\u2581York");
  // Ends the test if the key is missing, before the result serves as an index. A result of 0 would
  // be the root itself.
  ASSERT_GT(newYork, 0);
  EXPECT_TRUE(booster.terminal[static_cast<std::size_t>(newYork)]);
  EXPECT_FALSE(booster.terminal[static_cast<std::size_t>(node(booster, U"\u2581New"))]);
  EXPECT_TRUE(booster.terminal[static_cast<std::size_t>(node(booster, U"\u2581Nemo"))]);
  // "▁New▁York" and "▁Nemo" share "▁Ne": 1 root + 9 + 2 nodes.
  EXPECT_EQ(booster.children.size(), 12u);
  EXPECT_EQ(booster.pieces[Ne], U"\u2581Ne");
}

TEST(BoosterTests, StepsScoreTheMatchesInProgress) {
  const Booster booster = makeBooster();
  const auto at = [&](const std::u32string &key) { return node(booster, key); };
  // `from` holds the nodes reached so far; when it is empty, a match can begin only at the root.
  // `chosen` is the greedy token the bonus is weighed against: "▁Ne" from the root earns 4 against
  // "▁new" but 0 against "▁ne", which differs from it in case alone.
  struct Case {
    const char *name;
    States from;
    std::int64_t token;
    std::int64_t chosen;
    Booster::Step expected;
  };
  // Expected steps read states, word end, continued, bonus. From "▁New" the piece "▁York" walks
  // five more scalars to the end of the phrase, so the step is continued and earns 4. "▁Nemo,"
  // from the root holds a whole phrase and a comma: it earns the start bonus 2.5, but the trie has
  // no edge for the comma, so no state is left.
  const Case cases[] = {
      {"first word of two from the root earns 0 at a word end",
       {},
       New,
       York,
       {{at(U"\u2581New")}, true, false, 0}},
      {"second word completes the phrase",
       {at(U"\u2581New")},
       York,
       N,
       {{at(U"\u2581New\u2581York")}, true, true, 4}},
      {"carried on inside a word",
       {at(U"\u2581New")},
       Yo,
       N,
       {{at(U"\u2581New\u2581Yo")}, false, true, 4}},
      {"a word part that ends the phrase",
       {at(U"\u2581New\u2581Yo")},
       rk,
       N,
       {{at(U"\u2581New\u2581York")}, true, true, 4}},
      {"carried on to a word end", {at(U"\u2581Ne")}, w, N, {{at(U"\u2581New")}, true, true, 4}},
      {"one letter from the root earns 0", {}, N, York, {{at(U"\u2581N")}, false, false, 0}},
      {"two letters from the root earn the partial bonus",
       {},
       Ne,
       newLower,
       {{at(U"\u2581Ne")}, false, false, 4}},
      {"not when they equal the greedy token up to case",
       {},
       Ne,
       ne,
       {{at(U"\u2581Ne")}, false, false, 0}},
      {"a whole phrase with a comma completes it and leaves no state",
       {},
       NemoComma,
       York,
       {{}, true, false, 2.5f}},
      {"a whole one-word phrase from the root",
       {},
       Nemo,
       York,
       {{at(U"\u2581Nemo")}, true, false, 2.5f}},
      {"matching is case-sensitive", {}, nemo, York, {{}, false, false, 0}},
      {"a token beyond the pieces", {at(U"\u2581New")}, 99, N, {{}, false, false, 0}},
      {"a negative token", {}, -1, N, {{}, false, false, 0}},
      {"a piece without a word mark starts nothing", {}, mo, N, {{}, false, false, 0}},
      {"of several states the one that matches counts",
       {at(U"\u2581New"), at(U"\u2581Ne")},
       w,
       N,
       {{at(U"\u2581New")}, true, true, 4}},
      {"a repeated state gives repeated results",
       {at(U"\u2581Ne"), at(U"\u2581Ne")},
       w,
       N,
       {{at(U"\u2581New"), at(U"\u2581New")}, true, true, 4}},
      {"a word that breaks the match restarts from the root",
       {at(U"\u2581New")},
       New,
       N,
       {{at(U"\u2581New")}, true, false, 0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The bonus can be compared without a tolerance because 0, 2.5 and 4 are exact as floats.
    const Booster::Step step = booster.step(c.from, c.token, c.chosen);
    EXPECT_EQ(step.states, c.expected.states);
    EXPECT_EQ(step.atWordEnd, c.expected.atWordEnd);
    EXPECT_EQ(step.continued, c.expected.continued);
    EXPECT_EQ(step.bonus, c.expected.bonus);
  }
}

// The default booster meets a lower-case piece with an upper-case phrase. Here the roles are
// swapped as well, so folding the case of just one side would show.
TEST(BoosterTests, MatchingIsCaseSensitiveBothWays) {
  const Booster lower = makeBooster({"nemo"});
  EXPECT_EQ(lower.step({}, Nemo, York).bonus, 0.0f);
  EXPECT_TRUE(lower.step({}, Nemo, York).states.empty());
  EXPECT_EQ(lower.step({}, nemo, York).bonus, 2.5f);
}

TEST(BoosterTests, VerdictsKeepDropOrWatchABoostedPath) {
  const Booster booster = makeBooster();
  const Booster::Step continued{{1}, false, true, 4};
  const Booster::Step stopped{};
  struct Case {
    const char *name;
    std::int64_t token;
    Booster::Step step;
    // Describes the path before the token, unlike the step's own atWordEnd, which describes the
    // position after it.
    bool atWordEnd;
    Booster::Verdict verdict;
  };
  // A token that opens a new word is judged by where the path stood, even if the step continued a
  // match: "▁York" after a path inside a word is rejected. Bare punctuation is accepted on the
  // same condition. Otherwise a continued match stays pending, and a piece such as "mo" that
  // continues nothing is rejected even at a word end.
  const Case cases[] = {
      {"a new word after a path inside a word", York, stopped, false, Booster::Verdict::reject},
      {"a new word after a path at a word end", York, stopped, true, Booster::Verdict::accept},
      {"a new word even when continued", York, continued, false, Booster::Verdict::reject},
      {"a continued match", mo, continued, false, Booster::Verdict::pending},
      {"an empty piece", empty, stopped, true, Booster::Verdict::reject},
      {"punctuation at a word end", marks, stopped, true, Booster::Verdict::accept},
      {"punctuation inside a word", marks, stopped, false, Booster::Verdict::reject},
      {"a letter and a full stop", letterStop, stopped, true, Booster::Verdict::reject},
      {"a word part that goes nowhere", mo, stopped, true, Booster::Verdict::reject},
      {"beyond the pieces, continued", 99, continued, false, Booster::Verdict::pending},
      {"beyond the pieces", 99, stopped, true, Booster::Verdict::reject},
      {"a negative token", -1, stopped, true, Booster::Verdict::reject},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(booster.verdict(c.token, c.step, c.atWordEnd), c.verdict);
  }
}

TEST(BoosterTests, ComparesPiecesUpToCaseAndTellsWordEnds) {
  const Booster booster = makeBooster();
  // Identical pieces do not count as differing in case, so Ne against itself is false. Ids outside
  // the piece table also give false.
  EXPECT_FALSE(booster.sameButCase(Ne, Ne));
  EXPECT_TRUE(booster.sameButCase(Ne, ne));
  EXPECT_TRUE(booster.sameButCase(Nemo, nemo));
  EXPECT_FALSE(booster.sameButCase(Ne, newLower));
  EXPECT_FALSE(booster.sameButCase(Ne, 99));
  EXPECT_FALSE(booster.sameButCase(-1, Ne));

  struct Case {
    std::int64_t token;
    bool endsWord;
  };
  // A word is ended by a piece that opens the next word or by bare punctuation. "a." contains a
  // letter, so it does not qualify.
  const Case cases[] = {{York, true},   {marks, true}, {mo, false}, {letterStop, false},
                        {empty, false}, {99, false},   {-1, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(booster.endsWord(c.token), c.endsWord);
  }
}

TEST(BoosterTests, DecodesUTF8IntoScalars) {
  // The four bytes after the word mark encode a single scalar, so the result has three elements.
  EXPECT_EQ(unicodeScalars("a\u2581\xF0\x9F\x99\x82"), U"a\u2581\U0001F642");
  // A byte that cannot occur in UTF-8 becomes one replacement scalar instead of being dropped or
  // ending the text.
  EXPECT_EQ(unicodeScalars("a\xFF"), U"a\uFFFD");
}

} // namespace
} // namespace vkl::sayla
