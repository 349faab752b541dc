/*
 * Tests the tokenizer from its binary vocabulary up to the ids it gives for a text. The helpers
 * build a vocabulary in memory, serialize it and load it through fromBytes, so the tests work on
 * what the real parser made of the bytes. Together they follow the path of a text: normalization,
 * preparation with U+2581 in place of spaces, the cut with the best total score, and the ids. The
 * last test holds the chosen cut against an exhaustive search that uses the same scores, index and
 * unknown penalty.
 */
#include "Tagora/Tokenizer.hpp"

#include "PlatformSupport/UTF8.hpp"
#include "VocabWriter/VocabWriter.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <random>

namespace vkl::tagora {
namespace {

using testsupport::VocabFile;
using testsupport::VocabLayout;
using testsupport::VocabPiece;
using testsupport::vocabularyBytes;

const std::string kMark = "\xE2\x96\x81"; // ▁

// Joins code points into UTF-8, so that tokens can be compared with the byte strings of the tables
// and looked up in the index.
std::string utf8(const std::vector<char32_t> &scalars) {
  std::string out;
  for (char32_t c : scalars)
    appendUTF8(out, c);
  return out;
}

// Ids are positions in the piece list. The begin and end ids are written as 1 and 2 even for a
// vocabulary with only two pieces; such a file still loads, because the loader does not compare
// these two with the count.
VocabFile vocabulary(std::vector<VocabPiece> pieces, std::uint32_t unknownID = 0) {
  VocabFile file;
  file.layout = VocabLayout::tgtk;
  file.unknownID = unknownID;
  file.beginID = 1;
  file.endID = 2;
  file.pieces = std::move(pieces);
  return file;
}

// "<unk>", "<s>", "</s>", "▁", the lower-case letters, "H", and a few words.
VocabFile wordVocabulary() {
  // The order fixes the ids: the mark is 3, a to z are 4 to 29, H is 30 and the three words are 31
  // to 33. No other capital has a piece of its own, which the HELLO case relies on.
  VocabFile file = vocabulary({{"<unk>", 0}, {"<s>", 0}, {"</s>", 0}, {kMark, -2}});
  for (char c = 'a'; c <= 'z'; ++c)
    file.pieces.push_back({std::string(1, c), -5});
  file.pieces.push_back({"H", -5});
  for (const char *word : {"hello", "world", "Hello"})
    file.pieces.push_back({kMark + word, -3});
  return file;
}

// A refused vocabulary is recorded as a failure and the caller goes on with an empty tokenizer;
// ASSERT_TRUE would not compile in a function that returns a value.
Tokenizer load(const VocabFile &file) {
  std::optional<Tokenizer> tokenizer = Tokenizer::fromBytes(vocabularyBytes(file));
  EXPECT_TRUE(tokenizer.has_value());
  return tokenizer ? std::move(*tokenizer) : Tokenizer{};
}

// Gives the first match, while the tokenizer's index keeps the last of equal pieces, so it suits
// only vocabularies without duplicates. A missing text gives -1, which matches no position.
int idOf(const VocabFile &file, const std::string &text) {
  for (std::size_t i = 0; i < file.pieces.size(); ++i)
    if (file.pieces[i].text == text)
      return static_cast<int>(i);
  return -1;
}

std::vector<std::string> texts(const std::vector<Tokenizer::Token> &tokens) {
  std::vector<std::string> out;
  for (const Tokenizer::Token &token : tokens)
    out.push_back(utf8(token.scalars));
  return out;
}

// Takes the bytes by value, so the caller's vector stays intact and calls can be nested to change
// several fields. The low byte goes first: 7 becomes 07 00 00 00. The four bytes starting at the
// offset must lie inside the vector.
std::vector<std::uint8_t> withU32(std::vector<std::uint8_t> bytes, std::size_t at,
                                  std::uint32_t value) {
  for (int i = 0; i < 4; ++i)
    bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  return bytes;
}

TEST(TagoraTokenizerTests, ReadsOnlyFilesOfItsLayout) {
  // The offsets below follow the layout: 4 bytes of magic, one skipped byte, the unknown, begin
  // and end ids at 5, 9 and 13, and the piece count at 17, which makes a header of 21 bytes. Four
  // 4-byte scores, four 2-byte lengths and 14 bytes of text follow, 59 bytes in all.
  const VocabFile good = vocabulary({{"<unk>", -1}, {"<s>", -2}, {"</s>", -3}, {"ab", -4}});
  const std::vector<std::uint8_t> bytes = vocabularyBytes(good);
  std::vector<std::uint8_t> trailing = bytes;
  trailing.push_back('x');
  std::vector<std::uint8_t> headerOnly = bytes;
  headerOnly.resize(Tokenizer::headerBytes);
  // A count of 1 passes the rule against n = 0, so the refusal comes from the missing score and
  // length and not from the count itself.
  headerOnly = withU32(headerOnly, 17, 1);
  std::vector<std::uint8_t> blotti = bytes;
  std::memcpy(blotti.data(), "BLTK", 4);
  std::vector<std::uint8_t> skippedByte = bytes;
  skippedByte[4] = 0xFF;
  std::vector<std::uint8_t> pieceTooLong = bytes;
  // Skips the header, the four scores and the lengths of the three pieces before "ab": 21 + 16 + 6
  // = 43.
  pieceTooLong[Tokenizer::headerBytes + 4 * 4 + 2 * 3] = 3; // "ab" claims 3 bytes
  std::vector<std::uint8_t> pieceShort = bytes;
  pieceShort[Tokenizer::headerBytes + 4 * 4 + 2 * 3] = 1; // "ab" claims 1: a byte is left over
  std::vector<std::uint8_t> twentyBytes(bytes.begin(), bytes.begin() + 20);

  struct Case {
    const char *name;
    std::vector<std::uint8_t> bytes;
    bool accepted;
  };
  // A count of 7 cannot fit even without text: seven scores and lengths take 42 bytes and only 38
  // follow the header. The unknown id is accepted at 3 and refused at 4, the first value outside
  // the four pieces.
  const Case cases[] = {
      {"the good file", bytes, true},
      {"the skipped byte is not read", skippedByte, true},
      {"one trailing byte", trailing, false},
      {"21 bytes: the header alone", headerOnly, false},
      {"20 bytes", twentyBytes, false},
      {"the redaction model's magic", blotti, false},
      {"n = 0", withU32(bytes, 17, 0), false},
      {"n negative as a signed value", withU32(bytes, 17, 0x80000000u), false},
      {"n too large for the size", withU32(bytes, 17, 7), false},
      {"a piece past the end", pieceTooLong, false},
      {"a piece shorter than its bytes", pieceShort, false},
      {"unknown id = n", withU32(bytes, 5, 4), false},
      {"unknown id n - 1", withU32(bytes, 5, 3), true},
      {"unknown id of 2^31 reads negative", withU32(bytes, 5, 0x80000000u), false},
      {"begin and end ids are not compared", withU32(withU32(bytes, 9, 99), 13, 0xFFFFFFFFu), true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Tokenizer::fromBytes(c.bytes).has_value(), c.accepted);
  }

  const Tokenizer tokenizer =
      *Tokenizer::fromBytes(withU32(withU32(bytes, 9, 99), 13, 0xFFFFFFFFu));
  EXPECT_EQ(tokenizer.unkID(), 0);
  EXPECT_EQ(tokenizer.bosID(), 99);
  EXPECT_EQ(tokenizer.eosID(), -1) << "taken as a signed value, kept as it is";
  EXPECT_EQ(tokenizer.scores(), (std::vector<float>{-1, -2, -3, -4}));
  // The lowest score, -4, less 10. The longest piece, checked next, is "<unk>" with 5 code points.
  EXPECT_DOUBLE_EQ(tokenizer.unkPenalty(), -14.0);
  EXPECT_EQ(tokenizer.maxLen(), 5);
}

TEST(TagoraTokenizerTests, BuildsThePieceMapAndItsLongestPiece) {
  const std::string forty(40, 'q');
  struct Case {
    const char *name;
    VocabFile file;
    std::vector<std::pair<std::string, int>> lookups; // text → id, -1 for none
    int maxLen;
  };
  // The limit of 32 concerns matching only: the 40-letter piece is still in the index and a lookup
  // finds it. The two spellings of U+00E9 share one entry, so the id of the later piece answers
  // for both.
  const Case cases[] = {
      {"a duplicate maps to the later id",
       vocabulary({{"<unk>", 0}, {"ab", -1}, {"cd", -2}, {"ab", -3}}),
       {{"ab", 3}, {"cd", 2}, {"abc", -1}},
       5},
      {"canonically equal spellings are one piece, the later wins",
       vocabulary({{"<unk>", 0}, {"e\xCC\x81", -1}, {"\xC3\xA9", -2}}),
       {{"\xC3\xA9", 2}, {"e\xCC\x81", 2}},
       5},
      {"a 40-code-point piece caps the longest at 32",
       vocabulary({{"<unk>", 0}, {forty, -1}}),
       {{forty, 1}},
       32},
      {"all pieces empty: the longest is 1", vocabulary({{"", 0}, {"", -1}}), {{"", 1}}, 1},
      {"the longest counts code points, not bytes",
       vocabulary({{"x", 0}, {"\xE2\x96\x81\xE2\x96\x81", -1}}),
       {{"\xE2\x96\x81\xE2\x96\x81", 1}},
       2},
      {"invalid UTF-8 is read as U+FFFD",
       vocabulary({{"x", 0}, {"a\xFF", -1}}),
       {{"a\xEF\xBF\xBD", 1}},
       2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Tokenizer> tokenizer = Tokenizer::fromBytes(vocabularyBytes(c.file));
    // Ends the test on failure, since the lines below dereference the optional.
    ASSERT_TRUE(tokenizer);
    EXPECT_EQ(tokenizer->maxLen(), c.maxLen);
    for (const auto &[text, id] : c.lookups) {
      SCOPED_TRACE(text);
      // A miss is turned into -1 to match the table: "abc" has no entry although "ab" has one.
      EXPECT_EQ(tokenizer->index().find(text).value_or(-1), id);
    }
  }

  // The 40-code-point piece is never matched: a run of 40 "q" is unknown code points.
  const Tokenizer capped = load(vocabulary({{"<unk>", 0}, {forty, 5}}));
  // The 41st token is the leading mark, which this vocabulary lacks too. With a score of 5 the
  // long piece would easily beat 40 penalties, so the length limit alone keeps it out.
  EXPECT_EQ(capped.encode(forty), std::vector<int>(41, 0));
}

TEST(TagoraTokenizerTests, NormalisesLikeTheTopicModel) {
  struct Case {
    const char *name;
    std::string text;
    std::string normalized;
  };
  // Literals are broken after a hex escape because a following b or c would be read as part of it.
  // Texts with U+0000 need the explicit length, or they would end there. Plain NFKC turns U+FF5E
  // into an ASCII tilde, so the tilde rows show that this code point bypasses that mapping while
  // the letters around it still go through it.
  const Case cases[] = {
      {"controls dropped",
       "a\x07"
       "b\x7F"
       "c\x01\x1F",
       "abc"},
      {"U+008F and U+009F dropped, U+0080 kept",
       "a\xC2\x8F"
       "b\xC2\x9F"
       "c\xC2\x80",
       "abc\xC2\x80"},
      {"U+0000 kept", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"tab, line feed, form feed and return", "a\tb\nc\fd\re", "a b c d e"},
      {"vertical tab is a control", "a\vb", "ab"},
      {"no-break space, zero-width space, line separator, BOM",
       "a\xC2\xA0"
       "b\xE2\x80\x8B"
       "c\xE2\x80\xA8"
       "d\xEF\xBB\xBF"
       "e",
       "a b c d e"},
      {"U+2581 and U+3000 act as spaces",
       "a\xE2\x96\x81"
       "b\xE3\x80\x80"
       "c",
       "a b c"},
      {"U+FFFD and invalid UTF-8 become spaces",
       "a\xEF\xBF\xBD"
       "b\xFF"
       "c",
       "a b c"},
      {"the full-width tilde survives",
       "a\xEF\xBD\x9E"
       "b",
       "a\xEF\xBD\x9E"
       "b"},
      {"full-width letters become ASCII around the tilde",
       "\xEF\xBC\xA1\xEF\xBD\x9E\xEF\xBC\xA2\xEF\xBD\x9E",
       "A\xEF\xBD\x9E"
       "B\xEF\xBD\x9E"},
      {"U+FF21 becomes A", "\xEF\xBC\xA1", "A"},
      {"a ligature decomposes", "\xEF\xAC\x81", "fi"},
      {"decomposed letters compose", "e\xCC\x81", "\xC3\xA9"},
      {"case is kept", "Hello WORLD", "Hello WORLD"},
      {"spaces are not folded here", "  a  ", "  a  "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Runs of spaces and outer spaces pass through this step unchanged; they are folded later,
    // when the text is prepared for cutting.
    EXPECT_EQ(Tokenizer::nmtNormalize(c.text), c.normalized);
  }
}

TEST(TagoraTokenizerTests, SegmentsIntoTheBestPieces) {
  // The words win by score: the mark with "hello" costs -3 as one piece, against -2 for the mark
  // and -5 for each of five letters, -27 in total.
  const VocabFile file = wordVocabulary();
  const Tokenizer tokenizer = load(file);
  const int mark = idOf(file, kMark);
  struct Case {
    const char *name;
    std::string text;
    std::vector<std::string> pieces;
    std::vector<int> ids; // empty: the ids of `pieces`
  };
  // Each expected row starts with the mark, because preparation puts it before the text even when
  // the text is empty. A run of spaces becomes a single mark and outer spaces add none, so two
  // spaces between the words change nothing.
  const Case cases[] = {
      {"the empty text", "", {kMark}, {}},
      {"spaces, tabs and line breaks", " \t\r\n  ", {kMark}, {}},
      {"two words", "hello world", {kMark + "hello", kMark + "world"}, {}},
      {"two spaces between", "hello  world", {kMark + "hello", kMark + "world"}, {}},
      {"spaces around", " hello world ", {kMark + "hello", kMark + "world"}, {}},
      {"a no-break space", "hello\xC2\xA0world", {kMark + "hello", kMark + "world"}, {}},
      {"U+2581 in the input", "hello\xE2\x96\x81world", {kMark + "hello", kMark + "world"}, {}},
      {"case kept: Hello is its own piece", "Hello", {kMark + "Hello"}, {}},
      {"case kept: HELLO",
       "HELLO",
       {kMark, "H", "E", "L", "L", "O"},
       {mark, idOf(file, "H"), 0, 0, 0, 0}},
      {"controls vanish", "hel\x07lo", {kMark + "hello"}, {}},
      {"U+0000 is unknown",
       std::string("a\0", 2),
       {kMark, "a", std::string(1, '\0')},
       {mark, idOf(file, "a"), 0}},
      {"unknown code points stay one token each",
       "\xC3\x9F\xC3\x9F",
       {kMark, "\xC3\x9F", "\xC3\x9F"},
       {mark, 0, 0}},
      {"full-width letters fold before cutting",
       "\xEF\xBD\x88\xEF\xBD\x85llo",
       {kMark + "hello"},
       {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Tokenizer::Token> tokens = tokenizer.tokenize(c.text);
    EXPECT_EQ(texts(tokens), c.pieces);
    std::vector<int> ids = c.ids;
    // Rows with unknown code points list their ids themselves, because idOf gives -1 for "E" where
    // the tokenizer gives the unknown id 0.
    if (ids.empty())
      for (const std::string &piece : c.pieces)
        ids.push_back(idOf(file, piece));
    std::vector<int> tokenIDs;
    for (const Tokenizer::Token &token : tokens)
      tokenIDs.push_back(token.id);
    EXPECT_EQ(tokenIDs, ids);
    EXPECT_EQ(tokenizer.encode(c.text), ids);
  }

  // Without "▁" the empty text is the unknown id.
  const Tokenizer bare = load(vocabulary({{"<unk>", 0}, {"a", -1}}));
  EXPECT_EQ(bare.encode(""), std::vector<int>{0});
  EXPECT_EQ(bare.encode(" \n\t"), std::vector<int>{0});
}

TEST(TagoraTokenizerTests, BreaksTiesTowardTheLongerPiece) {
  // "▁ab" scores -2 whole, or -1 + -1 as "▁a" and "b": the longer piece wins the tie.
  const VocabFile file = vocabulary(
      {{"<unk>", 0}, {kMark + "a", -1}, {"b", -1}, {kMark + "ab", -2}, {"z", -12}, {"y", 0}});
  const Tokenizer tokenizer = load(file);
  // The piece "z" sets the lowest score, so the penalty is -12 - 10. At -22 for an unknown code
  // point, no cut through the unknown id can come near the tie at -2.
  EXPECT_DOUBLE_EQ(tokenizer.unkPenalty(), -22.0);
  EXPECT_EQ(tokenizer.encode("ab"), (std::vector<int>{3}));
  // A score of minus infinity makes every candidate unreachable by comparison; each code point
  // still gets a token.
  const Tokenizer unbounded =
      load(vocabulary({{"<unk>", 0}, {"a", -std::numeric_limits<float>::infinity()}}));
  // The three zeros stand for the mark, "a" and "b". Even "a" gets 0 instead of its id 1: its
  // score is minus infinity, and so is the penalty derived from it, so its piece never wins a
  // comparison.
  EXPECT_EQ(unbounded.encode("ab"), (std::vector<int>{0, 0, 0}));
}

// The best total over every segmentation of the prepared text, tried exhaustively.
double bruteForceBest(const Tokenizer &tokenizer, const std::vector<char32_t> &scalars,
                      std::size_t from) {
  // The end of the text adds nothing to the total. Each call tries every length for the next piece
  // and recurses on the rest, so n code points have 2^(n-1) cuts: at most 512 for the ten code
  // points that the random test can prepare.
  if (from == scalars.size())
    return 0;
  double best = -std::numeric_limits<double>::infinity();
  for (std::size_t end = from + 1; end <= scalars.size(); ++end) {
    // The inner braces build a vector from the pair of iterators.
    const std::string piece = utf8({scalars.begin() + from, scalars.begin() + end});
    double step = -std::numeric_limits<double>::infinity();
    // The index can hold pieces beyond the matching limit, so the length is checked before the
    // lookup, as the tokenizer would not use them.
    if (end - from <= static_cast<std::size_t>(tokenizer.maxLen()))
      if (std::optional<int> id = tokenizer.index().find(piece))
        step = tokenizer.scores()[static_cast<std::size_t>(*id)];
    // A single code point may also be taken as unknown, so the better of its piece score and the
    // penalty counts. Longer stretches have no such way out.
    if (end == from + 1)
      step = std::max(step, tokenizer.unkPenalty());
    // A stretch that is no piece is dropped here, before the recursion explores the rest of the
    // text behind it.
    if (step > -std::numeric_limits<double>::infinity())
      best = std::max(best, step + bruteForceBest(tokenizer, scalars, end));
  }
  return best;
}

TEST(TagoraTokenizerTests, FindsTheBestTotalOnRandomVocabularies) {
  // The fixed seed makes a failing round repeatable with the same standard library; the
  // distributions may draw other values with another one.
  std::mt19937 random(20261216);
  const std::string letters = "abc";
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    VocabFile file = vocabulary({{"<unk>", 0}});
    // Three letters and pieces of one to four letters make overlaps frequent, so several cuts
    // compete for the same text.
    std::uniform_int_distribution<int> length(1, 4), letter(0, 2), pieceCount(3, 12);
    std::uniform_real_distribution<float> score(-8.0f, 0.0f);
    const int count = pieceCount(random);
    for (int p = 0; p < count; ++p) {
      std::string text = (random() % 3 == 0) ? kMark : "";
      for (int k = length(random); k > 0; --k)
        text += letters[static_cast<std::size_t>(letter(random))];
      // The same text can be drawn twice. The check and the search then both use the score of the
      // id that the index gives, which is the later one.
      file.pieces.push_back({text, score(random)});
    }
    const Tokenizer tokenizer = load(file);
    for (int sample = 0; sample < 5; ++sample) {
      std::string text;
      for (int k = std::uniform_int_distribution<int>(0, 9)(random); k > 0; --k)
        text += (random() % 4 == 0) ? ' ' : letters[static_cast<std::size_t>(letter(random))];
      SCOPED_TRACE(text);
      // These are the code points that tokenize cuts, which lets the test check that the joined
      // tokens give back this very sequence with nothing lost or added.
      const std::vector<char32_t> scalars = Tokenizer::prepare(text);
      const std::vector<Tokenizer::Token> tokens = tokenizer.tokenize(text);
      double total = 0;
      std::vector<char32_t> covered;
      for (const Tokenizer::Token &token : tokens) {
        covered.insert(covered.end(), token.scalars.begin(), token.scalars.end());
        const std::optional<int> id = tokenizer.index().find(utf8(token.scalars));
        // The unknown id alone does not prove an unknown token, since a match of piece 0 would
        // carry it too. The index decides: no entry, or another id, means one unmatched code point
        // that is charged the penalty.
        if (token.id == tokenizer.unkID() && id != token.id) {
          EXPECT_EQ(token.scalars.size(), 1u);
          total += tokenizer.unkPenalty();
        } else {
          // An empty optional equals no id, so this stops the test before a token without an entry
          // is used to index the scores.
          ASSERT_EQ(id, token.id);
          total += tokenizer.scores()[static_cast<std::size_t>(token.id)];
        }
      }
      EXPECT_EQ(covered, scalars);
      // Only totals are compared, since different cuts can tie. The loop adds from the front and
      // the search from the back, so rounding may differ in the last digits.
      EXPECT_NEAR(total, bruteForceBest(tokenizer, scalars, 0), 1e-9);
    }
  }
}

} // namespace
} // namespace vkl::tagora
