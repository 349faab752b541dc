/*
 * Checks the text decimalText gives for doubles: the shortest digits that read back as the same
 * number, with ".0" on whole numbers and an exponent of at least two digits outside the plain
 * range. Names for non-finite values are checked separately.
 */
#include "JSON/DecimalText.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace vkl {
namespace {

// Progress fractions and option values are printed in this form by both programs.
TEST(DecimalTextTests, ShortestRoundTripWithAFractionAndSmallValuesInExponentForm) {
  struct Case {
    const char *name;
    double value;
    const char *text;
  };
  const Case cases[] = {
      {"zero", 0.0, "0.0"},
      {"negative zero", -0.0, "-0.0"},
      {"a quarter", 0.25, "0.25"},
      {"one", 1.0, "1.0"},
      {"smallest plain", 0.0001, "0.0001"},
      {"just below the plain range", 0.00005, "5e-05"},
      {"a third", 1.0 / 3.0, "0.3333333333333333"},
      {"not exact in binary", 0.1 + 0.2, "0.30000000000000004"},
      {"2^54 stays plain", 18014398509481984.0, "18014398509481984.0"},
      {"above 2^54", 1e17, "1e+17"},
      {"negative exponent form", -1.5e-7, "-1.5e-07"},
      {"three-digit exponent", 1e-300, "1e-300"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = decimalText(c.value);
    EXPECT_EQ(text, c.text);
    // Zero and negative zero compare equal as numbers, so the sign of -0.0 is checked by the text
    // comparison alone.
    EXPECT_EQ(std::stod(text), c.value) << "reads back as the same number";
  }
}

// Kept apart from the table because NaN is unequal to itself and would fail its read-back check.
TEST(DecimalTextTests, NonFiniteValuesHaveNames) {
  EXPECT_EQ(decimalText(std::numeric_limits<double>::quiet_NaN()), "nan");
  EXPECT_EQ(decimalText(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(decimalText(-std::numeric_limits<double>::infinity()), "-inf");
}

} // namespace
} // namespace vkl
