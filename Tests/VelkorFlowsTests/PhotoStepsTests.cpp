/*
 * Checks the photo steps of a flow and the table that turns a photo analysis into output values.
 * The plain tests build an analysis by hand and read single fields from it. The fixture tests
 * write small image files, hand them to a step's own definition and let fake models answer, so the
 * expected values follow from the scripted scores. Runs within one test share one holder of
 * models, which is why the call counters can show that an earlier analysis was reused or that bad
 * input was turned away before a model was asked.
 */
#include "VelkorFlows/FlowFile.hpp"
#include "VelkorFlows/FlowRun.hpp"
#include "VelkorFlows/LumekFields.hpp"
#include "VelkorFlows/PhotoSteps.hpp"
#include "VelkorFlows/Steps.hpp"

#include "ImageFixtures/ImageFixtures.hpp"
#include "Lumek/LumekError.hpp"
#include "TestFolder.hpp"
#include "VelkorCLI/Output/Output.hpp"
#include "VelkorCLI/RunError.hpp"
#include "VelkorCLI/Terminal/Progress.hpp"
#include "VelkorClipping/CaptionRenderer.hpp"
#include "VelkorRunners/ImageAndMediaRunners.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

using namespace vkl::flows;
using vkl::flows::testing::TestFolder;
namespace lumek = vkl::lumek;

namespace {

// A solid JPEG whose red level names it to the fake model; with a capture date when given.
std::string solidPhoto(const TestFolder &folder, const std::string &name, std::uint8_t red,
                       const std::string &date = {}) {
  vkl::testsupport::JPEGImage image;
  image.width = 8;
  image.height = 8;
  // All 64 pixels get the same colour, so the level read back after lossy JPEG coding stays close
  // to the one asked for. It need not be equal, which is why the fake looks for the nearest level.
  for (int i = 0; i < 64; ++i)
    image.samples.insert(image.samples.end(), {red, 100, 100});
  if (!date.empty())
    image.exif = vkl::testsupport::exifWithCaptureDate(date);
  const auto bytes = vkl::testsupport::jpeg(image);
  return folder.write(name, std::string(bytes.begin(), bytes.end()));
}

// Answers by the red level of the first pixel (nearest scripted level), counting the calls.
class FakeLumek final : public vkl::LumekRunner::Model {
public:
  bool isDownloaded() override { return true; }
  void download(const vkl::RunnerProgress &) override {}
  lumek::Analysis analyze(const lumek::ImagePixels &pixels,
                          const lumek::Options &options) override {
    ++calls;
    lastOptions = options;
    // The flag is cleared before the throw, so exactly one call fails and the next one answers
    // normally. The failed call has already been counted above.
    if (failNext) {
      failNext = false;
      throw vkl::LumekError(vkl::LumekError::Case::predictionFailed);
    }
    const int red = pixels.bytes().at(0);
    // The start value lies far from any byte value, so the first scripted level replaces it. With
    // levels 30, 130 and 230, a red of 128 picks 130. The comparison is strict and the map
    // ascends, so on a tie the lower level stays.
    int bestLevel = -1000;
    for (const auto &[level, analysis] : byRed)
      if (std::abs(level - red) < std::abs(bestLevel - red))
        bestLevel = level;
    // With nothing scripted the start value is still in place and is not a key, so the caller gets
    // an analysis without details or scores.
    return byRed.count(bestLevel) ? byRed.at(bestLevel) : lumek::Analysis{};
  }
  std::map<int, lumek::Analysis> byRed;
  int calls = 0;
  bool failNext = false;
  std::optional<lumek::Options> lastOptions;
};

// Ignores the pixels and returns the same five region values each time, with the settable score as
// the fourth. At its default of 0.4 that one is the largest, and the threshold test expects it
// back as the step's score.
class FakeGuardel final : public vkl::GuardelRunner::Model {
public:
  bool isDownloaded() override { return true; }
  void download(const vkl::RunnerProgress &) override {}
  vkl::guardel::Moderation analyze(const vkl::guardel::ImagePixels &,
                                   const vkl::guardel::Options &options) override {
    ++calls;
    lastOptions = options;
    return vkl::guardel::Moderation(vkl::guardel::Regions{0.1, 0.2, 0.3, score, 0.05}, options);
  }
  double score = 0.4;
  int calls = 0;
  std::optional<vkl::guardel::Options> lastOptions;
};

// A flow of an image input and the step under test, run through the step's own definition.
class PhotoStepsTest : public ::testing::Test {
protected:
  // The factories capture the fixture and read its members when they are called. GoogleTest builds
  // a new fixture for each test, so the counters start at zero there and then add up over the runs
  // inside that test.
  void SetUp() override {
    models = std::make_shared<FlowModels>();
    models->model<vkl::LumekRunner::Model>("lumek", [this] { return lumekModel; });
    models->model<vkl::GuardelRunner::Model>("guardel", [this] { return guardelModel; });
  }

