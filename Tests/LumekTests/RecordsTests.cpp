/*
 * Tests for the plain value types that carry settings and results: the bit set of parts, options,
 * boxes, grids, detections, crops, poses and points, and the error type. They fix which values are
 * corrected on the way in and which are kept as given, how equality and hashing agree, and what
 * the JSON forms must contain. Reading JSON is strict, so a missing key or a wrong type throws
 * instead of leaving a default.
 */
#include "Lumek/Analysis.hpp"
#include "Lumek/LumekError.hpp"
#include "Lumek/Records.hpp"
#include "JSON/JSON.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace vkl::lumek {
namespace {

TEST(Parts, SetOperationsWorkOnTheRawBits) {
  // The members are single bits: photo 1, layout 2, faces 4 and sharpness 8. Photo with faces is
  // therefore 5, and the four together are 15.
  EXPECT_EQ(makeParts({Parts::photo, Parts::faces}).rawValue, 5);
  EXPECT_EQ(Parts::all.rawValue, 15);
  EXPECT_EQ(makeParts({Parts::photo, Parts::layout, Parts::faces, Parts::sharpness}), Parts::all);
  const Parts empty;
  EXPECT_EQ(empty.rawValue, 0);
  // A bit outside the named members is kept, not masked off. It therefore counts in unions, 15 |
  // 16 = 31, and keeps this set from being a subset of all.
  const Parts foreign(16);
  EXPECT_EQ(foreign.rawValue, 16);
  for (Parts member : {Parts::photo, Parts::layout, Parts::faces, Parts::sharpness}) {
    SCOPED_TRACE(member.rawValue);
    EXPECT_FALSE(empty.contains(member));
    EXPECT_FALSE(foreign.contains(member));
    EXPECT_TRUE(Parts::all.contains(member));
  }
  EXPECT_EQ((Parts::all | foreign).rawValue, 31);
  // 15 without the 4 of faces leaves 11. The next line flips the 1 of photo and gets 14.
  EXPECT_EQ(Parts::all.subtracting(Parts::faces).rawValue, 11);
  EXPECT_EQ((Parts::all ^ Parts::photo).rawValue, 14);
  EXPECT_EQ((Parts::all & Parts(6)).rawValue, 6);
  EXPECT_TRUE(Parts::photo.isSubset(Parts::all));
  EXPECT_TRUE(Parts::all.isSuperset(Parts::layout));
  EXPECT_TRUE(Parts::photo.isDisjoint(Parts::layout));
  EXPECT_FALSE(foreign.isSubset(Parts::all));
}

TEST(Options, MaxFacesIsNeverNegative) {
  struct Case {
    std::int64_t given, kept;
  };
  for (const Case c : {Case{-3, 0}, Case{0, 0}, Case{7, 7}}) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(Options(Parts::all, c.given).maxFaces, c.kept);
  }
  // Negative limits become 0 when the options are built, so the two are equal afterwards.
  EXPECT_EQ(Options(Parts::all, -3), Options(Parts::all, 0));
  EXPECT_NE(Options(Parts::all, 1), Options(Parts::photo, 1));
}

TEST(Box, EdgesAreKeptAsGiven) {
  // The right edge lies left of the left one. The edges are neither swapped nor clamped, so code
  // that uses width() has to expect a negative result.
  const Box box{0.5, 0.2, 0.25, 0.6};
  EXPECT_DOUBLE_EQ(box.width(), -0.25);
  EXPECT_DOUBLE_EQ(box.height(), 0.4);
  EXPECT_EQ(box.x0, 0.5);
  EXPECT_EQ(box.x1, 0.25);
}

TEST(Grid, CellsAreRowByRow) {
  Grid grid{4, 3, {}};
  for (int i = 0; i < 12; ++i)
    grid.values.push_back(static_cast<float>(i) * 10);
  // The arguments are column, then row: (1, 2) reads index 2 × 4 + 1 = 9, which holds 90, and (3,
  // 0) reads index 3.
  EXPECT_EQ(grid(1, 2), 90.0f);
  EXPECT_EQ(grid(3, 0), 30.0f);
  Grid other = grid;
  EXPECT_EQ(other, grid);
  // Equal grids must hash alike to work as keys in unordered containers. Unequal ones may collide,
  // so no hash is compared after the change below.
  EXPECT_EQ(std::hash<Grid>{}(other), std::hash<Grid>{}(grid));
  other.values[11] = 1;
  EXPECT_NE(other, grid);
}

