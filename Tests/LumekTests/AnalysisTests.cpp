/*
 * Checks the Analysis value and its parts: tag queries against cutoffs, the crop chosen for an
 * aspect, the similarity of two embeddings, and the JSON form in both directions. Most tests start
 * from minimal(), set just the fields they need and query the result, so no model runs here. The
 * JSON tests keep an absent member apart from an empty one, a difference that must survive writing
 * and reading.
 */
#include "Lumek/Analysis.hpp"
#include "JSON/JSON.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace vkl::lumek {
namespace {

// Fills in what the JSON form can't do without: model, width and height, with the tags left as an
// empty map. The optional members stay absent.
Analysis minimal() {
  Analysis analysis;
  analysis.model = "lumek v1.0.0";
  analysis.width = 640;
  analysis.height = 480;
  return analysis;
}

Analysis withCrops(std::int64_t width, std::int64_t height, std::vector<Box> boxes) {
  Analysis analysis = minimal();
  analysis.width = width;
  analysis.height = height;
  // Makes the list present even when `boxes` is empty, so the row with no crops tests an empty
  // list and not a missing one.
  analysis.crops.emplace();
  for (const Box &box : boxes)
    analysis.crops->push_back({box, 1});
  return analysis;
}

void expectBoxNear(const std::optional<Box> &box, const Box &expected) {
  // ASSERT leaves only this helper when there is no box, which keeps the lines below from reading
  // an empty optional; the calling test goes on.
  ASSERT_TRUE(box.has_value());
  EXPECT_NEAR(box->x0, expected.x0, 1e-5);
  EXPECT_NEAR(box->y0, expected.y0, 1e-5);
  EXPECT_NEAR(box->x1, expected.x1, 1e-5);
  EXPECT_NEAR(box->y1, expected.y1, 1e-5);
}

TEST(Level, Cutoffs) {
  EXPECT_EQ(cutoff(Level::recommended), 0.5);
  EXPECT_EQ(cutoff(Level::strict), 0.9);
}

TEST(Analysis, TagQueries) {
  Analysis analysis = minimal();
  // dog and cat tie, edge lies on the 0.5 cutoff and below just under it. The NaN compares false
  // with any cutoff, so it must count as not had.
  analysis.confidences = {{"dog", 0.7},
                          {"cat", 0.7},
                          {"beach", 0.95},
                          {"grass", 0.3},
                          {"edge", 0.5},
                          {"below", 0.4999},
                          {"nan_tag", std::numeric_limits<double>::quiet_NaN()}};
  EXPECT_FALSE(analysis.confidence(Tag::people).has_value());
  EXPECT_FALSE(analysis.has(Tag::people, Level::recommended));
  EXPECT_EQ(analysis.confidence("grass"), 0.3);
  EXPECT_TRUE(analysis.has("edge", Level::recommended));
  EXPECT_FALSE(analysis.has("below", Level::recommended));
  EXPECT_FALSE(analysis.has("nan_tag", Level::recommended));
  // cat is expected before dog although dog is entered first, so the order of entry must not
  // decide a tie.
  EXPECT_EQ(analysis.tags(Level::recommended), (std::vector<Tag>{"beach", "cat", "dog", "edge"}));
  EXPECT_EQ(analysis.tags(Level::strict), (std::vector<Tag>{"beach"}));

  Face face;
  face.confidences = {{"smiling", 0.9}};
  EXPECT_TRUE(face.has("smiling", Level::strict));
  EXPECT_FALSE(face.has("eyes_closed", Level::recommended));
  EXPECT_FALSE(face.confidence("eyes_closed").has_value());
}

TEST(Analysis, BestCrop) {
  struct Case {
    const char *name;
    Analysis analysis;
    double aspect;
    std::optional<Box> expected;
  };
  // Aspects are those of pixels, not of the 0 to 1 coordinates. In the 4000x3000 row the crop is
  // 3200 x 2400 pixels, so an aspect of 1 needs a width of 2400 / 4000 = 0.6, centred on 0.5: 0.2
  // to 0.8. The tall crop of 200 x 1000 pixels is cut to 200 * 9 / 16 = 112.5 high. A crop of 545
  // x 500 has aspect 1.09 and comes back whole; 555 x 500 is 1.11 and is trimmed to 500 / 1110
  // wide.
  const Case cases[] = {
      {"aspect 0", withCrops(100, 100, {{0, 0, 1, 1}}), 0, std::nullopt},
      {"aspect -1", withCrops(100, 100, {{0, 0, 1, 1}}), -1, std::nullopt},
      {"aspect NaN", withCrops(100, 100, {{0, 0, 1, 1}}), std::nan(""), std::nullopt},
      {"no crops", withCrops(100, 100, {}), 1, std::nullopt},
      {"4000x3000 fallback", withCrops(4000, 3000, {{0.1, 0.1, 0.9, 0.9}}), 1,
       Box{0.2, 0.1, 0.8, 0.9}},
      {"too tall, kept at the edge", withCrops(1000, 1000, {{0, 0, 0.2, 1}}), 16.0 / 9,
       Box{0, 0.44375, 0.2, 0.55625}},
      {"within 1.1", withCrops(1090, 1000, {{0, 0, 0.5, 0.5}}), 1, Box{0, 0, 0.5, 0.5}},
      {"just outside 1.1", withCrops(1110, 1000, {{0, 0, 0.5, 0.5}}), 1,
       Box{0.02477, 0, 0.47523, 0.5}},
      {"second crop matches", withCrops(1000, 1000, {{0, 0, 1, 0.5}, {0.1, 0.1, 0.6, 0.6}}), 1,
       Box{0.1, 0.1, 0.6, 0.6}},
      {"swapped crop never matches", withCrops(1000, 1000, {{0.5, 0, 0, 0.5}}), 1,
       Box{0.5, 0.5, 0, 0}},
  };
  // With two crops, a later one that already fits wins over trimming the first: 1000 x 500 pixels
  // is 2, 500 x 500 is 1. The swapped box has width -0.5 and so aspect -1, which fits nothing;
  // trimming it gives the height -0.5 about 0.25, hence y from 0.5 to 0.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const auto box = c.analysis.bestCrop(c.aspect);
    if (!c.expected)
      EXPECT_FALSE(box.has_value());
    else
      expectBoxNear(box, *c.expected);
  }
  // The pixel aspect of the 4000 × 3000 fallback is the one asked for.
  const auto fallback = withCrops(4000, 3000, {{0.1, 0.1, 0.9, 0.9}}).bestCrop(1);
  ASSERT_TRUE(fallback);
  EXPECT_NEAR(fallback->width() * 4000 / (fallback->height() * 3000), 1, 1e-9);
}