  // Builds a fresh run for each call, with the step under test last so that steps.back() finds it.
  // The context is made from references into the run, so both are stored in the fixture. The
  // vectors hold pointers, so the objects stay where they are when a vector grows.
  StepContext &context(const std::string &type) {
    const std::string yaml = "flow: 1\nsteps:\n  - type: photos\n  - type: " + type + "\n";
    runs.push_back(
        std::make_shared<FlowRun>(FlowFile::read(yaml), std::nullopt, FlowOptions{}, models,
                                  std::make_unique<vkl::Progress>(vkl::Palette{}, true)));
    contexts.push_back(
        std::make_unique<StepContext>(*runs.back(), runs.back()->flow().steps.back(), 2));
    return *contexts.back();
  }

  // Calls the step's definition directly with the given inputs. The photos step in the flow text
  // only gives the flow a first step and is not run here.
  StepOutputs run(const std::string &type, std::map<std::string, Value> inputs,
                  std::map<std::string, Param> params = {}) {
    return Steps::find(type)->run(StepRun{std::move(inputs), std::move(params), &context(type)});
  }

  // Returns the text of the exception. When nothing is thrown it returns a marker that matches no
  // expected message, so a missing failure shows up in the comparison.
  std::string messageOf(const std::string &type, std::map<std::string, Value> inputs,
                        std::map<std::string, Param> params = {}) {
    try {
      run(type, std::move(inputs), std::move(params));
    } catch (const std::exception &error) {
      return error.what();
    }
    return "(no failure)";
  }

  TestFolder folder;
  std::shared_ptr<FakeLumek> lumekModel = std::make_shared<FakeLumek>();
  std::shared_ptr<FakeGuardel> guardelModel = std::make_shared<FakeGuardel>();
  std::shared_ptr<FlowModels> models;
  std::vector<std::shared_ptr<FlowRun>> runs;
  // Declared after the runs so that it is destroyed before them, since each context was made from
  // a reference to its run.
  std::vector<std::unique_ptr<StepContext>> contexts;
};

// Each face gets the same box, so tests vary only the confidence and the scores.
lumek::FaceDetails face(double confidence, double smile, double eyesOpen, double looking,
                        lumek::ScoreMap expression = {}) {
  lumek::FaceDetails made;
  made.box = {0.1, 0.1, 0.4, 0.4};
  made.confidence = confidence;
  made.smile = smile;
  made.eyesOpen = eyesOpen;
  made.looking = looking;
  made.expression = std::move(expression);
  return made;
}

// Reads one output from the table as the step would, with a fixed path. An unknown name is
// reported as a failure, because the empty result alone would look like a field that has no value.
std::optional<Value> field(const lumek::Analysis &analysis, const std::string &name) {
  const LumekReading reading{analysis, "/photos/a.jpg"};
  for (const LumekFields::Field &f : LumekFields::all())
    if (f.name == name)
      return f.value(reading);
  ADD_FAILURE() << "no field " << name;
  return std::nullopt;
}

// An absent value gives an empty list, the same as a list without items.
std::vector<std::string> texts(const std::optional<Value> &value) {
  std::vector<std::string> out;
  if (value)
    for (const Value &item : value->present())
      out.push_back(item.asText());
  return out;
}

} // namespace

