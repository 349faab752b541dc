/*
 * Checks how a JSON tag document is read and turned into confidences, from a single curve up to a
 * whole photo. The two helpers parse JSON text into a rule or a full document, and the tests then
 * call the static steps (curve, threshold ramp, rule confidence) alone before running evaluate,
 * which chains them. In evaluate, model outputs give the first tags, photo rules read those tags
 * and signals, and face rules run on the faces passed in. Much of the checking is about the
 * difference between a confidence of 0 and no entry at all.
 */
#include "Lumek/LumekError.hpp"
#include "Lumek/TagRules.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <string>

namespace vkl::lumek {
namespace {

using Outputs = std::map<std::string, std::vector<float>>;

// Nothing is caught here, so a refusal reaches the caller with its own type: a JSON exception for
// a wrong JSON type, a LumekError for a rule that makes no sense. The refusal tests tell the two
// apart.
TagSpec::Rule rule(const char *text) { return nlohmann::json::parse(text).get<TagSpec::Rule>(); }

// A document whose "model" list is `model` and whose other members are empty.
TagSpec spec(const std::string &model, const std::string &photo = "[]",
             const std::string &face = "[]") {
  // The arguments are spliced in as raw JSON, so a test can put a malformed member into an
  // otherwise complete document. The fixed part must stay complete because reading fails when a
  // member is missing. The face tests also count on its numbers: confidence and realness of at
  // least 0.5, side of at least 0.1, prominent from 0.2.
  const std::string text = R"({"model":)" + model + R"(,"photo":)" + photo + R"(,"face":)" + face +
                           R"(,"faces":{"min_confidence":0.5,"min_size":0.1,"min_real":0.5,
      "prominent_size":0.2},"scores":{"keeper":{"median":0.5,"scale":2}},
      "duplicates":{"similarity":0.9,"window_seconds":10,"window_seconds_people":3}})";
  return nlohmann::json::parse(text).get<TagSpec>();
}

TEST(TagSpec, Interp) {
  // The repeated x of 0.4 makes a jump from 0.5 to 0.7. At 0.3 the first segment gives 0.1 + 0.5 ×
  // 0.4 = 0.3; at 0.6 the segment after the jump gives 0.7 + 0.5 × 0.2 = 0.8.
  const TagSpec::Curve curve{{0.2, 0.1}, {0.4, 0.5}, {0.4, 0.7}, {0.8, 0.9}};
  struct Case {
    const char *name;
    double x;
    TagSpec::Curve curve;
    double expected;
  };
  // An empty curve hands x back unchanged, which later tests use to see raw values. Outside its
  // points a curve holds the nearest end value and does not extrapolate.
  const Case cases[] = {
      {"empty curve", 0.33, {}, 0.33},
      {"below the first point", 0.0, curve, 0.1},
      {"at the first point", 0.2, curve, 0.1},
      {"between", 0.3, curve, 0.3},
      {"repeated x, reached from below", 0.4, curve, 0.5},
      {"after the equal pair", 0.6, curve, 0.8},
      {"above the last point", 5.0, curve, 0.9},
      {"one point is a constant", 9.0, {{1, 0.25}}, 0.25},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(TagSpec::interp(c.x, c.curve), c.expected, 1e-12);
  }
  // A value at a repeated x stops at the first of the pair, reached from below.
  EXPECT_NEAR(TagSpec::interp(0.5, {{0.1, 0}, {0.5, 0.2}, {0.5, 0.6}}), 0.2, 1e-12);
  // Here the pair opens the curve, so no segment leads up to it. The first y must come back
  // exactly; interpolating over the zero width would divide by zero.
  EXPECT_EQ(TagSpec::interp(0.5, {{0.5, 0.3}, {0.5, 0.6}}), 0.3);
}

