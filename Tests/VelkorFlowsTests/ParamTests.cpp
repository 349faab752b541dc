/*
 * Pins down how a Param, which can be null, a Boolean, a number, text, an array or an object, is
 * made from YAML and read back. The first tests send text through a parsed document to
 * Param::from, or through Param::parse for a lone setting. The later ones build values directly
 * and check their readings, equality, hashing and JSON form. Tables hold the cases, and small
 * helpers deal with not-a-number and the infinities, which plain comparison or JSON cannot
 * express.
 */
#include "VelkorFlows/Param.hpp"

#include "VelkorFlows/YAMLNodes.hpp"

#include "JSON/JSON.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <unordered_set>

using vkl::flows::Param;
namespace yaml = vkl::flows::yaml;

namespace {

// The setting that the value of `v:` in this text converts to.
Param valueSetting(const std::string &scalar) {
  // The scalar is pasted in unescaped, so its quotes, tags and block marks act as YAML: "|\n  3\n"
  // becomes a literal block under the key, and an empty scalar leaves the key without a value.
  const yaml::Stream stream = yaml::parse("v: " + scalar + "\n");
  const yaml::Document &document = stream.documents.at(0);
  return Param::from(document, document.pairs(document.root())[0].value);
}

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Equal, or both not-a-number numbers.
bool same(const Param &a, const Param &b) {
  // The case is tested first because number() also reads text: Param("nan") gives not-a-number
  // too, and without this test it would pass as equal to the number.
  const auto x = a.which() == Param::Case::number ? a.number() : std::nullopt;
  const auto y = b.which() == Param::Case::number ? b.number() : std::nullopt;
  // Not-a-number compares unequal even to itself, so the ".NaN" case needs this branch ahead of
  // the ordinary comparison.
  if (x && y && std::isnan(*x) && std::isnan(*y))
    return true;
  return a == b;
}

std::string describe(const Param &param) {
  // JSON has no form for infinities or not-a-number, so those are shown by their text reading,
  // such as "inf". The case test comes first and guards the dereference, since null, arrays and
  // objects have no number.
  return vkl::writeJSON(param.which() == Param::Case::number && !std::isfinite(*param.number())
                            ? nlohmann::json(*param.string())
                            : param.encoded());
}

} // namespace

