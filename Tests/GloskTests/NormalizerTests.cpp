#include "Glosk/Normalize/DiscardedRanges.hpp"
#include "Glosk/Normalize/Normalizer.hpp"
#include "PlatformSupport/UTF8.hpp"

#include <gtest/gtest.h>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace vkl::glosk {
namespace {

std::size_t scalarCount(const std::string &s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    n += (c & 0xC0) != 0x80;
  }
  return n;
}

TEST(NormalizerTests, NormalizesLikeTheTrainingText) {
  struct Case {
    const char *name;
    std::string text;
    std::string normalized;
  };
  const Case cases[] = {
      {"lower case", "Hello World", "hello world"},
      {"empty", "", ""},
      {"web address with a capital scheme", "see HTTPS://Example.com/a?b=c now", "see now"},
      {"www prefix in capitals", "go WWW.example.org/x today", "go today"},
      {"e-mail in brackets", "write <ann.lee@example.com> soon", "write soon"},
      {"e-mail needs a scalar before the at sign", "x @b.c y", "x .c y"},
      {"e-mail needs a scalar between at sign and dot", "x a@.c y", "x a@.c y"},
      {"e-mail needs a scalar after the dot", "x a@bc. y", "x a . y"},
      {"an earlier dot serves when the last ends the run", "x a@b.c. y", "x y"},
      {"a dot before the at sign does not count", "x a.b@c y", "x a.b y"},
      {"two at signs", "x a@b@c.d y", "x y"},
      {"e-mail ends at any whitespace of W",
       "x a@b.c\xE3\x80\x80"
       "y",
       "x y"},
      {"hashtag and mention", "hi #summer_2024 and @ann_b!", "hi and !"},
      {"lone @ and # stay", "a @ b # c", "a @ b # c"},
      {"arabic-indic and devanagari digits", "x \xD9\xA3\xD9\xA4 y \xE0\xA5\xA7 z", "x y z"},
      {"fullwidth and thai digits",
       "a\xEF\xBC\x91\xEF\xBC\x92"
       "b \xE0\xB9\x93 c",
       "a b c"},
      {"a superscript two is no decimal digit", "x\xC2\xB2 y", "x\xC2\xB2 y"},
      {"a decimal number leaves its comma", "it is 3,5 m", "it is , m"},
      {"emoji joins two words", "sun\xF0\x9F\x98\x80shine", "sunshine"},
      {"copyright sign, soft hyphen, ZWJ, BOM",
       "a\xC2\xA9"
       "b\xC2\xAD"
       "c\xE2\x80\x8D"
       "d\xEF\xBB\xBF"
       "e",
       "abcde"},
      {"circumflex and grave accents", "a^b`c", "abc"},
      {"emoji keeps its variation selector", "x\xE2\x9D\xA4\xEF\xB8\x8Fy", "x\xEF\xB8\x8Fy"},
      {"punctuation, plus and dollar stay", "Wait, 1+1=$?", "wait, + =$?"},
      {"composition", "cafe\xCC\x81", "caf\xC3\xA9"},
      {"final sigma", "ΟΔΥΣΣΕΥΣ", "οδυσσευς"},
      {"sigma alone", "α Σ β", "α σ β"},
      {"sigma before a case-ignorable", "ΑΣ' ok", "ας' ok"},
      {"capital I with dot above", "\xC4\xB0", "i\xCC\x87"},
      {"tabs, breaks, no-break and ideographic spaces",
       "a\tb\r\nc\xC2\xA0"
       "d\xE3\x80\x80"
       "e",
       "a b c d e"},
      {"information separators are whitespace",
       "a\x1F"
       "b",
       "a b"},
      {"whitespace only", " \t\n\xE3\x80\x80 ", ""},
      {"a space with a combining mark is trimmed whole",
       " \xCC\x81"
       "abc \xCC\x81",
       "abc"},
      {"other controls stay",
       "a\x01"
       "b",
       "a\x01"
       "b"},
      {"full-width letters and punctuation", "Ｔｈｉｓ ｉｓ ａ Ｓｅｎｔｅｎｃｅ！",
       "this is a sentence!"},
      {"full-width letters with digits and a space of their width", "Ｂ１２\xE3\x80\x80ｃ", "b c"},
      {"full-width capitals with Latin-1 letters", "ÉＴÉ", "été"},
      {"a full-width letter composes with a combining accent", "Ｅ\xCC\x81", "\xC3\xA9"},
      {"a full-width web address", "ｓｅｅ ｗｗｗ．ｅｘａｍｐｌｅ．ｏｒｇ ｎｏｗ", "see now"},
      {"a full-width mention", "ｈｉ ＠ａｎｎ", "hi"},
      {"full-width symbols are discarded as their ordinary forms", "ａ＾ｂ｀ｃ￤ｄ", "abcd"},
      {"half-width katakana with voiced sound marks", "ｶﾞｷﾞ ﾃｽﾄ", "ガギ テスト"},
      {"half-width hangul letters", "\xEF\xBE\xA1\xEF\xBE\xA4", "\xE3\x84\xB1\xE3\x84\xB4"},
      {"half-width ideographic punctuation", "ﾃｽﾄ｡", "テスト。"},
      {"small forms are no width forms",
       "a\xEF\xB9\x90"
       "b",
       "a\xEF\xB9\x90"
       "b"},
      // White space at the ends goes with whole grapheme clusters: a space that a mark extends
      // goes with the mark, and a space that a prepended letter holds in its cluster stays.
      {"spaces at both ends",
       "\xE3\x80\x80"
       "caf\xC3\xA9\t",
       "caf\xC3\xA9"},
      {"a space alone", "\xC3\xA9 ", "\xC3\xA9"},
      {"only spaces around an accented letter", " \xC3\xA9 ", "\xC3\xA9"},
      {"a leading space with a mark",
       "\t\xCC\x81"
       "caf\xC3\xA9",
       "caf\xC3\xA9"},
      {"a trailing space with a mark, and a leading space",
       "\xE3\x80\x80"
       "caf\xC3\xA9\t\xCC\x81",
       "caf\xC3\xA9"},
      {"a prepended letter holds the trailing space", "\tcaf\xC3\xA9\xE0\xB5\x8E\t",
       "caf\xC3\xA9\xE0\xB5\x8E "},
      {"a space inside stays", "caf\xC3\xA9 \xC3\xA9t\xC3\xA9", "caf\xC3\xA9 \xC3\xA9t\xC3\xA9"},
      {"digits at the ends", "7 \xC3\xA9t\xC3\xA9 42", "\xC3\xA9t\xC3\xA9"},
      // The replacement character is a symbol (So) and is dropped like one.
      {"invalid UTF-8 is repaired",
       "ab\xFF"
       "c d\xC3",
       "abc d"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Normalizer::normalize(c.text), c.normalized);
  }
}