TEST(TagSpec, ModelTagPositions) {
  struct Case {
    const char *name;
    const char *tag;
    std::vector<float> output;
    std::optional<double> expected;
  };
  // Where several selectors are given, indices win over turned, and turned wins over index. One
  // bad position drops the whole tag and not just its share of the sum, while an empty list sums
  // to 0. The turned cases agree with the largest value after the first: 0.25 from {0.5, 0.125,
  // 0.25, 0.0625}, and 0 when nothing follows. A turned of false or null selects nothing.
  const Case cases[] = {
      {"indices sum", R"("indices":[0,2])", {0.25f, 0.5f, 0.125f}, 0.375},
      {"indices out of range", R"("indices":[0,3])", {0.25f, 0.5f, 0.125f}, std::nullopt},
      {"empty indices", R"("indices":[])", {0.25f}, 0.0},
      {"turned", R"("turned":true)", {0.5f, 0.125f, 0.25f, 0.0625f}, 0.25},
      {"turned on one value", R"("turned":true)", {0.5f}, 0.0},
      {"turned false alone", R"("turned":false)", {0.5f}, std::nullopt},
      {"nothing", R"("turned":null)", {0.5f}, std::nullopt},
      {"index", R"("index":1)", {0.5f, 0.125f}, 0.125},
      {"index out of range", R"("index":2)", {0.5f, 0.125f}, std::nullopt},
      {"indices over turned and index",
       R"("indices":[1],"turned":true,"index":0)",
       {0.5f, 0.125f, 0.75f},
       0.125},
      {"turned over index", R"("turned":true,"index":0)", {0.5f, 0.125f, 0.75f}, 0.75},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The empty curve keeps the picked value as it is, so the expected numbers are plain sums and
    // picks from the output.
    const TagSpec document =
        spec(std::string(R"([{"id":"t","output":"o","curve":[],)") + c.tag + "}]");
    const auto result =
        document.evaluate(Outputs{{"o", c.output}}, std::nullopt, std::nullopt, 100, 100);
    const auto found = result.photo.find("t");
    // No expected value means that the tag has no entry, which a rule reading it treats
    // differently from a confidence of 0.
    if (!c.expected) {
      EXPECT_EQ(found, result.photo.end());
    } else {
      ASSERT_NE(found, result.photo.end());
      EXPECT_DOUBLE_EQ(found->second, *c.expected);
    }
  }
  // The curve is applied after the pick: 0.5 lies halfway between (0, 0) and (1, 0.5) and becomes
  // 0.25. A tag whose output was not delivered is left out without failing the rest.
  const TagSpec curved = spec(R"([{"id":"t","output":"o","index":0,"curve":[[0,0],[1,0.5]]},
      {"id":"u","output":"missing","index":0,"curve":[]}])");
  const auto result = curved.evaluate(Outputs{{"o", {0.5f}}}, std::nullopt, std::nullopt, 1, 1);
  EXPECT_DOUBLE_EQ(result.photo.at("t"), 0.25);
  EXPECT_FALSE(result.photo.contains("u"));
  EXPECT_TRUE(curved.evaluate(std::nullopt, std::nullopt, std::nullopt, 1, 1).photo.empty());
}

TEST(TagSpec, SelectorAndThresholdPrecedence) {
  using Kind = TagSpec::Rule::Kind;
  // A selector counts when its key is present with a value other than null. The empty "all"
  // therefore still wins over "any", whereas "all": null is passed over and the tag is taken.
  const TagSpec::Rule both = rule(R"({"all":[],"any":[{"tag":"x"}]})");
  EXPECT_EQ(both.kind, Kind::all);
  EXPECT_TRUE(both.rules.empty());
  const TagSpec::Rule nullFirst = rule(R"({"all":null,"tag":"x"})");
  EXPECT_EQ(nullFirst.kind, Kind::tag);
  // The same holds for thresholds: above wins over below, unless above is null. A null strict
  // means that there is no ramp.
  const TagSpec::Rule threshold = rule(R"({"signal":"s","above":0.5,"below":0.1})");
  EXPECT_TRUE(threshold.threshold.above);
  EXPECT_EQ(threshold.threshold.value, 0.5);
  const TagSpec::Rule nullAbove = rule(R"({"signal":"s","above":null,"below":0.1,"strict":null})");
  EXPECT_FALSE(nullAbove.threshold.above);
  EXPECT_FALSE(nullAbove.threshold.strict);
  // The prominent flag is set from two places, the scope of a face rule and the text of a count.
  const TagSpec::Rule prominent = rule(R"({"scope":"prominent_faces","any_face":{"tag":"x"}})");
  EXPECT_EQ(prominent.kind, Kind::anyFace);
  EXPECT_TRUE(prominent.prominent);
  EXPECT_FALSE(rule(R"({"scope":"faces","all_faces":{"tag":"x"}})").prominent);
  EXPECT_TRUE(rule(R"({"count":"prominent_faces","above":1})").prominent);
  EXPECT_FALSE(rule(R"({"count":"faces","above":1})").prominent);
}

