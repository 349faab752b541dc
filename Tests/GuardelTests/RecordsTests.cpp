/*
 * Pins down the plain records around a moderation: options, raw enum values, region scores, their
 * JSON form and the error messages. Options are cleaned once, in their constructor, and a
 * Moderation then derives its score and verdict from the regions, the policy and the threshold.
 * The tables give the exact boundary values, since callers see these numbers and texts directly.
 */
#include "Guardel/GuardelError.hpp"
#include "Guardel/Moderation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vkl::guardel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

TEST(GuardelRecordsTests, OptionsReplaceOnlyANonFiniteThreshold) {
  struct Case {
    const char *name;
    double given;
    double kept;
  };
  // Only NaN and the infinities fall back to 0.5. Finite values are not clamped, so 7.0 can flag
  // nothing in the range 0 to 1 and −1.0 flags everything there.
  const Case cases[] = {
      {"NaN", kNaN, 0.5},      {"infinity", kInfinity, 0.5}, {"minus infinity", -kInfinity, 0.5},
      {"above one", 7.0, 7.0}, {"negative", -1.0, -1.0},     {"ordinary", 0.3, 0.3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Options(c.given, Policy::standard, Quality::fast).threshold, c.kept);
  }
  Options options(0.4, Policy::standard, Quality::fast);
  options.threshold = kNaN; // a later assignment is stored as given
  EXPECT_TRUE(std::isnan(options.threshold));
}

TEST(GuardelRecordsTests, RawValuesBuildOnlyTheirOwnCases) {
  EXPECT_EQ(policyFromRawValue(0), Policy::standard);
  EXPECT_EQ(policyFromRawValue(1), Policy::allowTopless);
  // A number with no matching case gives an empty optional; it is neither clamped nor mapped to a
  // default.
  EXPECT_EQ(policyFromRawValue(2), std::nullopt);
  EXPECT_EQ(policyFromRawValue(-1), std::nullopt);
  EXPECT_EQ(qualityFromRawValue(2), Quality::accurate);
  EXPECT_EQ(qualityFromRawValue(3), std::nullopt);
}

TEST(GuardelRecordsTests, ScoresAndVerdictsFollowThePolicyAndThreshold) {
  struct Case {
    const char *name;
    Regions regions;
    Policy policy;
    double threshold;
    double score;
    bool flagged;
  };
  const Regions even{0.3, 0.3, 0.3, 0.3, 0.3};
  const Regions nipples{0.9, 0.1, 0.1, 0.1, 0.1};
  // Regions are listed as nipples, genitals, buttocks, nude, sexAct. The score is the largest
  // counted value, and it is flagged when it is at least the threshold. For {0.9, 0.2, 0.7, 0.4,
  // 0.6}, allowTopless ignores the 0.9 and scores 0.7. Nothing is clamped, so 1.5 against 1.2 is
  // flagged.
  const Case cases[] = {
      {"equal to the threshold is flagged", even, Policy::standard, 0.3, 0.3, true},
      {"just below the threshold", even, Policy::standard, 0.30000001, 0.3, false},
      {"standard counts nipples", nipples, Policy::standard, 0.5, 0.9, true},
      {"allowTopless leaves nipples out", nipples, Policy::allowTopless, 0.5, 0.1, false},
      {"allowTopless takes the largest other",
       {0.9, 0.2, 0.7, 0.4, 0.6},
       Policy::allowTopless,
       0.5,
       0.7,
       true},
      {"sexAct alone", {0, 0, 0, 0, 0.8}, Policy::standard, 0.5, 0.8, true},
      {"values above one pass through", {0, 0, 0, 1.5, 0}, Policy::standard, 1.2, 1.5, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Moderation result(c.regions, Options(c.threshold, c.policy, Quality::fast));
    EXPECT_DOUBLE_EQ(result.score, c.score);
    EXPECT_EQ(result.isNSFW, c.flagged);
    EXPECT_EQ(result.regions, c.regions);
  }
  // The NaN has to be assigned after construction, because the constructor would replace it with
  // 0.5. A comparison with NaN is false, so the verdict is not flagged.
  Options nanThreshold(0.5, Policy::standard, Quality::fast);
  nanThreshold.threshold = kNaN;
  EXPECT_FALSE(Moderation(even, nanThreshold).isNSFW);
}

TEST(GuardelRecordsTests, RegionsRoundTripThroughJSONWithAllFiveKeys) {
  const Regions regions{0.1, 0.25, 0.5, 0.75, 1.0};
  const nlohmann::json encoded = toJSON(regions);
  // The keys come out alphabetically, because nlohmann::json keeps objects sorted by default, and
  // not in the order of the fields.
  EXPECT_EQ(encoded.dump(),
            R"({"buttocks":0.5,"genitals":0.25,"nipples":0.1,"nude":0.75,"sexAct":1.0})");
  EXPECT_EQ(regionsFromJSON(encoded), regions);
  for (const char *key : {"nipples", "genitals", "buttocks", "nude", "sexAct"}) {
    SCOPED_TRACE(key);
    // Each change starts from a fresh copy, so exactly one key is wrong at a time and the throw
    // can be tied to it.
    nlohmann::json missing = encoded;
    missing.erase(key);
    EXPECT_ANY_THROW(regionsFromJSON(missing));
    nlohmann::json text = encoded;
    // A number written as a string is refused, not converted.
    text[key] = "0.5";
    EXPECT_ANY_THROW(regionsFromJSON(text));
  }
}

TEST(GuardelRecordsTests, ErrorsCarryTheirMessages) {
  struct Case {
    GuardelError::Case errorCase;
    const char *message;
  };
  const Case cases[] = {
      {GuardelError::Case::resourceMissing, "A Guardel model resource was not found."},
      {GuardelError::Case::invalidImage, "Guardel could not read the image."},
      {GuardelError::Case::predictionFailed, "On-device NSFW detection failed."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    const GuardelError error(c.errorCase);
    // what() and message() must carry the same text; the comparison is by characters, not by
    // pointer.
    EXPECT_STREQ(error.what(), c.message);
    EXPECT_STREQ(error.message(), c.message);
  }
}

} // namespace
} // namespace vkl::guardel
