/*
 * Checks strict parsing of decimal text into a 64-bit integer, with nullopt for anything else.
 */
#include "PlatformSupport/Integers.hpp"

#include <gtest/gtest.h>

#include <climits>

namespace {

TEST(IntegersTests, ReadsOnlyASignAndDecimalDigits) {
  struct Case {
    const char *text;
    std::optional<std::int64_t> value;
  };
  // The smallest value has a magnitude one above the largest, so it cannot be read as a positive
  // number and then negated. One past the maximum is refused, not wrapped. Leading zeros stay
  // decimal.
  const Case cases[] = {
      {"3", 3},
      {"+3", 3},
      {"-2", -2},
      {"0", 0},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"-+5", std::nullopt},
      {"++5", std::nullopt},
      {"--5", std::nullopt},
      {" 3", std::nullopt},
      {"3 ", std::nullopt},
      {"3.0", std::nullopt},
      {"1e3", std::nullopt},
      {"abc", std::nullopt},
      {"0x10", std::nullopt},
      {"\xD9\xA3", std::nullopt}, // ARABIC-INDIC DIGIT THREE
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(vkl::parseInteger(c.text), c.value);
  }
}

} // namespace
