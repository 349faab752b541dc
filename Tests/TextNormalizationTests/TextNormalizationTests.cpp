/*
 * Checks lower-casing and the NFC and NFKC forms of UTF-8 text against expected byte strings. NFKC
 * comes in two forms, one returning a string and one filling the caller's buffer, and the second
 * is held to the first. Ill-formed input is replaced with U+FFFD, while a text too long for a
 * signed 32-bit length is refused with an exception.
 */
#include "TextNormalization/TextNormalization.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>
#include <sys/mman.h>

namespace vkl {
namespace {

TEST(TextNormalizationTests, LowerCasesByTheUnicodeMapping) {
  struct Case {
    const char *name;
    std::string text;
    std::string lower;
  };
  // The size can grow: U+0130 takes 2 bytes and its lower case, i with a combining dot, takes 3.
  // Turkish rules would give a plain i, so this row also fixes the mapping that is independent of
  // language.
  const Case cases[] = {
      {"ascii", "Pikto-2_X", "pikto-2_x"},         {"kelvin sign", "SPEA\u212AERS", "speakers"},
      {"greek", "\u03A3\u0391", "\u03C3\u03B1"},   {"dotted capital I", "\u0130", "i\u0307"},
      {"already lower", "caf\u00e9", "caf\u00e9"}, {"empty", "", ""},
      {"white space kept", " WARN\t", " warn\t"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lowercased(c.text), c.lower);
  }
}

TEST(TextNormalizationTests, NormalizesToCompositionForms) {
  struct Case {
    const char *name;
    std::string text;
    std::string nfc;
    std::string nfkc;
  };
  // In the row with two marks, a and the dot below become U+1EA1; no single code point carries
  // both dots, so U+0307 stays behind.
  const Case cases[] = {
      {"empty", "", "", ""},
      {"ascii unchanged", "plain text", "plain text", "plain text"},
      {"e with combining acute composes", "e\u0301", "\u00e9", "\u00e9"},
      {"fi ligature kept by nfc, split by nfkc", "\ufb01", "\ufb01", "fi"},
      {"fullwidth letter", "\uff21", "\uff21", "A"},
      {"hangul jamo compose", "\u1100\u1161", "\uac00", "\uac00"},
      {"canonical reordering of marks", "a\u0323\u0307", "\u1ea1\u0307", "\u1ea1\u0307"},
      {"invalid UTF-8 becomes U+FFFD",
       "a\xff"
       "b",
       "a\ufffd"
       "b",
       "a\ufffd"
       "b"},
      {"truncated sequence", "\xe2\x82", "\ufffd", "\ufffd"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nfc(c.text), c.nfc);
    EXPECT_EQ(nfkc(c.text), c.nfkc);
  }
}

// The form that fills a kept buffer reads UTF-8 without a UTF-16 copy; it must agree with the
// one that returns a new string, ill-formed input included, whatever the buffer held before.
TEST(TextNormalizationTests, NormalizesIntoAKeptBuffer) {
  struct Case {
    const char *name;
    std::string text;
    std::string nfkc;
  };
  // E2 82 begins a valid three-byte sequence, so the pair becomes one U+FFFD. ED A0 and C0 AF
  // begin none, so each byte is replaced by itself: three for ED A0 80, two for C0 AF.
  const Case cases[] = {
      {"empty", "", ""},
      {"ascii unchanged", "plain text", "plain text"},
      {"already composed", "Gr\u00fc\u00dfe \u0430\u0434\u0440\u0435\u0441",
       "Gr\u00fc\u00dfe \u0430\u0434\u0440\u0435\u0441"},
      {"e with combining acute composes", "e\u0301", "\u00e9"},
      {"fi ligature split", "\ufb01ne", "fine"},
      {"fullwidth letter", "\uff21\uff22", "AB"},
      {"no-break space becomes a space", "a\u00a0b", "a b"},
      {"hangul jamo compose", "\u1100\u1161", "\uac00"},
      {"canonical reordering of marks", "a\u0323\u0307", "\u1ea1\u0307"},
      {"square era name", "\u337f", "\u682a\u5f0f\u4f1a\u793e"},
      {"astral scalar kept", "\U0001F980", "\U0001F980"},
      {"nul byte kept", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"invalid byte becomes U+FFFD", "a\xff\xef\xac\x81", "a\ufffdfi"},
      {"truncated sequence", "\xe2\x82", "\ufffd"},
      {"encoded surrogate", "\xed\xa0\x80x", "\ufffd\ufffd\ufffdx"},
      {"overlong form", "\xc0\xaf", "\ufffd\ufffd"},
  };
  std::string out;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Longer than every expected result, so a tail left behind or a result appended to it would
    // show.
    out = "left over from an earlier, longer text";
    nfkc(c.text, out);
    EXPECT_EQ(out, c.nfkc);
    EXPECT_EQ(out, nfkc(c.text));
  }
  // The text may be the buffer itself, or a part of it.
  std::string own = "\ufb01ne \uff21";
  // Emptying the buffer before the text has been read would lose the input here.
  nfkc(own, own);
  EXPECT_EQ(own, "fine A");
  own = "x\ufb01ne";
  // The view leaves out the x, and the result replaces the whole buffer, x included.
  nfkc(std::string_view(own).substr(1), own);
  EXPECT_EQ(own, "fine");
}

TEST(TextNormalizationTests, RefusesTextsICUCannotIndex) {
  // Address space only: the zero pages are never read.
  const std::size_t size = static_cast<std::size_t>(INT32_MAX) + 1;
  void *bytes = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(bytes, MAP_FAILED);
  const std::string_view huge(static_cast<const char *>(bytes), size);
  EXPECT_THROW(nfc(huge), std::length_error);
  EXPECT_THROW(nfkc(huge), std::length_error);
  std::string out;
  EXPECT_THROW(nfkc(huge, out), std::length_error);
  munmap(bytes, size);
}

} // namespace
} // namespace vkl