TEST(NormalizerTests, CapsTheTextAt512Scalars) {
  EXPECT_EQ(Normalizer::normalize(std::string(600, 'a')), std::string(512, 'a'));
  // The 512th scalar is a space: it stays, the cut is not trimmed again.
  const std::string spaced = std::string(511, 'b') + " " + std::string(50, 'c');
  EXPECT_EQ(Normalizer::normalize(spaced), std::string(511, 'b') + " ");
  // Scalars, not bytes.
  const std::string greek = Normalizer::normalize(std::string(300, ' ') + [] {
    std::string s;
    for (int i = 0; i < 600; ++i) {
      s += "λ";
    }
    return s;
  }());
  EXPECT_EQ(scalarCount(greek), 512u);
  EXPECT_EQ(greek.size(), 1024u);
}

// ASCII text takes a shorter way; a leading soft hyphen and space (dropped and trimmed) send the
// same text the general way, which must agree byte for byte.
TEST(NormalizerTests, ASCIITextNormalizesAsTheGeneralWay) {
  struct Case {
    const char *name;
    std::string text;
  };
  const Case cases[] = {
      {"cut at a space that only digits follow", std::string(511, 'b') + " 123 456 "},
      {"cut at a space that a word follows", std::string(511, 'b') + " 1 cc"},
      {"cut inside a word", std::string(700, 'q')},
      {"512 letters then a space", std::string(512, 'r') + " s"},
      {"digits around discarded accents", "1^2 a`3b 4^"},
      {"separators and other controls", "\x1C\x1D a\x1E\x1F"
                                        "b\x7F\x01 \x0B"},
      {"digits and spaces at both ends", "  42 hello 7 \t"},
      {"only digits and spaces", "123 456\r\n"},
      {"capitals and punctuation", "HeLLo, WORLD!? [X] {y} ~z|"},
      {"addresses, mentions and tags", "Mail ME@Example.COM or http://x.y/z #tag9 @u_1 done"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Normalizer::normalize("\xC2\xAD " + c.text), Normalizer::normalize(c.text));
  }
}

// Text without a capital sigma takes a shorter way with the common scalars looked up in a table;
// a leading capital sigma sends the same text the general way, which must agree.
TEST(NormalizerTests, EveryScalarNormalizesAsTheGeneralWay) {
  const auto check = [](char32_t c) {
    std::string text = "a";
    appendUTF8(text, c);
    text += "b";
    ASSERT_EQ(Normalizer::normalize("\xCE\xA3 " + text), "\xCF\x83 " + Normalizer::normalize(text))
        << "U+" << std::hex << static_cast<std::uint32_t>(c);
  };
  for (char32_t c = 0; c < 0x3100; ++c) {
    if (c != 0x03A3) {
      check(c);
    }
  }
  for (char32_t c = 0x3100; c <= 0x10FFFF; c += 97) {
    if (c < 0xD800 || c > 0xDFFF) {
      check(c);
    }
  }
}