TEST(ParamTests, ScalarsTakeTheirYAMLTypes) {
  struct Case {
    const char *name;
    const char *scalar;
    Param expected;
  };
  // Plain scalars follow the YAML 1.1 forms: 017 is 1 * 8 + 7 = 15 and 1:30 is 1 * 60 + 30 = 90.
  // Quotes make text unless an explicit tag asks for another type, and a tag whose text does not
  // read leaves the text. Integers outside the signed 64-bit range stay text, so their digits are
  // not rounded away. The largest integer itself is rounded to a double, 2 to the power 63, on
  // both sides of the comparison.
  const Case cases[] = {
      {"integer", "1", 1.0},
      {"quoted integer", "'1'", "1"},
      {"double-quoted integer", "\"1\"", "1"},
      {"octal with a leading zero", "017", 15.0},
      {"octal with 0o", "0o17", 15.0},
      {"hexadecimal", "0x1F", 31.0},
      {"negative hexadecimal", "-0x1F", -31.0},
      {"binary", "0b101", 5.0},
      {"underscores", "1_000", 1000.0},
      {"base 60", "1:30", 90.0},
      {"base 60 with a fraction", "1:30.5", 90.5},
      // The exponent alone makes a float: a fraction is optional.
      {"exponent without fraction", "1e3", 1000.0},
      {"signed exponent", "2.5E-1", 0.25},
      // 8 is no octal digit, and a decimal integer has no leading zero: digits alone make a
      // float.
      {"leading zero with an 8", "08", 8.0},
      {"float with underscores", "1_000.5", 1000.5},
      {"leading dot", ".5", 0.5},
      {"trailing dot", "3.", 3.0},
      {"positive infinity", "+.inf", kInf},
      {"negative infinity", "-.Inf", -kInf},
      {"not a number", ".NaN", kNaN},
      {"timestamp stays text", "2024-01-01", "2024-01-01"},
      {"timestamp with time", "2001-12-14t21:59:43.10-05:00", "2001-12-14t21:59:43.10-05:00"},
      {"off", "off", false},
      {"Yes", "Yes", true},
      {"TRUE", "TRUE", true},
      {"yEs is text", "yEs", "yEs"},
      {"y is text", "y", "y"},
      {"tilde", "~", Param()},
      {"Null", "Null", Param()},
      {"empty scalar", "", Param()},
      {"explicit text tag", "!!str 3", "3"},
      {"bare tag", "! 3", "3"},
      {"explicit integer tag on a quoted scalar", "!!int \"7\"", 7.0},
      {"explicit Boolean tag", "!!bool 'yes'", true},
      {"explicit null tag", "!!null ''", Param()},
      {"integer tag that does not read", "!!int seven", "seven"},
      {"foreign tag", "!color 3", "3"},
      {"binary data", "!!binary aGk=", "aGk="},
      {"20-digit integer", "12345678901234567890", "12345678901234567890"},
      {"largest integer", "9223372036854775807", 9223372036854775807.0},
      {"smallest integer", "-9223372036854775808", -9223372036854775808.0},
      {"one past the largest", "9223372036854775808", "9223372036854775808"},
      {"hexadecimal past 64 bits", "0x10000000000000000", "0x10000000000000000"},
      {"merge key", "<<", "<<"},
      {"value key", "=", "="},
      {"literal block", "|\n  3\n", "3\n"},
      {"trailing underscore", "1_", "1_"},
      {"bad binary digit", "0b102", "0b102"},
      {"bad base-60 part", "1:60", "1:60"},
      {"exponent without digits", "1e", "1e"},
      {"lone dot", ".", "."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Param got = valueSetting(c.scalar);
    // EXPECT_EQ would fail on the not-a-number case, so the check goes through same() and the
    // message has to supply the value that was read.
    EXPECT_TRUE(same(got, c.expected)) << describe(got) << " for " << c.scalar;
  }
}

TEST(ParamTests, CollectionsAndAliasesConvert) {
  // The alias must convert to the full value of its anchor, nested mapping included. Types are
  // resolved at depth as well: the unquoted yes becomes true, while 'a' stays text.
  const yaml::Stream stream = yaml::parse("base: &b [1, 'a', {x: yes}]\n"
                                          "copy: *b\n"
                                          "dup: {k: 1, k: 2}\n"
                                          "odd keys: {[1]: x, ~: y}\n");
  const yaml::Document &document = stream.documents.at(0);
  const Param all = Param::from(document, document.root());
  // Dereferencing needs the root to have become an object; the lookups below depend on it.
  const Param::Object &object = *all.ifObject();
  const Param expectedBase = Param::Array{1.0, "a", Param::Object{{"x", true}}};
  EXPECT_EQ(object.at("base"), expectedBase);
  EXPECT_EQ(object.at("copy"), expectedBase);
  // A later key replaces an earlier one.
  EXPECT_EQ(object.at("dup"), (Param::Object{{"k", 2.0}}));
  // A key that is not a scalar counts as the empty text; a scalar key keeps its text.
  EXPECT_EQ(object.at("odd keys"), (Param::Object{{"", "x"}, {"~", "y"}}));
}

TEST(ParamTests, ParsesSetTexts) {
  // The brackets balance, so depth is the one thing out of the ordinary here. Any sequence gives
  // back its text anyway; what this case adds is that 5000 levels neither throw nor exhaust the
  // stack.
  std::string deep = std::string(5000, '[') + std::string(5000, ']');
  struct Case {
    const char *name;
    std::string text;
    Param expected;
  };
  // Only a text holding one document with one scalar that is not null is converted; everything
  // else comes back unchanged, character for character. So " 7 " loses its blanks and becomes 7,
  // but "   " keeps them, and "null" stays a word here although Param::from makes a null of it.
  const Case cases[] = {
      {"integer", "3", 3.0},
      {"fraction", "0.5", 0.5},
      {"yes", "yes", true},
      {"quoted", "'3'", "3"},
      {"word", "podcast", "podcast"},
      {"blanks around", " 7 ", 7.0},
      {"comment", "7 # seven", 7.0},
      {"null word", "null", "null"},
      {"tilde", "~", "~"},
      {"comma", "a,b", "a,b"},
      {"mapping", "a: b", "a: b"},
      {"flow sequence", "[1, 2]", "[1, 2]"},
      {"flow sequence of words", "[a, b]", "[a, b]"},
      {"block sequence", "- x", "- x"},
      {"two documents", "1\n---\n2", "1\n---\n2"},
      {"empty", "", ""},
      {"blank", "   ", "   "},
      {"comment only", "# nothing", "# nothing"},
      {"not YAML", "{a", "{a"},
      {"tab in a plain scalar", "a\tb", "a\tb"},
      {"base 60", "1:30", 90.0},
      {"explicit start", "--- 5", 5.0},
      {"anchored", "&a 4", 4.0},
      {"deeper than the limit", deep, deep},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The message is evaluated only on failure, so the second parse costs nothing in a passing
    // run. Plain equality is enough because no entry expects not-a-number.
    EXPECT_EQ(Param::parse(c.text), c.expected) << describe(Param::parse(c.text));
  }
}

TEST(ParamTests, ReadingsOfEachCase) {
  struct Case {
    const char *name;
    Param param;
    std::optional<std::string> string;
    std::optional<double> number;
    std::optional<std::int64_t> integer;
    std::optional<bool> boolean;
  };
  using std::nullopt;
  // Integers are cut toward zero, 2.9 to 2 and -2.9 to -2, and limited to 1e15 either way, so
  // "1e20" gives 1000000000000000; infinities give none. Text reads as a number only if all of it
  // is one, apart from blanks, tabs or no-break spaces around it; a line break spoils it. The
  // Boolean reading is stricter: " yes" is false because of its blank. A number is true when it is
  // not zero, yet the text "2.9" is false.
  const Case cases[] = {
      {"true", true, "true", 1, 1, true},
      {"false", false, "false", 0, 0, false},
      {"whole number", 2.0, "2", 2, 2, true},
      {"negative zero", -0.0, "0", -0.0, 0, false},
      {"fraction", 0.5, "0.5", 0.5, 0, true},
      {"shortest digits", 2.25, "2.25", 2.25, 2, true},
      {"1e15 is past the integer form", 1e15, "1e+15", 1e15, 1000000000000000, true},
      {"largest whole", 999999999999999.0, "999999999999999", 999999999999999.0, 999999999999999,
       true},
      {"infinity", kInf, "inf", kInf, nullopt, true},
      {"negative infinity", -kInf, "-inf", -kInf, nullopt, true},
      {"text 2.9", "2.9", "2.9", 2.9, 2, false},
      {"text -2.9", "-2.9", "-2.9", -2.9, -2, false},
      {"text 1e20", "1e20", "1e20", 1e20, 1000000000000000, false},
      {"text -1e20", "-1e20", "-1e20", -1e20, -1000000000000000, false},
      {"text hexadecimal", "0x10", "0x10", 16, 16, false},
      {"text -inf", "-inf", "-inf", -kInf, nullopt, false},
      {"text after two blanks", "  42", "  42", 42, 42, false},
      {"text before a blank", "42 ", "42 ", 42, 42, false},
      {"text in no-break spaces",
       "\xC2\xA0"
       "42\xE3\x80\x80",
       "\xC2\xA0"
       "42\xE3\x80\x80",
       42, 42, false},
      {"text in tabs", "\t7\t", "\t7\t", 7, 7, false},
      {"text with a line break at the start", "\n42", "\n42", nullopt, nullopt, false},
      {"text with a line break at the end", "42\n", "42\n", nullopt, nullopt, false},
      {"text with a unit", "2.5 kg", "2.5 kg", nullopt, nullopt, false},
      {"text with a decimal comma", "1,5", "1,5", nullopt, nullopt, false},
      {"empty text", "", "", nullopt, nullopt, false},
      {"text Yes", "Yes", "Yes", nullopt, nullopt, true},
      {"text TRUE", "TRUE", "TRUE", nullopt, nullopt, true},
      {"text 1", "1", "1", 1, 1, true},
      {"text yes after a blank", " yes", " yes", nullopt, nullopt, false},
      {"text no", "no", "no", nullopt, nullopt, false},
      {"array", Param::Array{"a"}, nullopt, nullopt, nullopt, nullopt},
      {"object", Param::Object{{"a", 1.0}}, nullopt, nullopt, nullopt, nullopt},
      {"null", Param(), nullopt, nullopt, nullopt, nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.param.string(), c.string);
    const auto number = c.param.number();
    // This must be an ASSERT: it leaves the test on a mismatch, so the dereference of c.number
    // below is never reached when it is empty.
    ASSERT_EQ(number.has_value(), c.number.has_value());
    if (number) {
      EXPECT_EQ(*number, *c.number);
      // -0.0 equals 0.0, so only the sign bit shows whether number() kept the sign of a negative
      // zero.
      EXPECT_EQ(std::signbit(*number), std::signbit(*c.number));
    }
    EXPECT_EQ(c.param.integer(), c.integer);
    EXPECT_EQ(c.param.boolean(), c.boolean);
  }
  // Not-a-number reads as a number but as no integer.
  EXPECT_TRUE(std::isnan(*Param("nan").number()));
  EXPECT_EQ(Param("nan").integer(), std::nullopt);
  EXPECT_EQ(Param(kNaN).string(), "nan");
}

TEST(ParamTests, StringsReadsArraysOnly) {
  const Param array =
      Param::Array{"a", 2.0, true, Param(), Param::Array{"x"}, Param::Object{{"k", "v"}}};
  // Elements appear in their text reading, so 2.0 becomes "2". Those without one, here the null,
  // the inner array and the object, are skipped and leave no gap.
  EXPECT_EQ(array.strings(), (std::vector<std::string>{"a", "2", "true"}));
  // Lone text is not treated as an array of one; a caller that accepts both must handle text
  // itself.
  EXPECT_TRUE(Param("a").strings().empty());
  EXPECT_TRUE(Param(Param::Object{{"a", "b"}}).strings().empty());
}

TEST(ParamTests, EqualityAndHashingAgree) {
  EXPECT_EQ(Param(3), Param(3.0));
  EXPECT_EQ(Param(0.0), Param(-0.0));
  // Equal values must hash alike or unordered containers break. The two zeros differ in their
  // bits, so hashing the raw bits of the double would violate this.
  EXPECT_EQ(Param(0.0).hash(), Param(-0.0).hash());
  // The case counts in equality: 1.0 and true differ although both read as the number 1 and as
  // true.
  EXPECT_NE(Param(1.0), Param(true));
  EXPECT_NE(Param("1"), Param(1.0));
  EXPECT_NE(Param(), Param(""));
  // Order matters in arrays but not in objects, as the next check shows.
  EXPECT_NE(Param(Param::Array{1.0, 2.0}), Param(Param::Array{2.0, 1.0}));
  EXPECT_EQ(Param(Param::Object{{"a", 1.0}, {"b", 2.0}}),
            Param(Param::Object{{"b", 2.0}, {"a", 1.0}}));
  // Five values go in and three remain: zero, "x" and the array holding zero. The last two entries
  // show that the rule for zeros also holds inside arrays.
  const std::unordered_set<Param> set{Param(0.0), Param(-0.0), Param("x"),
                                      Param(Param::Array{-0.0}), Param(Param::Array{0.0})};
  EXPECT_EQ(set.size(), 3u);
}

TEST(ParamTests, JSONForm) {
  const Param param = Param::Object{{"flag", true},
                                    {"count", 3.0},
                                    {"ratio", 0.5},
                                    {"name", "a/b"},
                                    {"list", Param::Array{1e15, -0.0, Param()}},
                                    {"none", Param()}};
  // Whole numbers are written without a fraction or exponent, so 1e15 appears as 1000000000000000
  // although string() gives "1e+15", and -0.0 loses its sign. Keys come out sorted, not in the
  // order given above, which keeps the expected text stable.
  EXPECT_EQ(vkl::writeJSON(param.encoded(), {.pretty = false, .escapeSlashes = false}),
            R"({"count":3,"flag":true,"list":[1000000000000000,0,null],"name":"a/b",)"
            R"("none":null,"ratio":0.5})");
}
