/*
 * Covers the text helpers of the platform layer: reading environment variables, repairing or
 * escaping ill-formed UTF-8, and making text fit for a terminal. The tables give input and
 * expected output as bytes, and the yes-or-no checks run on the same inputs as the conversions
 * they belong to.
 */
#include "PlatformSupport/Environment.hpp"
#include "PlatformSupport/MessageError.hpp"
#include "PlatformSupport/UTF8.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(EnvironmentTests, DistinguishesUnsetFromEmptyAndRepairsBytes) {
  ::unsetenv("VKL_TEST_UNSET");
  EXPECT_FALSE(vkl::environmentVariable("VKL_TEST_UNSET").has_value());

  ::setenv("VKL_TEST_EMPTY", "", 1);
  EXPECT_EQ(vkl::environmentVariable("VKL_TEST_EMPTY"), std::optional<std::string>(""));

  ::setenv("VKL_TEST_BAD", "a\xFF" "b", 1);
  // The byte FF can start no UTF-8 sequence, so it becomes U+FFFD. The literal is split because b
  // is a hex digit and would join the escape.
  EXPECT_EQ(vkl::environmentVariable("VKL_TEST_BAD"), std::optional<std::string>("a\xEF\xBF\xBD" "b"));

  // Read at the moment of use, never cached.
  ::setenv("VKL_TEST_CHANGES", "one", 1);
  EXPECT_EQ(vkl::environmentVariable("VKL_TEST_CHANGES"), std::optional<std::string>("one"));
  ::setenv("VKL_TEST_CHANGES", "two", 1);
  EXPECT_EQ(vkl::environmentVariable("VKL_TEST_CHANGES"), std::optional<std::string>("two"));
}

TEST(UTF8Tests, ReplacesOrEscapesEachMaximalIllFormedSubpart) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char *name;
    std::string input;
    std::string repaired;
    std::string escaped; // as a message shows it
  };
  // Repair gives one U+FFFD per maximal ill-formed part, while escaping works byte by byte. E2 82
  // is a valid beginning cut short, so it gives one U+FFFD but two escapes. In ED A0 80 the A0 may
  // not follow ED, so the three bytes count separately. In the case across a step, C3 sits at
  // index 7 and A9 at index 8, on either side of the first eight bytes.
  const Case cases[] = {
      {"ascii", "hello", "hello", "hello"},
      {"empty", "", "", ""},
      {"valid multibyte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"lone continuation", "a\x80" "b", "a" + fffd + "b", "a\\x80b"},
      {"truncated three-byte", "\xE2\x82", fffd, "\\xE2\\x82"},
      {"truncated then ascii", "\xE2\x82" "z", fffd + "z", "\\xE2\\x82z"},
      {"overlong two-byte", "\xC0\xAF", fffd + fffd, "\\xC0\\xAF"},
      {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd, "\\xED\\xA0\\x80"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd, "\\xF4\\x90\\x80\\x80"},
      {"invalid lead", "\xFF", fffd, "\\xFF"},
      {"a Latin-1 file name", "caf\xE9.wav", "caf" + fffd + ".wav", "caf\\xE9.wav"},
      // ASCII is checked eight bytes at a time: faults just past, inside and across a step.
      {"invalid after eight ASCII bytes", "abcdefgh\xFF", "abcdefgh" + fffd, "abcdefgh\\xFF"},
      {"a continuation inside a long ASCII run", "abcdefghij\x80klmnopqrstu",
       "abcdefghij" + fffd + "klmnopqrstu", "abcdefghij\\x80klmnopqrstu"},
      {"valid multibyte across a step", "abcdefg\xC3\xA9hijklmnop", "abcdefg\xC3\xA9hijklmnop",
       "abcdefg\xC3\xA9hijklmnop"},
      {"truncated at the end of a long text", "abcdefghijklmnop\xE2\x82",
       "abcdefghijklmnop" + fffd, "abcdefghijklmnop\\xE2\\x82"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vkl::repairUTF8(c.input), c.repaired);
    EXPECT_EQ(vkl::escapedUTF8(c.input), c.escaped);
    // Text is valid exactly when repairing it changes nothing.
    EXPECT_EQ(vkl::isValidUTF8(c.input), c.input == c.repaired);
  }
}

TEST(UTF8Tests, TerminalTextLeavesNoControlCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char *name;
    std::string input;
    std::string shown;
    bool printable;
  };
  // Only the control character itself is replaced, so the rest of an escape sequence stays visible
  // as harmless text such as "[2J". The C1 controls are two bytes each, C2 80 to C2 9F, and give
  // one U+FFFD; C2 A0 comes right after them and stays. Line feed and tab pass through unchanged
  // but still make a text not printable, so the two functions do not answer the same question.
  const Case cases[] = {
      {"plain text", "model.mil: size 3 != 4", "model.mil: size 3 != 4", true},
      {"other scripts", "caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC", true},
      {"a title and a cleared screen", "9\x1B]0;x\x07\x1B[2J",
       "9" + fffd + "]0;x" + fffd + fffd + "[2J", false},
      {"carriage return and backspace", "ok\r\x08", "ok" + fffd + fffd, false},
      {"DEL", "a\x7F", "a" + fffd, false},
      {"C1 controls",
       "\xC2\x80\xC2\x9B"
       "2J\xC2\x9F",
       fffd + fffd + "2J" + fffd, false},
      {"the first character after them", "\xC2\xA0", "\xC2\xA0", true},
      {"invalid UTF-8", "a\xFF", "a" + fffd, false},
      {"line feed and tab stay", "a\n\tb", "a\n\tb", false},
      {"NUL", std::string("a\0b", 3), "a" + fffd + "b", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vkl::terminalText(c.input), c.shown);
    EXPECT_EQ(vkl::isPrintableText(c.input), c.printable);
  }
}

TEST(MessageErrorTests, DescriptionIsExactlyTheMessage) {
  const vkl::MessageError error("A Blotti model resource was not found.");
  // Both accessors must give the text as passed in, with no prefix added.
  EXPECT_STREQ(error.what(), "A Blotti model resource was not found.");
  EXPECT_STREQ(error.message(), "A Blotti model resource was not found.");
}

} // namespace