TEST(TagSpec, MalformedRulesAreRefused) {
  struct Case {
    const char *name;
    std::string text;
    bool resourceMissing;
  };
  // Depth counts the innermost rule too: 64 nots around a tag make 65 levels and are refused, 63
  // make 64 and are still read. Changing the limit means changing both loops.
  std::string deep = R"({"tag":"x"})";
  for (int i = 0; i < 64; ++i)
    deep = R"({"not":)" + deep + "}";
  std::string allowed = R"({"tag":"x"})";
  for (int i = 0; i < 63; ++i)
    allowed = R"({"not":)" + allowed + "}";
  // The flag picks the exception type. Rules with valid JSON types that lack a selector or
  // threshold, or nest too deeply, give a LumekError; a value of the wrong JSON type gives the
  // JSON library's exception. A strict on its own does not count as a threshold.
  const Case cases[] = {
      {"no selector", R"({"scope":"faces"})", true},
      {"signal without threshold", R"({"signal":"s","strict":1})", true},
      {"count without threshold", R"({"count":"faces"})", true},
      {"nested deeper than 64", deep, true},
      {"tag a number", R"({"tag":1})", false},
      {"all an object", R"({"all":{"tag":"x"}})", false},
      {"above a string", R"({"signal":"s","above":"1"})", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.resourceMissing)
      EXPECT_THROW(rule(c.text.c_str()), LumekError);
    else
      EXPECT_THROW(rule(c.text.c_str()), nlohmann::json::exception);
  }
  EXPECT_NO_THROW(rule(allowed.c_str()));

  // The same split for model tags: a negative position is an integer and fails as a LumekError,
  // while 1.5 already fails as JSON. The curve may be empty but not absent.
  const Case modelTags[] = {
      {"curve point of one number", R"([{"id":"t","output":"o","curve":[[1]]}])", true},
      {"negative index", R"([{"id":"t","output":"o","index":-1,"curve":[]}])", true},
      {"negative in indices", R"([{"id":"t","output":"o","indices":[0,-2],"curve":[]}])", true},
      {"index 1.5", R"([{"id":"t","output":"o","index":1.5,"curve":[]}])", false},
      {"no curve", R"([{"id":"t","output":"o","index":0}])", false},
      {"turned 1", R"([{"id":"t","output":"o","turned":1,"curve":[]}])", false},
  };
  for (const Case &c : modelTags) {
    SCOPED_TRACE(c.name);
    if (c.resourceMissing)
      EXPECT_THROW(spec(c.text), LumekError);
    else
      EXPECT_THROW(spec(c.text), nlohmann::json::exception);
  }
  // Points may carry more than two numbers.
  EXPECT_EQ(spec(R"([{"id":"t","output":"o","index":0,"curve":[[0,1,7]]}])").model[0].curve[0][1],
            1);
}

