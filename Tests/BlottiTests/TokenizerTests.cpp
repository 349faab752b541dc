/*
 * Exercises the tokenizer from the bytes of a vocabulary file to the finished tokens. Small
 * vocabularies are built in memory, turned into bytes, sometimes damaged at fixed offsets, and
 * loaded; the tests then look at the loaded fields, the piece index and the tokens. Expected
 * tokens are compared as text, as ids, or by joining their scalars back into the prepared text.
 * Two randomised tests compare two ways of getting one result, with and without kept buffers and
 * with and without the early stop, so they need no written-out expectations.
 */
#include "Blotti/Tokenizer.hpp"

#include "VocabWriter/VocabWriter.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <thread>

namespace vkl {
namespace {

using testsupport::smallVocabulary;
using testsupport::VocabFile;
using testsupport::vocabularyBytes;

const std::string kMark = "\xE2\x96\x81"; // ▁

// Encodes by hand, choosing one to four bytes by the size of the scalar: U+2581 is below 0x10000
// and gives E2 96 81. Surrogates and values above U+10FFFF are not filtered, so callers must pass
// valid scalars.
std::string utf8(const std::vector<char32_t> &scalars) {
  std::string out;
  for (char32_t c : scalars) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// A piece's position in the file is its id, so a linear search for the text gives the id the
// tokenizer should report. A missing text gives -1, which cannot equal the id of a loaded piece.
int idOf(const VocabFile &file, const std::string &text) {
  for (std::size_t i = 0; i < file.pieces.size(); ++i) {
    if (file.pieces[i].text == text) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// A refused file marks the test as failed but does not stop it: the caller goes on with a default
// tokenizer, so later failures in the same test may only follow from this one.
Tokenizer load(const VocabFile &file) {
  auto t = Tokenizer::fromBytes(vocabularyBytes(file));
  EXPECT_TRUE(t.has_value());
  return t ? *t : Tokenizer{};
}

// Takes the text each token covers and drops its id. An unknown character therefore shows up as
// itself, and tests that care about the unknown id have to compare ids separately.
std::vector<std::string> pieceTexts(const std::vector<Tokenizer::Token> &tokens) {
  std::vector<std::string> out;
  for (const auto &t : tokens) {
    out.push_back(utf8(t.scalars));
  }
  return out;
}

// Writes the lowest byte first, the order of the file's numbers, over four existing bytes. It does
// not grow the buffer, so at + 3 must lie inside it.
void putU32(std::vector<std::uint8_t> &b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}

// Each case changes one thing in a file that loads, so a refusal can be put down to that change.
// The offsets spell out the header: unknown id at 5, begin id at 9, end id at 13 and piece count
// at 17, four bytes each, with the tables from 21 on.
TEST(TokenizerLoaderTests, AcceptsOnlyWellFormedFiles) {
  const VocabFile good = smallVocabulary();
  const auto goodBytes = vocabularyBytes(good);
  const std::uint32_t n = static_cast<std::uint32_t>(good.pieces.size());
  struct Case {
    const char *name;
    std::function<void(std::vector<std::uint8_t> &)> change;
    bool loads;
  };
  const Case cases[] = {
      {"the good file", [](auto &) {}, true},
      {"20 bytes", [](auto &b) { b.resize(20); }, false},
      {"wrong magic", [](auto &b) { b[3] = 'X'; }, false},
      {"count 0", [](auto &b) { putU32(b, 17, 0); }, false},
      {"negative count", [](auto &b) { putU32(b, 17, 0xFFFFFFFFu); }, false},
      {"count past the tables", [n](auto &b) { putU32(b, 17, n + 1); }, false},
      {"count larger than a sixth of the rest", [](auto &b) { putU32(b, 17, 0x7FFFFFFFu); }, false},
      {"one trailing byte", [](auto &b) { b.push_back('x'); }, false},
      {"truncated last piece", [](auto &b) { b.pop_back(); }, false},
      {"piece length past the end",
       [n](auto &b) {
         // The 21 header bytes are followed by four bytes per piece, and then by the first piece's
         // two-byte length. Both bytes set to 0xFF claim 65535 bytes of text. The six bytes every
         // piece needs at least, 4 + 2, are also where the sixth in the case above comes from.
         std::size_t at = 21 + 4 * n;
         b[at] = 0xFF;
         b[at + 1] = 0xFF;
       },
       false},
      {"unknown id equal to n", [n](auto &b) { putU32(b, 5, n); }, false},
      {"begin id equal to n", [n](auto &b) { putU32(b, 9, n); }, false},
      {"end id equal to n", [n](auto &b) { putU32(b, 13, n); }, false},
      {"unknown id of 2^31", [](auto &b) { putU32(b, 5, 0x80000000u); }, false},
      {"largest valid ids",
       [n](auto &b) {
         // n - 1 is the last piece, so this is the accepting side of the limit that the cases with
         // an id equal to n test from the other side.
         putU32(b, 5, n - 1);
         putU32(b, 13, n - 1);
       },
       true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case keeps one case's damage out of the next.
    auto bytes = goodBytes;
    c.change(bytes);
    EXPECT_EQ(Tokenizer::fromBytes(bytes).has_value(), c.loads);
  }
}

TEST(TokenizerLoaderTests, DuplicatePiecesFailEvenWithDifferentScores) {
  VocabFile file = smallVocabulary();
  // Plain "hello" differs from the piece that starts with the mark, so this file still loads. That
  // leaves the second "hello" as the only reason for the refusal below.
  file.pieces.push_back({"hello", -1.0f});
  EXPECT_TRUE(Tokenizer::fromBytes(vocabularyBytes(file)).has_value());
  file.pieces.push_back({"hello", -7.0f});
  EXPECT_FALSE(Tokenizer::fromBytes(vocabularyBytes(file)).has_value());
}

TEST(TokenizerLoaderTests, AnyByteAtOffsetFourIsAccepted) {
  auto bytes = vocabularyBytes(smallVocabulary());
  for (int v = 0; v < 256; ++v) {
    bytes[4] = static_cast<std::uint8_t>(v);
    EXPECT_TRUE(Tokenizer::fromBytes(bytes).has_value()) << v;
  }
}

TEST(TokenizerLoaderTests, ReadsTheHeaderInUnknownBeginEndOrder) {
  // The three ids are all different and out of their usual order, so a loader that swapped two
  // header fields would be caught.
  VocabFile file;
  file.unknownID = 2;
  file.beginID = 0;
  file.endID = 1;
  file.pieces = {{"<s>", -1}, {"</s>", -2}, {"<unk>", -3}, {"\xC3\xA9t\xC3\xA9", -4.5f}};
  auto t = Tokenizer::fromBytes(vocabularyBytes(file));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->unkID, 2);
  EXPECT_EQ(t->bosID, 0);
  EXPECT_EQ(t->eosID, 1);
  ASSERT_EQ(t->scores.size(), 4u);
  EXPECT_EQ(t->scores[3], -4.5f);
  // The penalty for an unknown character lies 10 below the lowest score: -4.5 - 10 = -14.5. Real
  // pieces are thus preferred wherever they can cover the text.
  EXPECT_DOUBLE_EQ(t->unkPenalty, -14.5);
  EXPECT_EQ(t->maxLen, 5) << "scalars, not bytes: <unk> has 5, été has 3";
  EXPECT_EQ(t->vocab.pieceCount(), 4);
}

TEST(TokenizerLoaderTests, LongestPieceIsCappedAt32Scalars) {
  VocabFile file = smallVocabulary();
  file.pieces.push_back({std::string(40, 'q'), -1});
  auto t = Tokenizer::fromBytes(vocabularyBytes(file));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->maxLen, 32);
  VocabFile one;
  // With a single piece, 0 is the only id below the count, so all three special ids have to share
  // it.
  one.unknownID = one.beginID = one.endID = 0;
  one.pieces = {{"", -1}};
  auto empty = Tokenizer::fromBytes(vocabularyBytes(one));
  ASSERT_TRUE(empty) << "a single empty piece is a valid file";
  EXPECT_EQ(empty->maxLen, 1) << "never below 1";
}

TEST(VocabIndexTests, FindsEveryPieceAndRefusesDuplicates) {
  // Piece i is the bytes from bounds[i] up to, but not including, bounds[i + 1]. Five pieces
  // therefore need six bounds, and the repeated 6 at the end makes the empty piece with id 4.
  std::vector<std::uint8_t> image = {'a', 'b', 'c', 'a', 'b', 'x'};
  // pieces: "a", "bc", "ab", "x", "" (empty)
  auto index = VocabIndex::make(image, {0, 1, 3, 5, 6, 6});
  ASSERT_TRUE(index);
  // Twice five pieces is 10, and the next power of two is 16. The mask is the size less one, which
  // only works as a mask because the size is a power of two.
  EXPECT_EQ(index->table.size(), 16u);
  EXPECT_EQ(index->mask, 15u);
  const std::uint8_t bc[] = {'b', 'c'};
  const std::uint8_t ab[] = {'a', 'b'};
  const std::uint8_t zz[] = {'z', 'z'};
  EXPECT_EQ(index->find(bc, 2), 1);
  EXPECT_EQ(index->find(ab, 2), 2);
  // The same buffer with length 1 is the piece "a": the length passed in decides what is looked
  // up, not what follows in memory.
  EXPECT_EQ(index->find(ab, 1), 0);
  EXPECT_EQ(index->find(zz, 2), std::nullopt);
  EXPECT_EQ(index->find(zz, 0), 4) << "the empty piece";

  // A single bound, or none at all, describes no piece, and an index without pieces is refused.
  EXPECT_FALSE(VocabIndex::make(image, {0}));
  EXPECT_FALSE(VocabIndex::make(image, {}));
  EXPECT_FALSE(VocabIndex::make({'a', 'b', 'a', 'b'}, {0, 2, 4})) << "identical pieces";
  EXPECT_FALSE(VocabIndex::make(image, {0, 9})) << "bound past the image";
  EXPECT_FALSE(VocabIndex::make(image, {3, 1})) << "descending bounds";

  // An image of no bytes (its data may be null): one empty piece, found from no bytes at all.
  auto nothing = VocabIndex::make({}, {0, 0});
  ASSERT_TRUE(nothing);
  // A null pointer is fine with length 0, because there is no byte to read.
  EXPECT_EQ(nothing->find(nullptr, 0), 0);
  EXPECT_EQ(nothing->find(zz, 1), std::nullopt);
  EXPECT_FALSE(VocabIndex::make({}, {0, 0, 0})) << "two empty pieces";
}

TEST(VocabIndexTests, TableIsTheSmallestPowerOfTwoOfTwiceTheCount) {
  struct Case {
    int pieces;
    std::size_t tableSize;
  };
  // The sizes follow from doubling the count and rounding up, but never below 16: 8 gives 16
  // exactly, 9 gives 18 and so 32, 17 gives 34 and so 64, 100 gives 200 and so 256.
  const Case cases[] = {{1, 16}, {8, 16}, {9, 32}, {16, 32}, {17, 64}, {100, 256}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.pieces);
    std::vector<std::uint8_t> image;
    std::vector<std::int32_t> bounds{0};
    for (int i = 0; i < c.pieces; ++i) {
      std::string s = "p" + std::to_string(i);
      image.insert(image.end(), s.begin(), s.end());
      bounds.push_back(static_cast<std::int32_t>(image.size()));
    }
    auto index = VocabIndex::make(image, bounds);
    ASSERT_TRUE(index);
    EXPECT_EQ(index->table.size(), c.tableSize);
    // Looks up every piece again, so entries lost or overwritten while the table was filled would
    // show. Names such as "p1" and "p10" share a beginning and must still be told apart.
    for (int i = 0; i < c.pieces; ++i) {
      std::string s = "p" + std::to_string(i);
      EXPECT_EQ(index->find(reinterpret_cast<const std::uint8_t *>(s.data()), s.size()), i);
    }
  }
}

TEST(VocabIndexTests, HashIsFNV1a64) {
  // No bytes leave the starting value untouched. The one-byte case below then fixes the order of
  // the steps, xor first and multiplication second, since the other order gives a different hash.
  EXPECT_EQ(VocabIndex::hash(nullptr, 0), 0xcbf29ce484222325ULL);
  const std::uint8_t a[] = {'a'};
  EXPECT_EQ(VocabIndex::hash(a, 1), 0xaf63dc4c8601ec8cULL);
}

TEST(TokenizerTests, SegmentsPreparedText) {
  const VocabFile file = smallVocabulary();
  const Tokenizer tok = load(file);
  struct Case {
    const char *name;
    std::string text;
    std::vector<std::string> pieces;
  };
  // Text is prepared before pieces are looked up: spaces become marks, and compatibility
  // characters are replaced, so U+FB01 turns into "f" and "i". The literal with the no-break space
  // is split in two because the "a" after \xA0 would otherwise be read as another hex digit.
  const Case cases[] = {
      {"two words", "hello world", {kMark + "hello", kMark + "world"}},
      {"leading and trailing spaces", "  hello world  ", {kMark + "hello", kMark + "world"}},
      {"doubled space", "hello  world", {kMark + "hello", kMark + "world"}},
      {"empty text", "", {kMark}},
      {"spaces only", "    ", {kMark}},
      {"unknown word falls back to letters", "hi", {kMark, "h", "i"}},
      {"tab stays", "a\tb", {kMark, "a", "\t", "b"}},
      {"no-break space becomes a space",
       "is\xC2\xA0"
       "at",
       {kMark + "is", kMark + "at"}},
      {"full-width capital A is the ASCII letter", "\xEF\xBC\xA1", {kMark, "A"}},
      {"ligature fi", "\xEF\xAC\x81", {kMark, "f", "i"}},
      {"two rare emoji",
       "\xF0\x9F\xA6\x80\xF0\x9F\xA6\x80",
       {kMark, "\xF0\x9F\xA6\x80", "\xF0\x9F\xA6\x80"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pieceTexts(tok.tokenize(c.text)), c.pieces);
  }
}

TEST(TokenizerTests, UnknownScalarsGetTheUnknownIdEachOnTheirOwn) {
  const VocabFile file = smallVocabulary();
  const Tokenizer tok = load(file);
  auto tokens = tok.tokenize("\xF0\x9F\xA6\x80\xF0\x9F\xA6\x80"); // 🦀🦀
  // Mark, crab, crab: neighbouring unknown characters are not merged into one token, and each
  // keeps its own scalar although both share the unknown id.
  ASSERT_EQ(tokens.size(), 3u);
  EXPECT_EQ(tokens[0].id, idOf(file, kMark));
  EXPECT_EQ(tokens[1].id, tok.unkID);
  EXPECT_EQ(tokens[2].id, tok.unkID);
  EXPECT_EQ(tokens[1].scalars, std::vector<char32_t>{U'\U0001F980'});

  auto full = tok.tokenize("\xEF\xBC\xA1");
  ASSERT_EQ(full.size(), 2u);
  EXPECT_EQ(full[1].id, idOf(file, "A"));
}

TEST(TokenizerTests, EmptyTextWithoutAMarkPieceIsOneUnknownToken) {
  VocabFile file;
  file.unknownID = 0;
  file.beginID = file.endID = 1;
  // Nothing here matches the mark, yet even an empty text is prepared to a single mark. It has to
  // come out as an unknown token instead of an empty list.
  file.pieces = {{"<unk>", 0}, {"<s>", 0}, {"a", -1}};
  const Tokenizer tok = load(file);
  auto tokens = tok.tokenize("");
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].id, 0);
  EXPECT_EQ(tokens[0].scalars, std::vector<char32_t>{U'\u2581'});
}

TEST(TokenizerTests, EqualTotalsChooseTheLongestPiece) {
  VocabFile file;
  // All scores are exact in binary, so the totals tie exactly and not just nearly. "a" alone is no
  // piece: a path through it would pay the unknown penalty of -14 and is out of the running.
  file.pieces = {{"<unk>", 0},         {"<s>", 0},   {"</s>", 0},    {kMark + "ab", -4.0f},
                 {kMark + "a", -2.0f}, {"b", -2.0f}, {kMark, -1.0f}, {"ab", -3.0f}};
  const Tokenizer tok = load(file);
  // ▁ab (-4) against ▁a + b (-2 - 2) and ▁ + ab (-1 - 3): all equal, the longest wins.
  auto tokens = tok.tokenize("ab");
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].id, 3);
  // A strictly better split still wins; of the two equal splits, the one whose last piece
  // starts first (▁ + ab) is found first and kept.
  file.pieces[3].score = -4.5f;
  // The file is loaded again because the first tokenizer still holds the old score. The whole
  // piece now costs -4.5 and both splits cost -4.
  auto better = load(file).tokenize("ab");
  ASSERT_EQ(better.size(), 2u);
  EXPECT_EQ(better[0].id, 6);
  EXPECT_EQ(better[1].id, 7);
}

