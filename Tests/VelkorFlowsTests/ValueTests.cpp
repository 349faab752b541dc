/*
 * Checks Value, the data that passes between steps, in its three outward forms (text, number and
 * JSON), and the way back from JSON through JSONValue. One large table states all three forms for
 * each value side by side, because they follow different rules for the same content. Smaller tests
 * cover what a table can't compare, such as NaN, and the lookups, the gaps in lists and the
 * sharing between copies. Gaps are the thread through much of it: a list may hold empty places,
 * which some views keep and others leave out.
 */
#include "VelkorFlows/Value.hpp"

#include "JSON/JSON.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using vkl::flows::JSONValue;
using vkl::flows::Value;

namespace {

// NaN isn't equal even to itself, so EXPECT_EQ can't check it; the tests use std::isnan or the
// printed form.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

Value t(const char *text) { return Value::text(text); }
Value n(double number) { return Value::number(number); }

} // namespace

TEST(ValueTests, WholeNumbers) {
  struct Case {
    const char *name;
    double number;
    std::optional<std::int64_t> whole;
  };
  // Whole means no fraction and at most 15 digits: 999999999999999 passes, and 1e15, one more,
  // doesn't, although it has no fraction. Negative zero becomes a plain 0.
  const Case cases[] = {
      {"three", 3, 3},
      {"negative zero", -0.0, 0},
      {"fraction", 2.5, std::nullopt},
      {"largest whole", 999999999999999, 999999999999999},
      {"negative largest whole", -999999999999999, -999999999999999},
      {"1e15", 1e15, std::nullopt},
      {"not a number", kNaN, std::nullopt},
      {"infinity", kInf, std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vkl::flows::whole(c.number), c.whole);
  }
}

