/*
 * Checks how placeholders in a text are filled from the clock and from a lookup, how dates and
 * language codes are written out, and how found texts get numbered tags. The clock and the lookup
 * are passed in as functions, so a test can fix the time and count the reads. Stamps use the
 * process's time zone, so the fixture sets TZ before each test and puts it back afterwards.
 */
#include "VelkorFlows/Placeholders.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>

namespace vkl::flows {
namespace {

// 5 March 2026, 07:08:09 UTC.
std::chrono::system_clock::time_point fixedInstant() {
  return std::chrono::system_clock::from_time_t(1772694489);
}

class PlaceholdersTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The old value is copied, because setenv may invalidate the pointer from getenv. The tzset
    // call then makes the C library take up the new zone.
    if (const char *tz = std::getenv("TZ"))
      saved_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    // An empty optional means TZ was not set at all, which differs from being set to empty text.
    if (saved_)
      ::setenv("TZ", saved_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  std::optional<std::string> saved_;
};

// The map is captured by value, so the lookup may outlive the argument. A missing name gives no
// value and leaves the placeholder as it stands, while an empty string counts as a value.
Placeholders::Lookup knows(std::map<std::string, std::string> names) {
  return [names](const std::string &name) -> std::optional<std::string> {
    auto found = names.find(name);
    if (found == names.end())
      return std::nullopt;
    return found->second;
  };
}

// Names and the lang filter are case-sensitive. Whitespace, line breaks included, is allowed just
// inside the braces but not around the bar, so "{{ b|lang }}" is filled and "{{ b | lang }}" is
// left alone.
TEST_F(PlaceholdersTest, FillsByTheGrammar) {
  struct Case {
    const char *text;
    std::map<std::string, std::string> names;
    const char *expected;
  };
  const Case cases[] = {
      {"{{date}}", {}, "2026-03-05"},
      {"{{ date }}", {}, "2026-03-05"},
      {"{{date|lang}}", {}, "2026-03-05"},
      {"{{time}}", {}, "07.08.09"},
      {"{{Date}}", {{"Date", "x"}}, "x"},
      {"{{Date}}", {}, "{{Date}}"},
      {"{{a}}-{{b}}", {{"a", "x"}}, "x-{{b}}"},
      {"{{ b }}", {{"a", "x"}}, "{{ b }}"},
      {"{{{a}}}", {{"a", "x"}}, "{x}"},
      {"{{a|LANG}}", {{"a", "x"}}, "{{a|LANG}}"},
      {"{{ b | lang }}", {{"b", "fr"}}, "{{ b | lang }}"},
      {"{{ b|lang }}", {{"b", "fr"}}, "French"},
      {"{{a|lang}}", {{"a", "fr"}}, "French"},
      {"{{a|lang}}", {{"a", ""}}, "Unknown"},
      {"{{a b}} {{}}", {{"a", "x"}}, "{{a b}} {{}}"},
      {"{{名前}}", {{"名前", "ok"}}, "ok"},
      {"{{\n a \t}}", {{"a", "x"}}, "x"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Placeholders::fill(c.text, fixedInstant, knows(c.names)), c.expected);
  }
}

// A single read for both stamps keeps them on the same instant, even around midnight. Text without
// a clock placeholder leaves the count at 1.
TEST_F(PlaceholdersTest, ReadsTheClockOnceAndOnlyWhenAsked) {
  int reads = 0;
  const auto clock = [&] {
    ++reads;
    return fixedInstant();
  };
  EXPECT_EQ(Placeholders::fill("{{date}}_{{time}}", clock, knows({})), "2026-03-05_07.08.09");
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(Placeholders::fill("{{a}} and {{name}}", clock, knows({{"a", "x"}})), "x and {{name}}");
  EXPECT_EQ(reads, 1);
}

TEST_F(PlaceholdersTest, ReservedNamesWinOverTheLookup) {
  EXPECT_EQ(Placeholders::fill("{{date}}", fixedInstant, knows({{"date", "nope"}})), "2026-03-05");
}

// Tokyo is nine hours ahead, so 07:08:09 UTC is 16:08:09 there. Eight hours later it is 15:08:09
// UTC, past midnight in Tokyo, and the date must move on as well.
TEST_F(PlaceholdersTest, StampsInTheMachinesTimeZone) {
  ::setenv("TZ", "Asia/Tokyo", 1);
  ::tzset();
  EXPECT_EQ(Placeholders::stamp("time", fixedInstant()), "16.08.09");
  EXPECT_EQ(Placeholders::stamp("date", fixedInstant()), "2026-03-05");
  EXPECT_EQ(Placeholders::stamp("time", fixedInstant() + std::chrono::hours(8)), "00.08.09");
  EXPECT_EQ(Placeholders::stamp("date", fixedInstant() + std::chrono::hours(8)), "2026-03-06");
}

// A code without a known name is returned unchanged.
TEST(LanguageNames, EnglishNamesAndTheirFallbacks) {
  EXPECT_EQ(Placeholders::languageName("fr"), "French");
  EXPECT_EQ(Placeholders::languageName("de"), "German");
  EXPECT_EQ(Placeholders::languageName(""), "Unknown");
  EXPECT_EQ(Placeholders::languageName("qqx"), "qqx");
}

// Each label counts for itself, so ORG starts at 1 although "Mara" already has a tag. Case is
// ignored beyond ASCII too: "ÉMILE" and "émile" share number 3.
TEST(Numbering, OneTagPerTextAndLabelInAnyCase) {
  Placeholders::Numbering numbering;
  EXPECT_EQ(numbering.tag("GIVEN_NAME", "Mara"), "[GIVEN_NAME_1]");
  EXPECT_EQ(numbering.tag("GIVEN_NAME", "Teo"), "[GIVEN_NAME_2]");
  EXPECT_EQ(numbering.tag("GIVEN_NAME", "MARA"), "[GIVEN_NAME_1]");
  EXPECT_EQ(numbering.tag("ORG", "Mara"), "[ORG_1]");
  EXPECT_EQ(numbering.tag("GIVEN_NAME", "ÉMILE"), "[GIVEN_NAME_3]");
  EXPECT_EQ(numbering.tag("GIVEN_NAME", "émile"), "[GIVEN_NAME_3]");
}

} // namespace
} // namespace vkl::flows