TEST(TokenizerTests, ExtremeScoresStillCoverEveryScalar) {
  struct Case {
    const char *name;
    float lowest;
  };
  const Case cases[] = {
      {"huge negative", -1e30f},
      {"negative infinity", -std::numeric_limits<float>::infinity()},
      {"NaN", std::numeric_limits<float>::quiet_NaN()},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    VocabFile file;
    // The mark and "a" are not in the vocabulary, so they take the unknown penalty, which is
    // derived from the lowest score and becomes just as extreme. Adding 10 to such a number
    // changes nothing, and comparisons with NaN are false, yet a path through all three characters
    // must still be found.
    file.pieces = {{"<unk>", 0}, {"<s>", 0}, {"</s>", c.lowest}, {"b", c.lowest}};
    auto tokens = load(file).tokenize("ab");
    EXPECT_EQ(pieceTexts(tokens), (std::vector<std::string>{kMark, "a", "b"}));
  }
}

TEST(TokenizerTests, TokensRebuildThePreparedText) {
  const Tokenizer tok = load(smallVocabulary());
  struct Case {
    const char *name;
    std::string text;
    std::string prepared;
  };
  // Trimming and collapsing apply to spaces, not to marks already in the text: "x " followed by a
  // mark keeps two marks at the end. Line breaks and tabs are not spaces here and stay as they
  // are.
  const Case cases[] = {
      {"plain", "the name is John", kMark + "the" + kMark + "name" + kMark + "is" + kMark + "John"},
      {"spaces trimmed and collapsed", "  a   b ", kMark + "a" + kMark + "b"},
      {"line break kept", "a \nb", kMark + "a" + kMark + "\nb"},
      {"mark in the text", kMark + "x", kMark + kMark + "x"},
      {"invalid UTF-8 repaired", "a\xFF", kMark + "a\xEF\xBF\xBD"},
      {"empty", "", kMark},
      {"only spaces", "   ", kMark},
      {"mark at the end kept", "x" + kMark, kMark + "x" + kMark},
      {"mark after a space kept", "x " + kMark, kMark + "x" + kMark + kMark},
      {"no-break spaces normalised, then collapsed", "a\u00A0\u00A0b ", kMark + "a" + kMark + "b"},
      {"ligature split", "\uFB01ne", kMark + "fine"},
      {"astral scalar", "\U0001F980 a", kMark + "\U0001F980" + kMark + "a"},
      {"tab kept", "a\tb", kMark + "a\tb"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8(Tokenizer::prepare(c.text)), c.prepared);
    std::vector<char32_t> joined;
    for (const auto &t : tok.tokenize(c.text)) {
      EXPECT_FALSE(t.scalars.empty());
      EXPECT_GE(t.id, 0);
      // Keeps the id usable as an index into the scores, for unknown tokens too.
      EXPECT_LT(t.id, static_cast<int>(tok.scores.size()));
      joined.insert(joined.end(), t.scalars.begin(), t.scalars.end());
    }
    EXPECT_EQ(utf8(joined), c.prepared);
  }
}

} // namespace
} // namespace vkl