TEST(ValueTests, TextNumberAndJSONForms) {
  struct Case {
    const char *name;
    Value value;
    // A whole number prints without decimals and any other with three, so 2.5 gives "2.500".
    // Because 1e15 is beyond the whole range, it gets ".000". A path gives its last component.
    // Lists join their items with ", " and skip gaps, but an empty text still takes its place: ""
    // and "b" give ", b".
    std::string text;
    // Text is read as a number only if all of it is one. Blanks, tabs and no-break spaces around
    // it are allowed, line breaks aren't. Hexadecimal floats count: "0x1p3" is 1 times 2 to the
    // power of 3, so 8. Files, lists and records follow their text, so the file "/d/7" gives 7,
    // the list of one 5 gives 5, and "1, 2" gives none.
    std::optional<double> number;
    // Gaps stay as null here, so positions survive, and record keys come out sorted. JSON has no
    // infinity or NaN, so both become null.
    std::string json;
  };
  const auto none = std::nullopt;
  // For its text a record looks for a key in a fixed order: the rows show name before text, label
  // before emoji and emoji before text. With none of them the text is the record's compact JSON.
  // Of a repeated key the first value counts. The row with ":)" needs the raw string delimiter j,
  // because the characters )" inside it would otherwise end the literal.
  const Case cases[] = {
      {"three", n(3), "3", 3, "3"},
      {"two and a half", n(2.5), "2.500", 2.5, "2.5"},
      {"1e15", n(1e15), "1000000000000000.000", 1e15, "1000000000000000"},
      {"largest whole", n(999999999999999), "999999999999999", 999999999999999, "999999999999999"},
      {"negative", n(-2), "-2", -2, "-2"},
      {"negative zero", n(-0.0), "0", -0.0, "0"},
      {"rounding to three decimals", n(1.23456), "1.235", 1.23456, "1.23456"},
      {"infinity", n(-kInf), "-inf", -kInf, "null"},
      {"true", Value::boolean(true), "true", 1, "true"},
      {"false", Value::boolean(false), "false", 0, "false"},
      {"text", t("a/b \"q\""), "a/b \"q\"", none, R"("a/b \"q\"")"},
      {"text number with blanks", t(" \t42\xC2\xA0"), " \t42\xC2\xA0", 42, "\" \\t42\xC2\xA0\""},
      {"text number before a line break", t("42\n"), "42\n", none, R"("42\n")"},
      {"text number after a line break", t("\n42"), "\n42", none, R"("\n42")"},
      {"text with a word", t("12 apples"), "12 apples", none, R"("12 apples")"},
      {"text hexadecimal", t("0x1p3"), "0x1p3", 8, R"("0x1p3")"},
      {"text infinity", t("-Infinity"), "-Infinity", -kInf, R"("-Infinity")"},
      {"empty text", t(""), "", none, R"("")"},
      {"audio", Value::audio("/x/y.wav"), "y.wav", none, R"({"audio":"/x/y.wav"})"},
      {"relative video", Value::video("clips/a.mp4"), "a.mp4", none, R"({"video":"clips/a.mp4"})"},
      {"image without folder", Value::image("p.png"), "p.png", none, R"({"image":"p.png"})"},
      {"numeric file name", Value::file("/d/7"), "7", 7, R"({"file":"/d/7"})"},
      {"list with a gap", Value::list({t("a"), std::nullopt, t("b")}), "a, b", none,
       R"(["a",null,"b"])"},
      {"stream with a gap", Value::stream({t("a"), std::nullopt, t("b")}), "a, b", none,
       R"(["a",null,"b"])"},
      {"list starting with an empty text", Value::list({t(""), t("b")}), ", b", none,
       R"(["","b"])"},
      {"one-number list", Value::list({n(5)}), "5", 5, "[5]"},
      {"two-number list", Value::list({n(1), n(2)}), "1, 2", none, "[1,2]"},
      {"all gaps", Value::list({std::nullopt, std::nullopt}), "", none, "[null,null]"},
      {"empty list", Value::list({}), "", none, "[]"},
      {"nested", Value::list({Value::list({n(1), std::nullopt}), Value::audio("/a.m4a")}),
       "1, a.m4a", none, R"([[1,null],{"audio":"/a.m4a"}])"},
      {"record name after text",
       Value::record({{"title", t("x")}, {"text", t("y")}, {"name", t("z")}}), "z", none,
       R"({"name":"z","text":"y","title":"x"})"},
      {"record label before emoji", Value::record({{"emoji", t(":)")}, {"label", t("happy")}}),
       "happy", none, R"j({"emoji":":)","label":"happy"})j"},
      {"record emoji before text", Value::record({{"text", t("t")}, {"emoji", t("e")}}), "e", none,
       R"({"emoji":"e","text":"t"})"},
      {"record with a numeric name", Value::record({{"name", t("7")}}), "7", 7, R"({"name":"7"})"},
      {"record named by a number", Value::record({{"name", n(2.5)}}), "2.500", 2.5,
       R"({"name":2.5})"},
      {"record without a text key", Value::record({{"b", Value::boolean(true)}, {"a", n(1)}}),
       R"({"a":1,"b":true})", none, R"({"a":1,"b":true})"},
      {"record with a repeated key", Value::record({{"name", t("first")}, {"name", t("second")}}),
       "first", none, R"({"name":"first"})"},
      {"record with a not-a-number", Value::record({{"score", n(kNaN)}}), R"({"score":null})", none,
       R"({"score":null})"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value.asText(), c.text);
    const auto number = c.value.asNumber();
    // Both sides must agree on having a number before the block below reads the two optionals.
    ASSERT_EQ(number.has_value(), c.number.has_value());
    if (number) {
      EXPECT_EQ(*number, *c.number);
      // Negative zero equals zero under ==, so only the sign bit shows that asNumber keeps it,
      // although the text form is "0".
      EXPECT_EQ(std::signbit(*number), std::signbit(*c.number));
    }
    EXPECT_EQ(c.value.json(false), c.json);
  }
}

TEST(ValueTests, NotANumber) {
  const Value nan = n(kNaN);
  EXPECT_EQ(nan.asText(), "nan");
  // The sign of a NaN is dropped in text, while infinity keeps its sign.
  EXPECT_EQ(n(-kNaN).asText(), "nan");
  EXPECT_EQ(nan.json(false), "null");
  // The number stays present as NaN; only the JSON form turns it into null.
  EXPECT_TRUE(std::isnan(*nan.asNumber()));
  EXPECT_EQ(n(kInf).json(true), "null");
}