// The vectors are compared in order, so a field added to the table must also be added to the
// step's outputs at the same place, and the count raised.
TEST(LumekFields, TableNamesMatchTheStepOutputs) {
  std::vector<std::string> names;
  for (const auto &f : LumekFields::all())
    names.push_back(f.name);
  std::vector<std::string> ports;
  for (const Port &port : Steps::find("lumek")->outputs)
    ports.push_back(port.id);
  EXPECT_EQ(names, ports);
  EXPECT_EQ(names.size(), 21u);
}

TEST(LumekFields, SubjectsSkipStyleLabelsAndFarScores) {
  const lumek::ScoreMap scenes{{"Beach", 0.9}, {"Sea", 0.8}, {"Sky", 0.7}, {"Drawing", 0.95}};
  EXPECT_EQ(LumekFields::subject(scenes), (std::vector<std::string>{"Beach", "Sea"}));
  EXPECT_TRUE(LumekFields::subject({{"Drawing", 0.9}, {"Sketch", 0.8}}).empty());
  EXPECT_TRUE(LumekFields::subject({}).empty());
  // At most three even when more are close.
  EXPECT_EQ(LumekFields::subject({{"a", 0.9}, {"b", 0.9}, {"c", 0.9}, {"d", 0.9}}).size(), 3u);

  // The scenes output, unlike the subject, keeps all four labels, style ones included, sorted from
  // the highest score to the lowest.
  lumek::Analysis analysis;
  analysis.details.emplace().photo.emplace().scenes = scenes;
  const auto listed = field(analysis, "scenes");
  ASSERT_TRUE(listed);
  const auto items = listed->present();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0]["label"]->asText(), "Drawing");
  EXPECT_EQ(items[0]["score"]->ifNumber(), 0.95);
  EXPECT_EQ(items[3]["label"]->asText(), "Sky");
}

// Ties must not depend on chance: "a" comes before "b", "gore" before "weapon", and "accidental"
// before "unusable", which gives the phrase for an accidental shot.
TEST(LumekFields, EqualScoresGoToTheLowerLabel) {
  EXPECT_EQ(LumekFields::top({{"b", 0.5}, {"a", 0.5}}), "a");
  EXPECT_EQ(LumekFields::top({}), "");
  lumek::Analysis analysis;
  analysis.details.emplace().photo.emplace().sensitive = {{"weapon", 0.7}, {"gore", 0.7}};
  EXPECT_EQ(field(analysis, "sensitive")->asText(), "gore");
  EXPECT_EQ(LumekFields::reason({{"unusable", 0.9}, {"accidental", 0.9}}, {}), "taken by accident");
}

TEST(LumekFields, Reasons) {
  const struct {
    const char *name;
    lumek::ScoreMap reject;
    lumek::ScoreMap blur;
    const char *expected;
  } cases[] = {
      {"clear margin", {{"keeper", 0.1}, {"accidental", 0.85}}, {}, "taken by accident"},
      {"margin 0.4 is too small", {{"keeper", 0.5}, {"accidental", 0.9}}, {}, "keeper"},
      {"margin 0.45 is enough", {{"keeper", 0.45}, {"accidental", 0.9}}, {}, "taken by accident"},
      {"below 0.8 alone", {{"accidental", 0.79}}, {}, "keeper"},
      {"only keeper", {{"keeper", 0.9}}, {}, "keeper"},
      {"nothing", {}, {}, "keeper"},
      {"blurry", {{"technical_flaw", 0.9}}, {{"motion", 0.7}, {"none", 0.2}}, "blurry"},
      {"flaw without blur",
       {{"technical_flaw", 0.9}},
       {{"none", 0.7}, {"motion", 0.2}},
       "poor quality"},
      {"flaw, no blur map", {{"technical_flaw", 0.9}}, {}, "poor quality"},
      {"no phrase", {{"too_noisy_or_dark", 0.9}}, {}, "too noisy or dark"},
      {"phrase", {{"bad_lighting", 0.95}}, {}, "too dark or too bright"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LumekFields::reason(c.reject, c.blur), c.expected);
  }
}