TEST(TagSpec, ThresholdRamp) {
  struct Case {
    const char *name;
    TagSpec::Threshold threshold;
    double x;
    double expected;
  };
  // With a strict value the ramp gives 0.5 at the threshold and 0.9 at strict, going on in a
  // straight line and clamped to 0 and 1. For 0.5 and 0.8, x = 0.95 gives 0.5 + 0.4 × 0.45 / 0.3 =
  // 1.1, cut to 1. The width is the plain distance between the two, so a strict of 0.2 acts like
  // 0.8. Without strict it is a step that includes the threshold, and a zero width must not be
  // divided by.
  const Case cases[] = {
      {"above at the threshold", {true, 0.5, 0.8}, 0.5, 0.5},
      {"above at strict", {true, 0.5, 0.8}, 0.8, 0.9},
      {"above below it", {true, 0.5, 0.8}, 0.2, 0.1},
      {"above clamped", {true, 0.5, 0.8}, 0.95, 1},
      {"above far below", {true, 0.5, 0.8}, -1, 0},
      {"below at strict", {false, 0.5, 0.2}, 0.2, 0.9},
      {"strict on the other side", {true, 0.5, 0.2}, 0.8, 0.9},
      {"step above, one face", {true, 2, std::nullopt}, 1, 0},
      {"step above, two faces", {true, 2, std::nullopt}, 2, 1},
      {"step above, three faces", {true, 2, std::nullopt}, 3, 1},
      {"step below 0, none", {false, 0, std::nullopt}, 0, 1},
      {"step below 0, one", {false, 0, std::nullopt}, 1, 0},
      {"no ramp width at the threshold", {true, 0.5, 0.5}, 0.5, 0.5},
      {"no ramp width past it", {true, 0.5, 0.5}, 0.6, 1},
      {"no ramp width short of it", {true, 0.5, 0.5}, 0.4, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(TagSpec::through(c.threshold, c.x), c.expected, 1e-12);
  }
}

TEST(TagSpec, RuleConfidences) {
  // A signal listed without a value is known and gives 0; a name that is not listed at all makes
  // the rule fail.
  const TagSpec::Signals signals{{"s", 0.7}, {"missing", std::nullopt}};
  const TagSpec::Confidences tags{{"a", 0.25}, {"b", 0.75}};
  struct Case {
    const char *name;
    const char *rule;
    std::optional<double> expected; // none: fails
  };
  // An empty "all" gives 0, not the 1 that logic would suggest, so a rule without conditions
  // cannot set a tag. A failing sub-rule is not skipped: "any" fails even though tag a has a
  // value. The null face list makes face rules fail, even a count above 0.
  const Case cases[] = {
      {"empty all", R"({"all":[]})", 0},
      {"empty any", R"({"any":[]})", 0},
      {"not of empty any", R"({"not":{"any":[]}})", 1},
      {"all is the smallest", R"({"all":[{"tag":"a"},{"tag":"b"}]})", 0.25},
      {"any is the largest", R"({"any":[{"tag":"a"},{"tag":"b"}]})", 0.75},
      {"unknown tag fails", R"({"tag":"zzz"})", std::nullopt},
      {"a failing sub-rule fails the rule", R"({"any":[{"tag":"a"},{"tag":"zzz"}]})", std::nullopt},
      {"signal", R"({"signal":"s","above":0.5})", 1},
      {"signal without a value", R"({"signal":"missing","above":0.5})", 0},
      {"unknown signal", R"({"signal":"nope","above":0.5})", std::nullopt},
      {"count without faces", R"({"count":"faces","above":0})", std::nullopt},
      {"any_face without faces", R"({"any_face":{"tag":"a"}})", std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const TagSpec::Rule r = rule(c.rule);
    if (!c.expected)
      EXPECT_THROW(TagSpec::confidence(r, signals, tags, nullptr), TagSpec::Unknown);
    else
      EXPECT_DOUBLE_EQ(TagSpec::confidence(r, signals, tags, nullptr), *c.expected);
  }
}

// One document with every kind of rule, evaluated with and without a face list.
class TagSpecDocument : public ::testing::Test {
protected:
  // Order matters here. Rules read tags made before them, as soft reads blurry and happy reads
  // smile, and the ids listed twice show what a later entry does to an earlier one.
  const TagSpec document = spec(
      R"([{"id":"blurry","output":"blur","index":0,"curve":[]},
          {"id":"blurry","output":"blur","index":1,"curve":[]}])",
      R"([{"id":"soft","rule":{"all":[{"tag":"blurry"},{"signal":"sharpness","below":0.3}]}},
          {"id":"bokeh","rule":{"signal":"bokeh","above":0.5}},
          {"id":"peak","rule":{"signal":"peak","above":0.5,"strict":0.9}},
          {"id":"group","rule":{"count":"faces","above":2}},
          {"id":"solo","rule":{"count":"prominent_faces","above":1,"strict":2}},
          {"id":"smiling","rule":{"any_face":{"tag":"smile"}}},
          {"id":"everyone_smiling","rule":{"scope":"prominent_faces",
                                           "all_faces":{"tag":"smile"}}},
          {"id":"good_faces","rule":{"signal":"faces_quality","above":0.5,"strict":1}},
          {"id":"uses_unknown","rule":{"tag":"nothing_made_this"}},
          {"id":"soft","rule":{"tag":"nothing_made_this"}}])",
      R"([{"id":"smile","rule":{"signal":"smile","above":0.5}},
          {"id":"happy","rule":{"not":{"tag":"smile"}}},
          {"id":"odd","rule":{"signal":"absent","above":0}},
          {"id":"nested","rule":{"count":"faces","above":0}}])");

  const Outputs outputs{
      {"blur", {0.2f, 0.8f}}, {"focus", {0, 0, 0, 0.75f}}, {"peak_logits", {0, 0}}};

  static TagSpec::FaceInput faceInput(Box box, double smile, double quality,
                                      double confidence = 0.9, double isReal = 0.9) {
    // The default confidence and realness of 0.9 pass the 0.5 minimums, so a test lowers just the
    // value that should make a face drop out.
    return {box, confidence, isReal, {{"smile", smile}, {"quality", quality}}};
  }
};

