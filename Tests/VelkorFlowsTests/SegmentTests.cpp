/*
 * Checks how Segment cuts text into lines, sentences or paragraphs. The split call gives trimmed
 * pieces and leaves blank ones out, while the sentences call gives raw pieces that still carry the
 * white space behind them. A table of short texts fixes the cutting rules one by one, blank input
 * and raw sentences follow, and the last test builds long texts where a wrong cut at a boundary
 * would show. The tests share no state, so they can run in any order.
 */
#include "VelkorFlows/Segment.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using vkl::flows::Segment;
using Pieces = std::vector<std::string>;

TEST(SegmentTests, SplitsTextIntoTrimmedPieces) {
  using M = Segment::Mode;
  struct Case {
    const char *name;
    M mode;
    std::string text;
    Pieces pieces;
  };
  // A sentence ends at an end mark plus its closing quotes or brackets, if white space and then a
  // capital, digit or opening mark follow. In "He said \"go!\" (Then he went.) 3 days later." the
  // quote stays with "go!", the bracket opens the second piece and the 3 opens the third. A line
  // feed after the end mark closes whatever follows. Some literals are cut in two because a hex
  // escape takes every hex digit behind it: "\x0Bb" would be one escape, not a vertical tab and a
  // b.
  const Case cases[] = {
      {"lines: CR LF, LF, blank lines and padding", M::lines, "a\r\nb\n\n  c  \n", {"a", "b", "c"}},
      {"lines: only blank lines", M::lines, "\n  \n\t\n", {}},
      {"lines: every Unicode line break",
       M::lines,
       "a\x0B"
       "b\x0C"
       "c\rd\u0085e\u2028f\u2029g",
       {"a", "b", "c", "d", "e", "f", "g"}},
      {"lines: no-break spaces and ideographic spaces trimmed",
       M::lines,
       "\u00A0one\u3000\n\u2003two",
       {"one", "two"}},
      {"sentences: two plain ones",
       M::sentences,
       "It works. Then it stops!",
       {"It works.", "Then it stops!"}},
      {"sentences: an abbreviation before a capital ends one",
       M::sentences,
       "Call Dr. Smith now.",
       {"Call Dr.", "Smith now."}},
      {"sentences: closing quotes stay with their sentence",
       M::sentences,
       "She said \u201Cyes.\u201D Then left.",
       {"She said \u201Cyes.\u201D", "Then left."}},
      {"sentences: straight quotes and brackets close too",
       M::sentences,
       "He said \"go!\" (Then he went.) 3 days later.",
       {"He said \"go!\"", "(Then he went.)", "3 days later."}},
      {"sentences: a point without white space after it",
       M::sentences,
       "version 2.5 is out",
       {"version 2.5 is out"}},
      {"sentences: a lower-case letter after the point",
       M::sentences,
       "it costs 3. then more",
       {"it costs 3. then more"}},
      {"sentences: a line feed after an end mark always closes",
       M::sentences,
       "done.\nnext line",
       {"done.", "next line"}},
      {"sentences: CR LF after an end mark closes as well",
       M::sentences,
       "done.\r\nnext line",
       {"done.", "next line"}},
      {"sentences: a line feed without an end mark does not",
       M::sentences,
       "no end mark\nacross lines",
       {"no end mark\nacross lines"}},
      {"sentences: an ellipsis", M::sentences, "Wait... What?", {"Wait...", "What?"}},
      {"sentences: a digit opens one", M::sentences, "Done! 42 more.", {"Done!", "42 more."}},
      {"sentences: a capital beyond ASCII opens one",
       M::sentences,
       "Ja. \u00C4rger folgt.",
       {"Ja.", "\u00C4rger folgt."}},
      {"sentences: bytes that are not UTF-8 stay in their piece",
       M::sentences,
       "a\xFF. B\xC3 c",
       {"a\xFF.", "B\xC3 c"}},
      {"lines: bytes that are not UTF-8 stay in their piece",
       M::lines,
       "\xE2\x80\nb",
       {"\xE2\x80", "b"}},
      {"paragraphs: a run of blank lines is one cut",
       M::paragraphs,
       "one\ntwo\n\n\n  three",
       {"one\ntwo", "three"}},
      {"paragraphs: CR LF blank lines",
       M::paragraphs,
       "one\r\ntwo\r\n\r\nthree",
       {"one\r\ntwo", "three"}},
      {"paragraphs: no blank line", M::paragraphs, "one\ntwo", {"one\ntwo"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Segment::split(c.mode, c.text), c.pieces);
  }
}

TEST(SegmentTests, EmptyAndBlankTextsGiveNoPieces) {
  for (const Segment::Mode mode :
       {Segment::Mode::lines, Segment::Mode::sentences, Segment::Mode::paragraphs}) {
    // Pieces{} is a list without elements, which differs from a list holding one empty string.
    EXPECT_EQ(Segment::split(mode, ""), Pieces{});
    EXPECT_EQ(Segment::split(mode, " \t\r\n \u2028 "), Pieces{});
  }
}

TEST(SegmentTests, RawSentencesKeepTheirEndsAndTheRest) {
  // Joined together, the raw pieces give the text back: "One.  " keeps both blanks, "Two!\n\n"
  // both line feeds, and "rest" comes last though no end mark closes it. The parentheses keep the
  // macro from taking the commas in the braces as its own.
  EXPECT_EQ(Segment::sentences("One.  Two!\n\nrest"), (Pieces{"One.  ", "Two!\n\n", "rest"}));
  EXPECT_EQ(Segment::sentences("no end"), Pieces{"no end"});
  EXPECT_EQ(Segment::sentences("End."), Pieces{"End."});
}

TEST(SegmentTests, LongTextsGiveEveryPieceWhole) {
  // Long enough to be searched in several parts, with text beyond ASCII in each piece; "#" is
  // the piece's number.
  struct Case {
    const char *name;
    Segment::Mode mode;
    std::string piece;
    std::string separator;
  };
  // The paragraph separator holds a line with a single blank, which has to count as blank, while
  // U+2028 and the line feed inside the piece must not cut it.
  const Case cases[] = {
      {"sentences", Segment::Mode::sentences, "\u00C4rger \u201Cum\u201D # Uhr.", " "},
      {"sentences without two ASCII letters in a row", Segment::Mode::sentences,
       "\u00C9\u00E9\u00E9?", " "},
      {"lines", Segment::Mode::lines, "z\u00FCrich line #", "\r\n"},
      {"paragraphs", Segment::Mode::paragraphs, "one\u2028line #\ntwo", "\r\n \r\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    Pieces expected;
    // Numbering the pieces makes a lost, doubled or swapped one visible at its place: piece 7 of
    // the first case ends in "7 Uhr.". The separator also follows the last piece and must not add
    // an empty one.
    for (int i = 0; i < 20000; ++i) {
      std::string piece = c.piece;
      // One case has no "#"; calling replace at npos would throw, so its pieces stay alike.
      if (const std::size_t mark = piece.find('#'); mark != std::string::npos)
        piece.replace(mark, 1, std::to_string(i));
      text += piece + c.separator;
      expected.push_back(piece);
    }
    EXPECT_EQ(Segment::split(c.mode, text), expected);
  }
}