// Numbers are rounded to three decimals with halves going away from zero. 0.0625 is exact in
// binary, so it is a true half: it becomes 0.063, and -0.0625 becomes -0.063.
TEST(LumekFields, ReadableTypesAndRounding) {
  lumek::Analysis analysis;
  auto &photo = analysis.details.emplace().photo.emplace();
  photo.type = {{"document_or_scan", 0.9}, {"photo", 0.1}};
  photo.keeper = 0.12345;
  photo.aesthetic = 0.0625;
  photo.cover = -0.0625;
  EXPECT_EQ(field(analysis, "type")->asText(), "document or scan");
  EXPECT_EQ(field(analysis, "keeper")->ifNumber(), 0.123);
  EXPECT_EQ(field(analysis, "aesthetic")->ifNumber(), 0.063);
  EXPECT_EQ(field(analysis, "cover")->ifNumber(), -0.063);
  EXPECT_EQ(LumekFields::readable("a_or_b_c"), "a or b c");
}

TEST(LumekFields, FacesBelowTheConfidenceFloorDoNotCount) {
  lumek::Analysis analysis;
  // The only face has confidence 0.2, so its high scores must not show. The count is then 0 and
  // the expression is empty text, while the three face scores are absent instead of zero.
  analysis.details.emplace().faces = std::vector{face(0.2, 0.9, 0.9, 0.9, {{"happy", 0.9}})};
  EXPECT_EQ(field(analysis, "faces")->ifNumber(), 0);
  EXPECT_FALSE(field(analysis, "smile"));
  EXPECT_FALSE(field(analysis, "eyesOpen"));
  EXPECT_FALSE(field(analysis, "looking"));
  EXPECT_EQ(field(analysis, "expression")->asText(), "");

  // Two faces count. Their smiles are both negative and come out as 0, eyesOpen is the lower of
  // 0.8 and 0.4, and looking is the higher of 0.3 and 0.7. The third face would have given 0.9,
  // 0.0 and 1.0, so a leak would change all three results.
  analysis.details->faces = std::vector{face(0.9, -0.2, 0.8, 0.3, {{"slight_smile", 0.6}}),
                                        face(0.9, -0.1, 0.4, 0.7), face(0.2, 0.9, 0.0, 1.0)};
  EXPECT_EQ(field(analysis, "faces")->ifNumber(), 2);
  EXPECT_EQ(field(analysis, "smile")->ifNumber(), 0);
  EXPECT_EQ(field(analysis, "eyesOpen")->ifNumber(), 0.4);
  EXPECT_EQ(field(analysis, "looking")->ifNumber(), 0.7);
  EXPECT_EQ(field(analysis, "expression")->asText(), "slight smile");
}

