/*
 * Checks how Model turns the outputs of its steps into an Analysis, with scripted sessions that
 * answer fixed tensors in place of real networks. Sessions keeps the scripted objects and shares
 * them with each Model it makes, so after analyze() its calls() tells which steps ran. Some tests
 * go through the whole of analyze(); others hand made-up step results straight to analysis() or
 * faceInput(). The models are built with the tags described by tinyLumekMeta().
 */
#include "Lumek/LumekError.hpp"
#include "Lumek/Model.hpp"
#include "ScriptedSessions.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace vkl::lumek {
namespace {

using test::ScriptedSession;
using test::values;

// 64 x 48 is 4:3, which is why sharp_4x3 is the one sharpness session expected to run.
ImagePixels pixels() {
  return ImagePixels::rgb(64, 48, std::vector<std::uint8_t>(64 * 48 * 3, 90));
}

Tensor maps(float value, std::int64_t planes, std::int64_t side) {
  return Tensor::float32(std::vector<float>(static_cast<std::size_t>(planes * side * side), value),
                         {1, planes, side, side});
}

// Sessions for all eight functions with well-formed answers: no people, pets or faces.
struct Sessions {
  // Shared ownership lets a Model outlive this struct, as in Sessions().model(), while calls()
  // reads the counters of the same objects the model uses.
  std::map<std::string, std::shared_ptr<ScriptedSession>> byName;

  Sessions() {
    std::vector<float> embedding(512, 0.0f);
    embedding[0] = 1;
    // The second type value is the highest, giving screenshot. The rotation values stand for 0,
    // 90, 180 and 270 degrees in turn, so the 3 in third place gives 180.
    byName["photo_peak"] = std::make_shared<ScriptedSession>(
        std::map<std::string, Tensor>{{"embedding", values(embedding)},
                                      {"type", values({0.1f, 0.9f, 0.2f})},
                                      {"reject", values({0, 0})},
                                      {"sensitive", values({0, 0})},
                                      {"scenes", values({0.1f, 0.5f, 0.5f, 0.1f, 0.1f})},
                                      {"rotation", values({-3, -3, 3, -3})},
                                      {"aesthetic", values({0.5f, 0, 0})},
                                      {"keeper", values({0.5f})},
                                      {"cover", values({0.5f})},
                                      {"focus", values({2, 0, 0, 0.3f})},
                                      {"pet_attrs", values({0, 0})},
                                      {"peak_logits", values({0, 0})}});
    // Heatmaps filled with -20 leave no detection to report. The crop scores hold 0.2 twice, for
    // the check on ties.
    byName["spatial"] = std::make_shared<ScriptedSession>(
        std::map<std::string, Tensor>{{"subject", maps(0, 1, 64)},
                                      {"pet_heatmap", maps(-20, 2, 48)},
                                      {"pet_size", maps(1, 2, 48)},
                                      {"pet_offset", maps(0.5f, 2, 48)},
                                      {"person_heatmap", maps(-20, 1, 48)},
                                      {"person_size", maps(1, 2, 48)},
                                      {"person_offset", maps(0.5f, 2, 48)},
                                      {"shot_logits", values({0, 0, 0})},
                                      {"crop_scores", values({0.2f, 0.9f, 0.2f, 0.5f})}});
    byName["faces_detect"] = std::make_shared<ScriptedSession>(
        std::map<std::string, Tensor>{{"heatmap", maps(-20, 1, 192)},
                                      {"size", maps(0, 2, 192)},
                                      {"offset", maps(0, 2, 192)},
                                      {"landmarks", maps(0, 10, 192)}});
    // Needs no scripted answer: the detector's map yields no face, so this step is not run.
    byName["faces_analyze"] = std::make_shared<ScriptedSession>();
    // All four give the same answer, so only the call counts show which shape was picked.
    for (const char *name : {"sharp_4x3", "sharp_3x4", "sharp_16x9", "sharp_9x16"})
      byName[name] = std::make_shared<ScriptedSession>(std::map<std::string, Tensor>{
          {"sharpness", values({0.95f})},
          {"blur_map", Tensor::float32(std::vector<float>(4, 0.1f), {1, 1, 2, 2})}});
  }

  // Names in `without` are left out of the map, which makes a model that fails when the step is
  // reached and not when it is built.
  Model model(const std::vector<std::string> &without = {}) const {
    Model::Sessions sessions;
    for (const auto &[name, session] : byName)
      if (std::find(without.begin(), without.end(), name) == without.end())
        sessions[name] = session;
    return Model(ModelAssets(sessions, test::bytesOf(testsupport::tinyLumekMeta())));
  }

