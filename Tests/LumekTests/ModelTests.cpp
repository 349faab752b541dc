/*
 * Drives Model mostly through scripted sessions, which return prepared tensors and record their
 * calls and the last input shape. A test maps function names to sessions, modelWith() joins that
 * map with a small sidecar, and the call under test gets a plain grey plane. The tests then
 * compare the shape the session saw and the record built from its answers, or expect
 * predictionFailed when an answer breaks a rule. Because the sessions are shared pointers, a test
 * can change answers or read counters after the model is built. One test runs a real written model
 * to see a session's own error come through.
 */
#include "Inference/InferenceError.hpp"
#include "Inference/SessionFactories.hpp"
#include "Lumek/LumekError.hpp"
#include "Lumek/Model.hpp"
#include "ModelWriter/ModelWriter.hpp"
#include "ScriptedSessions.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace vkl::lumek {
namespace {

using test::ScriptedSession;
using test::values;
using Plane = Preprocess::Plane;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Every byte is 128, since these tests depend on the size of the plane and not on its content.
Plane grey(std::int64_t width, std::int64_t height) {
  return Plane{width, height, 3,
               std::vector<std::uint8_t>(static_cast<std::size_t>(width * height * 3), 128)};
}

// Valid answers of "photo_peak" for the tiny sidecar's label lists.
std::map<std::string, Tensor> photoOutputs() {
  // A single 1 at position 7 lets the photo test check that the values keep their places, not just
  // their number.
  std::vector<float> embedding(512, 0.0f);
  embedding[7] = 1;
  return {
      {"embedding", Tensor::float32(embedding, {1, 512})},
      {"type", values({0.2f, 0.7f, 0.1f})},
      {"reject", values({-1, 2})},
      {"sensitive", values({0.5f, -0.5f})},
      {"scenes", values({0.1f, 0.2f, 0.3f, 0.4f, 0.5f})},
      {"rotation", values({3, -1, -2, -3})},
      {"aesthetic", values({0.6f, 0.3f, 0.2f})},
      {"keeper", values({0.25f})},
      {"cover", values({0.75f})},
      {"focus", values({1, 1, 1, 0.7f})},
      {"pet_attrs", values({0, 2})},
      {"peak_logits", values({-1, 1})},
  };
}

// The map moves into the assets, but its sessions stay shared with the test. Passing {} gives a
// model with no functions, enough for methods that only need the sidecar.
Model modelWith(Model::Sessions sessions,
                const std::string &metaText = testsupport::tinyLumekMeta()) {
  ModelAssets assets(std::move(sessions), test::bytesOf(metaText));
  return Model(std::move(assets));
}

// Builds a new session each time, so a set() or erase() in one test or case cannot reach another.
std::shared_ptr<ScriptedSession> photoSession() {
  return std::make_shared<ScriptedSession>(photoOutputs());
}

// Only a LumekError is caught. Any other exception leaves this helper and fails the test, so a
// session's InferenceError does not pass as predictionFailed.
void expectPredictionFailed(const std::function<void()> &step) {
  try {
    step();
    ADD_FAILURE() << "succeeded";
  } catch (const LumekError &error) {
    EXPECT_EQ(error.errorCase(), LumekError::Case::predictionFailed);
  }
}

TEST(LumekModelTests, IndexesTheScenesOfTheSidecar) {
  const Model model = modelWith({});
  // The number is the label's place in the sidecar's scene list. "Night" at 4 therefore takes the
  // fifth scene value, the 0.5 that the photo test looks for.
  EXPECT_EQ(model.scene(), (std::map<std::string, std::int64_t>{
                               {"Beach", 0}, {"Cat", 1}, {"Dog", 2}, {"Indoor", 3}, {"Night", 4}}));
}

TEST(LumekModelTests, RunChecksTheSessionTheStopAndTheAnswer) {
  auto session = photoSession();
  const Model model = modelWith({{"photo_peak", session}});
  // The input is the plane as [1, C, H, W].
  const auto outputs = model.run("photo_peak", grey(5, 4), {"keeper", "cover"});
  // Unequal sides reveal a swap: 5 wide and 4 high must arrive as height 4, then width 5. The size
  // is the plane's own, so run() does no resizing.
  EXPECT_EQ(session->lastShape(), (std::vector<std::int64_t>{1, 3, 4, 5}));
  // The session holds twelve outputs, but only the two requested ones come back.
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(outputs.at("cover").float32Values(), (std::vector<float>{0.75f}));

  // A function without a session is resourceMissing, unlike a missing output of a function that
  // did run, which is predictionFailed.
  try {
    model.run("spatial", grey(5, 4), {"subject"});
    ADD_FAILURE() << "ran a missing function";
  } catch (const LumekError &error) {
    EXPECT_EQ(error.errorCase(), LumekError::Case::resourceMissing);
  }
  // One name more than the session answers.
  expectPredictionFailed([&] { model.run("photo_peak", grey(5, 4), {"keeper", "nothing"}); });

  std::stop_source stop;
  stop.request_stop();
  // Earlier steps have already used this session, so the count is compared with a snapshot. It
  // must not move: a stop requested beforehand has to be noticed before the session runs.
  const int before = session->calls;
  EXPECT_THROW(model.run("photo_peak", grey(5, 4), {"keeper"}, stop.get_token()), Cancelled);
  EXPECT_EQ(session->calls, before);
}

TEST(LumekModelTests, FloatsRequireFiniteFloat32ValuesOfTheCount) {
  // An empty tensor stands for an output that is not there. An empty count means that any length
  // will do, but type and finiteness are still checked.
  struct Case {
    const char *name;
    std::optional<Tensor> tensor;
    std::optional<std::size_t> count;
    bool accepted;
  };
  const Case cases[] = {
      {"absent", std::nullopt, std::nullopt, false},
      {"int32", Tensor::int32(std::vector<std::int32_t>{1, 2}, {2}), std::nullopt, false},
      {"a NaN", values({1, kNaN}), std::nullopt, false},
      {"infinity", values({std::numeric_limits<float>::infinity()}), std::nullopt, false},
      {"one short", values({1, 2}), 3, false},
      {"one over", values({1, 2, 3, 4}), 3, false},
      {"exact", values({1, 2, 3}), 3, true},
      {"any count", values({1, 2, 3}), std::nullopt, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // floats() takes a pointer, with null for an absent output; that must end in predictionFailed
    // and not in a dereference.
    const Tensor *tensor = c.tensor ? &*c.tensor : nullptr;
    if (c.accepted)
      EXPECT_EQ(Model::floats(tensor, c.count), (std::vector<float>{1, 2, 3}));
    else
      expectPredictionFailed([&] { Model::floats(tensor, c.count); });
  }
}

TEST(LumekPhotoTests, BuildsThePhotoRecordFromTheTwelveOutputs) {
  auto session = photoSession();
  const Model model = modelWith({{"photo_peak", session}});
  // The plane is twice as wide as it is high, yet the session must see 384 by 384: photo() brings
  // any input to the model's fixed square, where run() alone would pass 500 by 1000.
  const PhotoResult result = model.photo(grey(1000, 500));
  EXPECT_EQ(session->lastShape(), (std::vector<std::int64_t>{1, 3, 384, 384}));
  const Photo &photo = result.photo;
  EXPECT_EQ(photo.embedding.size(), 512u);
  EXPECT_EQ(photo.embedding[7], 1.0f);
  // The expected numbers carry an f because the values come from float32 tensors. 0.2f widened to
  // double is not equal to the double 0.2, so dropping the suffix would break the exact
  // comparison.
  EXPECT_EQ(photo.type, (ScoreMap{{"photo", 0.2f}, {"screenshot", 0.7f}, {"document", 0.1f}}));
  // Reject values such as -1 and 2 stay as the session gave them, with no sigmoid, unlike the pet
  // and peak values below.
  EXPECT_EQ(photo.reject, (ScoreMap{{"bad_exposure", -1}, {"accidental", 2}}));
  EXPECT_EQ(photo.sensitive, (ScoreMap{{"medical", 0.5}, {"nsfw", -0.5}}));
  EXPECT_EQ(photo.scenes.at("Night"), 0.5f);
  EXPECT_EQ(photo.rotation,
            (std::map<std::int64_t, double>{{0, 3}, {90, -1}, {180, -2}, {270, -3}}));
  // The output [0.6, 0.3, 0.2] is split: the first value is the overall score and the rest are
  // paired with the remaining aesthetic labels.
  EXPECT_EQ(photo.aesthetic, 0.6f);
  EXPECT_EQ(photo.aestheticAttributes, (ScoreMap{{"colour", 0.3f}, {"composition", 0.2f}}));
  EXPECT_EQ(photo.keeper, 0.25);
  EXPECT_EQ(photo.cover, 0.75);
  // [1, 1, 1, 0.7]: a third each, bokeh unchanged.
  ASSERT_EQ(photo.blur.size(), 3u);
  for (const char *label : {"sharp", "motion_blur", "defocus"})
    EXPECT_DOUBLE_EQ(photo.blur.at(label), 1.0 / 3);
  EXPECT_EQ(photo.bokeh, 0.7f);
  // These are logits put through a sigmoid one by one: 0 gives 0.5 and 2 gives about 0.881.
  EXPECT_DOUBLE_EQ(photo.pet.at("cute"), 0.5);
  EXPECT_DOUBLE_EQ(photo.pet.at("sleeping"), 1 / (1 + std::exp(-2.0)));
  // The logits are [-1, 1] and the result is the sigmoid of 1, about 0.731. A softmax over the
  // pair would give about 0.881, so the two must not be normalised together.
  EXPECT_DOUBLE_EQ(photo.peak.at("peak"), 1 / (1 + std::exp(-1.0)));

  // The raw outputs that model tags may name, exactly as given.
  std::vector<std::string> names;
  for (const auto &[name, raw] : result.outputs)
    names.push_back(name);
  // The comparison covers the order too, so iteration has to be alphabetical. Outputs such as the
  // embedding, keeper and cover are left out.
  EXPECT_EQ(names, (std::vector<std::string>{"focus", "peak_logits", "reject", "rotation", "scenes",
                                             "sensitive", "type"}));
  // Still the session's numbers, although photo.blur holds thirds made from the same output.
  EXPECT_EQ(result.outputs.at("focus"), (std::vector<float>{1, 1, 1, 0.7f}));
}

TEST(LumekPhotoTests, LabelsPairWithAsManyValuesAsBothHave) {
  auto session = photoSession();
  const Model model = modelWith({{"photo_peak", session}});
  // Five values for three labels: the last two are dropped without an error.
  session->set("type", values({1, 2, 3, 4, 5}));
  EXPECT_EQ(model.photo(grey(8, 8)).photo.type,
            (ScoreMap{{"photo", 1}, {"screenshot", 2}, {"document", 3}}));
  // One value for three labels: only the first label gets an entry, and the others are absent
  // instead of zero.
  session->set("type", values({9}));
  EXPECT_EQ(model.photo(grey(8, 8)).photo.type, (ScoreMap{{"photo", 9}}));
  // Even an empty tensor is accepted for this output. Rotation and aesthetic are stricter, as the
  // next test shows.
  session->set("type", Tensor::float32(std::vector<float>{}, {0}));
  EXPECT_TRUE(model.photo(grey(8, 8)).photo.type.empty());
}

TEST(LumekPhotoTests, OutputsThatBreakTheirRulesFailThePhoto) {
  struct Case {
    const char *name;
    const char *output;
    std::optional<Tensor> tensor; // none: the output is missing
  };
  // Each case spoils one output of an otherwise valid answer. Embedding, focus, rotation and
  // aesthetic fail here with one value too few, and keeper and cover must hold exactly one.
  const Case cases[] = {
      {"511 embedding values", "embedding", values(std::vector<float>(511, 0.1f))},
      {"focus of 3", "focus", values({1, 1, 1})},
      {"keeper of 2", "keeper", values({0.1f, 0.2f})},
      {"cover of none", "cover", Tensor::float32(std::vector<float>{}, {0})},
      {"rotation of 3", "rotation", values({1, 2, 3})},
      {"aesthetic of 2", "aesthetic", values({1, 2})},
      {"a NaN scene", "scenes", values({0, kNaN})},
      {"int32 type", "type", Tensor::int32(std::vector<std::int32_t>{1, 2, 3}, {3})},
      {"no peak logits", "peak_logits", std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto session = photoSession();
    // Without a tensor the output is erased, so the session answers with eleven names instead of
    // twelve.
    if (c.tensor)
      session->set(c.output, *c.tensor);
    else
      session->erase(c.output);
    const Model model = modelWith({{"photo_peak", session}});
    expectPredictionFailed([&] { model.photo(grey(8, 8)); });
  }
}

TEST(LumekPhotoTests, AModelWithoutAnOutputFailsWithTheSessionsError) {
  modelwriter::ScratchFolder scratch;
  modelwriter::Program program;
  auto &f = program.function("photo_peak");
  const auto image = f.input("image", modelwriter::fp32({1, 3, 384, 384}));
  // Averaging over height and width turns [1, 3, 384, 384] into [1, 3]. The model is valid and
  // takes the right input, but offers nothing beyond "embedding".
  f.output(f.op("reduce_mean",
                {{"x", image},
                 {"axes", f.intConstant("axes", modelwriter::int32({2}), {2, 3})},
                 {"keep_dims", f.scalar("keep", false)}},
                "embedding", modelwriter::fp32({1, 3})));
  program.write(scratch / "lumek.mlmodelc");
  const Model model =
      modelWith({{"photo_peak", inferenceSession((scratch / "lumek.mlmodelc").string(),
                                                 ComputeUnits::all, std::string("photo_peak"))}});
  // The real session refuses the request itself, and its InferenceError has to reach the caller
  // unchanged, with the name of the output in the message.
  try {
    model.photo(grey(8, 8));
    ADD_FAILURE() << "analysed";
  } catch (const InferenceError &error) {
    EXPECT_NE(std::string(error.what()).find("the model returned no 'type'"), std::string::npos)
        << error.what();
  }
}

TEST(LumekPhotoTests, PercentilesFollowTheCalibration) {
  struct Case {
    const char *name;
    double p, median, scale, expected, tolerance;
  };
  // The percentile is the normal distribution function, written with erf, of (log-odds of p -
  // median) / scale. For 0.000001 the log-odds are about -13.8, while p = 0 itself would give
  // minus infinity.
  const double clampedLow = 0.5 * (1 + std::erf(std::log(0.000001 / 0.999999) / std::sqrt(2.0)));
  // Worked through: 0.731 has log-odds of about 1, which gives 0.841 at scale 1. Scale 2 halves
  // that to 0.5 and gives 0.691. The wider tolerance on these rows allows for the rounded inputs.
  const Case cases[] = {
      {"p = 0 counts as 0.000001", 0, 0, 1, clampedLow, 1e-15},
      {"p = 0.000001", 0.000001, 0, 1, clampedLow, 1e-15},
      {"p = 1 counts as 0.999999", 1, 0, 1, 1 - clampedLow, 1e-12},
      {"the median's head value", 1 / (1 + std::exp(-0.8)), 0.8, 2, 0.5, 1e-12},
      {"0.5 at median 0", 0.5, 0, 1, 0.5, 1e-15},
      {"log-odds 1", 0.731, 0, 1, 0.841, 0.001},
      {"a wider scale", 0.731, 0, 2, 0.691, 0.001},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(Model::percentile(c.p, c.median, c.scale), c.expected, c.tolerance);
  }

  const Model model = modelWith({});
  // The inputs are tied to the calibration in the tiny sidecar. An aesthetic of 0.5 has log-odds 0
  // and this keeper has -0.5; both must equal their medians there to land on 0.5. Changing that
  // calibration means changing these numbers.
  Photo photo;
  photo.aesthetic = 0.5;
  photo.keeper = 1 / (1 + std::exp(0.5));
  photo.cover = 0.9;
  const auto scores = model.scores(photo);
  ASSERT_TRUE(scores);
  EXPECT_NEAR(scores->aesthetic, 0.5, 1e-12);
  EXPECT_NEAR(scores->keeper, 0.5, 1e-12);
  EXPECT_NEAR(scores->cover, Model::percentile(0.9, 0.2, 0.8), 1e-15);

  auto document = nlohmann::json::parse(testsupport::tinyLumekMeta());
  // One missing calibration entry removes the whole result, not just the cover score.
  document["tags"]["scores"].erase("cover");
  EXPECT_FALSE(modelWith({}, document.dump()).scores(photo));
}

TEST(LumekPhotoTests, TheKindIsTheLargestTypeFirstInSidecarOrder) {
  const Model model = modelWith({});
  struct Case {
    const char *name;
    ScoreMap type;
    std::optional<Tag> kind;
  };
  // A ScoreMap iterates by name, so the tie is only decided rightly by walking the sidecar's
  // labels. The negative case rules out a search that starts from zero, and it also leaves out
  // "document", so a label without a score has to be skipped.
  const Case cases[] = {
      {"largest", {{"photo", 0.1}, {"screenshot", 0.2}, {"document", 0.9}}, Tag("document")},
      // "document" sorts before "screenshot" but comes after it in the sidecar.
      {"a tie", {{"photo", 0.1}, {"screenshot", 0.9}, {"document", 0.9}}, Tag("screenshot")},
      {"negative values", {{"photo", -3}, {"screenshot", -2}}, Tag("screenshot")},
      {"empty", {}, std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Photo photo;
    photo.type = c.type;
    EXPECT_EQ(model.kind(photo), c.kind);
  }
}

TEST(LumekPhotoTests, RotationNeedsTheRotatedTagAndFourValues) {
  struct Case {
    const char *name;
    std::optional<double> rotated;
    std::optional<std::vector<float>> raw;
    std::optional<std::int64_t> degrees;
  };
  // The position of the largest value sets the angle in steps of 90: in the first case 0.3 stands
  // at indexes 2 and 3, and the earlier one gives 180. The "rotated" tag counts from 0.5
  // inclusive, so 0.49 gives no angle. A list of five is refused even with the tag at 1.
  const Case cases[] = {
      {"second wins", 0.5, std::vector<float>{0.1f, 0.2f, 0.3f, 0.3f}, 180},
      {"a tie goes to the first", 0.5, std::vector<float>{0.1f, 0.3f, 0.3f, 0.2f}, 90},
      {"third beats both", 0.5, std::vector<float>{0.1f, 0.2f, 0.1f, 0.5f}, 270},
      {"not rotated enough", 0.49, std::vector<float>{0.1f, 0.2f, 0.3f, 0.3f}, std::nullopt},
      {"no rotated tag", std::nullopt, std::vector<float>{0.1f, 0.2f, 0.3f, 0.3f}, std::nullopt},
      {"five values", 1.0, std::vector<float>{0.1f, 0.2f, 0.3f, 0.3f, 0.9f}, std::nullopt},
      {"no rotation output", 1.0, std::nullopt, std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TagMap tags;
    if (c.rotated)
      tags[Tag("rotated")] = *c.rotated;
    RawOutputs outputs;
    if (c.raw)
      outputs["rotation"] = *c.raw;
    EXPECT_EQ(Model::rotation(tags, outputs), c.degrees);
  }
}

TEST(LumekSharpnessTests, RunsTheFunctionNearestTheAspect) {
  struct Case {
    const char *name;
    std::int64_t width, height;
    const char *function;
    std::vector<std::int64_t> shape;
  };
  // A square has ratio 1, which by plain difference is nearer to 3:4 (0.25 away) than to 4:3 (0.33
  // away), yet sharp_4x3 is expected, so comparing bare differences would break this case. 640 by
  // 420 is about 1.52, which is 0.19 from 4:3 and 0.25 from 16:9. The shapes have one channel
  // although the plane has three.
  const Case cases[] = {
      {"square", 64, 64, "sharp_4x3", {1, 1, 576, 768}},
      {"portrait 3:4", 300, 400, "sharp_3x4", {1, 1, 768, 576}},
      {"16:9", 192, 108, "sharp_16x9", {1, 1, 432, 768}},
      {"9:16", 108, 192, "sharp_9x16", {1, 1, 768, 432}},
      {"halfway between 4:3 and 16:9", 640, 420, "sharp_4x3", {1, 1, 576, 768}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Model::Sessions sessions;
    std::map<std::string, std::shared_ptr<ScriptedSession>> scripted;
    for (const char *name : {"sharp_4x3", "sharp_3x4", "sharp_16x9", "sharp_9x16"}) {
      // All four sessions give the same answer, so only their call counts can tell which function
      // was chosen.
      scripted[name] = std::make_shared<ScriptedSession>(std::map<std::string, Tensor>{
          {"sharpness", values({0.93f})},
          {"blur_map", Tensor::float32(std::vector<float>(768, 0.5f), {1, 1, 24, 32})}});
      sessions[name] = scripted[name];
    }
    const Model model = modelWith(sessions);
    const Sharpness sharpness = model.sharpness(grey(c.width, c.height));
    // Checks the three other sessions as well, so running several functions and keeping one result
    // would fail.
    for (const auto &[name, session] : scripted)
      EXPECT_EQ(session->calls, name == c.function ? 1 : 0) << name;
    EXPECT_EQ(scripted[c.function]->lastShape(), c.shape);
    EXPECT_EQ(sharpness.score, 0.93f); // passed on unchanged
    // Width is the last dimension and height the one before it: [1, 1, 24, 32] is 32 wide and 24
    // high, 768 values in all.
    EXPECT_EQ(sharpness.blurMap.width, 32);
    EXPECT_EQ(sharpness.blurMap.height, 24);
    EXPECT_EQ(sharpness.blurMap.values.size(), 768u);
  }
}

TEST(LumekSharpnessTests, MalformedOutputsFail) {
  struct Case {
    const char *name;
    std::map<std::string, Tensor> outputs;
  };
  // Two rows of three values, valid by itself, so the cases that use it can only fail because of
  // their sharpness value.
  const Tensor goodMap = Tensor::float32(std::vector<float>(6, 0.5f), {2, 3});
  const Case cases[] = {
      {"a blur map of rank 1", {{"sharpness", values({0.5f})}, {"blur_map", values({1, 2, 3})}}},
      {"two sharpness values", {{"sharpness", values({0.5f, 0.6f})}, {"blur_map", goodMap}}},
      {"a NaN sharpness", {{"sharpness", values({kNaN})}, {"blur_map", goodMap}}},
      {"a NaN in the map",
       {{"sharpness", values({0.5f})},
        {"blur_map", Tensor::float32(std::vector<float>{0, 0, 0, 0, 0, kNaN}, {2, 3})}}},
      {"no blur map", {{"sharpness", values({0.5f})}}},
      {"int32 map",
       {{"sharpness", values({0.5f})},
        {"blur_map", Tensor::int32(std::vector<std::int32_t>(6, 1), {2, 3})}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // One session is enough because the 40 by 30 plane used below is exactly 4:3. With another
    // aspect the call would look for a different function.
    const Model model = modelWith({{"sharp_4x3", std::make_shared<ScriptedSession>(c.outputs)}});
    expectPredictionFailed([&] { model.sharpness(grey(40, 30)); });
  }
  // A rank-2 map is enough.
  const Model model =
      modelWith({{"sharp_4x3", std::make_shared<ScriptedSession>(std::map<std::string, Tensor>{
                                   {"sharpness", values({0.5f})}, {"blur_map", goodMap}})}});
  // The same reading of the last two dimensions applies without the leading ones: [2, 3] is 3 wide
  // and 2 high.
  const Sharpness sharpness = model.sharpness(grey(40, 30));
  EXPECT_EQ(sharpness.blurMap.width, 3);
  EXPECT_EQ(sharpness.blurMap.height, 2);
}

} // namespace
} // namespace vkl::lumek