// A detection needs both enough confidence and enough area. Of the three people only the first
// passes: the second has confidence 0.2 and the third covers 0.05 × 0.05 = 0.0025. The dog covers
// 0.1 × 0.03 = 0.003 and passes with confidence 0.3.
TEST(LumekFields, PeoplePetsShotAndCrop) {
  lumek::Analysis analysis;
  auto &layout = analysis.details.emplace().layout.emplace();
  layout.people = {{"person", 0.9, {0, 0, 0.5, 0.5}},
                   {"person", 0.2, {0, 0, 0.5, 0.5}},    // unsure
                   {"person", 0.9, {0, 0, 0.05, 0.05}}}; // area 0.0025
  layout.pets = {{"dog", 0.3, {0, 0, 0.1, 0.03}}};       // area 0.003
  layout.shot = {{"close_up", 0.8}};
  layout.crops = {{{0, 0, 1, 0.5}, 0.7}, {{0.1, 0.1, 0.9, 0.9}, 0.9}, {{0, 0, 0.5, 1}, 0.9}};
  EXPECT_EQ(field(analysis, "people")->ifNumber(), 1);
  EXPECT_EQ(field(analysis, "pets")->ifNumber(), 1);
  EXPECT_EQ(field(analysis, "shot")->asText(), "close up");
  // Two crops share the top score of 0.9, and the earlier one is taken. Had the later one won, x0
  // would be 0 instead of 0.1.
  const auto crop = field(analysis, "crop");
  ASSERT_TRUE(crop);
  EXPECT_EQ((*crop)["x0"]->ifNumber(), 0.1);
  EXPECT_EQ((*crop)["y1"]->ifNumber(), 0.9);
}

// The limit is inclusive: 0.79 is not enough and 0.8 is. The Animal label at 0.5 does not help
// either.
TEST(LumekFields, AnimalsNeedAStrongScene) {
  lumek::Analysis analysis;
  auto &photo = analysis.details.emplace().photo.emplace();
  photo.scenes = {{"Dog", 0.79}, {"Animal", 0.5}};
  EXPECT_EQ(field(analysis, "animal")->ifBoolean(), false);
  photo.scenes["Dog"] = 0.8;
  EXPECT_EQ(field(analysis, "animal")->ifBoolean(), true);
}

TEST(LumekFields, SummaryScoresStandInForPhotoOutputs) {
  lumek::Analysis analysis;
  // The three values feed aesthetic, keeper and cover, in that order, and are rounded like the
  // detailed ones: 0.51234 gives 0.512 and 0.0625 gives 0.063.
  analysis.scores = lumek::Scores{0.51234, 0.0625, 0.3};
  EXPECT_EQ(field(analysis, "keeper")->ifNumber(), 0.063);
  EXPECT_EQ(field(analysis, "aesthetic")->ifNumber(), 0.512);
  EXPECT_EQ(field(analysis, "cover")->ifNumber(), 0.3);
}

TEST(LumekFields, NoDetailsAtAll) {
  const lumek::Analysis analysis;
  const LumekReading reading{analysis, "/photos/a.jpg"};
  std::map<std::string, std::optional<Value>> values;
  for (const auto &f : LumekFields::all())
    values[f.name] = f.value(reading);
  // Missing data takes a different form for each kind of field. Scores and the crop are absent,
  // counts are 0, and labels are empty text, so a later step can tell "not measured" from "none
  // found".
  for (const char *missing :
       {"keeper", "aesthetic", "cover", "sharp", "smile", "eyesOpen", "looking", "crop"}) {
    SCOPED_TRACE(missing);
    EXPECT_FALSE(values[missing]);
  }
  for (const char *zero : {"people", "pets", "faces"})
    EXPECT_EQ(values[zero]->ifNumber(), 0) << zero;
  for (const char *empty : {"type", "blur", "expression", "shot"})
    EXPECT_EQ(*values[empty]->ifText(), "") << empty;
  // These two have a word for the ordinary case instead of empty text, so they can be compared
  // even when nothing was analyzed.
  EXPECT_EQ(*values["sensitive"]->ifText(), "none");
  EXPECT_EQ(*values["reason"]->ifText(), "keeper");
  EXPECT_EQ(values["animal"]->ifBoolean(), false);
  EXPECT_TRUE(values["subject"]->ifItems()->empty());
  EXPECT_TRUE(values["scenes"]->ifItems()->empty());
  // The detail object exists even for an empty analysis and names the photo it belongs to.
  ASSERT_TRUE(values["detail"]);
  EXPECT_EQ((*values["detail"])["input"]->asText(), "/photos/a.jpg");
}