TEST_F(TagSpecDocument, WithFaces) {
  // On 4000 × 3000: sides 0.25 (prominent), 0.2 (prominent, 800/4000), 0.15, and two that fail
  // the filter (too small; not real).
  const std::vector<TagSpec::FaceInput> faces{
      faceInput({0, 0, 0.25, 0.1}, 0.9, 0.8), faceInput({0, 0, 0.2, 0.1}, 0.2, 0.2),
      faceInput({0, 0, 0.15, 0.1}, 0.9, 0.0), faceInput({0, 0, 0.05, 0.05}, 0.9, 1),
      faceInput({0, 0, 0.5, 0.5}, 0.9, 1, 0.9, 0.1)};
  // Three faces count and two of them are prominent. The third, with side 0.15, adds to group but
  // stays out of the quality average: with it, good_faces would start from 0.24 / 0.6 = 0.4 and
  // fall below its threshold.
  const auto result = document.evaluate(outputs, 0.1, faces, 4000, 3000);
  const auto &photo = result.photo;
  EXPECT_FLOAT_EQ(photo.at("blurry"), 0.8f); // the later model tag replaces the earlier
  // min(blurry, sharpness below 0.3); a failing later rule keeps this value.
  EXPECT_FLOAT_EQ(photo.at("soft"), 0.8f);
  EXPECT_EQ(photo.at("bokeh"), 1);
  EXPECT_NEAR(photo.at("peak"), 0.5, 1e-12); // sigmoid(0) at the threshold
  EXPECT_EQ(photo.at("group"), 1);
  EXPECT_NEAR(photo.at("solo"), 0.9, 1e-12); // two prominent faces reach strict
  EXPECT_EQ(photo.at("smiling"), 1);
  EXPECT_EQ(photo.at("everyone_smiling"), 0);
  // (0.8 × 0.25 + 0.2 × 0.2) / 0.45 = 0.5333…, through the ramp 0.5 + 0.4 × 0.0333 / 0.5.
  EXPECT_NEAR(photo.at("good_faces"), 0.5 + 0.4 * (0.24 / 0.45 - 0.5) / 0.5, 1e-12);
  // A photo rule that fails leaves no entry.
  EXPECT_FALSE(photo.contains("uses_unknown"));

  ASSERT_TRUE(result.faces);
  ASSERT_EQ(result.faces->size(), 5u); // also the faces that do not count
  EXPECT_EQ(result.faces->at(0).at("smile"), 1);
  EXPECT_EQ(result.faces->at(0).at("happy"), 0);
  EXPECT_EQ(result.faces->at(1).at("happy"), 1);
  // For faces a failed rule is entered as 0, unlike for the photo. The nested count would pass
  // with any number of faces, so its 0 shows that face rules get no face list.
  EXPECT_EQ(result.faces->at(0).at("odd"), 0);
  EXPECT_EQ(result.faces->at(0).at("nested"), 0);
  // The filter decides what the photo's rules see; a face it drops still gets its own tags.
  EXPECT_EQ(result.faces->at(4).at("smile"), 1);
}

