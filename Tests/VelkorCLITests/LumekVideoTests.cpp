/*
 * Checks how LumekRunner turns a video into an answer, from the arithmetic to the finished
 * program. The first tests call its static steps directly: choosing sample times, joining matches
 * into spans, picking the thumbnail and kind, and printing the report. The fixture tests then run
 * a real clip whose frames carry their own index as painted stripes, which the scripted model
 * reads back to decide tags and cover score. Expected values are therefore worked out from the
 * frame times the run reports. The last test starts the built program with a tiny model served by
 * a local hub.
 */
#include "AudioFixtures/Files.hpp"
#include "AudioFixtures/Media.hpp"
#include "ImageCodec/ImageCodec.hpp"
#include "LocalHub/LocalHub.hpp"
#include "Lumek/LumekError.hpp"
#include "LumekModels/LumekModels.hpp"
#include "ModelWriter/ModelWriter.hpp"
#include "ProcessCapture.hpp"
#include "ScriptedLumek.hpp"
#include "VelkorCLI/Output/Output.hpp"
#include "VelkorCLI/RunError.hpp"
#include "VelkorCLI/Terminal/Format.hpp"
#include "VelkorMedia/VideoFrames.hpp"
#include "VelkorRunners/LumekRunner.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>

namespace vkl {
namespace lumek_video_tests {
namespace {

namespace fs = std::filesystem;
using Frame = LumekRunner::Frame;
using Span = LumekRunner::Span;

RunArguments arguments(std::map<std::string, std::string> values) {
  RunArguments result;
  result.values = std::move(values);
  return result;
}

// Captures what the body writes to one descriptor, as a pipe unless told otherwise. Shared spacing
// is reset first, so consecutive captures in one test do not affect each other's blank lines.
template <class Body>
std::string captured(int fd, const Body &body, test::Redirect::To to = test::Redirect::To::pipe) {
  Spacing::shared().reset();
  test::Redirect out(fd, to);
  body();
  return out.finish();
}

Output plainOutput(bool json = false) {
  Output out;
  out.json = json;
  out.noColor = true;
  return out;
}

TEST(LumekVideoSamplingTests, SampleTimesFollowTheIntervalAndStayBelowTheDuration) {
  struct Case {
    const char *name;
    double duration;
    std::optional<double> every;
    double interval;
    std::size_t count;
    double first, last;
  };
  // Samples sit in the middle of their intervals: 7 s at every 2 gives 1, 3 and 5, and 7 is
  // dropped because it is not below the duration. Without a given interval the step is 1 s for
  // short clips and grows for long ones, 600 s giving 6 and so 100 samples. When the first middle
  // would fall past the end, as with 10 s steps on 4 s, one sample is taken at half the duration,
  // here 2.
  const Case cases[] = {
      {"30 s", 30, std::nullopt, 1, 30, 0.5, 29.5},
      {"600 s", 600, std::nullopt, 6, 100, 3, 597},
      {"0.4 s", 0.4, std::nullopt, 1, 1, 0.2, 0.2},
      {"a duration of 0", 0, std::nullopt, 1, 1, 0, 0},
      {"every 2 on 7 s", 7, 2, 2, 3, 1, 5},
      {"every 0.1 on 600 s", 600, 0.1, 0.1, 6000, 0.05, std::fma(5999.0, 0.1, 0.05)},
      {"every 10 on 4 s", 4, 10, 10, 1, 2, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const double every = LumekRunner::interval(c.duration, c.every);
    // These comparisons allow no tolerance. That is why the expected last time for 0.1 s steps is
    // written with fma, which computes 5999 × 0.1 + 0.05 with a single rounding.
    EXPECT_EQ(every, c.interval);
    const std::vector<double> times = LumekRunner::sampleTimes(c.duration, every);
    ASSERT_EQ(times.size(), c.count);
    EXPECT_EQ(times.front(), c.first);
    EXPECT_EQ(times.back(), c.last);
  }
  // Each time comes straight from its index, not from adding the step up.
  const std::vector<double> fine = LumekRunner::sampleTimes(600, 0.1);
  // Adding 0.1 rounds at each of 5999 steps, and the errors pile up into a visibly different last
  // value.
  double added = 0.05;
  for (std::size_t k = 1; k < fine.size(); ++k)
    added += 0.1;
  EXPECT_NE(fine.back(), added);
  EXPECT_EQ(LumekRunner::sampleTimes(7, 2), (std::vector<double>{1, 3, 5}));
}

TEST(LumekVideoSamplingTests, SpansJoinRunsOfMatchesWithinTheVideo) {
  struct Case {
    const char *name;
    std::vector<LumekRunner::Match> matches;
    double every, duration;
    std::vector<Span> spans;
  };
  // Each match stands for half an interval on either side, so matches at 4.5, 5.5 and 6.5 with a
  // step of 1 give 4.0 to 7.0. The ends are held inside the video: 0.6 − 1 becomes 0, and 9.5 +
  // 0.5 becomes 9.8 in a clip of 9.8 s. Only a sample that is present and does not match breaks a
  // run.
  const std::vector<Case> cases = {
      {"three in a row",
       {{3.5, false}, {4.5, true}, {5.5, true}, {6.5, true}, {7.5, false}},
       1,
       10,
       {{4.0, 7.0}}},
      {"a first match near the start", {{0.6, true}, {2.6, false}}, 2, 10, {{0, 1.6}}},
      {"a last match near the end", {{8.5, false}, {9.5, true}}, 1, 9.8, {{9.0, 9.8}}},
      {"a frame that does not match splits",
       {{1, true}, {2, false}, {3, true}},
       1,
       10,
       {{0.5, 1.5}, {2.5, 3.5}}},
      // The sample at 2 failed to decode and is not in the list.
      {"a skipped sample does not split", {{1, true}, {3, true}}, 1, 10, {{0.5, 3.5}}},
      {"nothing matches", {{1, false}, {2, false}}, 1, 10, {}},
      {"no frames", {}, 1, 10, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LumekRunner::spans(c.matches, c.every, c.duration), c.spans);
  }
}

// Builds the analysis of one frame. Leaving out cover leaves out all the scores, not just that
// one, which is how the cases below get frames without any.
lumek::Analysis tagged(std::map<std::string, double> confidences,
                       std::optional<double> cover = std::nullopt,
                       std::optional<std::string> kind = std::nullopt) {
  lumek::Analysis analysis;
  analysis.model = "lumek-test";
  analysis.width = 64;
  analysis.height = 36;
  analysis.confidences = lumek::tagged(confidences);
  if (cover)
    analysis.scores = lumek::Scores{0.5, 0.5, *cover};
  if (kind)
    analysis.kind = lumek::Tag(*kind);
  return analysis;
}

TEST(LumekVideoSummaryTests, ThumbnailAndKindFollowTheirTieRules) {
  struct Case {
    const char *name;
    std::vector<Frame> frames;
    std::size_t thumbnail;
    std::optional<std::string> kind;
  };
  // In the first row frames 0 and 2 have the highest covers, 0.9 and 0.95, but closed eyes at 0.6
  // and blur at 0.5 rule them out. Of the two left, 0.6 beats 0.4, giving index 3. The kind is
  // still counted over all four frames, the ruled-out ones included.
  const std::vector<Case> cases = {
      {"the best cover among open eyes and sharp frames",
       {{0.5, tagged({{"eyes_closed", 0.6}}, 0.9, "street")},
        {1.5, tagged({}, 0.4, "beach")},
        {2.5, tagged({{"blurry", 0.5}}, 0.95, "beach")},
        {3.5, tagged({{"eyes_closed", 0.4}}, 0.6, "street")}},
       3,
       "beach"}, // two beaches, two streets: the smaller name
      {"all closed or blurry: chosen among all",
       {{0.5, tagged({{"eyes_closed", 0.9}}, 0.2)}, {1.5, tagged({{"blurry", 0.9}}, 0.3)}},
       1,
       std::nullopt},
      {"no scores: the first candidate", {{0.5, tagged({})}, {1.5, tagged({})}}, 0, std::nullopt},
      {"equal covers: the earliest",
       {{0.5, tagged({}, 0.5, "b")}, {1.5, tagged({}, 0.7, "a")}, {2.5, tagged({}, 0.7, "b")}},
       1,
       "b"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LumekRunner::thumbnailFrame(c.frames), c.thumbnail);
    const auto kind = LumekRunner::videoKind(c.frames);
    EXPECT_EQ(kind ? std::optional(kind->rawValue) : std::nullopt, c.kind);
  }
  const std::vector<Frame> frames = {{0, tagged({{"dog", 0.95}, {"sky", 0.6}})},
                                     {1, tagged({{"dog", 0.7}})}};
  // A share is the part of the frames whose confidence reaches the level: dog passes in both
  // frames, sky in one of two.
  EXPECT_EQ(LumekRunner::tagShares(frames, lumek::Level::recommended),
            (std::map<std::string, double>{{"dog", 1.0}, {"sky", 0.5}}));
  // At the strict level 0.95 passes but 0.7 and 0.6 do not. A tag that passes in no frame is
  // missing from the map rather than listed with 0.
  EXPECT_EQ(LumekRunner::tagShares(frames, lumek::Level::strict),
            (std::map<std::string, double>{{"dog", 0.5}}));
}

TEST(LumekVideoSummaryTests, TheReportIsColouredOnATerminal) {
  // Colour depends on the environment, so both variables are pinned for the length of the test. A
  // NO_COLOR set on the machine would otherwise remove the escapes expected here.
  const test::ScopedEnvironment noColor("NO_COLOR", std::nullopt);
  const test::ScopedEnvironment theme("VELKOR_THEME", "dark");
  const std::string muted = "\x1b[38;2;154;165;161m";
  const std::string teal = "\x1b[38;2;28;82;93m";
  LumekRunner::Video video;
  video.input = "/x/clip.mp4";
  video.durationSec = 65;
  video.every = 1;
  video.kind = "street_scene";
  // The report leaves out street_scene, which is already the headline, and cat, whose share of 0.2
  // is too small. dog and sky remain.
  video.tags = {{"street_scene", 1.0}, {"dog", 0.5}, {"sky", 0.5}, {"cat", 0.2}};
  // Only the number of frames matters to the report, so three empty ones will do.
  video.frames.resize(3);
  video.thumbnail = LumekRunner::Thumbnail{12.4, 0.66, std::nullopt, "/x/clip_thumbnail.jpg"};
  const auto shown = [](const LumekRunner::Video &v, std::map<std::string, std::string> options) {
    Spacing::shared().reset();
    test::Redirect terminal(1, test::Redirect::To::terminal);
    LumekRunner::report(v, LumekRunner::settings(arguments(std::move(options))), Output());
    return terminal.finish();
  };
  EXPECT_EQ(shown(video, {}), "\x1b[1mstreet scene\x1b[0m" + muted + "  " + Format::spoken(65) +
                                  ", 3 frames\x1b[0m\n" + "dog, sky\n" + "thumbnail  " + teal +
                                  "0:12\x1b[0m" + muted + "  cover 0.66\x1b[0m\n" + muted +
                                  "/x/clip_thumbnail.jpg\x1b[0m\n");
  // No scores, no file, no tag shown: the grey after the time is empty.
  LumekRunner::Video bare = video;
  bare.thumbnail = LumekRunner::Thumbnail{0.4, std::nullopt, std::nullopt, std::nullopt};
  bare.kind.reset();
  EXPECT_EQ(shown(bare, {{"tags", "0"}}),
            "\x1b[1mvideo\x1b[0m" + muted + "  " + Format::spoken(65) + ", 3 frames\x1b[0m\n" +
                "thumbnail  " + teal + "0:00\x1b[0m" + muted + "\x1b[0m\n");
  LumekRunner::Video matched = video;
  // With spans present the report prints just these and drops the summary. The stamps cut 7.4 down
  // to 0:07, while the length is formatted from the unrounded 3.4 s.
  matched.matches = std::vector<Span>{{4, 7.4}};
  EXPECT_EQ(shown(matched, {{"has", "dog"}}), teal + "0:04\x1b[0m to " + teal + "0:07\x1b[0m  " +
                                                  muted + Format::elapsed(3.4) + "\x1b[0m\n");
  // An empty list is not the same as no list: the question was asked and nothing matched, so the
  // report says so instead of showing the summary.
  matched.matches->clear();
  EXPECT_EQ(shown(matched, {{"has", "dog"}}), muted + "no frame matches\x1b[0m\n");
}

constexpr int kIndexBits = 8;

// The index the fixture painted on a frame, read from upright RGBA (or RGB) pixels.
int paintedIndex(int width, int height, int channels, const std::vector<std::uint8_t> &bytes) {
  int index = 0;
  for (int bit = 0; bit < kIndexBits; ++bit) {
    // The middle of stripe number bit, as far as possible from edges that compression blurs. For a
    // width of 64 that is x = 4, 12, 20 and so on up to 60.
    const int x = (2 * bit + 1) * width / (2 * kIndexBits);
    // Reads the green channel, at offset 1 in both RGB and RGBA, on the middle row. The leftmost
    // stripe is the highest bit, so index 60, binary 00111100, has its four middle stripes light.
    // Comparing with 128 tolerates the drift that video and JPEG coding bring.
    const std::uint8_t value =
        bytes[(static_cast<std::size_t>(height / 2) * width + x) * channels + 1];
    index = index * 2 + (value > 128 ? 1 : 0);
  }
  return index;
}

// A 4 s clip at 30 frames a second, each frame painted with its index.
class LumekVideoRuns : public ::testing::Test {
protected:
  void SetUp() override {
    fixtures::VideoFixture video;
    video.width = 64;
    video.height = 36;
    video.seconds = 4;
    video.sound = true;
    clip_ = folder_.file("clip.mp4");
    fixtures::writeTestVideo(clip_, video);
    // The first second is a beach, the rest a street with a dog from 2 s on; the cover score
    // grows with the frame, and the last second is blurry.
    model_->answer = [](const lumek::ImagePixels &pixels, const lumek::Options &) {
      const int index =
          paintedIndex(pixels.width(), pixels.height(), pixels.channels(), pixels.bytes());
      std::map<std::string, double> confidences;
      // At 30 frames a second, index 30 is the start of the second second, 60 that of the third
      // and 90 that of the fourth. The clip ends at index 119, well within eight bits.
      const std::string kind = index < 30 ? "beach" : "street";
      confidences[kind] = 0.9;
      if (index >= 60)
        confidences["dog"] = 0.8;
      if (index >= 90)
        confidences["blurry"] = 0.9;
      // The cover score doubles as a frame marker: index 75 gives 0.075, so later frames always
      // score higher unless another rule excludes them.
      lumek::Analysis analysis = tagged(confidences, index / 1000.0, kind);
      analysis.width = pixels.width();
      analysis.height = pixels.height();
      lumek::Crop crop;
      crop.box = {0.25, 0, 0.75, 1};
      analysis.crops = std::vector<lumek::Crop>{crop};
      return analysis;
    };
  }

  // Parsing fails if anything besides the document reaches stdout, so each use also checks that
  // the output is pure JSON.
  nlohmann::json runJSON(std::map<std::string, std::string> options) {
    return nlohmann::json::parse(
        captured(1, [&] { runner_.run(clip_, arguments(std::move(options)), plainOutput(true)); }));
  }

  fixtures::TemporaryFolder folder_;
  std::string clip_;
  // The runner below is built from this pointer, so it has to be declared first. Tests replace
  // answer on the same object after the runner exists.
  std::shared_ptr<ScriptedLumekModel> model_ = std::make_shared<ScriptedLumekModel>();
  LumekRunner runner_{model_};
};

TEST_F(LumekVideoRuns, TheDocumentSummarisesTheSampledFrames) {
  const nlohmann::json video = runJSON({{"every", "1"}});
  EXPECT_EQ(video["input"], clip_);
  EXPECT_NEAR(video["durationSec"].get<double>(), 4.0, 0.05);
  EXPECT_EQ(video["every"], 1.0);
  EXPECT_EQ(video["kind"], "street");
  EXPECT_FALSE(video.contains("matches"));
  ASSERT_EQ(video["frames"].size(), 4u);
  const double asked[] = {0.5, 1.5, 2.5, 3.5};
  for (std::size_t k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    const nlohmann::json &frame = video["frames"][k];
    EXPECT_EQ(frame["input"], clip_);
    // A decoded frame may lie up to a quarter of a second from the time asked for. That still
    // keeps it inside the intended second, since the samples sit in the middle, and the 1e-9
    // covers floating-point rounding.
    EXPECT_LE(std::fabs(frame["time"].get<double>() - asked[k]), 0.25 + 1e-9);
    EXPECT_EQ(frame["width"], 64);
  }
  // Four samples fall one in each second: beach in the first, street in the other three, dog in
  // the last two and blurry in the last, hence 1/4, 3/4, 2/4 and 1/4.
  EXPECT_EQ(video["tags"],
            (nlohmann::json{{"beach", 0.25}, {"street", 0.75}, {"dog", 0.5}, {"blurry", 0.25}}));
  // The blurry last second is passed over: the third frame has the best cover left.
  const nlohmann::json &thumbnail = video["thumbnail"];
  EXPECT_EQ(thumbnail["time"], video["frames"][2]["time"]);
  EXPECT_EQ(thumbnail["cover"], video["frames"][2]["scores"]["cover"]);
  EXPECT_FALSE(thumbnail.contains("file"));
  EXPECT_FALSE(thumbnail.contains("crop"));
  // One analysis per sample: choosing the thumbnail reuses these results and does not ask the
  // model again.
  EXPECT_EQ(model_->analyses, 4);

  // The text report says the same for a person.
  const std::string text = captured(1, [&] {
    runner_.run(clip_, arguments({{"every", "1"}}), plainOutput());
  });
  char cover[32];
  std::snprintf(cover, sizeof cover, "  cover %.2f", thumbnail["cover"].get<double>());
  // street is the headline and so is not repeated among the tags. dog leads with 0.5, and beach
  // and blurry, equal at 0.25, follow by name.
  EXPECT_EQ(text, "street  " + Format::spoken(video["durationSec"].get<double>()) +
                      ", 4 frames\ndog, beach, blurry\nthumbnail  " +
                      Format::stamp(thumbnail["time"].get<double>()) + cover + "\n");
  const std::string oneTag = captured(1, [&] {
    runner_.run(clip_, arguments({{"every", "1"}, {"tags", "1"}}), plainOutput());
  });
  EXPECT_NE(oneTag.find("\ndog\nthumbnail"), std::string::npos) << oneTag;
}

TEST_F(LumekVideoRuns, HasListsTheStretchesThatMatch) {
  const nlohmann::json video = runJSON({{"every", "1"}, {"has", "dog"}});
  ASSERT_EQ(video["matches"].size(), 1u);
  // The dog appears in the third and fourth samples. The span is worked out from their reported
  // times rather than 2.5 and 3.5, because decoding may land on a neighbouring frame. The far end
  // can pass the duration, hence the min.
  const double start = video["frames"][2]["time"].get<double>() - 0.5;
  const double end =
      std::min(video["frames"][3]["time"].get<double>() + 0.5, video["durationSec"].get<double>());
  EXPECT_DOUBLE_EQ(video["matches"][0]["start"].get<double>(), start);
  EXPECT_DOUBLE_EQ(video["matches"][0]["end"].get<double>(), end);
  // The whole summary stays in the document.
  EXPECT_EQ(video["frames"].size(), 4u);

  EXPECT_EQ(
      captured(1,
               [&] {
                 runner_.run(clip_, arguments({{"every", "1"}, {"has", "dog"}}), plainOutput());
               }),
      Format::stamp(start) + " to " + Format::stamp(end) + "  " + Format::elapsed(end - start) +
          "\n");
  // An unknown tag is no error here: matches is present but empty, and the text report says that
  // no frame matches.
  const std::map<std::string, std::string> none = {{"every", "1"}, {"has", "unicorn"}};
  EXPECT_TRUE(runJSON(none)["matches"].empty());
  std::string warnings;
  const std::string text = captured(1, [&] {
    warnings = captured(2, [&] { runner_.run(clip_, arguments(none), plainOutput()); });
  });
  EXPECT_EQ(text, "no frame matches\n");
  EXPECT_EQ(warnings, ""); // the video path warns about no tag name
}

TEST_F(LumekVideoRuns, TheThumbnailIsTheChosenFrameAtFullSize) {
  const nlohmann::json video = runJSON({{"every", "1"}, {"thumbnail", "true"}});
  const std::string file = video["thumbnail"]["file"];
  EXPECT_EQ(file, folder_.file("clip_thumbnail.jpg"));
  const image::DecodedImage written = image::decodeFile(file);
  EXPECT_EQ(written.width, 64);
  EXPECT_EQ(written.height, 36);
  // Time × 30 gives the index of the chosen frame. Reading the same index from the stripes of the
  // written JPEG proves that the file holds that very frame and not a neighbour.
  const int chosen = static_cast<int>(std::lround(video["thumbnail"]["time"].get<double>() * 30));
  EXPECT_EQ(paintedIndex(written.width, written.height, 4, written.rgba), chosen);

  // A second run steps aside; a crop alone writes the file too, cut to the square.
  const nlohmann::json cropped = runJSON({{"every", "1"}, {"crop", "1:1"}});
  EXPECT_EQ(cropped["thumbnail"]["file"], folder_.file("clip_thumbnail-2.jpg"));
  ASSERT_TRUE(cropped["thumbnail"].contains("crop"));
  const image::DecodedImage square = image::decodeFile(folder_.file("clip_thumbnail-2.jpg"));
  EXPECT_EQ(square.width, square.height);

  // Without a crop from the model the thumbnail is written whole, and that is no error.
  model_->answer = [inner = model_->answer](const lumek::ImagePixels &pixels,
                                            const lumek::Options &options) {
    lumek::Analysis analysis = inner(pixels, options);
    analysis.crops.reset();
    return analysis;
  };
  // force makes the run overwrite clip_thumbnail.jpg, where the run before it had stepped aside to
  // the name ending in -2.
  const nlohmann::json uncropped = runJSON({{"every", "1"}, {"crop", "1:1"}, {"force", "true"}});
  EXPECT_FALSE(uncropped["thumbnail"].contains("crop"));
  EXPECT_EQ(uncropped["thumbnail"]["file"], folder_.file("clip_thumbnail.jpg"));
  EXPECT_EQ(image::decodeFile(folder_.file("clip_thumbnail.jpg")).width, 64);
}

TEST_F(LumekVideoRuns, FailuresEndTheRunBeforeAnythingIsPrinted) {
  const std::string sound = folder_.file("talk.mov");
  fixtures::writeTestAudio(sound, 1.0);
  std::string error;
  std::string text = captured(1, [&] {
    try {
      runner_.run(sound, RunArguments(), plainOutput());
    } catch (const RunError &failure) {
      error = failure.what();
    }
  });
  EXPECT_EQ(error, sound + " has no video track this machine can read.");
  EXPECT_EQ(text, "");

  // Every picture blanked out, the file's index intact: no sample decodes.
  const std::string blank = folder_.file("blank.mp4");
  std::vector<std::uint8_t> bytes = fixtures::readFile(clip_);
  // Walks the top-level boxes of the MP4 file. Each starts with a big-endian 32-bit size, which
  // counts its own 8-byte header, followed by a four-letter type. The condition guarantees that a
  // whole header is left to read.
  for (std::size_t at = 0; at + 8 <= bytes.size();) {
    const std::size_t size = (std::size_t{bytes[at]} << 24) | (std::size_t{bytes[at + 1]} << 16) |
                             (std::size_t{bytes[at + 2]} << 8) | bytes[at + 3];
    // A size below 8 cannot cover the header, and a size of 0 would keep the loop at the same
    // place forever. Sizes that run past the end would make the fill below write outside the
    // buffer.
    if (size < 8 || at + size > bytes.size())
      break;
    // Only the media data is zeroed, and no length changes, so the offsets in the file's index
    // still point to the right places. The video track is found, but its pictures no longer
    // decode.
    if (std::string(bytes.begin() + at + 4, bytes.begin() + at + 8) == "mdat")
      std::fill(bytes.begin() + at + 8, bytes.begin() + at + size, 0);
    at += size;
  }
  fixtures::writeFile(blank, bytes);
  error.clear();
  text = captured(1, [&] {
    try {
      runner_.run(blank, arguments({{"thumbnail", "true"}}), plainOutput());
    } catch (const RunError &failure) {
      error = failure.what();
    }
  });
  EXPECT_EQ(error, "could not read a frame of " + blank + ".");
  EXPECT_EQ(text, "");
  EXPECT_EQ(model_->analyses, 0);
  EXPECT_FALSE(fs::exists(folder_.file("blank_thumbnail.jpg")));

  // Replaces the answer with one that throws, so the failure comes from the model after a frame
  // has been decoded. The run must turn it into a RunError that names the clip.
  model_->answer = [](const lumek::ImagePixels &, const lumek::Options &) -> lumek::Analysis {
    throw LumekError(LumekError::Case::predictionFailed);
  };
  error.clear();
  text = captured(1, [&] {
    try {
      runner_.run(clip_, arguments({{"thumbnail", "true"}}), plainOutput());
    } catch (const RunError &failure) {
      error = failure.what();
    }
  });
  EXPECT_EQ(error, "could not analyze " + clip_ + ": On-device photo analysis failed.");
  EXPECT_EQ(text, "");
  EXPECT_EQ(model_->analyses, 1); // later samples are not read
  EXPECT_FALSE(fs::exists(folder_.file("clip_thumbnail.jpg")));
}

TEST(LumekVideoProgramTests, AnalyzesAVideoAndWritesItsThumbnailEndToEnd) {
  modelwriter::ScratchFolder scratch;
  // The order matters: the model folder has to exist before the hub serves it, and the hub has to
  // be running before the program starts and fetches the model.
  testsupport::writeTinyLumek(scratch.path() / "model");
  test::LocalHub hub((scratch.path() / "hub").string());
  hub.addFolder("velkor-labs/lumek", "v1.0.0", (scratch.path() / "model").string());
  const fs::path clip = scratch.path() / "clip.mp4";
  fixtures::VideoFixture fixture;
  fixture.width = 96;
  fixture.height = 54;
  fixture.seconds = 3;
  fixtures::writeTestVideo(clip.string(), fixture);
  // Runs the built program as a separate process. Its cache folder lies inside the scratch folder,
  // so a model cached on the machine is not picked up, and the hub address points to the local
  // one.
  const test::ProcessResult result =
      test::runProgram(std::string(VKL_BINARY_DIR) + "/test-bin/velkor",
                       {"lumek", clip.string(), "--json", "--thumbnail"},
                       {{"XDG_CACHE_HOME", (scratch.path() / "cache").string()},
                        {"VKL_TEST_HUB_BASE", hub.url()},
                        {"NO_COLOR", "1"}});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto video = nlohmann::json::parse(result.out);
  EXPECT_EQ(video["input"], clip.string());
  EXPECT_NEAR(video["durationSec"].get<double>(), 3.0, 0.05);
  EXPECT_EQ(video["every"], 1.0);
  // No interval was given, so the default of 1 s applies: a 3 s clip is sampled at 0.5, 1.5 and
  // 2.5.
  ASSERT_EQ(video["frames"].size(), 3u);
  EXPECT_EQ(video["frames"][0]["width"], 96);
  // Only the shape is checked, since which tags the tiny model finds is not the point of this
  // test.
  EXPECT_TRUE(video["tags"].is_object());
  const std::string file = video["thumbnail"]["file"];
  EXPECT_EQ(file, (scratch.path() / "clip_thumbnail.jpg").string());
  EXPECT_EQ(image::decodeFile(file).width, 96);
}

} // namespace
} // namespace lumek_video_tests
} // namespace vkl