// 0.77777 becomes 0.778, the same three decimals as the other scores.
TEST(LumekFields, SharpnessIsRounded) {
  lumek::Analysis analysis;
  analysis.details.emplace().sharpness = lumek::Sharpness{0.77777, {}};
  EXPECT_EQ(field(analysis, "sharp")->ifNumber(), 0.778);
}

// Each run below is a new FlowRun, yet the model is asked once, because the analysis is kept with
// the shared models. The duplicates step uses the kept analysis too, so the options must already
// ask for all parts on the first call.
TEST_F(PhotoStepsTest, LumekAnalysesEachPathOncePerCommand) {
  lumek::Analysis analysis;
  analysis.details.emplace().photo.emplace().keeper = 0.75;
  lumekModel->byRed[200] = analysis;
  const std::string a = solidPhoto(folder, "a.jpg", 200);

  const StepOutputs first = run("lumek", {{"image", Value::image(a)}});
  EXPECT_EQ(first.at("keeper").ifNumber(), 0.75);
  // Photo outputs alone: no sharpness, faces or layout.
  for (const char *missing : {"sharp", "smile", "eyesOpen", "looking", "crop"})
    EXPECT_FALSE(first.contains(missing)) << missing;
  // Of the 21 fields the five above have no value and are left out of the outputs, which leaves
  // 16.
  EXPECT_EQ(first.size(), 16u);
  run("lumek", {{"image", Value::image(a)}});
  run("duplicates", {{"photos", Value::list({Value::image(a)})}});
  EXPECT_EQ(lumekModel->calls, 1);
  ASSERT_TRUE(lumekModel->lastOptions);
  EXPECT_EQ(lumekModel->lastOptions->parts, lumek::Parts::all);
  EXPECT_EQ(lumekModel->lastOptions->maxFaces, 20);
}

// A failure must not be remembered as the result for that path. The first call throws and is
// wrapped in a message naming the file. The second reaches the model again, so the counter ends at
// 2.
TEST_F(PhotoStepsTest, AFailedAnalysisIsTriedAgain) {
  const std::string a = solidPhoto(folder, "a.jpg", 50);
  lumekModel->failNext = true;
  EXPECT_EQ(messageOf("lumek", {{"image", Value::image(a)}}),
            "could not analyze " + a + ": On-device photo analysis failed.");
  EXPECT_NO_THROW(run("lumek", {{"image", Value::image(a)}}));
  EXPECT_EQ(lumekModel->calls, 2);
}

