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
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vkl::repairUTF8(c.input), c.repaired);
    EXPECT_EQ(vkl::escapedUTF8(c.input), c.escaped);
    EXPECT_EQ(vkl::isValidUTF8(c.input), c.input == c.repaired);
  }
}

TEST(MessageErrorTests, DescriptionIsExactlyTheMessage) {
  const vkl::MessageError error("A Blotti model resource was not found.");
  EXPECT_STREQ(error.what(), "A Blotti model resource was not found.");
  EXPECT_STREQ(error.message(), "A Blotti model resource was not found.");
}

} // namespace
