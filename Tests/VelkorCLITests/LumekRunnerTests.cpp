/*
 * Exercises the Lumek command runner from option text to finished output: reading settings,
 * building the JSON document, printing the terminal summary, cutting crop files and wording
 * errors. Most tests replace the model with a scripted one whose answer is a fixed analysis, so
 * the expected numbers and strings can be written out exactly. Option text goes through
 * LumekRunner::settings, and the resulting settings then steer the document, show and crop calls,
 * either directly or through run. Tests that need files work in a temporary folder that is removed
 * afterwards, and printed text is checked by redirecting a file descriptor around the call. The
 * last test starts the built program as a child process with a tiny model served by a local hub.
 */
#include "ImageFixtures/ImageFixtures.hpp"
#include "LocalHub/LocalHub.hpp"
#include "LumekModels/LumekModels.hpp"
#include "ModelWriter/ModelWriter.hpp"
#include "ProcessCapture.hpp"
#include "ScriptedLumek.hpp"
#include "VelkorCLI/Output/Output.hpp"
#include "VelkorCLI/RunError.hpp"
#include "VelkorRunners/LumekRunner.hpp"
#include "VelkorRunners/Pictures.hpp"

#include "Lumek/LumekError.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>

namespace vkl {
namespace lumek_runner_tests {
namespace {

namespace fs = std::filesystem;
using Settings = LumekRunner::Settings;
using lumek::Parts;

// Keys are option names without the leading dashes, and values are the raw text, so parsing is
// left to the code under test.
RunArguments arguments(std::map<std::string, std::string> values) {
  RunArguments result;
  result.values = std::move(values);
  return result;
}

// An absent option differs from an empty one: with no parts value every part runs, while the table
// below shows that an empty parts value selects none.
TEST(LumekRunnerSettingsTests, NoOptionsGiveTheDefaults) {
  const Settings settings = LumekRunner::settings(RunArguments());
  EXPECT_EQ(settings.options.parts, Parts::all);
  EXPECT_EQ(settings.options.maxFaces, 20);
  EXPECT_EQ(settings.level, lumek::Level::recommended);
  EXPECT_TRUE(settings.has.empty());
  EXPECT_TRUE(settings.notTags.empty());
  EXPECT_FALSE(settings.question.has_value());
  EXPECT_FALSE(settings.limit.has_value());
  EXPECT_FALSE(settings.crop.has_value());
  EXPECT_FALSE(settings.thumbnail);
  EXPECT_FALSE(settings.every.has_value());
  EXPECT_FALSE(settings.outputDir.has_value());
  EXPECT_FALSE(settings.force);
  EXPECT_EQ(settings.shown, 8);
  EXPECT_FALSE(settings.allTags);
  EXPECT_FALSE(settings.embedding);
}

class LumekRunnerFiles : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folders.
    // Within one process the path repeats, which works because TearDown removes the folder after
    // each test.
    folder_ = fs::temp_directory_path() / ("velkor-lumek-runner-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
    // The mixed letter case is deliberate: a reference path that was lower-cased on the way
    // through the settings would no longer match this string.
    photo_ = (folder_ / "Reference.JPG").string();
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // test uses it. One byte is enough because reading the settings does not need a decodable
    // picture.
    std::ofstream(photo_) << "x";
  }
  void TearDown() override { fs::remove_all(folder_); }
  fs::path folder_;
  std::string photo_;
};

// Each row feeds one set of raw options to the settings reader. Rows with two bad values pin the
// order of reading: bad parts are reported before a bad max-faces, and a missing reference photo
// before a bad limit.
TEST_F(LumekRunnerFiles, SettingsReadEveryOptionOrNameTheFirstBadOne) {
  using Check = std::function<void(const Settings &)>;
  struct Case {
    const char *name;
    std::map<std::string, std::string> values;
    std::string error; // empty: the settings are read and `check` holds
    // Left empty in rows that expect an error. Calling an empty std::function throws, so the loop
    // must not reach it for those rows.
    Check check;
  };
  // Passing an option is enough to count as asking its question. An empty similar-to together with
  // sort gives this message, not one about a missing file.
  const std::string oneQuestion =
      "--duplicates, --best, --similar-to, and --sort each ask one question. Pass one of them.";
  // Both ends of the range are accepted, and so is a leading plus sign. A leading space, trailing
  // letters or an empty value are refused, all with this same message.
  const std::string maxFaces = "max-faces must be a whole number between 0 and 100.";
  // Also given when parts is present but empty, because that leaves no layout part for the crop to
  // come from.
  const std::string layout = "a crop needs the layout part. Leave --parts out, or add layout.";
  // Two kinds of row are easy to misread. In parts, a piece with nothing in it is dropped, but a
  // piece holding a space is kept and trimmed to an empty name, so ",," passes while " , ," fails
  // with "not .". In every, text that is no number leaves the setting unset, yet nan and -inf do
  // parse and fail the 0.1 minimum, while inf passes it.
  const std::vector<Case> cases = {
      {"parts with spaces and an empty piece",
       {{"parts", " Faces ,,LAYOUT"}},
       "",
       [](const Settings &s) { EXPECT_EQ(s.options.parts, Parts::faces | Parts::layout); }},
      {"a space between commas",
       {{"parts", " , ,"}},
       "parts are photo, layout, faces, and sharpness, not .",
       {}},
      {"an unknown part",
       {{"parts", "photo,eyes"}},
       "parts are photo, layout, faces, and sharpness, not eyes.",
       {}},
      {"empty parts",
       {{"parts", ""}},
       "",
       [](const Settings &s) { EXPECT_TRUE(s.options.parts.isEmpty()); }},
      {"commas only",
       {{"parts", ",,"}},
       "",
       [](const Settings &s) { EXPECT_TRUE(s.options.parts.isEmpty()); }},
      {"empty parts then a crop", {{"parts", ""}, {"crop", "1:1"}}, layout, {}},
      {"max-faces 0",
       {{"max-faces", "0"}},
       "",
       [](const Settings &s) { EXPECT_EQ(s.options.maxFaces, 0); }},
      {"max-faces 100",
       {{"max-faces", "100"}},
       "",
       [](const Settings &s) { EXPECT_EQ(s.options.maxFaces, 100); }},
      {"max-faces +20",
       {{"max-faces", "+20"}},
       "",
       [](const Settings &s) { EXPECT_EQ(s.options.maxFaces, 20); }},
      {"max-faces 101", {{"max-faces", "101"}}, maxFaces, {}},
      {"max-faces -1", {{"max-faces", "-1"}}, maxFaces, {}},
      {"max-faces 5x", {{"max-faces", "5x"}}, maxFaces, {}},
      {"max-faces with a space", {{"max-faces", " 5"}}, maxFaces, {}},
      {"max-faces empty", {{"max-faces", ""}}, maxFaces, {}},
      {"parts are read before max-faces",
       {{"parts", "eyes"}, {"max-faces", "x"}},
       "parts are photo, layout, faces, and sharpness, not eyes.",
       {}},
      {"TRUE is not on",
       {{"strict", "TRUE"}, {"force", "yes"}, {"embedding", "True"}},
       "",
       [](const Settings &s) {
         // Only the exact lower-case text "true" switches a flag on. Other values leave it off and
         // raise no error.
         EXPECT_EQ(s.level, lumek::Level::recommended);
         EXPECT_FALSE(s.force);
         EXPECT_FALSE(s.embedding);
       }},
      {"flags on",
       {{"strict", "true"},
        {"thumbnail", "true"},
        {"force", "true"},
        {"all-tags", "true"},
        {"embedding", "true"}},
       "",
       [](const Settings &s) {
         EXPECT_EQ(s.level, lumek::Level::strict);
         EXPECT_TRUE(s.thumbnail);
         EXPECT_TRUE(s.force);
         EXPECT_TRUE(s.allTags);
         EXPECT_TRUE(s.embedding);
       }},
      {"has and not",
       {{"has", "Dog, beach,,"}, {"not", " , Blurry"}},
       "",
       [](const Settings &s) {
         // Tags are trimmed and lower-cased and blank pieces are dropped, so "Dog, beach,," gives
         // two tags. Unlike in parts, a piece holding only a space is no error here.
         EXPECT_EQ(s.has, (std::vector<lumek::Tag>{"dog", "beach"}));
         EXPECT_EQ(s.notTags, (std::vector<lumek::Tag>{"blurry"}));
       }},
      {"duplicates and best", {{"duplicates", "true"}, {"best", "true"}}, oneQuestion, {}},
      {"sort and duplicates", {{"duplicates", "true"}, {"sort", "keeper"}}, oneQuestion, {}},
      {"two questions", {{"similar-to", ""}, {"sort", "keeper"}}, oneQuestion, {}},
      {"sort lower-cased",
       {{"sort", "Aesthetic"}},
       "",
       [](const Settings &s) {
         EXPECT_EQ(s.question, (LumekRunner::Question{LumekRunner::Question::Sort{"aesthetic"}}));
       }},
      {"best",
       {{"best", "true"}},
       "",
       [](const Settings &s) {
         EXPECT_EQ(s.question, (LumekRunner::Question{LumekRunner::Question::Best{}}));
       }},
      {"a missing reference photo before limit",
       {{"similar-to", "/no/such/Photo.jpg"}, {"limit", "0"}},
       "no file at /no/such/Photo.jpg.",
       {}},
      {"limit 0", {{"limit", "0"}}, "limit must be a whole number above 0.", {}},
      {"limit 3", {{"limit", "3"}}, "", [](const Settings &s) { EXPECT_EQ(s.limit, 3); }},
      {"crop 16:9",
       {{"crop", "16:9"}},
       "",
       [](const Settings &s) {
         ASSERT_TRUE(s.crop.has_value());
         EXPECT_EQ(s.crop->first, "16:9");
         EXPECT_DOUBLE_EQ(s.crop->second, 16.0 / 9.0);
       }},
      {"crop 16:",
       {{"crop", "16:"}},
       "",
       [](const Settings &s) {
         // With nothing after the colon the aspect is still accepted, and the ratio is the first
         // number alone.
         ASSERT_TRUE(s.crop.has_value());
         EXPECT_DOUBLE_EQ(s.crop->second, 16.0);
       }},
      {"crop wide", {{"crop", "wide"}}, "crop is an aspect like 1:1, 16:9, or 4:5, not wide.", {}},
      {"crop without layout", {{"crop", "1:1"}, {"parts", "faces"}}, layout, {}},
      {"every 0.1", {{"every", "0.1"}}, "", [](const Settings &s) { EXPECT_EQ(s.every, 0.1); }},
      {"every 0.05", {{"every", "0.05"}}, "every must be 0.1 seconds or more.", {}},
      {"every no number",
       {{"every", "often"}},
       "",
       [](const Settings &s) { EXPECT_FALSE(s.every); }},
      {"every nan", {{"every", "nan"}}, "every must be 0.1 seconds or more.", {}},
      {"every negative infinity", {{"every", "-inf"}}, "every must be 0.1 seconds or more.", {}},
      {"every inf",
       {{"every", "inf"}},
       "",
       [](const Settings &s) { EXPECT_EQ(s.every, std::numeric_limits<double>::infinity()); }},
      {"output folder kept",
       {{"output-dir", "Crops/New"}},
       "",
       [](const Settings &s) { EXPECT_EQ(s.outputDir, "Crops/New"); }},
      {"tags 0", {{"tags", "0"}}, "", [](const Settings &s) { EXPECT_EQ(s.shown, 0); }},
      {"tags -1", {{"tags", "-1"}}, "tags must be a whole number, 0 or more.", {}},
      {"tags 2.5", {{"tags", "2.5"}}, "tags must be a whole number, 0 or more.", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // One table serves both outcomes. An unexpected error is compared with the empty string and so
    // fails with its message shown.
    try {
      const Settings settings = LumekRunner::settings(arguments(c.values));
      // A fatal assertion, so a row that should have failed ends the test here and does not go on
      // to call its empty check.
      ASSERT_TRUE(c.error.empty()) << "no error, expected: " << c.error;
      c.check(settings);
    } catch (const RunError &error) {
      EXPECT_EQ(std::string(error.what()), c.error);
    }
  }
  // The reference photo's path keeps its letter case.
  const Settings similar =
      LumekRunner::settings(arguments({{"similar-to", photo_}, {"limit", "2"}}));
  // This needs the file made in SetUp, since a reference photo that does not exist is refused
  // while the settings are read.
  EXPECT_EQ(similar.question, (LumekRunner::Question{LumekRunner::Question::Similar{photo_}}));
  EXPECT_EQ(similar.limit, 2);
}

// A set question is one about the photos together: best, or a filter by has or not. A crop is made
// per photo and does not count, nor does a filter that is empty once its blank pieces are dropped.
TEST_F(LumekRunnerFiles, TheRunnerAsksSetQuestionsOnlyWhenTheSettingsDo) {
  const LumekRunner runner(std::make_shared<ScriptedLumekModel>());
  struct Case {
    const char *name;
    std::map<std::string, std::string> values;
    bool asks;
  };
  const Case cases[] = {
      {"nothing", {}, false},
      {"a crop", {{"crop", "1:1"}}, false},
      {"a question", {{"best", "true"}}, true},
      {"has", {{"has", "dog"}}, true},
      {"not", {{"not", "blurry"}}, true},
      {"has of commas only", {{"has", " , ,"}}, false},
      {"unreadable", {{"best", "true"}, {"limit", "0"}}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The last row has a question but a limit that cannot be read. The answer is then false
    // instead of an exception, so bad options come to light through validate or run.
    EXPECT_EQ(runner.asksSetQuestion(arguments(c.values)), c.asks);
  }
  EXPECT_EQ(runner.id(), "lumek");
  EXPECT_EQ(runner.inputKind(), RunInputKind::visual);
  // Adding or removing a command line option changes this count, so it must be updated along with
  // the option list.
  EXPECT_EQ(runner.options().size(), 18u);
  EXPECT_THROW(runner.validate(arguments({{"tags", "-1"}})), RunError);
  EXPECT_NO_THROW(runner.validate(arguments({{"tags", "1"}})));
}

// The runner shares the scripted model with the test, so changing the model's fields between calls
// changes how the same runner behaves.
TEST(LumekRunnerDownloadTests, AFailedDownloadNamesTheClosedBeta) {
  auto model = std::make_shared<ScriptedLumekModel>();
  model->downloaded = false;
  model->downloadFailure = "the hub refused the request (401).";
  const LumekRunner runner(model);
  EXPECT_FALSE(runner.isDownloaded());
  try {
    runner.download([](double) {});
    FAIL() << "no error";
  } catch (const RunError &error) {
    // The hub's own message is placed in the middle, followed by the hint about access and the
    // token.
    EXPECT_EQ(std::string(error.what()),
              "could not download lumek: the hub refused the request (401). Lumek is in closed "
              "beta, so set HF_TOKEN to a Hugging Face token with access to velkor-labs/lumek.");
  }
  // With the failure cleared, a second attempt on the same runner must succeed, end its progress
  // at 1.0 and leave the model marked as downloaded.
  model->downloadFailure.clear();
  double last = 0;
  runner.download([&](double fraction) { last = fraction; });
  EXPECT_EQ(last, 1.0);
  EXPECT_TRUE(runner.isDownloaded());
}

// A scripted analysis: kind beach, scores, tags on both sides of the cutoffs, two faces (one
// with its eyes closed), one pet, one person, a rotation, an embedding and one crop.
lumek::Analysis scriptedAnalysis(std::int64_t width, std::int64_t height) {
  lumek::Analysis analysis;
  analysis.model = "lumek-test";
  analysis.width = width;
  analysis.height = height;
  analysis.kind = lumek::Tag("beach");
  // The order is aesthetic, keeper, cover, while the printed line starts with keeper: these values
  // appear as "keeper 0.25  aesthetic 0.50  cover 0.75".
  analysis.scores = lumek::Scores{0.5, 0.25, 0.75};
  analysis.rotation = 90;
  // At the recommended level beach, sea_shore and dog pass and sky at 0.4 does not. At the strict
  // level dog at 0.6 drops out too. Moving a value across a cutoff changes the expected text and
  // JSON in several tests.
  analysis.confidences = {{"beach", 0.95}, {"sea_shore", 0.92}, {"dog", 0.6}, {"sky", 0.4}};
  analysis.embedding = std::vector<float>(512, 0.5f);
  lumek::Face open;
  open.box = {0.1, 0.1, 0.2, 0.2};
  open.detectionConfidence = 0.9;
  open.quality = 0.7;
  open.confidences = {{"eyes_closed", 0.1}, {"smiling", 0.3}};
  // Copied before its tags are replaced, so both faces share box and quality. Only eyes_closed
  // tells them apart for the summary: 0.8 counts as closed and 0.1 does not.
  lumek::Face closed = open;
  closed.confidences = {{"eyes_closed", 0.8}};
  analysis.faces = std::vector<lumek::Face>{open, closed};
  analysis.pets = std::vector<lumek::Detection>{{"dog", 0.8, {0.5, 0.5, 0.9, 0.9}}};
  analysis.people = std::vector<lumek::Detection>{{"person", 0.9, {0, 0, 0.4, 1}}};
  lumek::Crop crop;
  // Box corners are fractions of the picture. On 1000 × 500 pixels this one covers 800 × 300, and
  // on 8 × 6 it covers 6.4 × 3.6, which the crop tests build on.
  crop.box = {0.1, 0.2, 0.9, 0.8};
  analysis.crops = std::vector<lumek::Crop>{crop};
  return analysis;
}

// Only what the photo part gives: kind, scores and tags, all below 0.5 here.
lumek::Analysis photoPartOnly() {
  // Fields that are not set here stay empty, which is how the tests get a document without their
  // keys, a summary that falls back to the word "photo", and a photo with no crop.
  lumek::Analysis analysis;
  analysis.model = "lumek-test";
  analysis.width = 8;
  analysis.height = 6;
  analysis.confidences = {{"sky", 0.3}};
  analysis.embedding = std::vector<float>(512, 0.1f);
  return analysis;
}

// Returns what the body writes to the given descriptor, 1 for stdout or 2 for stderr. Spacing is
// shared by the whole process, so it is reset first to keep earlier output from affecting this
// text. A body that is expected to throw must catch inside itself, or finish is never reached and
// the text is lost.
template <class Body> std::string captured(int fd, const Body &body) {
  Spacing::shared().reset();
  test::Redirect out(fd, test::Redirect::To::pipe);
  body();
  return out.finish();
}

Output jsonOutput() {
  Output out;
  out.json = true;
  return out;
}

TEST(LumekRunnerDocumentTests, KeysFollowTheAnalysisAndTheSettings) {
  const auto keys = [](const nlohmann::json &json) {
    std::set<std::string> names;
    for (const auto &item : json.items())
      names.insert(item.key());
    return names;
  };
  const nlohmann::json plain = LumekRunner::document(
      photoPartOnly(), "a.jpg", std::nullopt, std::nullopt, LumekRunner::settings(RunArguments()));
  // Empty fields give no key at all, but tags is written even when no tag passes the cutoff: sky
  // at 0.3 is left out and an empty object remains. The embedding is present in the analysis and
  // still needs its option.
  EXPECT_EQ(keys(plain), (std::set<std::string>{"input", "model", "width", "height", "tags"}));
  EXPECT_TRUE(plain["tags"].is_object());
  EXPECT_TRUE(plain["tags"].empty());
  const nlohmann::json all = LumekRunner::document(
      photoPartOnly(), "a.jpg", std::nullopt, std::nullopt,
      LumekRunner::settings(arguments({{"all-tags", "true"}, {"embedding", "true"}})));
  // all-tags lifts the cutoff, so the 0.3 tag that was missing above now appears.
  EXPECT_EQ(all["tags"], (nlohmann::json{{"sky", 0.3}}));
  ASSERT_TRUE(all.contains("embedding"));
  EXPECT_EQ(all["embedding"].size(), 512u);

  const nlohmann::json full =
      LumekRunner::document(scriptedAnalysis(100, 50), "b.jpg", 2.5, std::nullopt,
                            LumekRunner::settings(arguments({{"strict", "true"}})));
  // The strict level removes dog at 0.6, which the recommended level would keep.
  EXPECT_EQ(full["tags"], (nlohmann::json{{"beach", 0.95}, {"sea_shore", 0.92}}));
  EXPECT_EQ(full["time"], 2.5);
  EXPECT_EQ(full["kind"], "beach");
  EXPECT_EQ(full["rotation"], 90);
  EXPECT_FALSE(full.contains("embedding"));
  // Fatal because the lines below index into the array, and reading a missing element of a const
  // document is undefined.
  ASSERT_EQ(full["faces"].size(), 2u);
  // Face tags are whole, whatever the level.
  EXPECT_EQ(full["faces"][0]["tags"], (nlohmann::json{{"eyes_closed", 0.1}, {"smiling", 0.3}}));
  EXPECT_EQ(full["faces"][0]["confidence"], 0.9);
  EXPECT_EQ(full["pets"].size(), 1u);
  EXPECT_EQ(full["people"].size(), 1u);
}

TEST(LumekRunnerShowTests, PrintsKindScoresTagsAndTheSummary) {
  struct Case {
    const char *name;
    lumek::Analysis analysis;
    std::map<std::string, std::string> options;
    std::string text;
  };
  // People appear in the JSON document but not in the printed summary, so this analysis must print
  // the same text as one without them.
  lumek::Analysis peopleOnly = photoPartOnly();
  peopleOnly.people = std::vector<lumek::Detection>{{"person", 0.9, {0, 0, 1, 1}}};
  // Covers the singular "1 face" and a summary line made of faces alone.
  lumek::Analysis oneClosed = photoPartOnly();
  lumek::Face face;
  face.confidences = {{"eyes_closed", 0.7}};
  oneClosed.faces = std::vector<lumek::Face>{face};
  // In the tag line beach is left out because it is already shown as the kind, underscores become
  // spaces, and sky is under the cutoff. The tags option counts what remains, so 1 shows only "sea
  // shore", and 0 removes the whole line and not just its text. Likewise, no summary line is
  // printed when there is nothing to sum up.
  const std::vector<Case> cases = {
      {"everything",
       scriptedAnalysis(100, 50),
       {},
       "beach  keeper 0.25  aesthetic 0.50  cover 0.75\nsea shore, dog\n"
       "2 faces, 1 with eyes closed, 1 pet, turned 90\u00B0 clockwise\n"},
      {"one tag shown",
       scriptedAnalysis(100, 50),
       {{"tags", "1"}},
       "beach  keeper 0.25  aesthetic 0.50  cover 0.75\nsea shore\n"
       "2 faces, 1 with eyes closed, 1 pet, turned 90\u00B0 clockwise\n"},
      {"no tags shown",
       scriptedAnalysis(100, 50),
       {{"tags", "0"}},
       "beach  keeper 0.25  aesthetic 0.50  cover 0.75\n"
       "2 faces, 1 with eyes closed, 1 pet, turned 90\u00B0 clockwise\n"},
      {"no kind, no scores", photoPartOnly(), {}, "photo\n"},
      {"people only", peopleOnly, {}, "photo\n"},
      {"one face, eyes closed", oneClosed, {}, "photo\n1 face, 1 with eyes closed\n"},
  };
  Output plain;
  plain.noColor = true;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = captured(1, [&] {
      LumekRunner::show(c.analysis, std::nullopt, LumekRunner::settings(arguments(c.options)),
                        plain);
    });
    EXPECT_EQ(text, c.text);
  }
  const std::string withCrop = captured(1, [&] {
    LumekRunner::show(photoPartOnly(),
                      LumekRunner::Crop{"1:1", {0, 0, 1, 1}, std::string("/tmp/a_crop.jpg")},
                      LumekRunner::settings(RunArguments()), plain);
  });
  // The crop line shows the written file's path, not the aspect.
  EXPECT_EQ(withCrop, "photo\ncrop  /tmp/a_crop.jpg\n");
}

TEST(LumekRunnerShowTests, ColoursTheLinesOnATerminalForEitherTheme) {
  // NO_COLOR must be absent here, or a value in the environment of whoever runs the tests would
  // switch the colours off.
  const test::ScopedEnvironment noColor("NO_COLOR", std::nullopt);
  lumek::Analysis sharp = scriptedAnalysis(100, 50);
  sharp.details.emplace();
  // Only sharpness is filled in among the details. It is printed as a separate muted piece with
  // its own escape, which is why the expected text closes and reopens the grey before it.
  sharp.details->sharpness.emplace();
  sharp.details->sharpness->score = 0.5;
  const LumekRunner::Crop crop{"1:1", {0, 0, 1, 1}, std::string("/tmp/a_crop.jpg")};
  struct Case {
    const char *theme;
    std::string dim; // the escape of the theme's muted grey
  };
  const Case cases[] = {
      {"dark", "\x1b[38;2;154;165;161m"},
      {"light", "\x1b[38;2;87;96;106m"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.theme);
    const test::ScopedEnvironment theme("VELKOR_THEME", c.theme);
    // Done by hand because the captured helper redirects to a pipe, and this test needs a
    // descriptor that looks like a terminal.
    Spacing::shared().reset();
    test::Redirect terminal(1, test::Redirect::To::terminal);
    LumekRunner::show(sharp, crop, LumekRunner::settings(RunArguments()), Output());
    const std::string text = terminal.finish();
    // The kind is bold, the tag line has no colour, and scores, summary and crop line use the
    // theme's grey. Each coloured piece ends with its own reset.
    EXPECT_EQ(text, "\x1b[1mbeach\x1b[0m  " + c.dim +
                        "keeper 0.25  aesthetic 0.50  cover 0.75\x1b[0m" + c.dim +
                        "  sharpness 0.50\x1b[0m\n" + "sea shore, dog\n" + c.dim +
                        "2 faces, 1 with eyes closed, 1 pet, turned 90\u00B0 clockwise\x1b[0m\n" +
                        c.dim + "crop  /tmp/a_crop.jpg\x1b[0m\n");
  }
}

TEST(LumekRunnerCropTests, CropBoxTakesTheRatioInsideTheModelsBox) {
  const lumek::Analysis analysis = scriptedAnalysis(1000, 500);
  // The model's box is 800 × 300 pixels here. A square has to fit the height, so it is 300 wide
  // around the centre at x 500, from 350 to 650, or 0.35 to 0.65. The height stays as it was.
  const auto square = LumekRunner::cropBox(analysis, 1);
  ASSERT_TRUE(square.has_value());
  EXPECT_NEAR(square->x0, 0.35, 1e-12);
  EXPECT_NEAR(square->x1, 0.65, 1e-12);
  EXPECT_NEAR(square->y0, 0.2, 1e-12);
  EXPECT_NEAR(square->y1, 0.8, 1e-12);
  // A ratio of 4 is wider than the box, so now the width stays and the height shrinks: 800 / 4 =
  // 200 pixels around y 250, from 150 to 350, or 0.3 to 0.7.
  const auto wide = LumekRunner::cropBox(analysis, 4);
  ASSERT_TRUE(wide.has_value());
  EXPECT_NEAR(wide->x0, 0.1, 1e-12);
  EXPECT_NEAR(wide->x1, 0.9, 1e-12);
  EXPECT_NEAR(wide->y0, 0.3, 1e-12);
  EXPECT_NEAR(wide->y1, 0.7, 1e-12);
  EXPECT_FALSE(LumekRunner::cropBox(photoPartOnly(), 1).has_value());
}

class LumekRunnerPhotos : public LumekRunnerFiles {
protected:
  // Writes a real 8 × 6 picture in one grey, because run decodes its input before it asks the
  // model.
  std::string photo(const std::string &name) {
    const std::string path = (folder_ / name).string();
    Pictures::write(lumek::ImagePixels::rgb(8, 6, std::vector<std::uint8_t>(8 * 6 * 3, 120)),
                    std::nullopt, path);
    return path;
  }
  // GoogleTest builds a new fixture object for each test, so scripted answers and the count of
  // analyses do not carry over. The answer takes its size from the decoded pixels, which keeps
  // crop boxes in step with the input.
  std::shared_ptr<ScriptedLumekModel> model_ = [] {
    auto model = std::make_shared<ScriptedLumekModel>();
    model->answer = [](const lumek::ImagePixels &pixels, const lumek::Options &) {
      return scriptedAnalysis(pixels.width(), pixels.height());
    };
    return model;
  }();
};

TEST_F(LumekRunnerPhotos, CropFilesTakeFreeNamesAndTheInputsFormat) {
  const LumekRunner runner(model_);
  const std::string heic = photo("IMG_1.HEIC");
  // Runs one square crop and returns the path named in the JSON. The options are taken by value so
  // that adding the crop does not touch the caller's map.
  const auto cropOf = [&](const std::string &input, std::map<std::string, std::string> options) {
    options["crop"] = "1:1";
    const auto document = nlohmann::json::parse(
        captured(1, [&] { runner.run(input, arguments(options), jsonOutput()); }));
    EXPECT_EQ(document["crop"]["aspect"], "1:1");
    return document["crop"]["file"].get<std::string>();
  };
  const std::string first = cropOf(heic, {});
  EXPECT_EQ(first, (folder_ / "IMG_1_crop.heic").string());
  const auto bytes = image::decodeFile(first);
  // 8 × 6 pixels, best crop x 0.1–0.9, y 0.2–0.8 narrowed to square: 3.6 × 3.6 pixels.
  EXPECT_EQ(bytes.width, 4);
  EXPECT_EQ(bytes.height, 4);
  // The first crop still holds the plain name, so the next one gets a number. These calls depend
  // on each other's files, and their order matters.
  EXPECT_EQ(cropOf(heic, {}), (folder_ / "IMG_1_crop-2.heic").string());
  // With force the plain name is used again although it is taken, and no further number is added.
  EXPECT_EQ(cropOf(heic, {{"force", "true"}}), (folder_ / "IMG_1_crop.heic").string());
  const std::string webp = (folder_ / "scan.webp").string();
  testsupport::writeFile(webp, testsupport::webp(8, 6, std::vector<std::uint8_t>(8 * 6 * 4, 200)));
  // A WebP input gets a JPEG crop, while the HEIC input above kept its own format.
  const std::string jpg = cropOf(webp, {});
  EXPECT_EQ(jpg, (folder_ / "scan_crop.jpg").string());
  EXPECT_EQ(Pictures::type("jpg"), image::EncodeFormat::jpeg);
  // Neither folder exists yet, so the run has to create both levels. The plain name is free there
  // even though it is taken beside the input.
  const std::string nested = (folder_ / "out" / "deeper").string();
  EXPECT_EQ(cropOf(heic, {{"output-dir", nested}}), nested + "/IMG_1_crop.heic");
  EXPECT_TRUE(fs::exists(nested + "/IMG_1_crop.heic"));
}

TEST_F(LumekRunnerPhotos, RunReportsEachFailureAndWritesNothingOnStdout) {
  const LumekRunner runner(model_);
  const std::string text = (folder_ / "notes.jpg").string();
  { std::ofstream(text) << "words"; }
  const std::string good = photo("good.jpg");
  // The upper-case extension is enough for the file to be treated as a video, so the expected
  // error is about a video track and not about an image.
  const std::string video = (folder_ / "clip.MOV").string();
  { std::ofstream(video) << "not decoded"; }
  struct Case {
    const char *name;
    std::string input;
    std::map<std::string, std::string> options;
    // Runs just before its row and may replace the model's answer. The replacement stays in place
    // for later rows, so a row that relies on a certain answer has to set it.
    std::function<void()> before;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no file",
       (folder_ / "none.jpg").string(),
       {},
       {},
       "no file at " + (folder_ / "none.jpg").string() + "."},
      {"bad settings", good, {{"tags", "-1"}}, {}, "tags must be a whole number, 0 or more."},
      {"a video that is none", video, {}, {}, video + " has no video track this machine can read."},
      {"a text file named .jpg", text, {}, {}, "could not read " + text + " as an image."},
      {"the model cannot read it",
       good,
       {},
       [&] {
         model_->answer = [](const lumek::ImagePixels &,
                             const lumek::Options &) -> lumek::Analysis {
           throw LumekError(LumekError::Case::invalidImage);
         };
       },
       "could not analyze " + good + ": Lumek could not read the image."},
      {"no crop",
       good,
       {{"crop", "1:1"}},
       [&] {
         model_->answer = [](const lumek::ImagePixels &, const lumek::Options &) {
           return photoPartOnly();
         };
       },
       "Lumek found no crop for " + good + "."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before)
      c.before();
    std::string error;
    const std::string stdoutText = captured(1, [&] {
      // Caught inside the captured body so that the redirect is still finished and stdout can be
      // checked. A script reading the JSON must not receive half a document before the error.
      try {
        runner.run(c.input, arguments(c.options), jsonOutput());
      } catch (const RunError &failure) {
        error = failure.what();
      }
    });
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(stdoutText, "");
  }
  EXPECT_EQ(model_->analyses, 2); // the two cases that reached the model
  try {
    // The file cannot be decoded, yet the error is about the question, so the refusal comes before
    // any attempt to read the video.
    runner.runSet({video}, false, arguments({{"best", "true"}}), jsonOutput());
    ADD_FAILURE() << "a question about a video was answered";
  } catch (const RunError &failure) {
    EXPECT_EQ(std::string(failure.what()), "that question compares photos, and these are videos. "
                                           "Pass photos, or ask about a video with --has.");
  }
}

TEST_F(LumekRunnerPhotos, RunAsksTheModelWithTheSettingsOptions) {
  // Starts with no parts and a face limit outside the accepted range, so the comparison below can
  // only hold if the runner passed its own options on.
  lumek::Options asked(lumek::Parts(), -1);
  model_->answer = [&](const lumek::ImagePixels &pixels, const lumek::Options &options) {
    asked = options;
    EXPECT_EQ(pixels.width(), 8);
    return photoPartOnly();
  };
  const LumekRunner runner(model_);
  const auto document = nlohmann::json::parse(captured(1, [&] {
    runner.run(photo("p.png"), arguments({{"parts", "photo"}, {"max-faces", "3"}}), jsonOutput());
  }));
  EXPECT_EQ(asked, lumek::Options(Parts::photo, 3));
  EXPECT_EQ(document["input"], (folder_ / "p.png").string());
  EXPECT_FALSE(document.contains("crop"));
  // A still photo has no time, so the key is absent instead of null or zero.
  EXPECT_FALSE(document.contains("time"));
  EXPECT_EQ(model_->analyses, 1);
}

// Photos are handled in the order given. Crops written before the failure stay on disk, and the
// error names the photo that stopped the work.
TEST_F(LumekRunnerPhotos, WriteCropsStopsAtTheFirstPhotoWithoutACrop) {
  const std::string first = photo("first.jpg");
  const std::string second = photo("second.png");
  const Settings settings = LumekRunner::settings(arguments({{"crop", "1:1"}}));
  const std::vector<std::pair<std::string, lumek::Analysis>> photos = {
      {first, scriptedAnalysis(8, 6)}, {second, photoPartOnly()}};
  Output plain;
  plain.noColor = true;
  std::string error;
  // The crop line goes to stderr, which leaves stdout free for results.
  const std::string stderrText = captured(2, [&] {
    try {
      LumekRunner::writeCrops(photos, settings, plain);
    } catch (const RunError &failure) {
      error = failure.what();
    }
  });
  EXPECT_EQ(error, "Lumek found no crop for " + second + ".");
  const std::string kept = (folder_ / "first_crop.jpg").string();
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_EQ(stderrText, "crop  " + kept + "\n");

  // Quiet and JSON runs write the crops without a line.
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "quiet");
    Output silent;
    silent.json = json;
    silent.quiet = !json;
    std::map<std::string, LumekRunner::Crop> crops;
    EXPECT_EQ(captured(2, [&] { crops = LumekRunner::writeCrops({photos[0]}, settings, silent); }),
              "");
    ASSERT_EQ(crops.count(first), 1u);
    // The plain name is already taken by the crop made above, so the path is read from the
    // returned map and not built from the input's name.
    EXPECT_TRUE(fs::exists(*crops[first].file));
  }
  // Without the crop option nothing is cut, so the second photo's missing crop is no error and the
  // map is empty.
  EXPECT_TRUE(
      LumekRunner::writeCrops(photos, LumekRunner::settings(RunArguments()), plain).empty());
}

