/*
 * Runs speaker diarization end to end on synthetic tones with a tiny model and checks the turns,
 * the errors and the calls made to its inference sessions. A test writes the model to a scratch
 * folder, reads it back as assets and builds a Model from them. Variations go in through the
 * assets before that last step: an edited sidecar switches features off, and wrapped sessions log
 * calls or falsify outputs. The expected numbers follow from 400-sample frames every 160 samples
 * at 16 kHz and from windows of 64 and 128 frames.
 */
#include "Dorvik/DorvikError.hpp"
#include "Dorvik/Model.hpp"
#include "Recordings.hpp"
#include "TinyModel.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace vkl::test {
namespace {

using dorvik::Diarization;
using dorvik::Model;
using dorvik::Piece;
using nlohmann::json;

// Six seconds are 96000 samples, so (96000 - 400) / 160 + 1 gives 598 whole frames: four pieces of
// 128 and one of 86. The boundaries at 1.28, 2.56, 3.84 and 5.12 s fall inside tones, so without
// joining, 16 turns would come out instead of 12.
TEST(DorvikPipelineTests, AlternatingTonesAreTwoSpeakersAcrossPieces) {
  const TinyDorvikFolder tiny;
  const Model model(tiny.assets());
  const int segments = 12; // 6 s: five pieces of at most 128 frames
  const Diarization d = model.diarize(alternatingTones(segments, kSegment), kRate);
  EXPECT_EQ(d.speakerCount, 2);
  EXPECT_DOUBLE_EQ(d.duration, 6.0);
  expectAlternation(d, segments);
  EXPECT_EQ(d.turns.size(), static_cast<std::size_t>(segments))
      << "turns that touch across pieces are joined";
}

} // namespace
} // namespace vkl::test