// The kind of value is checked first, and a file that cannot be decoded is refused before the
// model sees it, so the counter stays at 0. A stream is reported as a list. The messages carry the
// name of the step that was run.
TEST_F(PhotoStepsTest, BadImageInputs) {
  const std::string text = folder.write("note.txt", "hello");
  const struct {
    const char *name;
    const char *type;
    std::map<std::string, Value> inputs;
    std::string expected;
  } cases[] = {
      {"nothing", "lumek", {}, "lumek takes a photo, and got nothing."},
      {"list",
       "guardel",
       {{"image", Value::list({Value::image(text)})}},
       "guardel takes a photo, and got list."},
      {"stream",
       "readtext",
       {{"image", Value::stream({Value::image(text)})}},
       "readtext takes a photo, and got list."},
      {"text", "lumek", {{"image", Value::text("x")}}, "lumek takes a photo, and got text."},
      {"unreadable",
       "lumek",
       {{"image", Value::image(text)}},
       "could not read " + text + " as an image."},
      {"unreadable for guardel",
       "guardel",
       {{"image", Value::image(text)}},
       "could not read " + text + " as an image."},
      {"unreadable for readtext",
       "readtext",
       {{"image", Value::image(text)}},
       "could not read " + text + " as an image."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(messageOf(c.type, c.inputs), c.expected);
  }
  EXPECT_EQ(lumekModel->calls, 0);
}

TEST_F(PhotoStepsTest, GuardelThresholds) {
  const std::string a = solidPhoto(folder, "a.jpg", 90);
  // NaN needs its own case because both t < 0 and t > 1 are false for it, so a range check written
  // that way would let it pass.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char *name;
    std::optional<Param> threshold;
    std::optional<double> used; // none: refused
  } cases[] = {
      {"missing", std::nullopt, 0.5},
      {"one", Param(1.0), 1.0},
      {"zero", Param(0.0), 0.0},
      {"text", Param("0.3"), 0.3},
      {"unreadable text", Param("high"), 0.5},
      {"above one", Param(1.01), std::nullopt},
      {"negative", Param(-0.1), std::nullopt},
      {"not a number", Param(nan), std::nullopt},
      {"infinity", Param(std::numeric_limits<double>::infinity()), std::nullopt},
      {"infinity as text", Param("inf"), std::nullopt},
      {"not a number as text", Param(" NaN "), std::nullopt},
      {"YAML infinity", Param::parse(".inf"), std::nullopt},
      {"--set overflow to infinity", Param::parse("1e999"), std::nullopt},
  };
  // Text that reads as a number is used as one, and other text falls back to 0.5 like a missing
  // threshold. Text that reads as infinity or NaN is refused, not defaulted. 1e999 is beyond the
  // largest double and becomes infinity, so it is refused as well.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, Param> params;
    if (c.threshold)
      params.emplace("threshold", *c.threshold);
    // The counter runs on through all the cases, so a refused threshold is checked against the
    // value just before it.
    const int before = guardelModel->calls;
    if (!c.used) {
      EXPECT_EQ(messageOf("guardel", {{"image", Value::image(a)}}, params),
                "threshold must be between 0 and 1.");
      EXPECT_EQ(guardelModel->calls, before);
      continue;
    }
    const StepOutputs outputs = run("guardel", {{"image", Value::image(a)}}, params);
    ASSERT_TRUE(guardelModel->lastOptions);
    EXPECT_EQ(guardelModel->lastOptions->threshold, *c.used);
    EXPECT_EQ(guardelModel->lastOptions->policy, vkl::guardel::Policy::standard);
    EXPECT_EQ(guardelModel->lastOptions->quality, vkl::guardel::Quality::accurate);
    EXPECT_EQ(outputs.at("score").ifNumber(), 0.4);
    // Safe means strictly below the threshold. With the fake's 0.4, thresholds 0.5 and 1.0 give
    // true, while 0.3 and 0.0 give false.
    EXPECT_EQ(outputs.at("safe").ifBoolean(), 0.4 < *c.used);
    EXPECT_EQ(*outputs.at("image").ifPath(), a);
  }
}

namespace {

// The first and third scores are the same for every photo, so only keeper can decide which one of
// a group is best. The rule travels with the analysis and is the same for all photos too.
lumek::Analysis embedded(std::vector<float> embedding, double keeper) {
  lumek::Analysis analysis;
  analysis.embedding = std::move(embedding);
  analysis.scores = lumek::Scores{0.5, keeper, 0.5};
  analysis.duplicates = lumek::DuplicateRule{0.9, 60, 60};
  return analysis;
}

} // namespace

