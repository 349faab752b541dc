/*
 * Runs LumekRunner over sets of photos and videos and compares its stdout, its stderr, the error
 * it throws and the number of pictures the model saw with fixed expectations. The fixture writes
 * real JPEG files whose grey level carries an id. The scripted model recovers that id from the
 * decoded pixels and answers with the analysis that belongs to it, so tags, scores and likeness
 * are known in advance. The fixture and the runner share one model object, which lets a test reset
 * its counter or swap its answer between runs.
 */
#include "AudioFixtures/Files.hpp"
#include "AudioFixtures/Media.hpp"
#include "ImageFixtures/ImageFixtures.hpp"
#include "ProcessCapture.hpp"
#include "ScriptedLumek.hpp"
#include "VelkorCLI/Output/Output.hpp"
#include "VelkorCLI/RunError.hpp"
#include "VelkorRunners/LumekRunner.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>

namespace vkl {
namespace lumek_set_tests {
namespace {

RunArguments arguments(std::map<std::string, std::string> values) {
  RunArguments result;
  result.values = std::move(values);
  return result;
}

// Resets the shared Spacing first, so that what an earlier run printed cannot change the blank
// lines of this one. The body has to return normally for finish() to hand back the text, which is
// why callers that expect a RunError catch it inside the body.
template <class Body> std::string captured(int fd, test::Redirect::To to, const Body &body) {
  Spacing::shared().reset();
  test::Redirect out(fd, to);
  body();
  return out.finish();
}

constexpr int kLevelStep = 40; // grey levels between two photos of the scripted world

// The scripted world: each photo is a flat grey whose level names its analysis.
lumek::Analysis photoNamed(int id) {
  lumek::Analysis analysis;
  analysis.model = "lumek-test";
  analysis.width = 8;
  analysis.height = 6;
  // The cases below bracket this rule: a and d have equal embeddings and group when dates allow
  // it, while a and b, at 0.8, stay apart.
  analysis.duplicates = lumek::DuplicateRule{0.9, 60, 60};
  // The embeddings set for the photos have length 1, as in 0.8² + 0.6² = 1 for b, so a dot product
  // gives the likeness directly: a with b is 0.8 and a with c is 0.6. Keep that length when adding
  // a photo, or the expected scores no longer follow from these numbers.
  std::vector<float> embedding(512, 0.0f);
  switch (id) {
  case 1: // a: a dog
    analysis.confidences = lumek::tagged({{"dog", 0.9}});
    analysis.scores = lumek::Scores{0.3, 0.5, 0.2};
    embedding[0] = 1;
    break;
  case 2: // b: a dog on a beach, as keeper as a
    analysis.confidences = lumek::tagged({{"dog", 0.6}, {"beach", 0.7}});
    analysis.scores = lumek::Scores{0.3, 0.5, 0.2};
    embedding[0] = 0.8f;
    embedding[1] = 0.6f;
    break;
  case 3: // c: a beach, the best keeper
    analysis.confidences = lumek::tagged({{"beach", 0.9}});
    analysis.scores = lumek::Scores{0.3, 0.9, 0.2};
    embedding[0] = 0.6f;
    embedding[1] = 0.8f;
    break;
  case 4: // d: a near-duplicate of a, a lesser keeper
    analysis.confidences = lumek::tagged({{"dog", 0.95}});
    analysis.scores = lumek::Scores{0.3, 0.4, 0.2};
    embedding[0] = 1;
    break;
  // No scores are set here and the embedding stays all zero, so a frame can answer a tag question
  // but has no keeper or cover score.
  default: // a video frame
    analysis.confidences = lumek::tagged({{"dog", 0.9}});
    break;
  }
  analysis.embedding = embedding;
  return analysis;
}

class LumekSetRuns : public ::testing::Test {
protected:
  void SetUp() override {
    model_->answer = [](const lumek::ImagePixels &pixels, const lumek::Options &) {
      const int level = pixels.bytes()[0];
      // Rounding to the nearest id absorbs small shifts from JPEG compression: a level of 62 gives
      // 42 / 40 = 1.05, which is still photo 1. A shift of less than half a step, 20 levels, does
      // no harm.
      const int id = static_cast<int>(std::lround((level - 20) / double(kLevelStep)));
      // Width is what separates photos from video frames: 8 pixels means a photo, any other width
      // gets the default analysis. A fixture photo of another width would be taken for a frame.
      lumek::Analysis analysis = photoNamed(pixels.width() == 8 ? id : 0);
      analysis.width = pixels.width();
      analysis.height = pixels.height();
      return analysis;
    };
    photo("a.jpg", 1, "2023:07:14 09:30:00");
    photo("b.jpg", 2);
    photo("c.jpg", 3);
    photo("d.jpg", 4, "2023:07:15 09:30:00");
    photo("e.jpg", 4, "2023:07:15 09:30:10"); // d again, ten seconds later
    std::ofstream(path("bad.jpg")) << "not an image";
    fixtures::VideoFixture video;
    video.seconds = 2;
    fixtures::writeTestVideo(path("clip.mp4"), video);
  }

