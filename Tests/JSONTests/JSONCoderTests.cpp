/*
 * Checks the JSON encoder and decoder through one sample struct, as text and as bytes, along with
 * the helper that reads signed 64-bit integers. The struct's conversion functions at the top are
 * what the library calls for each encode and decode, so the decoding failures tested further down
 * come partly from them and partly from the parser.
 */
#include "JSON/JSON.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <utility>

namespace vkl {
namespace {

struct Sample {
  std::string b;
  std::int64_t a = 0;
  double ratio = 0;
  std::vector<std::string> tags;
  bool operator==(const Sample &) const = default;
};

// Found by argument-dependent lookup, so it has to stay in the namespace of Sample. Keys are given
// with "b" first, while the encoded text is expected to start with "a".
void to_json(nlohmann::json &j, const Sample &s) {
  j = nlohmann::json{{"b", s.b}, {"a", s.a}, {"ratio", s.ratio}, {"tags", s.tags}};
}

// at() throws when a key is absent and get_to() throws when a value has the wrong type, which is
// how the "missing field" and "wrong type" documents fail.
void from_json(const nlohmann::json &j, Sample &s) {
  j.at("b").get_to(s.b);
  j.at("a").get_to(s.a);
  j.at("ratio").get_to(s.ratio);
  j.at("tags").get_to(s.tags);
}

TEST(JSONCoderTests, EncodesCompactlyWithSortedKeysAndEscapedSlashes) {
  const Sample sample{"x/y", 7, 0.5, {"t"}};
  const std::string expected = R"({"a":7,"b":"x\/y","ratio":0.5,"tags":["t"]})";
  EXPECT_EQ(JSONEncoder().encodeToString(sample), expected);
  const std::vector<std::uint8_t> bytes = JSONEncoder().encode(sample);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);
}

TEST(JSONCoderTests, EncodingFailsOnNonFiniteNumbers) {
  // The struct converts to a JSON value without complaint; the NaN is refused when that value is
  // written.
  const Sample sample{"x", 1, std::numeric_limits<double>::quiet_NaN(), {}};
  EXPECT_THROW(JSONEncoder().encode(sample), JSONEncodingError);
  EXPECT_THROW(JSONEncoder().encodeToString(sample), JSONEncodingError);
}

TEST(JSONCoderTests, RoundTripsThroughTextAndBytes) {
  const Sample sample{"caf\u00e9 / \"q\"", -3, 1e-7, {"a", ""}};
  const std::string text = JSONEncoder().encodeToString(sample);
  EXPECT_EQ(JSONDecoder().decode<Sample>(text), sample);
  EXPECT_EQ(JSONDecoder().decode<Sample>(JSONEncoder().encode(sample)), sample);
}

TEST(JSONCoderTests, DecodingFailsOnBadDocuments) {
  struct Case {
    const char *name;
    std::string text;
  };
  const Case cases[] = {
      {"empty", ""},
      {"malformed", R"({"a":1,)"},
      {"trailing garbage", R"({"a":1,"b":"","ratio":0,"tags":[]} x)"},
      {"missing field", R"({"a":1,"b":"","tags":[]})"},
      {"wrong type", R"({"a":"1","b":"","ratio":0,"tags":[]})"},
      {"wrong element type", R"({"a":1,"b":"","ratio":0,"tags":[1]})"},
      {"not an object", "[1]"},
      {"invalid UTF-8 in a string", "{\"a\":1,\"b\":\"\xff\",\"ratio\":0,\"tags\":[]}"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(JSONDecoder().decode<Sample>(c.text), nlohmann::json::exception);
    // The same document goes through the byte overload, which has to fail in the same way.
    const std::vector<std::uint8_t> bytes(c.text.begin(), c.text.end());
    EXPECT_THROW(JSONDecoder().decode<Sample>(bytes), nlohmann::json::exception);
  }
}

// The accepted range ends at 2^63 - 1: 9223372036854775807 is read and 9223372036854775808 is not.
// A fraction such as 1.0 is refused although its value is whole.
TEST(JSONCoderTests, ReadsSigned64BitIntegersOnly) {
  const std::pair<const char *, std::optional<std::int64_t>> cases[] = {
      {"5", 5},
      {"-3", -3},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"1.0", std::nullopt},
      {"\"5\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto &[text, expected] : cases)
    EXPECT_EQ(signed64(nlohmann::json::parse(text)), expected) << text;
}

TEST(JSONCoderTests, DecodesIntegralDoublesWrittenWithoutFraction) {
  const Sample sample = JSONDecoder().decode<Sample>(R"({"a":2,"b":"","ratio":3,"tags":[]})");
  EXPECT_EQ(sample.ratio, 3.0);
}

} // namespace
} // namespace vkl