TEST_F(PhotoStepsTest, DuplicatesKeepTheBestOfEachGroupInInputOrder) {
  // a and b are near-duplicates, b the better one; c stands alone.
  lumekModel->byRed[30] = embedded({1, 0}, 0.2);
  // The cosine of {1, 0} and {0.99, 0.1} is about 0.995, so a and b are near-duplicates. The
  // vector {0, 1} is at right angles to the first and gives 0.
  lumekModel->byRed[130] = embedded({0.99f, 0.1f}, 0.9);
  lumekModel->byRed[230] = embedded({0, 1}, 0.5);
  const std::string a = solidPhoto(folder, "a.jpg", 30, "2024:05:01 09:00:00");
  const std::string b = solidPhoto(folder, "b.jpg", 130, "2024:05:01 09:00:10");
  const std::string c = solidPhoto(folder, "c.jpg", 230, "2024:05:01 09:00:20");
  // The text item between the photos is skipped: it appears in no output and costs no model call.
  const StepOutputs outputs =
      run("duplicates", {{"photos", Value::list({Value::image(a), Value::text("x"), Value::image(b),
                                                 Value::image(c)})}});
  // Keep and others follow the input order, while a group lists its best photo first: b has keeper
  // 0.9 and a has 0.2.
  EXPECT_EQ(texts(outputs.at("keep")), (std::vector<std::string>{"b.jpg", "c.jpg"}));
  EXPECT_EQ(texts(outputs.at("others")), std::vector<std::string>{"a.jpg"});
  const auto groups = outputs.at("groups").present();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(texts(groups[0]), (std::vector<std::string>{"b.jpg", "a.jpg"}));
  EXPECT_EQ(lumekModel->calls, 3);
}

TEST_F(PhotoStepsTest, DuplicatesUseDatesOnlyWhenEveryPhotoHasOne) {
  lumekModel->byRed[30] = embedded({1, 0}, 0.2);
  lumekModel->byRed[130] = embedded({0.99f, 0.1f}, 0.9);
  // Hours apart: with dates the pair falls outside the window.
  const std::string a = solidPhoto(folder, "a.jpg", 30, "2024:05:01 09:00:00");
  const std::string b = solidPhoto(folder, "b.jpg", 130, "2024:05:01 15:00:00");
  const std::string undated = solidPhoto(folder, "u.jpg", 130);
  // The photos are as alike as before but six hours apart, so they form no group and both are
  // kept.
  const StepOutputs dated =
      run("duplicates", {{"photos", Value::list({Value::image(a), Value::image(b)})}});
  EXPECT_TRUE(dated.at("groups").ifItems()->empty());
  EXPECT_EQ(texts(dated.at("keep")), (std::vector<std::string>{"a.jpg", "b.jpg"}));

  // One photo without a date turns dates off for the whole set, so a and b now group despite the
  // hours between them. The undated photo shares b's red level and therefore its scores. On that
  // tie the earlier input, b, is kept.
  const StepOutputs mixed =
      run("duplicates",
          {{"photos", Value::list({Value::image(a), Value::image(b), Value::image(undated)})}});
  ASSERT_EQ(mixed.at("groups").ifItems()->size(), 1u);
  EXPECT_EQ(texts(mixed.at("others")), (std::vector<std::string>{"a.jpg", "u.jpg"}));
}

// No input at all and a list without photos behave alike. All three outputs are present as empty
// lists, so later steps can read them without a special case.
TEST_F(PhotoStepsTest, DuplicatesOfNoPhotos) {
  for (const auto &inputs : std::vector<std::map<std::string, Value>>{
           {}, {{"photos", Value::list({Value::text("a"), Value::number(2)})}}}) {
    const StepOutputs outputs = run("duplicates", inputs);
    for (const char *name : {"keep", "others", "groups"})
      EXPECT_TRUE(outputs.at(name).ifItems()->empty()) << name;
  }
  EXPECT_EQ(lumekModel->calls, 0);
}

// The unreadable file comes first, so the good photo after it must not reach the model.
TEST_F(PhotoStepsTest, DuplicatesStopAtTheFirstFailure) {
  const std::string a = solidPhoto(folder, "a.jpg", 30);
  const std::string text = folder.write("b.jpg", "not an image");
  EXPECT_EQ(
      messageOf("duplicates", {{"photos", Value::list({Value::image(text), Value::image(a)})}}),
      "could not read " + text + " as an image.");
  EXPECT_EQ(lumekModel->calls, 0);
}
