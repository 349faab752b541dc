/*
 * Tests how text is split into sentences and packed into chunks of limited size. Ranges are
 * half-open and count UTF-16 units, so ASCII examples can be reckoned in characters. Chunking
 * holds the largest chunk size and the number of pieces repeated from one chunk to the next. Text
 * within the limit comes back whole; longer text is split into sentences, overlong ones are cut
 * further, and the pieces are packed.
 */
#include "Blotti/Chunking.hpp"

#include <gtest/gtest.h>

namespace vkl {
namespace {

std::vector<std::string> sentenceTexts(const std::string &text) {
  UTF16Text t(text);
  std::vector<std::string> out;
  for (const auto &r : Chunks::sentences(t)) {
    out.push_back(t.slice(r.lower, r.upper));
  }
  return out;
}

TEST(ChunkingTests, SentencesFollowTerminatorsClosersAndAbbreviations) {
  struct Case {
    const char *name;
    std::string text;
    std::vector<std::string> sentences;
  };
  // A full stop does not end a sentence after a known abbreviation or a single letter, nor between
  // digits. "U.S." has two letters and so does split, as does "1.", a digit being no initial.
  // Closing quotation marks and parentheses stay with the sentence they end.
  const Case cases[] = {
      {"abbreviation", "Dr. Smith went home. He slept.", {"Dr. Smith went home.", "He slept."}},
      {"decimal number", "It costs 3.50 dollars.", {"It costs 3.50 dollars."}},
      {"closing quotation mark",
       "He said \"Stop!\" Then left.",
       {"He said \"Stop!\"", "Then left."}},
      {"closing parenthesis", "Look (there!) Now.", {"Look (there!)", "Now."}},
      {"ideographic full stop",
       "\xE4\xBD\xA0\xE5\xA5\xBD\xE3\x80\x82\xE5\x86\x8D\xE8\xA7\x81",
       {"\xE4\xBD\xA0\xE5\xA5\xBD\xE3\x80\x82", "\xE5\x86\x8D\xE8\xA7\x81"}},
      {"Greek question mark", "Ti; Nai. T\xCD\xBE Ok", {"Ti; Nai.", "T\xCD\xBE", "Ok"}},
      {"ASCII semicolon ends nothing", "One; two", {"One; two"}},
      {"initial", "J. Smith came. Bye.", {"J. Smith came.", "Bye."}},
      {"two letters are no initial", "The U.S. Army. Yes.", {"The U.S.", "Army.", "Yes."}},
      {"lone digit ends", "Rank 1. Next.", {"Rank 1.", "Next."}},
      {"e.g. with dots", "Fruit e.g. apples. End.", {"Fruit e.g. apples.", "End."}},
      {"upper-case abbreviation", "See ETC. Here.", {"See ETC. Here."}},
      {"run of terminators", "What?! Really.", {"What?!", "Really."}},
      {"line feed splits", "one\ntwo\r\nthree", {"one", "two", "three"}},
      {"blank lines give nothing", "\n\n  \n", {}},
      {"trimmed", "  Hi there.   Bye  ", {"Hi there.", "Bye"}},
      {"ellipsis", "Wait\xE2\x80\xA6 ok", {"Wait\xE2\x80\xA6", "ok"}},
      {"Devanagari danda",
       "\xE0\xA4\x95\xE0\xA5\xA4 \xE0\xA4\x96",
       {"\xE0\xA4\x95\xE0\xA5\xA4", "\xE0\xA4\x96"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sentenceTexts(c.text), c.sentences);
  }
}

TEST(ChunkingTests, ShortTextsAreOneUntrimmedChunk) {
  const Chunking chunking{150, 1};
  EXPECT_TRUE(Chunks::ranges(UTF16Text(""), chunking).empty());
  // All 17 units come back as one range, outer spaces and both sentences included.
  std::string text = "  Hello. World.  ";
  EXPECT_EQ(Chunks::ranges(UTF16Text(text), chunking),
            (std::vector<UTF16Range>{{0, static_cast<int>(text.size())}}));
  std::string exactly(150, 'x');
  EXPECT_EQ(Chunks::ranges(UTF16Text(exactly), chunking), (std::vector<UTF16Range>{{0, 150}}));
  // One unit over the limit takes the splitting path, where white space gives no sentence and so
  // no chunk.
  EXPECT_TRUE(Chunks::ranges(UTF16Text(std::string(151, ' ')), chunking).empty());
}

TEST(ChunkingTests, LongSentencesAreCutAtWhiteSpaceOrHard) {
  const Chunking chunking{150, 1};
  // 400 units with no white space: hard cuts at 150 and 300; single pieces share nothing.
  EXPECT_EQ(Chunks::ranges(UTF16Text(std::string(400, 'a')), chunking),
            (std::vector<UTF16Range>{{0, 150}, {150, 300}, {300, 400}}));
  // Words of 9 letters and a space: the cut falls on the last space at or before 150.
  std::string words;
  // Spaces fall at 9, 19 and so on, among them 149 and 299. The first chunk ends before the space
  // at 149 and the next starts after it, at 150, so the space at a cut belongs to neither.
  while (words.size() < 320) {
    words += "abcdefghi ";
  }
  words.pop_back(); // 319 units
  auto chunks = Chunks::ranges(UTF16Text(words), chunking);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0], (UTF16Range{0, 149}));
  EXPECT_EQ(chunks[1], (UTF16Range{150, 299}));
  EXPECT_EQ(chunks[2], (UTF16Range{300, 319}));
  for (const auto &c : chunks) {
    EXPECT_LE(c.upper - c.lower, 150);
    EXPECT_NE(words[c.lower], ' ');
  }
}

TEST(ChunkingTests, PiecesArePackedWithCarry) {
  const std::string a(59, 'a'), b(59, 'b'), c(59, 'c');
  const std::string text = a + ". " + b + ". " + c + ".";
  ASSERT_EQ(text.size(), 182u);
  // A and B together span 121 units; adding C would reach 182 and exceed 150. The second chunk
  // therefore starts with the one carried piece, B, and runs from 61 to 182.
  auto chunks = Chunks::ranges(UTF16Text(text), Chunking{150, 1});
  // A is 0..60, B 61..121, C 122..182.
  EXPECT_EQ(chunks, (std::vector<UTF16Range>{{0, 121}, {61, 182}}));
  auto noCarry = Chunks::ranges(UTF16Text(text), Chunking{150, 0});
  EXPECT_EQ(noCarry, (std::vector<UTF16Range>{{0, 121}, {122, 182}}));
  // A negative carry counts as zero. Taken literally, it would move the next start past pieces not
  // yet packed.
  auto negativeCarry = Chunks::ranges(UTF16Text(text), Chunking{150, -3});
  EXPECT_EQ(negativeCarry, noCarry) << "no piece may be skipped";
}

TEST(ChunkingTests, OffsetsAreUTF16Units) {
  // Each emoji is two units: a sentence of 100 emoji is 200 units and is cut hard.
  std::string emoji;
  for (int i = 0; i < 100; ++i) {
    emoji += "\xF0\x9F\x98\x80";
  }
  auto chunks = Chunks::ranges(UTF16Text(emoji), Chunking{150, 1});
  // The cut at 150 is even, so it falls between emoji and splits no surrogate pair: 75 emoji, then
  // 25.
  EXPECT_EQ(chunks, (std::vector<UTF16Range>{{0, 150}, {150, 200}}));
}

} // namespace
} // namespace vkl