TEST_F(LumekRunnerPhotos, ForceReplacesTheOldCropWithoutLeavingAnythingBeside) {
  const LumekRunner runner(model_);
  const std::string input = photo("keep.jpg");
  const fs::path old = folder_ / "keep_crop.jpg";
  { std::ofstream(old) << "an older crop"; }
  captured(1, [&] {
    runner.run(input, arguments({{"crop", "1:1"}, {"force", "true"}}), jsonOutput());
  });
  // The old file held only text, so decoding it as a picture 4 pixels wide proves that its content
  // was replaced.
  EXPECT_EQ(image::decodeFile(old.string()).width, 4);
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(folder_))
    names.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before comparing.
  // Reference.JPG comes from SetUp, and a leftover temporary file or a numbered second crop would
  // show up as an extra name.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Reference.JPG", "keep.jpg", "keep_crop.jpg"}));
}

TEST(LumekRunnerWarningTests, UnknownTagsAreNamedOnStderrInEveryMode) {
  const std::vector<lumek::Analysis> analyses = {photoPartOnly(), scriptedAnalysis(8, 6)};
  const std::string text = captured(2, [&] {
    // A tag counts as known if at least one analysis has it, whatever its confidence: dog is only
    // in the second, and sky is under the cutoff in both. JSON mode still warns, since stderr does
    // not mix with the document.
    LumekRunner::warnUnknown({"dog", "unicorn", "sky"}, analyses, jsonOutput());
  });
  EXPECT_EQ(text, "Lumek has no tag unicorn, or the part it needs did not run. `velkor docs lumek` "
                  "lists the tags.\n");
  // With no analyses there is nothing to judge a tag by, so no warning is given.
  EXPECT_EQ(captured(2, [&] { LumekRunner::warnUnknown({"unicorn"}, {}, jsonOutput()); }), "");
}