TEST(Analysis, Similarity) {
  struct Case {
    const char *name;
    std::optional<std::vector<float>> a, b;
    std::optional<double> expected;
  };
  // A missing embedding or unequal lengths give no value, while two empty ones give the sum over
  // nothing, 0. The expected 0.6f is widened from float because the double 0.6 is a different
  // number and the comparison is exact.
  const Case cases[] = {
      {"absent", std::nullopt, std::vector<float>{1}, std::nullopt},
      {"lengths 4 and 5", std::vector<float>(4, 1), std::vector<float>(5, 1), std::nullopt},
      {"both empty", std::vector<float>{}, std::vector<float>{}, 0.0},
      {"unit vectors", std::vector<float>{1, 0}, std::vector<float>{0.6f, 0.8f},
       static_cast<double>(0.6f)},
      // Summed in single precision in index order: 1e8 + 1 - 1e8 is 0 in float, 1 in double.
      {"single precision in order", std::vector<float>{1e8f, 1, -1e8f}, std::vector<float>{1, 1, 1},
       0.0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Analysis a = minimal(), b = minimal();
    a.embedding = c.a;
    b.embedding = c.b;
    EXPECT_EQ(a.similarity(b), c.expected);
  }
}

TEST(Analysis, JSONWritesOptionalKeysOnlyWhenPresent) {
  Analysis analysis = minimal();
  nlohmann::json written = analysis;
  // tags is written even when empty, because reading refuses an analysis without it.
  EXPECT_EQ(writeJSON(written), R"({"height":480,"model":"lumek v1.0.0","tags":{},"width":640})");

  analysis.faces.emplace();
  analysis.people.emplace();
  analysis.kind = Tag::selfie;
  analysis.rotation = 90;
  analysis.embedding = std::vector<float>{0.1f, -0.5f};
  analysis.scores = Scores{0.5, 0.25, 0.75};
  analysis.duplicates = DuplicateRule{0.9, 10, 3};
  // Set so that the check below shows details are left out of the JSON.
  analysis.details.emplace();
  analysis.confidences = {{"beach", 0.5}};
  written = analysis;
  EXPECT_EQ(written.at("faces"), nlohmann::json::array());
  EXPECT_EQ(written.at("people"), nlohmann::json::array());
  EXPECT_FALSE(written.contains("pets"));
  EXPECT_FALSE(written.contains("crops"));
  EXPECT_FALSE(written.contains("details"));
  // 0.1f widened to double would print as 0.10000000149011612; the digits expected are those the
  // float needs.
  EXPECT_EQ(writeJSON(written.at("embedding")), "[0.1,-0.5]");
  EXPECT_EQ(writeJSON(written.at("duplicates")),
            R"({"similarity":0.9,"window_seconds":10,"window_seconds_people":3})");

  const Analysis read = written.get<Analysis>();
  EXPECT_EQ(read.kind, Tag::selfie);
  EXPECT_EQ(read.rotation, 90);
  EXPECT_EQ(read.embedding, analysis.embedding);
  EXPECT_EQ(read.scores, analysis.scores);
  EXPECT_EQ(read.duplicates, analysis.duplicates);
  ASSERT_TRUE(read.faces);
  EXPECT_TRUE(read.faces->empty());
  EXPECT_FALSE(read.pets);
  EXPECT_FALSE(read.details);
  EXPECT_EQ(read.confidences, analysis.confidences);
}

TEST(Analysis, NonFiniteNumbersAreRefusedWhenWritten) {
  Analysis analysis = minimal();
  analysis.confidences = {{"beach", std::numeric_limits<double>::infinity()}};
  // nlohmann's own dump() would write null for such a number, and the value would be lost without
  // a word.
  EXPECT_THROW(writeJSON(nlohmann::json(analysis)), JSONEncodingError);
  analysis.confidences.clear();
  analysis.embedding = std::vector<float>{std::nanf("")};
  EXPECT_THROW(writeJSON(nlohmann::json(analysis)), JSONEncodingError);
}

TEST(Analysis, JSONReading) {
  const auto read = [](const char *text) { return nlohmann::json::parse(text).get<Analysis>(); };
  // null counts as absent, an unknown key is passed over, and details are not read even when
  // present.
  const Analysis nulls = read(R"({"model":"m","width":1,"height":2,"tags":{},"kind":null,
      "faces":null,"details":{"photo":1},"extra":true})");
  EXPECT_FALSE(nulls.kind);
  EXPECT_FALSE(nulls.faces);
  EXPECT_FALSE(nulls.details);

  struct Case {
    const char *name;
    const char *text;
  };
  // Each text is valid JSON with one fault, so the exception comes from the conversion to
  // Analysis. The fractions matter: nlohmann's plain conversion to an integer would cut 1.5 to 1
  // and 90.5 to 90.
  const Case bad[] = {
      {"no tags", R"({"model":"m","width":1,"height":2})"},
      {"width 1.5", R"({"model":"m","width":1.5,"height":2,"tags":{}})"},
      {"height true", R"({"model":"m","width":1,"height":true,"tags":{}})"},
      {"tag value text", R"({"model":"m","width":1,"height":2,"tags":{"a":"x"}})"},
      {"kind a number", R"({"model":"m","width":1,"height":2,"tags":{},"kind":3})"},
      {"rotation 90.5", R"({"model":"m","width":1,"height":2,"tags":{},"rotation":90.5})"},
      {"crop without score",
       R"({"model":"m","width":1,"height":2,"tags":{},"crops":[{"box":{"x0":0,"y0":0,"x1":1,"y1":1}}]})"},
      {"face without tags",
       R"({"model":"m","width":1,"height":2,"tags":{},"faces":[{"box":{"x0":0,"y0":0,"x1":1,"y1":1},
          "detection_confidence":1,"landmarks":[],"pose":{"yaw":0,"pitch":0,"roll":0},"quality":1}]})"},
      {"embedding text", R"({"model":"m","width":1,"height":2,"tags":{},"embedding":["a"]})"},
      {"scores partial", R"({"model":"m","width":1,"height":2,"tags":{},"scores":{"keeper":1}})"},
  };
  for (const Case &c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(read(c.text), nlohmann::json::exception);
  }
}

