#include "VelkorCLI/RunError.hpp"
#include "VelkorCLI/Runners/LumekRunner.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace vkl {
namespace {

namespace fs = std::filesystem;
using Settings = LumekRunner::Settings;
using lumek::Parts;

// Answers from a script; counts what it was asked.
class ScriptedModel final : public LumekRunner::Model {
public:
  bool downloaded = true;
  std::string downloadFailure;
  int analyses = 0;
  std::function<lumek::Analysis(const lumek::ImagePixels &, const lumek::Options &)> answer;

  bool isDownloaded() override { return downloaded; }
  void download(const RunnerProgress &progress) override {
    if (!downloadFailure.empty())
      throw std::runtime_error(downloadFailure);
    progress(1.0);
    downloaded = true;
  }
  lumek::Analysis analyze(const lumek::ImagePixels &pixels,
                          const lumek::Options &options) override {
    ++analyses;
    return answer(pixels, options);
  }
};

RunArguments arguments(std::map<std::string, std::string> values) {
  RunArguments result;
  result.values = std::move(values);
  return result;
}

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
    folder_ = fs::temp_directory_path() / ("velkor-lumek-runner-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
    photo_ = (folder_ / "Reference.JPG").string();
    std::ofstream(photo_) << "x";
  }
  void TearDown() override { fs::remove_all(folder_); }
  fs::path folder_;
  std::string photo_;
};

TEST_F(LumekRunnerFiles, SettingsReadEveryOptionOrNameTheFirstBadOne) {
  using Check = std::function<void(const Settings &)>;
  struct Case {
    const char *name;
    std::map<std::string, std::string> values;
    std::string error; // empty: the settings are read and `check` holds
    Check check;
  };
  const std::string oneQuestion =
      "--duplicates, --best, --similar-to, and --sort each ask one question. Pass one of them.";
  const std::string maxFaces = "max-faces must be a whole number between 0 and 100.";
  const std::string layout = "a crop needs the layout part. Leave --parts out, or add layout.";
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
      {"every nan", {{"every", "nan"}}, "", [](const Settings &s) { EXPECT_FALSE(s.every); }},
      {"every inf", {{"every", "inf"}}, "", [](const Settings &s) { EXPECT_FALSE(s.every); }},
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
    try {
      const Settings settings = LumekRunner::settings(arguments(c.values));
      ASSERT_TRUE(c.error.empty()) << "no error, expected: " << c.error;
      c.check(settings);
    } catch (const RunError &error) {
      EXPECT_EQ(std::string(error.what()), c.error);
    }
  }
  // The reference photo's path keeps its letter case.
  const Settings similar =
      LumekRunner::settings(arguments({{"similar-to", photo_}, {"limit", "2"}}));
  EXPECT_EQ(similar.question, (LumekRunner::Question{LumekRunner::Question::Similar{photo_}}));
  EXPECT_EQ(similar.limit, 2);
}

TEST_F(LumekRunnerFiles, TheRunnerAsksSetQuestionsOnlyWhenTheSettingsDo) {
  const LumekRunner runner(std::make_shared<ScriptedModel>());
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
    EXPECT_EQ(runner.asksSetQuestion(arguments(c.values)), c.asks);
  }
  EXPECT_EQ(runner.id(), "lumek");
  EXPECT_EQ(runner.inputKind(), RunInputKind::visual);
  EXPECT_EQ(runner.options().size(), 18u);
  EXPECT_THROW(runner.validate(arguments({{"tags", "-1"}})), RunError);
  EXPECT_NO_THROW(runner.validate(arguments({{"tags", "1"}})));
}

TEST(LumekRunnerDownloadTests, AFailedDownloadNamesTheClosedBeta) {
  auto model = std::make_shared<ScriptedModel>();
  model->downloaded = false;
  model->downloadFailure = "the hub refused the request (401).";
  const LumekRunner runner(model);
  EXPECT_FALSE(runner.isDownloaded());
  try {
    runner.download([](double) {});
    FAIL() << "no error";
  } catch (const RunError &error) {
    EXPECT_EQ(std::string(error.what()),
              "could not download lumek: the hub refused the request (401). Lumek is in closed "
              "beta, so set HF_TOKEN to a Hugging Face token with access to velkor-labs/lumek.");
  }
  model->downloadFailure.clear();
  double last = 0;
  runner.download([&](double fraction) { last = fraction; });
  EXPECT_EQ(last, 1.0);
  EXPECT_TRUE(runner.isDownloaded());
}

} // namespace
} // namespace vkl
