/*
 * Checks how scalars get their types. plainType() looks at the text alone, the integer, float and
 * Boolean readings turn a text into a value or nothing, and readScalar() adds the style and the
 * tag to the decision. A text can match a type's pattern and still have no value, so type and
 * reading are tested apart.
 */
#include "VelkorFlows/YAMLTypes.hpp"

#include <gtest/gtest.h>

using namespace vkl::flows::yaml;

TEST(YAMLTypesTests, PlainTextsMatchTheFirstPattern) {
  struct Case {
    const char *text;
    ScalarType type;
  };
  // Words count only in lower case, upper case or capitalised, so "oN" is a text. An underscore
  // may not come first or last. "09" is no octal number and falls through to floating, and a
  // one-digit month or day needs a time after it.
  const Case cases[] = {
      {"on", ScalarType::boolean},
      {"NO", ScalarType::boolean},
      {"oN", ScalarType::text},
      {"+0b1_0", ScalarType::integer},
      {"0_17", ScalarType::integer},
      {"-0", ScalarType::integer},
      {"0xdead_BEEF", ScalarType::integer},
      {"0x", ScalarType::text},
      {"190:20:30", ScalarType::integer},
      {"0:30", ScalarType::text},
      {"99999999999999999999999", ScalarType::integer},
      {"1_", ScalarType::text},
      {"_1", ScalarType::text},
      {"09", ScalarType::floating},
      {"1.5e+3", ScalarType::floating},
      {"1e-3", ScalarType::floating},
      {"-.5", ScalarType::floating},
      {"190:20:30.15", ScalarType::floating},
      {".INF", ScalarType::floating},
      {"-.nan", ScalarType::text},
      {"inf", ScalarType::text},
      {"1.5.5", ScalarType::text},
      {"<<", ScalarType::merge},
      {"NULL", ScalarType::null},
      {"nULL", ScalarType::text},
      {"", ScalarType::null},
      {"2001-12-14", ScalarType::timestamp},
      {"2001-12-14T21:59:43Z", ScalarType::timestamp},
      {"2001-12-14 21:59:43.10 -5", ScalarType::timestamp},
      {"2001-1-4 1:02:03+05:30", ScalarType::timestamp},
      {"2001-1-4", ScalarType::text},
      {"2001-12-14T21:59", ScalarType::text},
      {"2001-12-14T21:59:43+", ScalarType::text},
      {"=", ScalarType::value},
      {"==", ScalarType::text},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(plainType(c.text), c.type);
  }
}

TEST(YAMLTypesTests, IntegerReadingIgnoresStyle) {
  // What the flow reader checks `flow: 1` with: the text alone decides.
  EXPECT_EQ(integerReading("1"), 1);
  EXPECT_EQ(integerReading("0x1"), 1);
  // Base 60: 190 * 3600 + 20 * 60 + 30 = 685230.
  EXPECT_EQ(integerReading("190:20:30"), 685230);
  EXPECT_EQ(integerReading("-0o17"), -15);
  EXPECT_EQ(integerReading("1.0"), std::nullopt);
  // This text has the integer type above, but its value does not fit, so there is no reading.
  EXPECT_EQ(integerReading("99999999999999999999999"), std::nullopt);
  EXPECT_EQ(floatReading("190:20:30.15"), 685230.15);
  EXPECT_EQ(floatReading("7"), 7.0);
  EXPECT_EQ(booleanReading("Off"), false);
  EXPECT_EQ(booleanReading("0"), std::nullopt);
}

TEST(YAMLTypesTests, StyleAndTagDecide) {
  struct Case {
    const char *name;
    const char *text;
    ScalarStyle style;
    const char *tag;
    ScalarType type;
  };
  // Without a tag, every style but plain means text. A number tag overrides the quotes but needs a
  // text that fits, so an integer tag on "x" gives text. The timestamp tag is taken without such a
  // check, and local or unhandled tags give text.
  const Case cases[] = {
      {"plain number", "3", ScalarStyle::plain, "", ScalarType::integer},
      {"single-quoted number", "3", ScalarStyle::singleQuoted, "", ScalarType::text},
      {"literal Boolean", "yes", ScalarStyle::literal, "", ScalarType::text},
      {"folded null", "", ScalarStyle::folded, "", ScalarType::text},
      {"text tag", "3", ScalarStyle::plain, "tag:yaml.org,2002:str", ScalarType::text},
      {"float tag on a quoted integer", "3", ScalarStyle::doubleQuoted, "tag:yaml.org,2002:float",
       ScalarType::floating},
      {"timestamp tag", "x", ScalarStyle::plain, "tag:yaml.org,2002:timestamp",
       ScalarType::timestamp},
      {"integer tag on a word", "x", ScalarStyle::plain, "tag:yaml.org,2002:int", ScalarType::text},
      {"local tag", "3", ScalarStyle::plain, "!three", ScalarType::text},
      {"set tag", "3", ScalarStyle::plain, "tag:yaml.org,2002:set", ScalarType::text},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readScalar(c.text, c.style, c.tag).type, c.type);
  }
  const ScalarReading seven = readScalar("7", ScalarStyle::doubleQuoted, "tag:yaml.org,2002:int");
  // An integer fills both fields, so a reader that wants a floating value can use `number`
  // directly.
  EXPECT_EQ(seven.integer, 7);
  EXPECT_EQ(seven.number, 7.0);
}