TEST(Face, RoundTripKeepsEveryFieldAndUnknownIds) {
  Face face;
  face.box = {0.1, 0.2, 0.3, 0.4};
  face.detectionConfidence = 0.875;
  face.landmarks = {{0.1, 0.2}, {0.3, 0.4}};
  face.pose = {1, 2, 3};
  face.quality = 0.625;
  face.confidences = {{"smiling", 0.5}, {"zz_not_a_constant", 0.25}};
  const nlohmann::json written = face;
  for (const char *key : {"box", "detection_confidence", "landmarks", "pose", "quality", "tags"})
    EXPECT_TRUE(written.contains(key)) << key;
  // Passes through text, so the numbers must survive printing and parsing as well.
  const Face read = nlohmann::json::parse(writeJSON(written)).get<Face>();
  EXPECT_EQ(read.box, face.box);
  EXPECT_EQ(read.detectionConfidence, face.detectionConfidence);
  EXPECT_EQ(read.landmarks, face.landmarks);
  EXPECT_EQ(read.pose, face.pose);
  EXPECT_EQ(read.quality, face.quality);
  EXPECT_EQ(read.confidences, face.confidences);
  EXPECT_EQ(read.confidence("zz_not_a_constant"), 0.25);
}

TEST(Scores, EqualityTreatsZeroSignsAlike) {
  EXPECT_EQ((Scores{0.0, 1, 2}), (Scores{-0.0, 1, 2}));
  // -0.0 == 0.0 holds though their bits differ, so a hash of the bits would break the rule that
  // equal values hash alike, which unordered containers need.
  EXPECT_EQ(std::hash<Scores>{}(Scores{0.0, 1, 2}), std::hash<Scores>{}(Scores{-0.0, 1, 2}));
  EXPECT_NE((Scores{0, 1, 2}), (Scores{0, 1, 3}));
  EXPECT_NE((DuplicateRule{0.9, 10, 3}), (DuplicateRule{0.9, 10, 4}));
}

} // namespace
} // namespace vkl::lumek