namespace vkl {
namespace {

// The tokenizer keeps its working buffers between calls: calls that grow, shrink and overlap on
// one tokenizer give what a tokenizer without kept buffers gives.
TEST(TokenizerTests, KeptBuffersGiveTheResultsOfFreshOnes) {
  const Tokenizer tok = load(smallVocabulary());
  // A copy has the same vocabulary, so the buffers are the only difference between the two
  // tokenizers.
  Tokenizer fresh = tok;
  fresh.scratch.reset(); // no pool: a set of buffers of its own per call
  std::mt19937 random(11);
  const char *words[] = {"hello",  "world", "the", "name", "is",
                         "John",   "Smith", "at",  "xyz",  "\xF0\x9F\xA6\x80",
                         "Zürich", "  "};
  auto textOf = [&](std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
      text += words[random() % std::size(words)];
      text += ' ';
    }
    return text;
  };
  // Long texts are followed by very short ones, so anything left over from 40000 words would leak
  // into the result for one or five words. The count of 0 gives an empty text.
  const std::size_t wordCounts[] = {2000, 3, 0, 40000, 1, 700, 40000, 5};
  std::vector<std::string> texts;
  for (std::size_t count : wordCounts) {
    texts.push_back(textOf(count));
  }
  std::vector<std::vector<Tokenizer::Token>> expected;
  for (const auto &text : texts) {
    expected.push_back(fresh.tokenize(text));
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE("text " + std::to_string(i) + " of " + std::to_string(wordCounts[i]) + " words");
    EXPECT_EQ(tok.tokenize(texts[i]), expected[i]);
  }