TEST_F(TagSpecDocument, FacesThatDoNotCount) {
  // The first face is too small, the second too unsure at 0.1.
  const std::vector<TagSpec::FaceInput> faces{faceInput({0, 0, 0.01, 0.01}, 0.9, 1),
                                              faceInput({0, 0, 0.5, 0.5}, 0.9, 1, 0.1)};
  const auto result = document.evaluate(outputs, std::nullopt, faces, 100, 100);
  // A list in which no face counts is still a face list, so these tags are present with 0. That
  // goes for everyone_smiling too, although no face contradicts it.
  EXPECT_EQ(result.photo.at("group"), 0);
  EXPECT_EQ(result.photo.at("smiling"), 0);
  EXPECT_EQ(result.photo.at("everyone_smiling"), 0);
  EXPECT_EQ(result.photo.at("good_faces"), 0); // present without a value
  EXPECT_FALSE(result.photo.contains("soft")); // no sharpness signal
  ASSERT_TRUE(result.faces);
  EXPECT_EQ(result.faces->size(), 2u);
}

TEST_F(TagSpecDocument, WithoutFacesOrOutputs) {
  // Without a face list the rules about faces fail and leave no entry, where the test above got 0.
  // The soft tag needs just the blur output and the sharpness, so it stays.
  const auto result = document.evaluate(outputs, 0.1, std::nullopt, 100, 100);
  EXPECT_FALSE(result.faces);
  for (const char *id : {"group", "solo", "smiling", "everyone_smiling", "good_faces"})
    EXPECT_FALSE(result.photo.contains(id)) << id;
  EXPECT_TRUE(result.photo.contains("soft"));

  // With neither outputs nor sharpness, no model tag or signal remains for a rule to build on.
  const auto bare = document.evaluate(std::nullopt, std::nullopt, std::nullopt, 100, 100);
  EXPECT_TRUE(bare.photo.empty());
}

TEST(TagSpec, DocumentNeedsEveryMember) {
  const nlohmann::json full = nlohmann::json::parse(R"({"model":[],"photo":[],"face":[],
      "faces":{"min_confidence":0.5,"min_size":0.1,"min_real":0.5,"prominent_size":0.2},
      "scores":{"keeper":{"median":0.5,"scale":2}},
      "duplicates":{"similarity":0.9,"window_seconds":10,"window_seconds_people":3}})");
  const TagSpec read = full.get<TagSpec>();
  EXPECT_EQ(read.scores.at("keeper").scale, 2);
  EXPECT_EQ(read.duplicates, (DuplicateRule{0.9, 10, 3}));
  EXPECT_EQ(read.faces.prominentSize, 0.2);
  // Each round starts from a fresh copy, so exactly one member is missing at a time.
  for (const char *key : {"model", "photo", "face", "faces", "scores", "duplicates"}) {
    SCOPED_TRACE(key);
    nlohmann::json without = full;
    without.erase(key);
    EXPECT_THROW(without.get<TagSpec>(), nlohmann::json::exception);
  }
  nlohmann::json badScore = full;
  // The check reaches into nested entries: a score without its median refuses the whole document.
  badScore["scores"]["keeper"].erase("median");
  EXPECT_THROW(badScore.get<TagSpec>(), nlohmann::json::exception);
}

} // namespace
} // namespace vkl::lumek