TEST(ValueTests, PrettyJSONMatchesTheProgramsDocuments) {
  const Value value = Value::record(
      {{"title", t("a/b")}, {"items", Value::list({n(1), std::nullopt, Value::list({})})}});
  // The layout is part of the contract: two blanks per level, a blank on both sides of the colon,
  // an empty list on one line and the slash unescaped. "items" comes first though "title" was
  // given first, since keys are sorted.
  EXPECT_EQ(value.json(true), "{\n"
                              "  \"items\" : [\n"
                              "    1,\n"
                              "    null,\n"
                              "    []\n"
                              "  ],\n"
                              "  \"title\" : \"a/b\"\n"
                              "}");
  EXPECT_EQ(t("x").json(true), "\"x\"");
  // The implicit conversion to nlohmann::json has to give the same document as encoded().
  nlohmann::json json = value;
  EXPECT_EQ(json, value.encoded());
}

TEST(ValueTests, TextThatIsNotUTF8DoesNotEncode) {
  // The byte 0xff never occurs in UTF-8, and 0xc3 opens a two-byte character that doesn't follow.
  // Such a text can be built and read; the error comes only when it is encoded, which asText does
  // for a record without a text key.
  EXPECT_THROW(t("\xff").json(false), vkl::JSONEncodingError);
  EXPECT_THROW(Value::record({{"a", t("\xc3")}}).asText(), vkl::JSONEncodingError);
  // A record with a text key never needs its JSON.
  EXPECT_EQ(Value::record({{"text", t("\xff")}}).asText(), "\xff");
}

TEST(ValueTests, PresentKindAndLookup) {
  const Value list = Value::list({t("a"), std::nullopt, t("b")});
  const Value stream = Value::stream({t("a"), std::nullopt, t("b")});
  // Lists and streams behave alike here: present() drops the gap and gives two values, ifItems()
  // keeps all three places, and both call themselves "list".
  for (const Value &collection : {list, stream}) {
    const auto present = collection.present();
    ASSERT_EQ(present.size(), 2u);
    EXPECT_EQ(*present[0].ifText(), "a");
    EXPECT_EQ(*present[1].ifText(), "b");
    EXPECT_EQ(collection.kind(), "list");
    EXPECT_EQ(collection.ifItems()->size(), 3u);
  }
  // The two differ in which(), so code that must tell a stream from a list can't go by kind().
  EXPECT_EQ(list.which(), Value::Case::list);
  EXPECT_EQ(stream.which(), Value::Case::stream);
  const Value one = n(4);
  // A single value counts as a collection of one, so callers needn't treat it apart.
  ASSERT_EQ(one.present().size(), 1u);
  EXPECT_EQ(one.present()[0].ifNumber(), 4.0);

  struct Kind {
    Value value;
    const char *word;
  };
  const Kind kinds[] = {{t("x"), "text"},
                        {n(1), "number"},
                        {Value::boolean(false), "bool"},
                        {Value::audio("a"), "audio"},
                        {Value::video("v"), "video"},
                        {Value::image("i"), "image"},
                        {Value::file("f"), "file"},
                        {Value::record({}), "record"}};
  for (const Kind &k : kinds) {
    SCOPED_TRACE(k.word);
    EXPECT_EQ(k.value.kind(), k.word);
  }

  // The key "k" is given twice and the first value, 1, wins.
  const Value record = Value::record({{"k", n(1)}, {"k", n(2)}, {"j", t("x")}});
  EXPECT_EQ(record["k"]->ifNumber(), 1.0);
  EXPECT_EQ(*record["j"]->ifText(), "x");
  EXPECT_FALSE(record["missing"]);
  // A lookup in something that isn't a record gives nothing instead of throwing.
  EXPECT_FALSE(t("k")["k"]);
  EXPECT_FALSE(list["k"]);
  // Copies share the box.
  const Value copy = record;
  // These are pointers, so equality means that both values look at the same stored record.
  EXPECT_EQ(copy.ifRecord(), record.ifRecord());
}