  std::string path(const std::string &name) const { return folder_.file(name); }

  void photo(const std::string &name, int id, const std::string &date = {}) {
    testsupport::JPEGImage image;
    image.width = 8;
    image.height = 6;
    // The level must fit in a byte. Id 4 gives 20 + 160 = 180 and id 5 would give 220, but id 6
    // would give 260 and wrap round to another grey.
    image.samples.assign(8 * 6 * 3, static_cast<std::uint8_t>(20 + kLevelStep * id));
    if (!date.empty())
      image.exif = testsupport::exifWithCaptureDate(date);
    testsupport::writeFile(path(name), testsupport::jpeg(image));
  }

  fixtures::TemporaryFolder folder_;
  // Must stay declared before runner_, which is built from it, because members are initialised in
  // the order of their declaration.
  std::shared_ptr<ScriptedLumekModel> model_ = std::make_shared<ScriptedLumekModel>();
  LumekRunner runner_{model_};
};

TEST_F(LumekSetRuns, AnswersEachQuestionAboutThePhotos) {
  const std::string a = path("a.jpg"), b = path("b.jpg"), c = path("c.jpg"), d = path("d.jpg"),
                    e = path("e.jpg"), bad = path("bad.jpg"), clip = path("clip.mp4");
  // A name that would set the terminal's title, were it written as it is.
  const std::string titled = path("bad\x1b]0;T\x07.jpg");
  // The file on disk really carries the escape and bell characters. The message expected further
  // down shows U+FFFD in place of each of them.
  std::ofstream(titled) << "not an image";
  const std::string comparesPhotos = "that question compares photos, and these are videos. Pass "
                                     "photos, or ask about a video with --has.";
  using Check = std::function<void(const nlohmann::json &)>;
  // One run and all it should leave behind. A row fills either out or check: when check is set,
  // stdout is parsed as JSON and out is ignored. Both err and error can be set in the same row,
  // since a run may print a message and still throw at the end.
  struct Case {
    const char *name;
    std::vector<std::string> files;
    std::map<std::string, std::string> options;
    bool json;
    std::string out;   // checked when `check` is empty
    Check check;       // for a JSON answer
    std::string err;   // stderr, exactly
    std::string error; // the run's own error, empty when none
    int analyses;      // how many pictures the model saw
  };
  // Expected on stderr for a has question with an unknown tag, and the run goes on after it.
  // Sorting by the same unknown name is an error instead, with nothing on stderr.
  const std::string unknownDog =
      "Lumek has no tag unicorn, or the part it needs did not run. `velkor docs lumek` lists "
      "the tags.\n";
  // Files are often listed against the expected order, so an answer that merely kept the input
  // order would fail. For d, e, a the keeper scores are 0.4, 0.4 and 0.5: d and e were taken ten
  // seconds apart and tie, so the smaller path d is kept, while a, a day earlier, stays out of the
  // group.
  const std::vector<Case> cases = {
      {"every spelling of the reference is left out",
       {a, b, folder_.path() + "/./a.jpg"},
       {{"similar-to", a}},
       true,
       {},
       [&](const nlohmann::json &j) {
         // Three files go in and one comes out: both spellings of a are dropped as the reference
         // itself. The model still sees just two pictures, a and b.
         ASSERT_EQ(j.size(), 1u);
         EXPECT_EQ(j[0]["input"], b);
         EXPECT_NEAR(j[0]["score"].get<double>(), 0.8, 1e-6);
       },
       "",
       "",
       2},
      {"equal keepers by path",
       {b, a},
       {{"sort", "keeper"}},
       false,
       "0.500  " + a + "\n0.500  " + b + "\n",
       {},
       "",
       "",
       2},
      {"limit 1 keeps the first",
       {b, a, c},
       {{"sort", "Keeper"}, {"limit", "1"}},
       true,
       {},
       [&](const nlohmann::json &j) {
         // All three photos are analysed before the limit applies, so c wins with 0.9 although it
         // is listed last.
         ASSERT_EQ(j.size(), 1u);
         EXPECT_EQ(j[0], (nlohmann::json{{"input", c}, {"score", 0.9}}));
       },
       "",
       "",
       3},
      {"sort by a tag's confidence",
       {b, c},
       {{"sort", "beach"}},
       false,
       "0.900  " + c + "\n0.700  " + b + "\n",
       {},
       "",
       "",
       2},
      {"dated a day apart: no near-duplicates",
       {a, d},
       {{"duplicates", "true"}},
       false,
       "No groups of near-duplicates in 2 photos.\n",
       {},
       "",
       "",
       2},
      {"the same, in JSON",
       {a, d},
       {{"duplicates", "true"}},
       true,
       {},
       [](const nlohmann::json &j) {
         EXPECT_EQ(j, (nlohmann::json{{"photos", 2}, {"groups", nlohmann::json::array()}}));
       },
       "",
       "",
       2},
      {"dated ten seconds apart: one group",
       {d, e, a},
       {{"duplicates", "true"}},
       false,
       d + "  keep\n" + e + "\n\n1 group of near-duplicates in 3 photos. 1 could go.\n",
       {},
       "",
       "",
       3},
      {"a photo without a date: likeness alone",
       {a, b, d},
       {{"duplicates", "true"}},
       true,
       {},
       [&](const nlohmann::json &j) {
         // Photos a and d are dated a day apart, yet here they form a group: the undated b makes
         // the whole set fall back to likeness alone. b itself, at 0.8 to both, joins nobody.
         EXPECT_EQ(j["photos"], 3);
         ASSERT_EQ(j["groups"].size(), 1u);
         EXPECT_EQ(j["groups"][0], (nlohmann::json{{"keep", a}, {"others", {d}}}));
       },
       "",
       "",
       3},
      {"one of three unreadable",
       {a, bad, b},
       {{"has", "dog"}},
       false,
       a + "\n" + b + "\n\n2 of 2 photos match.\n",
       {},
       "could not read " + bad + " as an image.\n",
       "1 of 3 files failed. The messages are above.",
       2},
      {"an unreadable photo whose name holds control characters",
       {a, titled, b},
       {{"has", "dog"}},
       false,
       a + "\n" + b + "\n\n2 of 2 photos match.\n",
       {},
       "could not read " + path("bad\uFFFD]0;T\uFFFD.jpg") + " as an image.\n",
       "1 of 3 files failed. The messages are above.",
       2},
      {"photos before videos",
       {clip, a, c},
       {{"has", "dog"}},
       true,
       {},
       [&](const nlohmann::json &j) {
         // The clip is passed first and still comes last. c has no dog tag and drops out, but it
         // was analysed, so the count is a, c and two frames of the clip.
         ASSERT_EQ(j.size(), 2u);
         EXPECT_EQ(j[0]["input"], a);
         EXPECT_FALSE(j[0].contains("durationSec"));
         EXPECT_EQ(j[1]["input"], clip);
         EXPECT_EQ(j[1]["matches"].size(), 1u);
       },
       "",
       "",
       4},
      {"the left-out note for one video",
       {a, clip, b},
       {{"sort", "keeper"}},
       false,
       "0.500  " + a + "\n0.500  " + b + "\n",
       {},
       "Left out 1 video: the question compares photos.\n",
       "",
       2},
      {"one video with has goes to the video path",
       {clip},
       {{"has", "dog"}},
       true,
       {},
       [&](const nlohmann::json &j) {
         EXPECT_EQ(j["input"], clip);
         EXPECT_TRUE(j.contains("matches"));
       },
       "",
       "",
       2},
      {"one video with best", {clip}, {{"best", "true"}}, false, "", {}, "", comparesPhotos, 0},
      {"the only candidate",
       {a, c},
       {{"has", "dog"}, {"best", "true"}},
       false,
       a + "\n\nThe only photo that matches.\n",
       {},
       "",
       "",
       2},
      {"the best of several",
       {d, a},
       {{"best", "true"}},
       true,
       {},
       [&](const nlohmann::json &j) {
         EXPECT_EQ(j, (nlohmann::json{{"best", a}, {"photos", 2}}));
       },
       "",
       "",
       2},
      {"nothing left to choose from",
       {a, b},
       {{"has", "unicorn"}, {"best", "true"}},
       false,
       "",
       {},
       unknownDog,
       "no photo to choose from.",
       2},
      {"a missing score",
       {a, b},
       {{"sort", "sharpness"}, {"parts", "photo"}},
       false,
       "",
       {},
       "",
       a + " has no sharpness score. Leave --parts out, or add the part it needs.",
       2},
      {"neither a score nor a tag",
       {a},
       {{"sort", "unicorn"}},
       false,
       "",
       {},
       "",
       "sort takes aesthetic, keeper, cover, sharpness, or a tag, and lumek has no tag "
       "unicorn.",
       1},
      {"an unreadable reference ends the run first",
       {a, b},
       {{"similar-to", bad}},
       false,
       "",
       {},
       "",
       "could not read " + bad + " as an image.",
       0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is set up once for the whole table, so the counter has to start again for each
    // row.
    model_->analyses = 0;
    Output out;
    out.json = c.json;
    out.noColor = true;
    std::string err, error;
    // stdout acts as a terminal and stderr as a pipe, each captured apart from the other. The try
    // block sits innermost so that a RunError is caught before it can skip either finish().
    const std::string text = captured(1, test::Redirect::To::terminal, [&] {
      err = captured(2, test::Redirect::To::pipe, [&] {
        try {
          runner_.runSet(c.files, c.files.size() > 1, arguments(c.options), out);
        } catch (const RunError &failure) {
          error = failure.what();
        }
      });
    });
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(err, c.err);
    if (c.check)
      c.check(nlohmann::json::parse(text));
    else
      EXPECT_EQ(text, c.out);
    // Unreadable files never reach the model: one bad file among three gives 2, and an unreadable
    // reference gives 0 because the run stops before any photo is analysed.
    EXPECT_EQ(model_->analyses, c.analyses);
  }
}

TEST_F(LumekSetRuns, VideosFollowThePhotosWithTheirOwnReportIndented) {
  Output out;
  out.noColor = true;
  const std::string text = captured(1, test::Redirect::To::terminal, [&] {
    runner_.runSet({path("clip.mp4"), path("a.jpg"), path("c.jpg")}, true,
                   arguments({{"has", "dog"}}), out);
  });
  // The text stops at "to " because the end of the span depends on the times of the decoded
  // frames. Its start is certain: the first match reaches back to 0:00.
  const std::string head = path("a.jpg") + "\n" + path("clip.mp4") + "\n  0:00 to ";
  EXPECT_EQ(text.substr(0, head.size()), head) << text;
  // The count covers photos only: a matches, c does not, and the clip is left out of both numbers.
  const std::string tail = "\n\n1 of 2 photos match.\n";
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
  // One span line, nothing else of the video's report.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5) << text;
}

TEST_F(LumekSetRuns, CropsAreWrittenForThePhotosOfTheAnswerOnly) {
  // The init-capture copies the present answer before the assignment replaces it. Captured by
  // reference, the new function would call itself without end.
  model_->answer = [inner = model_->answer](const lumek::ImagePixels &pixels,
                                            const lumek::Options &options) {
    lumek::Analysis analysis = inner(pixels, options);
    lumek::Crop crop;
    crop.box = {0, 0, 0.5, 1};
    analysis.crops = std::vector<lumek::Crop>{crop};
    return analysis;
  };
  Output out;
  out.noColor = true;
  std::string err;
  const std::string text = captured(1, test::Redirect::To::pipe, [&] {
    err = captured(2, test::Redirect::To::pipe, [&] {
      runner_.runSet({path("a.jpg"), path("c.jpg")}, true,
                     arguments({{"has", "dog"}, {"crop", "1:1"}}), out);
    });
  });
  // With stdout a pipe, the answer is the bare path without the count line a terminal gets, and
  // the note about the crop goes to stderr, out of the way of whatever reads the list.
  EXPECT_EQ(text, path("a.jpg") + "\n");
  EXPECT_EQ(err, "crop  " + path("a_crop.jpg") + "\n");
  EXPECT_FALSE(std::filesystem::exists(path("c_crop.jpg")));
}

} // namespace
} // namespace lumek_set_tests
} // namespace vkl