  // Sessions that were not called are dropped, so an expected map lists just the steps that ran,
  // and {} means none did.
  std::map<std::string, int> calls() const {
    std::map<std::string, int> counts;
    for (const auto &[name, session] : byName)
      if (session->calls > 0)
        counts[name] = session->calls;
    return counts;
  }
};

TEST(LumekAssemblyTests, PartsDecideWhichStepsRunAndWhichFieldsExist) {
  struct Case {
    const char *name;
    Parts parts;
    std::int64_t maxFaces;
    std::map<std::string, int> calls;
    bool photo, layout, faces, sharpness;
  };
  // Layout alone still runs photo_peak, yet no photo field may appear: that a step has run is not
  // enough to show its fields. With maxFaces 0 the detector runs all the same, and the face list
  // exists but is empty.
  const Case cases[] = {
      {"nothing", Parts(), 5, {}, false, false, false, false},
      {"layout alone",
       Parts::layout,
       5,
       {{"photo_peak", 1}, {"spatial", 1}},
       false,
       true,
       false,
       false},
      {"faces with maxFaces 0", Parts::faces, 0, {{"faces_detect", 1}}, false, false, true, false},
      {"all",
       Parts::all,
       5,
       {{"photo_peak", 1}, {"spatial", 1}, {"faces_detect", 1}, {"sharp_4x3", 1}},
       true,
       true,
       true,
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // New for each row, so that the call counts of one row don't add to the next.
    const Sessions sessions;
    const Analysis analysis = sessions.model().analyze(pixels(), Options(c.parts, c.maxFaces));
    EXPECT_EQ(sessions.calls(), c.calls);
    EXPECT_EQ(analysis.model, "lumek@v1.0.0");
    EXPECT_EQ(analysis.width, 64);
    EXPECT_EQ(analysis.height, 48);
    // Always present.
    ASSERT_TRUE(analysis.details);
    EXPECT_EQ(analysis.duplicates, (DuplicateRule{0.92, 60, 10}));

    EXPECT_EQ(analysis.kind.has_value(), c.photo);
    EXPECT_EQ(analysis.scores.has_value(), c.photo);
    EXPECT_EQ(analysis.embedding.has_value(), c.photo);
    EXPECT_EQ(analysis.details->photo.has_value(), c.photo);
    EXPECT_EQ(analysis.rotation.has_value(), c.photo);
    EXPECT_EQ(analysis.people.has_value(), c.layout);
    EXPECT_EQ(analysis.pets.has_value(), c.layout);
    EXPECT_EQ(analysis.crops.has_value(), c.layout);
    EXPECT_EQ(analysis.details->layout.has_value(), c.layout);
    EXPECT_EQ(analysis.faces.has_value(), c.faces);
    EXPECT_EQ(analysis.details->faces.has_value(), c.faces);
    if (c.faces) {
      EXPECT_TRUE(analysis.faces->empty());
    }
    EXPECT_EQ(analysis.details->sharpness.has_value(), c.sharpness);
    // Model tags only with the whole-photo result; the sharpness rule only with a score.
    EXPECT_EQ(analysis.confidence(Tag("screenshot")).has_value(), c.photo);
    EXPECT_EQ(analysis.confidence(Tag("sharp")).has_value(), c.sharpness);
    // Face-count rules need a face list.
    EXPECT_EQ(analysis.confidence(Tag("people")).has_value(), c.faces);
  }
}

TEST(LumekAssemblyTests, TheWholePhotoFieldsComeFromItsHeads) {
  const Sessions sessions;
  const Analysis analysis = sessions.model().analyze(pixels(), Options(Parts::all, 3));
  EXPECT_EQ(analysis.kind, Tag("screenshot"));
  // "rotated" from the largest turned value, then the second of the three wins.
  EXPECT_EQ(analysis.confidence(Tag("rotated")), 1.0);
  EXPECT_EQ(analysis.rotation, 180);
  ASSERT_TRUE(analysis.scores);
  EXPECT_NEAR(analysis.scores->aesthetic, 0.5, 1e-12);
  EXPECT_EQ(analysis.embedding->at(0), 1.0f);
  // Crops sorted by score, the two of 0.2 in candidate order.
  ASSERT_EQ(analysis.crops->size(), 4u);
  // Scores are the session's floats widened to double, hence 0.9f: the double 0.9 would not
  // compare equal.
  EXPECT_EQ(analysis.crops->at(0).score, 0.9f);
  EXPECT_EQ(analysis.crops->at(1).score, 0.5f);
  // Candidates 0 and 2 share the score 0.2 and must keep that order, so the full frame comes
  // before the left half.
  EXPECT_EQ(analysis.crops->at(2).box, (Box{0, 0, 1, 1}));
  EXPECT_EQ(analysis.crops->at(3).box, (Box{0, 0, 0.5, 1}));
  // The details keep the layout's candidate order.
  EXPECT_EQ(analysis.details->layout->crops[0].box, (Box{0, 0, 1, 1}));
  EXPECT_EQ(analysis.details->sharpness->score, 0.95f);
  // The raw score is 0.95 while the tag reads 1: a tag's confidence is a mapped value, not the
  // score itself.
  EXPECT_NEAR(analysis.confidence(Tag("sharp")).value(), 1, 1e-12);
}

TEST(LumekAssemblyTests, CropsAreCutToOneHundredInAStableOrder) {
  const Model model = Sessions().model();
  Details::Layout layout;
  // The index is stored in y1 as a marker. Even indices get 0.5 and odd ones 0.25, 125 of each, so
  // the best 100 are the indices 0, 2, 4 up to 198, and a change of order among equals would show.
  for (int i = 0; i < 250; ++i)
    layout.crops.push_back(Crop{Box{0, 0, 1, static_cast<double>(i)}, i % 2 == 0 ? 0.5 : 0.25});
  const Analysis analysis =
      model.analysis(10, 10, std::nullopt, layout, std::nullopt, std::nullopt);
  ASSERT_EQ(analysis.crops->size(), 100u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(analysis.crops->at(static_cast<std::size_t>(i)).score, 0.5);
    EXPECT_EQ(analysis.crops->at(static_cast<std::size_t>(i)).box.y1, 2.0 * i);
  }
  EXPECT_EQ(analysis.details->layout->crops.size(), 250u);
}

TEST(LumekAssemblyTests, FacesBecomeSummaryFacesWithTheirTags) {
  const Model model = Sessions().model();
  FaceDetails face;
  face.box = Box{0.1, 0.1, 0.5, 0.6};
  face.confidence = 0.9;
  face.landmarks = {Point{0.2, 0.3}};
  face.isReal = 0.9;
  face.eyesOpen = 0.1;
  face.smile = 0.8;
  face.looking = 0.4;
  face.quality = 0.7;
  face.expression = {{"happy", 0.6}, {"neutral", 0.4}};
  face.pose = Pose{1, 2, 3};

  // The measured values become one flat map of signals, with each expression under an
  // "expression." prefix that keeps its name apart from the others; box, confidence and isReal
  // stay separate members.
  const TagSpec::FaceInput input = Model::faceInput(face);
  EXPECT_EQ(input.box, face.box);
  EXPECT_EQ(input.confidence, 0.9);
  EXPECT_EQ(input.isReal, 0.9);
  EXPECT_EQ(input.signals, (std::map<std::string, double>{{"eyes_open", 0.1},
                                                          {"smile", 0.8},
                                                          {"looking", 0.4},
                                                          {"quality", 0.7},
                                                          {"expression.happy", 0.6},
                                                          {"expression.neutral", 0.4}}));

  // Just the faces are given, so the photo's own people and smiling tags must come from the face
  // list alone.
  const Analysis analysis = model.analysis(400, 300, std::nullopt, std::nullopt,
                                           std::vector<FaceDetails>{face}, std::nullopt);
  ASSERT_EQ(analysis.faces->size(), 1u);
  const Face &summary = analysis.faces->at(0);
  EXPECT_EQ(summary.box, face.box);
  EXPECT_EQ(summary.detectionConfidence, 0.9);
  EXPECT_EQ(summary.landmarks, face.landmarks);
  EXPECT_EQ(summary.pose, face.pose);
  EXPECT_EQ(summary.quality, 0.7);
  EXPECT_EQ(summary.confidence(Tag("smile")), 1.0);
  // Runs against its signal: the low eyesOpen of 0.1 gives full confidence.
  EXPECT_EQ(summary.confidence(Tag("eyes_closed")), 1.0);
  EXPECT_NEAR(summary.confidence(Tag("happy")).value(), 0.7, 1e-12);
  // Photo rules over the counted faces.
  EXPECT_EQ(analysis.confidence(Tag("people")), 1.0);
  EXPECT_EQ(analysis.confidence(Tag("smiling")), 1.0);
}

TEST(LumekAssemblyTests, AMissingStepSessionFailsAfterTheStepsBefore) {
  const Sessions sessions;
  // Stands outside the try, so a throw while building would fail the test: the missing session may
  // only show in analyze().
  const Model model = sessions.model({"spatial"});
  try {
    model.analyze(pixels(), Options(Parts::all, 3));
    ADD_FAILURE() << "analysed";
  } catch (const LumekError &error) {
    EXPECT_EQ(error.errorCase(), LumekError::Case::resourceMissing);
  }
  // photo_peak ran before the gap was met, and neither the face nor the sharpness step started
  // after it.
  EXPECT_EQ(sessions.calls(), (std::map<std::string, int>{{"photo_peak", 1}}));

  std::stop_source stop;
  // Requested before the call, so analyze() must end in Cancelled and not in a result, though
  // every session is there.
  stop.request_stop();
  EXPECT_THROW(sessions.model().analyze(pixels(), Options(Parts::sharpness, 0), stop.get_token()),
               Cancelled);
}

} // namespace
} // namespace vkl::lumek
