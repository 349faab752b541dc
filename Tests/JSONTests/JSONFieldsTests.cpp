/*
 * Checks the helpers that read one named field of a JSON object and throw when it is absent or has
 * another type. A single object holds a value of each kind, and a table of small reading functions
 * runs against it. Two similar names are in play: json is the nlohmann type, while fields is an
 * alias for the namespace vkl::json that holds the helpers.
 */
#include "JSON/JSONFields.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

using nlohmann::json;
namespace fields = vkl::json;

TEST(JSONFieldsTests, ReadsOnlyValuesOfTheRightType) {
  // The value of "big" is 2^64 - 1, which parses as an unsigned integer but does not fit a signed
  // one, so reading it has to throw instead of wrapping to -1.
  const json object = json::parse(R"({"i": 7, "big": 18446744073709551615, "f": 1.5, "t": true,
                                       "s": "x", "n": null, "a": [1, 2], "o": {}})");
  struct Case {
    const char *name;
    // Captures the object by reference, which is sound because the object outlives the table.
    std::function<void()> read;
    bool reads;
  };
  // Conversion goes one way: an integer can be read as a number, but a fraction, a Boolean or a
  // string is not read as an integer. The optional readers treat null like a missing key, yet
  // still throw on a value of the wrong type.
  const Case cases[] = {
      {"integer", [&] { EXPECT_EQ(fields::integerField(object, "i"), 7); }, true},
      {"integer from fraction", [&] { fields::integerField(object, "f"); }, false},
      {"integer from Boolean", [&] { fields::integerField(object, "t"); }, false},
      {"integer from string", [&] { fields::integerField(object, "s"); }, false},
      {"integer past 64 bits", [&] { fields::integerField(object, "big"); }, false},
      {"number from integer", [&] { EXPECT_EQ(fields::numberField(object, "i"), 7.0); }, true},
      {"number from string", [&] { fields::numberField(object, "s"); }, false},
      {"number from Boolean", [&] { fields::numberField(object, "t"); }, false},
      {"Boolean", [&] { EXPECT_TRUE(fields::booleanField(object, "t")); }, true},
      {"Boolean from integer", [&] { fields::booleanField(object, "i"); }, false},
      {"string", [&] { EXPECT_EQ(fields::stringField(object, "s"), "x"); }, true},
      {"string from null", [&] { fields::stringField(object, "n"); }, false},
      {"missing", [&] { fields::stringField(object, "absent"); }, false},
      {"array", [&] { EXPECT_EQ(fields::arrayField(object, "a").size(), 2u); }, true},
      {"array from object", [&] { fields::arrayField(object, "o"); }, false},
      {"object", [&] { fields::objectField(object, "o"); }, true},
      {"integers",
       [&] { EXPECT_EQ(fields::integerArrayField(object, "a"), (std::vector<std::int64_t>{1, 2})); },
       true},
      {"strings from integers", [&] { fields::stringArrayField(object, "a"); }, false},
      {"field of a non-object", [&] { fields::integerField(object.at("a"), "i"); }, false},
      {"optional missing",
       [&] { EXPECT_FALSE(fields::optionalIntegerField(object, "absent")); }, true},
      {"optional null", [&] { EXPECT_FALSE(fields::optionalStringField(object, "n")); }, true},
      {"optional present", [&] { EXPECT_EQ(fields::optionalNumberField(object, "f"), 1.5); },
       true},
      {"optional of the wrong type", [&] { fields::optionalBooleanField(object, "s"); }, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.reads)
      EXPECT_NO_THROW(c.read());
    else
      EXPECT_THROW(c.read(), json::exception);
  }
}

TEST(JSONFieldsTests, ATypeErrorNamesTheKey) {
  try {
    fields::integerField(json::parse(R"({"num_buckets": true})"), "num_buckets");
    FAIL() << "a Boolean was read as an integer";
  } catch (const json::type_error &error) {
    // Searched for as a part of the message, since the library puts its own exception prefix in
    // front.
    EXPECT_NE(std::string(error.what()).find("\"num_buckets\" must be a signed 64-bit integer"),
              std::string::npos)
        << error.what();
  }
}

} // namespace