namespace vkl::test {
namespace {

TEST(DorvikPipelineTests, DiarizationsMayShareAModel) {
  const TinyDorvikFolder tiny;
  const Model model(tiny.assets());
  const std::vector<float> tones = alternatingTones(8, kSegment);
  const Diarization alone = model.diarize(tones, kRate);
  std::vector<Diarization> results(4);
  {
    // The jthreads join when this scope ends, so the comparison below reads finished results. The
    // result vector already has its final size, which keeps the captured references valid, and no
    // two threads write the same element.
    std::vector<std::jthread> threads;
    for (Diarization &result : results)
      threads.emplace_back([&] { result = model.diarize(tones, kRate); });
  }
  for (const Diarization &result : results)
    EXPECT_EQ(result, alone);
}

TEST(DorvikPipelineTests, WithoutVoiceEachQueryOfEachPieceIsASpeaker) {
  const TinyDorvikFolder tiny;
  const Model model(tiny.assets([](json &m) { m.erase("voice"), m.erase("join"); }));
  const Diarization d = model.diarize(alternatingTones(12, kSegment), kRate);
  EXPECT_EQ(d.speakerCount, 10) << "two queries in each of five pieces";
  // Piece k covers 1.28 k s up to the end of its last frame, 7.5 ms past the next piece's start.
  for (const dorvik::Turn &turn : d.turns) {
    // The small term keeps a start on a boundary in its own piece when the division lands just
    // below a whole number. A turn starting at 2.56 s gives piece 2, so it may end at 3.8475 s at
    // the latest.
    const double piece = std::floor(turn.start / 1.28 + 1e-9);
    EXPECT_LE(turn.end, 1.28 * (piece + 1) + 0.0075 + 1e-9) << "no turn crosses a piece";
  }

  // Folding needs the voice too: a join block alone changes nothing.
  const Model joinOnly(tiny.assets([](json &m) { m.erase("voice"); }));
  EXPECT_EQ(joinOnly.diarize(alternatingTones(12, kSegment), kRate), d);
}

TEST(DorvikPipelineTests, LanesWithoutAVoiceAreSpeakersOfTheirOwn) {
  const TinyDorvikFolder tiny;
  const std::vector<float> tones = alternatingTones(12, kSegment);
  const Model plain(tiny.assets([](json &m) { m.erase("voice"), m.erase("join"); }));
  const Diarization provisional = plain.diarize(tones, kRate);
  // No lane speaks alone for 100 s, so none has a voice vector; folding needs one.
  for (const char *voiceless : {"fold", "keep"}) {
    SCOPED_TRACE(voiceless);
    const Model model(tiny.assets([voiceless](json &m) {
      m["join"]["min_solo_s"] = 100.0;
      m["join"]["voiceless"] = voiceless;
    }));
    const Diarization d = model.diarize(tones, kRate);
    EXPECT_EQ(d.speakerCount, provisional.speakerCount);
    EXPECT_EQ(d.turns, provisional.turns);
  }
}

TEST(DorvikPipelineTests, SilenceAndTooLittleAudio) {
  const TinyDorvikFolder tiny;
  const Model model(tiny.assets());
  struct Case {
    const char *name;
    std::size_t samples;
  };
  // 16000 samples make 98 frames, which fit one window; 48000 make 298, cut into 128, 128 and 42.
  // The duration counts samples, not speech, so it stays 1 s and 3 s without any turn.
  for (const Case &c : {Case{"one piece", 16000}, Case{"several pieces", 48000}}) {
    SCOPED_TRACE(c.name);
    const Diarization d = model.diarize(std::vector<float>(c.samples, 0.0f), kRate);
    EXPECT_TRUE(d.turns.empty());
    EXPECT_EQ(d.speakerCount, 0);
    EXPECT_DOUBLE_EQ(d.duration, static_cast<double>(c.samples) / kRate);
  }
  try {
    model.diarize(std::vector<float>(399, 0.5f), kRate);
    ADD_FAILURE() << "diarized";
  } catch (const DorvikError &error) {
    EXPECT_STREQ(error.what(), "Invalid audio: shorter than one frame.");
  }
}

TEST(DorvikPipelineTests, RatesOtherThanTheModelRate) {
  const TinyDorvikFolder tiny;
  const Model model(tiny.assets());
  const std::vector<float> at16k = alternatingTones(6, kSegment);
  struct Case {
    const char *name;
    std::vector<float> samples;
    double rate;
    double duration;
  };
  // In the unchanged cases the duration is 48000 / 16000 = 3 s; dividing by the given 16001 would
  // give about 2.9998 and fail. The resampled inputs last 3 s as well, with 96000 samples at 32
  // kHz and 24000 at 8 kHz.
  const Case cases[] = {
      {"the model rate", at16k, 16000, 3.0},
      {"within 1 Hz: unchanged", at16k, 16001, 3.0},
      {"0: the model rate", at16k, 0, 3.0},
      {"negative: the model rate", at16k, -8000, 3.0},
      {"32 kHz is resampled", alternatingTones(6, kSegment, 32000), 32000, 3.0},
      {"8 kHz is resampled", alternatingTones(6, kSegment, 8000), 8000, 3.0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Diarization d = model.diarize(c.samples, c.rate);
    EXPECT_DOUBLE_EQ(d.duration, c.duration);
    EXPECT_EQ(d.speakerCount, 2);
    expectAlternation(d, 6);
  }
  // Just over 1 Hz away, so this one is resampled: 48000 * 16000 / 16001.5 is about 47995.5004,
  // which rounds to 47996 samples, or 2.99975 s.
  EXPECT_DOUBLE_EQ(model.diarize(at16k, 16001.5).duration,
                   std::round(48000 * 16000 / 16001.5) / 16000);

  struct Refused {
    const char *name;
    std::size_t samples;
    double rate;
  };
  // A million samples at 1 Hz would grow to 16 billion at the model rate, and the tiny rate asks
  // for far more. The infinite rate would leave no samples, yet the message must name the rate and
  // not the length.
  const Refused refused[] = {
      {"infinite", 1000, std::numeric_limits<double>::infinity()},
      {"1 Hz with a million samples", 1000000, 1},
      {"a tiny rate", 10, 1e-300},
  };
  for (const Refused &c : refused) {
    SCOPED_TRACE(c.name);
    try {
      model.diarize(std::vector<float>(c.samples, 0.1f), c.rate);
      ADD_FAILURE() << "diarized";
    } catch (const DorvikError &error) {
      EXPECT_STREQ(error.what(), "Invalid audio: sample rate out of range.");
    }
  }
}

// The tiny model with every session wrapped so that its calls are logged.
struct LoggedModel {
  // Must stay declared before the model: members are initialised in declaration order, and the
  // constructor hands this pointer to wrap while it builds the model.
  std::shared_ptr<std::vector<RecordedCall>> log = std::make_shared<std::vector<RecordedCall>>();
  Model model;

  explicit LoggedModel(dorvik::ModelAssets assets,
                       std::map<std::string, RecordingSession::Replacement> replace = {})
      : model(wrap(std::move(assets), log, replace)) {}

  // Puts a recorder in front of each session, with the original inside. replace[name] inserts an
  // empty function for a name without a replacement, and the recorder then passes the result on
  // unchanged; that insertion is why the map is not const.
  static dorvik::ModelAssets wrap(dorvik::ModelAssets assets,
                                  const std::shared_ptr<std::vector<RecordedCall>> &log,
                                  std::map<std::string, RecordingSession::Replacement> &replace) {
    for (auto &[name, session] : assets.sessions)
      session = std::make_shared<RecordingSession>(name, session, log, replace[name]);
    return assets;
  }
  std::vector<RecordedCall> encoderCalls() const {
    std::vector<RecordedCall> calls;
    for (const RecordedCall &call : *log)
      if (call.session.starts_with("encoder"))
        calls.push_back(call);
    return calls;
  }
};

TEST(DorvikPipelineTests, EachPieceRunsOnTheSmallestWindowThatHoldsIt) {
  const TinyDorvikFolder tiny;
  const std::vector<std::int64_t> small{1, 64, 16}, large{1, 128, 16};
  struct Case {
    const char *name;
    std::int64_t frames;
    std::vector<RecordedCall> expected;
  };
  // 228 frames leave 100 after the first piece; that exceeds 64, so the remainder takes the large
  // window too. With 129 frames one is left, and the small window is enough.
  const Case cases[] = {
      {"at most S frames", 64, {{"encoder_6000", small}}},
      {"one frame", 1, {{"encoder_6000", small}}},
      {"more than S, at most W", 65, {{"encoder_30000", large}}},
      {"exactly W", 128, {{"encoder_30000", large}}},
      {"W + 1: a second piece of one frame",
       129,
       {{"encoder_30000", large}, {"encoder_6000", small}}},
      {"a remainder above S", 228, {{"encoder_30000", large}, {"encoder_30000", large}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const LoggedModel logged(tiny.assets());
    const std::vector<float> tones = alternatingTones(60, 0.05);
    const std::vector<float> samples(
        tones.begin(), tones.begin() + static_cast<std::ptrdiff_t>(samplesForFrames(c.frames)));
    (void)logged.model.diarize(samples, kRate);
    EXPECT_EQ(logged.encoderCalls(), c.expected);
  }
}

TEST(DorvikPipelineTests, GraphOutputsAreChecked) {
  const TinyDorvikFolder tiny;
  // Builds a replacement that drops the last value of one output and keeps the others. The
  // shortened tensor becomes one-dimensional, since its old shape no longer matches the count.
  const auto shortBy = [](std::size_t index) {
    return [index](const std::vector<Tensor> &tensors) {
      std::vector<Tensor> changed = tensors;
      std::vector<float> values = *changed[index].float32Values();
      values.pop_back();
      changed[index] = Tensor::float32(values, {static_cast<std::int64_t>(values.size())});
      return changed;
    };
  };
  struct Case {
    const char *name;
    std::string session;
    RecordingSession::Replacement replace;
    std::size_t samples;
    const char *message;
  };
  // The sample count decides which session is reached: 8000 samples make 48 frames and run on the
  // 64-frame window, 16000 make 98 and run on the 128-frame one. A replacement for a session that
  // is not run would have no effect, and the case would fail for want of an error.
  const Case cases[] = {
      {"an encoder output one value short", "encoder_6000", shortBy(0), 8000,
       "On-device speaker labeling failed: encoder_6000 returned 127 values, expected 128."},
      {"a frame-rate output one value short", "encoder_30000", shortBy(1), 16000,
       "On-device speaker labeling failed: encoder_30000 returned 1023 values, expected 1024."},
      {"a mask output one value short", "queries_6000", shortBy(3), 8000,
       "On-device speaker labeling failed: queries_6000 returned 47 values, expected 48."},
      {"one tensor of two", "encoder_6000",
       [](const std::vector<Tensor> &tensors) { return std::vector<Tensor>{tensors[0]}; }, 8000,
       "On-device speaker labeling failed: encoder_6000 returned 1 outputs, expected 2."},
      {"integers instead of floats", "queries_6000",
       [](const std::vector<Tensor> &tensors) {
         std::vector<Tensor> changed = tensors;
         // Two int32 values where two floats are expected: the count agrees, so the element type
         // alone causes the refusal, and the message reports equal numbers.
         changed[0] = Tensor::int32(std::vector<std::int32_t>{1, 2}, {1, 2});
         return changed;
       },
       8000, "On-device speaker labeling failed: queries_6000 returned 2 values, expected 2."},
      {"a voice output one value short", "voice_3256", shortBy(0), 48000,
       "On-device speaker labeling failed: voice_3256 returned 47 values, expected 48."},
  };
  const std::vector<float> tones = alternatingTones(6, 1.0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const LoggedModel logged(tiny.assets(), {{c.session, c.replace}});
    try {
      (void)logged.model.diarize(
          std::vector<float>(tones.begin(), tones.begin() + static_cast<std::ptrdiff_t>(c.samples)),
          kRate);
      ADD_FAILURE() << "diarized";
    } catch (const DorvikError &error) {
      EXPECT_EQ(error.errorCase(), DorvikError::Case::predictionFailed);
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

TEST(DorvikPipelineTests, PiecesMustLieInsideTheRecording) {
  const TinyDorvikFolder tiny;
  const Model model(tiny.assets());
  const std::vector<float> samples(samplesForFrames(10), 0.1f);
  const std::vector<float> means(16, 0.0f);
  // The end of a piece is excluded, so Piece{0, 10} is the whole recording. These four run past
  // the last frame, are empty, are reversed and start below zero.
  for (const Piece &piece : {Piece{0, 11}, Piece{5, 5}, Piece{6, 4}, Piece{-1, 3}}) {
    SCOPED_TRACE(piece.first);
    try {
      (void)model.logits(samples, piece, means);
      ADD_FAILURE() << "analysed";
    } catch (const DorvikError &error) {
      EXPECT_STREQ(error.what(), "Invalid audio: a piece outside the recording.");
    }
  }
  const Model::Logits logits = model.logits(samples, Piece{0, 10}, means);
  EXPECT_EQ(logits.presence.size(), 2u);
  EXPECT_EQ(logits.masks.size(), 20u) << "cut to the piece";
  EXPECT_EQ(logits.queries.size(), 16u);

  // A piece longer than the largest window runs on it; frames past the window stay 0.
  const std::vector<float> longer = alternatingTones(10, 0.25);
  ASSERT_GE(longer.size(), samplesForFrames(200));
  const Model::Logits cut = model.logits(longer, Piece{0, 200}, means);
  ASSERT_EQ(cut.masks.size(), 400u);
  // Masks lie query after query with the piece length as stride, so frame 127 of the second query
  // is at 200 + 127. It is the last frame the window covers; a non-zero value there shows that the
  // output reaches the window's edge.
  EXPECT_NE(cut.masks[127], 0.0f);
  EXPECT_NE(cut.masks[200 + 127], 0.0f);
  for (std::size_t f = 128; f < 200; ++f) {
    EXPECT_EQ(cut.masks[f], 0.0f);
    EXPECT_EQ(cut.masks[200 + f], 0.0f);
  }
}

} // namespace
} // namespace vkl::test