TEST(Detection, EqualityAndHashCoverEveryField) {
  const Detection base{"person", 0.8, {0.1, 0.2, 0.3, 0.4}};
  EXPECT_EQ(base, base);
  struct Case {
    const char *name;
    Detection changed;
  };
  // Each entry changes one field of base, so an equality that ignored that field would fail under
  // its name.
  const Case cases[] = {
      {"label", {"dog", 0.8, {0.1, 0.2, 0.3, 0.4}}},
      {"confidence", {"person", 0.81, {0.1, 0.2, 0.3, 0.4}}},
      {"x0", {"person", 0.8, {0.0, 0.2, 0.3, 0.4}}},
      {"y0", {"person", 0.8, {0.1, 0.0, 0.3, 0.4}}},
      {"x1", {"person", 0.8, {0.1, 0.2, 0.0, 0.4}}},
      {"y1", {"person", 0.8, {0.1, 0.2, 0.3, 0.0}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(c.changed, base);
  }
  // 0 and -0 are equal and hash alike.
  const Detection zero{"p", 0.0, {}};
  const Detection negativeZero{"p", -0.0, {}};
  EXPECT_EQ(zero, negativeZero);
  EXPECT_EQ(std::hash<Detection>{}(zero), std::hash<Detection>{}(negativeZero));
}

TEST(Detection, JSONNeedsEveryKeyOfTheRightType) {
  const Detection detection{"cat", 0.75, {0.1, 0.2, 0.3, 0.4}};
  const nlohmann::json written = detection;
  // The library keeps object keys sorted, which puts box before confidence and label and x1 before
  // y0, whatever the order of the fields in the struct.
  EXPECT_EQ(writeJSON(written),
            R"({"box":{"x0":0.1,"x1":0.3,"y0":0.2,"y1":0.4},"confidence":0.75,"label":"cat"})");
  EXPECT_EQ(written.get<Detection>(), detection);
  struct Case {
    const char *name;
    const char *text;
  };
  // Each text is valid JSON with a single fault. Whole numbers such as 0 and 1 are accepted as
  // doubles, so they are not what makes these fail.
  const Case bad[] = {
      {"no confidence", R"({"label":"cat","box":{"x0":0,"y0":0,"x1":1,"y1":1}})"},
      {"box without y1", R"({"label":"cat","confidence":1,"box":{"x0":0,"y0":0,"x1":1}})"},
      {"label a number", R"({"label":3,"confidence":1,"box":{"x0":0,"y0":0,"x1":1,"y1":1}})"},
      {"confidence a bool",
       R"({"label":"c","confidence":true,"box":{"x0":0,"y0":0,"x1":1,"y1":1}})"},
      {"box an array", R"({"label":"c","confidence":1,"box":[0,0,1,1]})"},
  };
  for (const Case &c : bad) {
    SCOPED_TRACE(c.name);
    // Parse errors derive from the same exception type, so a typo in a text above would pass here
    // without testing the conversion.
    EXPECT_THROW(nlohmann::json::parse(c.text).get<Detection>(), nlohmann::json::exception);
  }
}

TEST(Crop, PoseAndPointRoundTrip) {
  const Crop crop{{0, 0.25, 1, 0.75}, 0.5};
  EXPECT_EQ(nlohmann::json(crop).get<Crop>(), crop);
  const Pose pose{10, -5, 2.5};
  const nlohmann::json poseJSON = pose;
  EXPECT_EQ(poseJSON.get<Pose>(), pose);
  // Counts the keys, so an extra field written by mistake would show even though reading it back
  // still works.
  EXPECT_EQ(poseJSON.size(), 3u);
  EXPECT_THROW(nlohmann::json::parse(R"({"x":1})").get<Point>(), nlohmann::json::exception);
  // The box is complete here; the throw comes from the other value of the crop being absent.
  EXPECT_THROW(nlohmann::json::parse(R"({"box":{"x0":0,"y0":0,"x1":1,"y1":1}})").get<Crop>(),
               nlohmann::json::exception);
}

TEST(LumekError, CasesAndMessages) {
  struct Case {
    LumekError::Case errorCase;
    const char *message;
  };
  const Case cases[] = {
      {LumekError::Case::resourceMissing, "An Lumek model resource was not found."},
      {LumekError::Case::invalidImage, "Lumek could not read the image."},
      {LumekError::Case::predictionFailed, "On-device photo analysis failed."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    const LumekError error(c.errorCase);
    EXPECT_STREQ(error.message(), c.message);
    EXPECT_STREQ(error.what(), c.message);
  }
  // Two separately made errors are equal when their cases match, so callers can compare against a
  // freshly built one.
  EXPECT_EQ(LumekError(LumekError::Case::invalidImage), LumekError(LumekError::Case::invalidImage));
  EXPECT_FALSE(LumekError(LumekError::Case::invalidImage) ==
               LumekError(LumekError::Case::resourceMissing));
  EXPECT_FALSE(LumekError(LumekError::Case::invalidImage) ==
               LumekError(LumekError::Case::predictionFailed));
}

} // namespace
} // namespace vkl::lumek
