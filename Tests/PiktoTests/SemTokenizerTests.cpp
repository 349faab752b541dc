/*
 * Checks a tokenizer that loads a binary vocabulary of scored pieces and cuts text into the pieces
 * with the highest total score. Fixtures are described as a VocabFile, turned into bytes by the
 * vocabulary writer and read back through SemTokenizer::fromBytes, so the tests go through the
 * real loading path. The first tests cover which bytes load and what the header yields, the next
 * ones how text is prepared and how ties fall. The last test compares random vocabularies with an
 * exhaustive search, which catches errors the hand-made cases do not foresee.
 */
#include "Pikto/SemTokenizer.hpp"

#include "VocabWriter/VocabWriter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <set>

namespace vkl::pikto {
namespace {

using testsupport::VocabFile;
using testsupport::VocabLayout;
using testsupport::VocabPiece;

const std::string kMark = "\xE2\x96\x81"; // "▁"

// A piece's id is its position in the list, so inserting a piece shifts the ids after it. The
// default unknownID of 0 expects the unknown piece to come first.
VocabFile pktk(std::vector<VocabPiece> pieces, std::uint32_t unknownID = 0) {
  VocabFile file;
  file.layout = VocabLayout::pktk;
  file.unknownID = unknownID;
  file.pieces = std::move(pieces);
  return file;
}

// "<unk>" 0, "▁" 1, "a" 2, "b" 3, "c" 4, "h" 5, "▁ab" 6.
VocabFile smallFile() {
  // The scores make "▁ab" at -2.5 beat "▁" + "a" + "b" at -1 - 2 - 2 = -5. The unknown score of
  // -10 is low enough that a known letter wins over it.
  return pktk({{"<unk>", -10},
               {kMark, -1},
               {"a", -2},
               {"b", -2},
               {"c", -2},
               {"h", -2},
               {kMark + "ab", -2.5f}});
}

SemTokenizer load(const VocabFile &file) {
  std::optional<SemTokenizer> tokenizer = SemTokenizer::fromBytes(vocabularyBytes(file));
  // Throwing here makes a fixture that does not load fail its test with a clear message;
  // dereferencing the empty optional would be undefined behaviour.
  if (!tokenizer)
    throw std::runtime_error("the test vocabulary does not load");
  return std::move(*tokenizer);
}

void putU32(std::vector<std::uint8_t> &bytes, std::size_t at, std::uint32_t value) {
  // Writes the low byte first: 0x01020304 becomes 04 03 02 01. The four bytes starting at `at`
  // must already exist, since nothing here grows the vector.
  for (int i = 0; i < 4; ++i)
    bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

TEST(SemTokenizerTests, ReadsOnlyValidVocabularyFiles) {
  const std::vector<std::uint8_t> good = vocabularyBytes(smallFile());
  struct Case {
    const char *name;
    std::vector<std::uint8_t> bytes;
    bool loads;
  };
  // Works on a fresh copy of the good bytes, so one case's damage does not reach the next.
  auto edited = [&](auto edit) {
    std::vector<std::uint8_t> bytes = good;
    edit(bytes);
    return bytes;
  };
  // The mark is one code point but three bytes, so this is 1 + 29 = 30 code points in 32 bytes.
  const std::string longPiece = kMark + std::string(29, 'a'); // 30 code points
  const Case cases[] = {
      {"the fixture", good, true},
      {"13 bytes", std::vector<std::uint8_t>(good.begin(), good.begin() + 13), false},
      {"the header alone with n = 0", edited([](auto &b) {
         // Fourteen bytes are the whole header, with the piece count at offset 10. Setting the
         // count to 0 makes header and size agree, so the refusal is about the empty vocabulary
         // and not about missing data.
         b.resize(14);
         putU32(b, 10, 0);
       }),
       false},
      {"wrong magic", edited([](auto &b) { b[0] = 'B'; }), false},
      {"the other vocabulary magic", edited([](auto &b) { std::memcpy(b.data(), "BLTK", 4); }),
       false},
      {"bytes after the last piece", edited([](auto &b) {
         b.insert(b.end(), {1, 2, 3});
       }),
       true},
      {"the last piece past the end", edited([](auto &b) { b.pop_back(); }), false},
      {"a count past the tables", edited([](auto &b) { putU32(b, 10, 0xFFFFFFFFu); }), false},
      {"the unread bytes are not read", edited([](auto &b) { b[4] = b[5] = 0xEE; }), true},
      {"two equal pieces", vocabularyBytes(pktk({{"<unk>", 0}, {"a", -1}, {"a", -2}})), false},
      {"the unknown id equal to n", vocabularyBytes(pktk({{"<unk>", 0}, {"a", -1}}, 2)), false},
      {"the unknown id just below n", vocabularyBytes(pktk({{"<unk>", 0}, {"a", -1}}, 1)), true},
      {"a 30-code-point piece", vocabularyBytes(pktk({{"<unk>", 0}, {longPiece, -1}})), true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SemTokenizer::fromBytes(c.bytes).has_value(), c.loads);
  }
}

TEST(SemTokenizerTests, RefusesEveryTruncationAndSurvivesDamage) {
  const std::vector<std::uint8_t> good = vocabularyBytes(smallFile());
  // Tries the lengths from 0 up to one byte short of the whole file, so cuts fall inside the
  // header as well as inside the pieces.
  for (std::size_t size = 0; size < good.size(); ++size) {
    SCOPED_TRACE(size);
    EXPECT_FALSE(
        SemTokenizer::fromBytes(std::vector<std::uint8_t>(good.begin(), good.begin() + size))
            .has_value());
  }
  // Damaged copies either load or not; whatever loads gives ids of its own pieces.
  std::mt19937 random(7);
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::uint8_t> bytes = good;
    // Changes one to four bytes per round. Offsets start at 4 to leave the magic intact; otherwise
    // many copies would be refused at once and never reach the deeper checks. The fixed seed makes
    // a failure repeatable.
    for (int k = 0, edits = 1 + static_cast<int>(random() % 4); k < edits; ++k)
      bytes[4 + random() % (bytes.size() - 4)] = static_cast<std::uint8_t>(random());
    const std::optional<SemTokenizer> tokenizer = SemTokenizer::fromBytes(bytes);
    if (!tokenizer)
      continue;
    // The bound comes from the loaded tokenizer, not from the fixture, because damage may have
    // changed the piece count.
    const auto pieces = static_cast<std::int32_t>(tokenizer->scores().size());
    for (std::int32_t id : tokenizer->encode("ab c \xC3\xA9\xF0\x9F\x98\x80 hab")) {
      ASSERT_GE(id, 0);
      ASSERT_LT(id, pieces);
    }
  }
}

TEST(SemTokenizerTests, KeepsTheHeaderValuesAndTheLongestPiece) {
  struct Case {
    const char *name;
    VocabFile file;
    int unkID;
    double unkScore;
    int maxLen;
  };
  // The unknown piece counts towards the longest length too: "<unk>" gives 5 in the second case.
  // The scores are exact in binary, so comparing the float from the file with a double needs no
  // tolerance.
  const Case cases[] = {
      {"code points, not bytes", pktk({{"?", -10}, {kMark + "ab", -1}}), 0, -10.0, 3},
      {"the unknown piece anywhere", pktk({{"a", -1}, {"<unk>", -7.5f}}, 1), 1, -7.5, 5},
      {"capped at 24", pktk({{"<unk>", 0}, {kMark + std::string(29, 'a'), -1}}), 0, 0.0, 24},
      {"at least 1", pktk({{"", -1}, {"<", 0}}), 0, -1.0, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const SemTokenizer tokenizer = load(c.file);
    EXPECT_EQ(tokenizer.unkID(), c.unkID);
    EXPECT_EQ(tokenizer.unkScore(), c.unkScore);
    EXPECT_EQ(tokenizer.maxLen(), c.maxLen);
  }
  // A piece longer than the cap is never matched.
  const SemTokenizer capped = load(pktk({{"<unk>", 0}, {kMark + std::string(29, 'a'), 100}}));
  // The mark put in front makes 30 scalars out of 29 letters. The only real piece spans all 30,
  // above the cap of 24, so even its score of 100 does not help and each scalar becomes unknown.
  EXPECT_EQ(capped.encode(std::string(29, 'a')), std::vector<std::int32_t>(30, 0));
}

TEST(SemTokenizerTests, PreparesTheTextBeforeSegmenting) {
  const SemTokenizer tokenizer = load(smallFile());
  using Ids = std::vector<std::int32_t>;
  struct Case {
    const char *name;
    std::string text;
    Ids ids;
  };
  // A mark is put in front of the text, so "a" alone would start with id 1, while "▁ab" takes the
  // mark in and gives just 6. Only plain spaces, and characters that compatibility folding turns
  // into spaces, become marks; tab and line feed stay and are unknown. In the "ℌ" case the reverse
  // order would find "h" and give 5 instead of 0.
  const Case cases[] = {
      {"the empty text is the mark alone", "", {1}},
      {"a word piece beats its letters", "ab", {6}},
      {"upper case is lowered", "AB", {6}},
      {"full width is folded", "\xEF\xBC\xA1\xEF\xBC\xA2", {6}},
      {"every space becomes a mark", "ab  c", {6, 1, 1, 4}},
      {"a no-break space becomes a mark",
       "ab\xC2\xA0"
       "c",
       {6, 1, 4}},
      {"a tab does not", "ab\tc", {6, 0, 4}},
      {"a line feed does not", "a\nb", {1, 2, 0, 3}},
      {"one unknown id per missing scalar", "a\xF0\x9F\x98\x80\xC3\xBC", {1, 2, 0, 0}},
      {"a composed character is one scalar", "ae\xCC\x81", {1, 2, 0}},
      // Lower-casing comes first: "ℌ" has no lower case, and NFKC then makes it "H".
      {"lower-casing before compatibility", "\xE2\x84\x8C", {1, 0}},
      {"a plain capital is lowered", "H", {1, 5}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tokenizer.encode(c.text), c.ids);
  }
  // Without "▁" among the pieces the empty text is one unknown id.
  EXPECT_EQ(load(pktk({{"a", -1}, {"<unk>", -5}}, 1)).encode(""), Ids{1});
}

TEST(SemTokenizerTests, TiesGoToTheLongestPieceAndUnknownOnlyWhenStrictlyBetter) {
  using Ids = std::vector<std::int32_t>;
  // "▁a" (-2) ties "▁" + "a" (-1 - 1).
  const SemTokenizer longest =
      load(pktk({{"<unk>", -10}, {kMark, -1}, {"a", -1}, {kMark + "a", -2}}));
  EXPECT_EQ(longest.encode("a"), (Ids{3}));
  // The piece "z" and the unknown step cost the same: the piece stays.
  const SemTokenizer tie = load(pktk({{"<unk>", -10}, {kMark, -1}, {"z", -10}}));
  EXPECT_EQ(tie.encode("z"), (Ids{1, 2}));
  // A dearer piece loses to the unknown step.
  const SemTokenizer dear = load(pktk({{"<unk>", -10}, {kMark, -1}, {"z", -10.5f}}));
  EXPECT_EQ(dear.encode("z"), (Ids{1, 0}));
  // An unknown piece that can never win still covers what no piece does: no scalar is lost.
  const float minusInfinity = -std::numeric_limits<float>::infinity();
  // Here the total of any path over "z" is minus infinity. A search that accepts a step only when
  // it beats a starting value of minus infinity would find no path at all, so the unknown step has
  // to be taken even then.
  const SemTokenizer never = load(pktk({{"<unk>", minusInfinity}, {kMark, -1}}));
  EXPECT_EQ(never.encode("zz"), (Ids{1, 0, 0}));
}

// The best total over every segmentation of `scalars` (pieces up to maxLen scalars, or one
// scalar at the unknown score), by exhaustive search.
double bruteForceBest(const std::vector<std::string> &scalars, std::size_t at,
                      const std::map<std::string, float> &pieces, int maxLen, double unkScore) {
  if (at == scalars.size())
    return 0;
  // The unknown step can be taken at any scalar, so a result exists even where no piece matches.
  // The recursion branches at each matching piece and grows exponentially, which is fine only for
  // short texts; the caller passes at most 9 scalars.
  double best = unkScore + bruteForceBest(scalars, at + 1, pieces, maxLen, unkScore);
  std::string text;
  for (std::size_t end = at; end < scalars.size() && end - at < static_cast<std::size_t>(maxLen);
       ++end) {
    text += scalars[end];
    const auto found = pieces.find(text);
    if (found != pieces.end())
      best = std::max(best, static_cast<double>(found->second) +
                                bruteForceBest(scalars, end + 1, pieces, maxLen, unkScore));
  }
  return best;
}

TEST(SemTokenizerTests, FindsTheBestTotalOfEverySegmentation) {
  const std::vector<std::string> alphabet = {"a", "b", "c", "\xC3\xA9", kMark};
  std::mt19937 random(20261216);
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::set<std::string> texts;
    const int count = 3 + pick(12);
    // Collects distinct texts in a set, because the loader refuses a vocabulary with two equal
    // pieces. The 5 symbols in lengths 1 to 4 give 780 possible texts, far more than the 14 needed
    // at most, so the loop ends.
    while (static_cast<int>(texts.size()) < count) {
      std::string piece;
      for (int k = 0, length = 1 + pick(4); k < length; ++k)
        piece += alphabet[static_cast<std::size_t>(pick(5))];
      texts.insert(piece);
    }
    // Scores in halves make equal totals common, so ties are exercised too.
    std::vector<VocabPiece> pieces = {{"<unk>", -0.5f * static_cast<float>(1 + pick(24))}};
    std::map<std::string, float> scoreOf;
    // The unknown piece already holds id 0, so the texts get ids from 1 in the set's order. It
    // stays out of scoreOf because the search treats it as a separate one-scalar step.
    for (const std::string &text : texts) {
      const float score = -0.5f * static_cast<float>(1 + pick(16));
      pieces.push_back({text, score});
      scoreOf[text] = score;
    }
    const SemTokenizer tokenizer = load(pktk(pieces));

    // A text over the alphabet (spaces for "▁") and a letter no piece holds.
    std::string input;
    // Mirrors by hand what the tokenizer does to the input: a mark in front and a mark for each
    // space.
    std::vector<std::string> prepared = {kMark};
    for (int k = 0, length = pick(9); k < length; ++k) {
      const int choice = pick(6);
      const std::string scalar = choice == 4 ? " " : choice == 5 ? "z" : alphabet[choice];
      input += scalar;
      prepared.push_back(scalar == " " ? kMark : scalar);
    }
    const std::vector<std::int32_t> ids = tokenizer.encode(input);

    // The ids cover the prepared text piece by piece, and their total is the best one.
    double total = 0;
    std::size_t at = 0;
    for (std::int32_t id : ids) {
      ASSERT_GE(id, 0);
      ASSERT_LT(static_cast<std::size_t>(id), pieces.size());
      total += static_cast<double>(pieces[static_cast<std::size_t>(id)].score);
      // An unknown id stands for exactly one scalar, whatever the length of the unknown piece's
      // own text.
      if (id == tokenizer.unkID()) {
        ++at;
        continue;
      }
      std::string covered;
      // Takes whole scalars until the piece's byte length is reached; the comparison below then
      // shows whether they spell the piece.
      while (covered.size() < pieces[static_cast<std::size_t>(id)].text.size() &&
             at < prepared.size())
        covered += prepared[at++];
      ASSERT_EQ(covered, pieces[static_cast<std::size_t>(id)].text) << "input: " << input;
    }
    EXPECT_EQ(at, prepared.size()) << "input: " << input;
    // Totals are compared instead of ids, since several segmentations can share the best score.
    EXPECT_DOUBLE_EQ(total,
                     bruteForceBest(prepared, 0, scoreOf, tokenizer.maxLen(), tokenizer.unkScore()))
        << "input: " << input;
  }
}

} // namespace
} // namespace vkl::pikto