// Text is taken as composed without asking ICU when each of its scalars is composed in any
// text; a scalar after a letter it combines with, a singleton that NFC replaces, or a scalar of
// another plane must still come out as from the composed text.
TEST(NormalizerTests, ComposesEveryScalarAfterALetterItMayJoin) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2 *nfc = icu::Normalizer2::getNFCInstance(status);
  ASSERT_TRUE(U_SUCCESS(status));
  const auto composed = [&](const std::string &text) {
    std::string out;
    UErrorCode error = U_ZERO_ERROR;
    nfc->normalize(icu::UnicodeString::fromUTF8(text), error).toUTF8String(out);
    return out;
  };
  // Letters that marks, vowel signs and jamo join: Latin, Hangul, Devanagari, Arabic, Oriya.
  const char *const bases[] = {"e", "\xE1\x84\x80", "\xE0\xA4\x95", "\xD8\xA7", "\xE0\xAD\x87"};
  for (char32_t c = 0x80; c < 0x10000; c += c < 0x3400 ? 1 : 7) {
    if (c >= 0xD800 && c <= 0xDFFF) {
      continue;
    }
    for (const char *base : bases) {
      std::string text = base;
      appendUTF8(text, c);
      text += " x";
      ASSERT_EQ(Normalizer::normalize(text), Normalizer::normalize(composed(text)))
          << "U+" << std::hex << static_cast<std::uint32_t>(c) << " after " << base;
    }
  }
  for (const char *text : {"e\xCC\x81 \xF0\x9D\x85\x97\xF0\x9D\x85\xA5", "\xCD\xB4 a"}) {
    EXPECT_EQ(Normalizer::normalize(text), Normalizer::normalize(composed(text)));
  }
}

TEST(NormalizerTests, LongTokensWithoutSpacesStayCheap) {
  // A long run of non-space scalars must not make the address patterns quadratic.
  const std::string run(200000, 'x');
  EXPECT_EQ(Normalizer::normalize(run), std::string(512, 'x'));
  const std::string address = "a@" + std::string(100000, 'b') + ".c d";
  EXPECT_EQ(Normalizer::normalize(address), "d");
}

TEST(NormalizerTests, LowerCasesEveryScalarAsRootFullLowerCasing) {
  // Lower-casing goes scalar by scalar; ICU's full root mapping of the whole string is the
  // reference. Capital sigma depends on its context and is replaced before this step.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if ((c >= 0xD800 && c <= 0xDFFF) || c == 0x03A3) {
      continue;
    }
    std::vector<char32_t> fast;
    detail::appendLowerCase(c, fast);
    icu::UnicodeString u(static_cast<UChar32>(c));
    u.toLower(icu::Locale::getRoot());
    std::vector<char32_t> reference;
    for (std::int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) {
      reference.push_back(static_cast<char32_t>(u.char32At(i)));
    }
    ASSERT_EQ(fast, reference) << "U+" << std::hex << static_cast<std::uint32_t>(c);
  }
}

TEST(NormalizerTests, SplitsTokensKeepingEmptyPieces) {
  EXPECT_EQ(Normalizer::tokens(""), std::vector<std::string>{});
  EXPECT_EQ(Normalizer::tokens("a  b"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(Normalizer::tokens(" a"), (std::vector<std::string>{"", "a"}));
  EXPECT_EQ(Normalizer::tokens("a "), (std::vector<std::string>{"a", ""}));
}

TEST(DiscardedRangesTests, TableIsTheFrozenDerivation) {
  const auto table = discardedRanges();
  ASSERT_EQ(table.size(), 740u);
  const std::vector<CodePointRange> first{{0x5E, 0x5E}, {0x60, 0x60}, {0xA6, 0xA6}, {0xA8, 0xA9},
                                          {0xAD, 0xB0}, {0xB4, 0xB4}, {0xB8, 0xB8}, {0x2C2, 0x2C5}};
  const std::vector<CodePointRange> last{
      {0x2FA1E, 0x2FFFF}, {0x3134B, 0xE00FF}, {0xE01F0, 0x10FFFF}};
  EXPECT_EQ(std::vector<CodePointRange>(table.begin(), table.begin() + 8), first);
  EXPECT_EQ(std::vector<CodePointRange>(table.end() - 3, table.end()), last);
  EXPECT_EQ(std::vector<CodePointRange>(table.begin(), table.end()), deriveDiscardedRanges());
}

TEST(DiscardedRangesTests, LooksUpRangeEnds) {
  struct Case {
    const char *name;
    char32_t c;
    bool discarded;
  };
  const Case cases[] = {
      {"before the first range", 0x5D, false},
      {"first range", 0x5E, true},
      {"between ranges", 0x5F, false},
      {"end of a range", 0xB0, true},
      {"letter", U'a', false},
      {"last scalar", 0x10FFFF, true},
      {"private use", 0xE000, true},
      {"variation selector", 0xFE0F, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isDiscarded(c.c), c.discarded);
  }
}

} // namespace
} // namespace vkl::glosk