  constexpr std::size_t kThreads = 4;
  // One slot per thread: no two threads write the same element, so no lock is needed.
  std::vector<int> mismatches(kThreads, 0);
  {
    // The threads join when this vector goes out of scope at the end of the block. Without the
    // inner block the counts below would be read while threads were still writing them.
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (std::size_t round = 0; round < 6; ++round) {
          // Each thread starts one text further on, so texts of different lengths are in work at
          // the same time. Thread 3, for example, takes texts 3, 4, 5, 6, 7 and 0.
          const std::size_t i = (t + round) % texts.size();
          if (tok.tokenize(texts[i]) != expected[i]) {
            ++mismatches[t];
          }
        }
      });
    }
  }
  for (std::size_t t = 0; t < kThreads; ++t) {
    EXPECT_EQ(mismatches[t], 0) << "thread " << t;
  }
}

TEST(PieceSegmentationTests, EarlyStopGivesTheSameSegmentationAsTheFullScan) {
  // Random small vocabularies over a tiny alphabet (with a two-byte letter), random texts: the
  // walk that stops once no piece continues must agree with the one that tries every length.
  std::mt19937 rng(1234);
  const std::vector<std::string> alphabet = {"a", "b", "\xC3\xA9", " "};
  auto randomText = [&](int scalars) {
    std::string s;
    for (int i = 0; i < scalars; ++i) {
      s += alphabet[rng() % alphabet.size()];
    }
    return s;
  };
  for (int round = 0; round < 200; ++round) {
    VocabFile file;
    file.pieces = {{"<unk>", 0}, {"<s>", 0}, {"</s>", 0}};
    std::set<std::string> seen;
    for (int i = 0; i < 12; ++i) {
      std::string piece = (rng() % 2 ? kMark : "") + randomText(1 + rng() % 5);
      // The loader refuses duplicate pieces, so a repeated random piece is left out and the
      // vocabulary may have fewer than 12 of them.
      if (seen.insert(piece).second) {
        // Whole scores from 0 down to -7 make exact ties common, so the two walks must also agree
        // on how ties are settled.
        file.pieces.push_back({piece, -static_cast<float>(rng() % 8)});
      }
    }
    auto tok = Tokenizer::fromBytes(vocabularyBytes(file));
    ASSERT_TRUE(tok);
    for (int t = 0; t < 10; ++t) {
      const auto scalars = Tokenizer::prepare(randomText(rng() % 30));
      std::vector<std::uint8_t> bytes;
      // Scalar i occupies the bytes from offsets[i] to offsets[i + 1], and the entry added after
      // the loop closes the last one. A mark followed by é gives 0, 3, 5.
      std::vector<std::uint32_t> offsets;
      for (char32_t c : scalars) {
        offsets.push_back(static_cast<std::uint32_t>(bytes.size()));
        std::string one = utf8({c});
        bytes.insert(bytes.end(), one.begin(), one.end());
      }
      offsets.push_back(static_cast<std::uint32_t>(bytes.size()));
      PieceModel full{tok->vocab.lookup(), tok->scores.data(), tok->maxLen,
                      tok->unkID,          tok->unkPenalty,    nullptr};
      // Copied from the full model, so the continuation table is the only difference. The null
      // pointer in the other one means that every length is tried.
      PieceModel pruned = full;
      pruned.continuations = &tok->continuations;
      auto a = bestSegmentation(bytes, offsets, full);
      auto b = bestSegmentation(bytes, offsets, pruned);
      // Stops the test on different lengths, because the loop below reads both lists by the same
      // index.
      ASSERT_EQ(a.size(), b.size());
      for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].id, b[i].id);
        EXPECT_EQ(a[i].begin, b[i].begin);
        EXPECT_EQ(a[i].end, b[i].end);
      }
    }
  }
}

} // namespace
} // namespace vkl