TEST(ValueTests, Sparse) {
  // Without a single present item there is no stream at all, not an empty one.
  EXPECT_FALSE(Value::sparse({}));
  EXPECT_FALSE(Value::sparse({std::nullopt, std::nullopt}));
  const auto stream = Value::sparse({std::nullopt, t("a")});
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->which(), Value::Case::stream);
  // The leading gap is kept, so "a" stays at index 1 and still lines up with the input it came
  // from.
  ASSERT_EQ(stream->ifItems()->size(), 2u);
  EXPECT_FALSE((*stream->ifItems())[0]);
  EXPECT_EQ(*(*stream->ifItems())[1]->ifText(), "a");
}

TEST(ValueTests, DecodesJSONDocuments) {
  struct Case {
    const char *name;
    const char *json;
    // The decoded value's own JSON, or "none".
    const char *encoded;
  };
  // A null member disappears from an object, but a null item stays in an array, where dropping it
  // would shift the others: [[null], {"a": {"b": null}}] becomes [[null],{"a":{}}]. A string that
  // looks like a path stays text. 18446744073709551615 has no exact double, so it rounds to
  // 1.8446744073709552e+19.
  const Case cases[] = {
      {"array", R"([1, null, "a", true, {"z": 1, "m": []}])",
       R"([1,null,"a",true,{"m":[],"z":1}])"},
      {"null members dropped", R"({"b": 1, "a": null, "c": 2})", R"({"b":1,"c":2})"},
      {"top-level null", "null", "none"},
      {"path-like string", R"("/x/y.wav")", R"("/x/y.wav")"},
      {"large integer as a double", "18446744073709551615", "1.8446744073709552e+19"},
      {"nested nulls", R"([[null], {"a": {"b": null}}])", R"([[null],{"a":{}}])"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const JSONValue decoded = JSONValue::decode(c.json);
    // A top-level null decodes without an error but holds no value, which the table writes as
    // "none".
    EXPECT_EQ(decoded.value ? decoded.value->json(false) : "none", c.encoded);
  }

  const Value list = *JSONValue::decode(R"([1, null, "a", true, {"z": 1, "m": []}])").value;
  // This refers into list, so list has to be a named value that lives as long as items is used.
  const auto &items = *list.ifItems();
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(list.which(), Value::Case::list);
  EXPECT_EQ(items[0]->ifNumber(), 1.0);
  EXPECT_FALSE(items[1]);
  EXPECT_EQ(*items[2]->ifText(), "a");
  EXPECT_EQ(items[3]->ifBoolean(), true);
  const auto &fields = *items[4]->ifRecord();
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0].first, "m");
  EXPECT_EQ(fields[0].second.ifItems()->size(), 0u);
  EXPECT_EQ(fields[1].first, "z");

  const Value record = *JSONValue::decode(R"({"b": 1, "a": null, "c": 2})").value;
  ASSERT_EQ(record.ifRecord()->size(), 2u);
  EXPECT_EQ(record.ifRecord()->at(0).first, "b");
  EXPECT_EQ(record.ifRecord()->at(1).first, "c");

  // Member names sort by code point: "Z" < "a" < "é" < "😀".
  const Value names = *JSONValue::decode(R"({"😀": 1, "é": 2, "a": 3, "Z": 4})").value;
  std::vector<std::string> order;
  for (const auto &field : *names.ifRecord())
    order.push_back(field.first);
  // Ordering by code point puts all capitals before the small letters, unlike a dictionary. UTF-8
  // keeps that order, so comparing bytes gives the same result.
  EXPECT_EQ(order, (std::vector<std::string>{"Z", "a", "é", "😀"}));

  // An integer stays a number, never a whole-number case of its own.
  EXPECT_EQ(JSONValue::decode("3").value->which(), Value::Case::number);
  // Broken JSON surfaces as the parser's own exception type, not as one of this library's.
  EXPECT_THROW(JSONValue::decode("{"), nlohmann::json::parse_error);
  // A binary value can't come from JSON text, only from a json object built in code, so this case
  // goes through from() and not decode().
  EXPECT_THROW(JSONValue::from(nlohmann::json::binary({1, 2})), vkl::MessageError);
}