TEST(LumekRunnerProgramTests, AnalyzesAPhotoAndWritesItsCropEndToEnd) {
  modelwriter::ScratchFolder scratch;
  // The model files must exist before the hub is given their folder, and the hub must be running
  // before the program starts.
  testsupport::writeTinyLumek(scratch.path() / "model");
  test::LocalHub hub((scratch.path() / "hub").string());
  hub.addFolder("velkor-labs/lumek", "v1.0.0", (scratch.path() / "model").string());
  const fs::path photo = scratch.path() / "photo.jpg";
  std::vector<std::uint8_t> rgb;
  // A gradient that stays within a byte: x * 4 reaches 252 and y * 5 reaches 235, so the casts do
  // not wrap.
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x)
      rgb.insert(rgb.end(),
                 {static_cast<std::uint8_t>(x * 4), static_cast<std::uint8_t>(y * 5), 90});
  Pictures::write(lumek::ImagePixels::rgb(64, 48, rgb), std::nullopt, photo.string());
  // The cache is pointed at the empty scratch folder so that a model already on the machine is not
  // picked up and the download has to go through the local hub.
  const test::ProcessResult result =
      test::runProgram(std::string(VKL_BINARY_DIR) + "/test-bin/velkor",
                       {"lumek", photo.string(), "--json", "--crop", "1:1"},
                       {{"XDG_CACHE_HOME", (scratch.path() / "cache").string()},
                        {"VKL_TEST_HUB_BASE", hub.url()},
                        {"NO_COLOR", "1"}});
  // Fatal because after a failed run stdout may hold no JSON to parse. The program's stderr is
  // added to the failure message.
  ASSERT_EQ(result.status, 0) << result.err;
  const auto document = nlohmann::json::parse(result.out);
  EXPECT_EQ(document["input"], photo.string());
  EXPECT_EQ(document["width"], 64);
  EXPECT_EQ(document["height"], 48);
  EXPECT_TRUE(document["tags"].is_object());
  ASSERT_TRUE(document.contains("crop"));
  EXPECT_EQ(document["crop"]["aspect"], "1:1");
  const std::string file = document["crop"]["file"];
  EXPECT_EQ(file, (scratch.path() / "photo_crop.jpg").string());
  const image::DecodedImage crop = image::decodeFile(file);
  // The crop is square in pixels, within one pixel of rounding.
  EXPECT_LE(std::abs(crop.width - crop.height), 1);
  // Shows that the model really came through the hub and not from a copy found elsewhere.
  EXPECT_GT(hub.requestCount(), 0u);
}

} // namespace
} // namespace lumek_runner_tests
} // namespace vkl
