/*
 * Checks the exact text writeJSON produces, in the compact and pretty layouts, and the values it
 * refuses. Numbers get most of the attention: doubles and floats have to come out in the fewest
 * digits that read back as the same value. Each table feeds a JSON value to the writer and
 * compares the whole result, so a change of spacing, key order or escaping shows up here.
 */
#include "JSON/JSON.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vkl {
namespace {

using nlohmann::json;

// With default options the writer is compact and escapes slashes. The pretty layout indents by two
// spaces and puts a space on both sides of the colon, while empty containers stay on one line.
TEST(JSONWriterTests, WritesGoldenBytesInBothLayouts) {
  struct Case {
    const char *name;
    json value;
    std::string compact;
    std::string pretty;
  };
  const Case cases[] = {
      {"null", nullptr, "null", "null"},
      {"booleans", json::array({true, false}), "[true,false]", "[\n  true,\n  false\n]"},
      {"empty array", json::array(), "[]", "[]"},
      {"empty object", json::object(), "{}", "{}"},
      {"empty containers nested", json{{"a", json::array()}, {"b", json::object()}},
       R"({"a":[],"b":{}})", "{\n  \"a\" : [],\n  \"b\" : {}\n}"},
      {"nested arrays", json::array({1, json::array({2, json::array({3})})}), "[1,[2,[3]]]",
       "[\n  1,\n  [\n    2,\n    [\n      3\n    ]\n  ]\n]"},
      {"object in array", json::array({json{{"k", "v"}}}), R"([{"k":"v"}])",
       "[\n  {\n    \"k\" : \"v\"\n  }\n]"},
      {"keys sorted", json{{"b", 1}, {"a", 2}, {"B", 3}}, R"({"B":3,"a":2,"b":1})",
       "{\n  \"B\" : 3,\n  \"a\" : 2,\n  \"b\" : 1\n}"},
      {"slash", json{{"path", "a/b"}}, R"({"path":"a\/b"})", "{\n  \"path\" : \"a/b\"\n}"},
      {"unicode written as is", json("caf\u00e9 \U0001F600"), "\"caf\u00e9 \U0001F600\"",
       "\"caf\u00e9 \U0001F600\""},
      {"escapes", json("q\"b\\n\nr\rt\tb\bf\f\x01\x1f\x7f"),
       R"("q\"b\\n\nr\rt\tb\bf\f\u0001\u001f)"
       "\x7f\"",
       R"("q\"b\\n\nr\rt\tb\bf\f\u0001\u001f)"
       "\x7f\""},
      {"integer and integral double", json::array({1, 1.0, -1.0, 0.0, -0.0}), "[1,1,-1,0,-0]",
       "[\n  1,\n  1,\n  -1,\n  0,\n  -0\n]"},
      {"large integers",
       json::array(
           {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max()}),
       "[-9223372036854775808,18446744073709551615]",
       "[\n  -9223372036854775808,\n  18446744073709551615\n]"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(writeJSON(c.value), c.compact);
    EXPECT_EQ(writeJSON(c.value, {.pretty = true, .escapeSlashes = false}), c.pretty);
  }
}

TEST(JSONWriterTests, WritesDoublesInShortestRoundTripForm) {
  struct Case {
    const char *name;
    double value;
    std::string text;
  };
  // Whole numbers are written without a fraction up to 2^53 = 9007199254740992; 1e16 lies above
  // that and takes the exponent form. On the small side 0.0001 is still plain and 0.00001 becomes
  // 1e-05.
  const Case cases[] = {
      {"one tenth", 0.1, "0.1"},
      {"sum that is not one tenth and two", 0.1 + 0.2, "0.30000000000000004"},
      {"fraction", -2.5, "-2.5"},
      {"smallest plain", 0.0001, "0.0001"},
      {"below plain range", 0.00001, "1e-05"},
      {"tiny with digits", 1.5e-7, "1.5e-07"},
      {"integral", 1234567.0, "1234567"},
      {"two to the 53", 9007199254740992.0, "9007199254740992"},
      {"above two to the 53", 1e16, "1e+16"},
      {"large with digits", -1.5e20, "-1.5e+20"},
      {"three digit exponent", 1e300, "1e+300"},
      {"smallest subnormal", 5e-324, "5e-324"},
      {"largest", std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {"float widened", static_cast<double>(0.1f), "0.10000000149011612"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = writeJSON(json(c.value));
    EXPECT_EQ(text, c.text);
    // A text such as 1234567 parses as an integer, so get<double>() converts it back before the
    // comparison.
    EXPECT_EQ(json::parse(text).get<double>(), c.value);
  }
}

TEST(JSONWriterTests, WritesThirtyTwoBitFloatsAsTheirOwnDigits) {
  struct Case {
    const char *name;
    float value;
    std::string text;
  };
  const Case cases[] = {
      {"one tenth", 0.1f, "0.1"},
      {"integral", 3.0f, "3"},
      {"small", 1.5e-7f, "1.5e-07"},
      {"largest", std::numeric_limits<float>::max(), "3.4028235e+38"},
      {"negative zero", -0.0f, "-0"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Widening 0.1f to a double would print 0.10000000149011612, as the last row of the doubles
    // test shows. jsonNumber gives a value that prints as 0.1 instead.
    const std::string text = writeJSON(json(jsonNumber(c.value)));
    EXPECT_EQ(text, c.text);
    // The text is read as a double and then narrowed, since 0.1 as a double equals 0.1f only after
    // rounding to float.
    EXPECT_EQ(static_cast<float>(json::parse(text).get<double>()), c.value);
  }
  EXPECT_THROW(writeJSON(json(jsonNumber(std::numeric_limits<float>::quiet_NaN()))),
               JSONEncodingError);
}

TEST(JSONWriterTests, RefusesValuesWithoutJSONText) {
  struct Case {
    const char *name;
    json value;
  };
  // A json value can hold all of these, including strings with broken UTF-8, because the library
  // does not check them when they are stored. The refusal therefore has to come from the writer.
  const Case cases[] = {
      {"NaN", json(std::nan(""))},
      {"infinity", json(std::numeric_limits<double>::infinity())},
      {"negative infinity nested",
       json{{"a", json::array({-std::numeric_limits<double>::infinity()})}}},
      {"invalid UTF-8 string", json::array({std::string("a\xff")})},
      {"invalid UTF-8 key", json{{std::string("\xc3"), 1}}},
      {"surrogate encoded in UTF-8", json(std::string("\xed\xa0\x80"))},
      {"binary", json::binary({1, 2})},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(writeJSON(c.value), JSONEncodingError);
    EXPECT_THROW(writeJSON(c.value, {.pretty = true}), JSONEncodingError);
  }
}

TEST(JSONWriterTests, SortsKeysByCodePoint) {
  // U+00E9 (C3 A9) and U+FF21 (EF BC A1) come after "z" and U+10000 (F0 90 80 80) after U+FFFF
  // (EF BF BF): bytes compared as signed char would put all of them first.
  const json value{{"z", 1}, {"\u00e9", 2}, {"\U00010000", 3}, {"\uffff", 4}, {"\uff21", 5}};
  // Unsigned byte order of UTF-8 is the same as code point order. Comparing UTF-16 units would
  // fail here as well: U+10000 begins with D800 there, which sorts before FF21.
  EXPECT_EQ(writeJSON(value), "{\"z\":1,\"\u00e9\":2,\"\uff21\":5,\"\uffff\":4,\"\U00010000\":3}");
}

} // namespace
} // namespace vkl
