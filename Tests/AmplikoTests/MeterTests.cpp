/*
 * Drives the level meter from raw sample windows up to a whole capture run on a fake ALSA backend.
 * Sines with an exact peak and RMS go into a meter that keeps the newest 2048 frames, and each
 * reading moves a smoothed level towards the window's target, so the number of readings matters as
 * much as the samples. The state tests add time through explicit nanosecond stamps, which decide
 * when a buffer yields a record. The last tests run set-up and metering with injected clocks and a
 * sink that keeps the written JSON lines for checking.
 */
#include "Ampliko/Meter.hpp"

#include "FakeBackend.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

namespace vkl::ampliko {
namespace {

using testing::FakeBackend;
using testing::LineSink;
using testing::makeDevice;

// Time starts away from 0, so a stamp mistaken for an elapsed time would show up in the tests that
// count from here.
constexpr std::uint64_t kStart = 1'000'000'000;

// `frames` frames of `channels` channels; channel c holds a sine of amplitude peaks[c] whose
// period of 64 frames divides the window, so its peak and RMS are exact over 2048 frames.
std::vector<float> sineFrames(const std::vector<double> &peaks, std::size_t frames) {
  std::vector<float> samples(frames * peaks.size());
  for (std::size_t f = 0; f < frames; ++f)
    for (std::size_t c = 0; c < peaks.size(); ++c)
      samples[f * peaks.size() + c] = static_cast<float>(
          peaks[c] * std::sin(2 * std::numbers::pi * static_cast<double>(f % 64) / 64));
  return samples;
}

// The meter state takes raw bytes, so this copies the floats' memory image in native byte order,
// four bytes per sample.
std::vector<std::uint8_t> bytesOf(const std::vector<float> &samples) {
  std::vector<std::uint8_t> bytes(samples.size() * sizeof(float));
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

// A rising level closes 68 % of the gap to its target at each reading. From 0 towards 100 that
// gives 68, then 68 + 0.68 × 32 = 89.76, then 96.72 and 98.95.
TEST(MeterTests, LevelsFollowTheSmoothingTable) {
  struct Case {
    const char *name;
    double peak;
    int records;
    std::vector<double> levels; // after each record, to two decimals
  };
  const Case cases[] = {
      {"full-scale sine rises", 1.0, 4, {68, 89.76, 96.72, 98.95}},
      {"silence stays at 0", 0.0, 2, {0, 0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    WebAudioFrequencyMeter meter(1);
    const auto samples = sineFrames({c.peak}, 2048);
    for (int r = 0; r < c.records; ++r) {
      // These 2048 frames replace the whole window, so the target stays constant and any change
      // between records comes from the smoothing.
      meter.appendInterleaved(samples.data(), 2048, 1);
      EXPECT_NEAR(meter.levels(0)[0], c.levels[static_cast<std::size_t>(r)], 0.005);
    }
  }
}

// Falling is slower than rising: each reading keeps 84 % of the level when the target is 0. Four
// loud readings reach 98.95, and 98.95 × 0.84 = 83.12, then 69.82, 58.65 and 49.27.
TEST(MeterTests, SilenceAfterFullScaleFallsSlowly) {
  WebAudioFrequencyMeter meter(1);
  const auto loud = sineFrames({1.0}, 2048);
  for (int r = 0; r < 4; ++r) {
    meter.appendInterleaved(loud.data(), 2048, 1);
    // The result is dropped on purpose. Reading is what advances the smoothing, so without this
    // call the level would still be 0 when the silence starts.
    meter.levels(0);
  }
  const std::vector<float> silence(2048, 0.0f);
  for (const double expected : {83.12, 69.82, 58.65, 49.27}) {
    meter.appendInterleaved(silence.data(), 2048, 1);
    EXPECT_NEAR(meter.level(0), expected, 0.005);
  }
}

TEST(MeterTests, QuieterSinesSettleOnTheirTargets) {
  struct Case {
    const char *name;
    double peak;
    double target;
  };
  const Case cases[] = {{"peak 0.1", 0.1, 68.90}, {"peak 0.01", 0.01, 35.57}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    WebAudioFrequencyMeter meter(1);
    const auto samples = sineFrames({c.peak}, 2048);
    meter.appendInterleaved(samples.data(), 2048, 1);
    // The first reading rises by the rising coefficient, then the level settles on the target.
    EXPECT_NEAR(meter.level(0), c.target * 0.68, 0.01);
    double level = 0;
    // No samples are added here: repeated readings of an unchanged window still move the level.
    // Each one leaves 32 % of the remaining gap, so after 60 of them nothing measurable is left.
    for (int r = 0; r < 60; ++r)
      level = meter.level(0);
    EXPECT_NEAR(level, c.target, 0.005);
  }
}

TEST(MeterTests, WindowHoldsTheNewestFramesInOrder) {
  WebAudioFrequencyMeter meter(2);
  // Interleaved pairs: channel 0 receives 1, 2, 3 and channel 1 receives 10, 20, 30. They take the
  // newest places 2045 to 2047, and everything before them is still the initial 0.
  const float first[] = {1, 10, 2, 20, 3, 30};
  meter.appendInterleaved(first, 3, 2);
  EXPECT_EQ(meter.orderedSample(0, 2044), 0.0f);
  EXPECT_EQ(meter.orderedSample(0, 2045), 1.0f);
  EXPECT_EQ(meter.orderedSample(1, 2047), 30.0f);
  // A source with fewer channels than the meter is ignored; extra source channels are skipped.
  const float mono[] = {9};
  meter.appendInterleaved(mono, 1, 1);
  EXPECT_EQ(meter.orderedSample(0, 2047), 3.0f);
  // Channel 0 takes 4 and channel 1 takes 40; the 400 has no channel in this meter. Reading the
  // frame with a stride of 2 instead of 3 would only go wrong from a second frame on.
  const float wide[] = {4, 40, 400};
  meter.appendInterleaved(wide, 1, 3);
  EXPECT_EQ(meter.orderedSample(1, 2047), 40.0f);
  // Both samples of frame f hold the value f. Of 2050 frames the window keeps 2048, so frames 0
  // and 1 drop out, the oldest value left is 2 and the newest is 2049.
  std::vector<float> many(2 * 2050);
  for (std::size_t i = 0; i < many.size(); ++i)
    many[i] = static_cast<float>(i / 2);
  meter.appendInterleaved(many.data(), 2050, 2);
  EXPECT_EQ(meter.orderedSample(0, 0), 2.0f);
  EXPECT_EQ(meter.orderedSample(0, 2047), 2049.0f);
}

TEST(MeterTests, SampleThatIsNotFiniteCountsAsSilence) {
  WebAudioFrequencyMeter meter(1);
  const std::vector<float> samples(2048, std::numeric_limits<float>::quiet_NaN());
  meter.appendInterleaved(samples.data(), 2048, 1);
  EXPECT_EQ(meter.level(0), 0.0);
  const auto loud = sineFrames({1.0}, 2048);
  // A NaN that reached the smoothed level would stay there, since every later step builds on the
  // previous level. A first rise of exactly 68 shows that the level was still a plain 0.
  meter.appendInterleaved(loud.data(), 2048, 1);
  EXPECT_NEAR(meter.level(0), 68, 0.005);
}

// At most 60 records a second are written, so 16,666,667 ns must pass since the last one;
// 16,666,666 ns is just too early. The gap counts from the actual emission: after the late record
// at 80 ms, the buffer at 90 ms gives none, although a fixed grid of sixtieths would have had one
// due. A long pause yields one record, not several to catch up.
TEST(MeterTests, RecordsAreCappedAndCounted) {
  MeterState state(0, 1, kStart);
  const auto buffer = bytesOf(sineFrames({0.5}, 480));
  struct Step {
    std::uint64_t after;                   // nanoseconds since the state was created
    std::optional<std::uint64_t> sequence; // the record's sequence, none when no record
  };
  const Step steps[] = {
      {10'000'000, std::nullopt},
      {16'666'666, std::nullopt},
      {16'666'667, 1},
      {26'000'000, std::nullopt},
      {33'333'334, 2},
      {80'000'000, 3},
      {90'000'000, std::nullopt},
  };
  for (const auto &step : steps) {
    SCOPED_TRACE(step.after);
    const auto record = state.handleBuffer(buffer, kStart + step.after);
    // This has to be an ASSERT, because the record is dereferenced below when a sequence is
    // expected.
    ASSERT_EQ(record.has_value(), step.sequence.has_value());
    if (!record)
      continue;
    EXPECT_EQ((*record)["sequence"], *step.sequence);
    EXPECT_EQ((*record)["timestampNanos"], kStart + step.after);
    EXPECT_EQ((*record)["frames"], 480);
    EXPECT_EQ((*record)["channelCount"], 1);
    EXPECT_EQ((*record)["type"], "levels");
    EXPECT_EQ((*record)["protocolVersion"], 1);
    EXPECT_EQ((*record)["sampleFormat"], "Float32");
    EXPECT_EQ((*record)["layout"], "interleaved");
  }
  // The sequence counts records, not buffers: seven buffers went in and three records came out.
  EXPECT_EQ(state.sequence, 3u);
}

TEST(MeterTests, ShortBuffersChangeNothing) {
  MeterState state(0, 2, kStart);
  // A frame of two Float32 channels takes 8 bytes, so 7 bytes hold no whole frame.
  const std::vector<std::uint8_t> seven(7, 0x7f);
  EXPECT_FALSE(state.handleBuffer(seven, kStart + 50'000'000).has_value());
  // The emission time must stay put even though 50 ms have passed and a record was due. Otherwise
  // the usable buffer below, stamped with the same instant, would be held back by the rate cap.
  EXPECT_EQ(state.lastEmit, kStart);
  EXPECT_EQ(state.frequencyMeter.orderedSample(0, 2047), 0.0f);
  // A trailing partial frame is ignored.
  auto bytes = bytesOf({0.5f, 0.25f});
  bytes.push_back(1);
  const auto record = state.handleBuffer(bytes, kStart + 50'000'000);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ((*record)["frames"], 1);
}

// Channel 0 selects all channels and the level is the loudest of them; 1 and up select a single
// channel, counted from 1. The record still lists a level for both channels, with 0 for the one
// that is not metered.
TEST(MeterTests, SelectedChannelDecidesLevelAndSmoothing) {
  struct Case {
    const char *name;
    std::int64_t channel;
    bool firstZero, secondZero;
    bool levelIsSecond;
  };
  const Case cases[] = {
      {"all channels: the loudest", 0, false, false, true},
      {"channel 2 only", 2, true, false, true},
      {"channel 1 only", 1, false, true, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    MeterState state(c.channel, 2, kStart);
    const auto buffer = bytesOf(sineFrames({0.1, 1.0}, 2048));
    const auto record = state.handleBuffer(buffer, kStart + 20'000'000);
    ASSERT_TRUE(record.has_value());
    const std::vector<double> levels = (*record)["levels"];
    ASSERT_EQ(levels.size(), 2u);
    EXPECT_EQ(levels[0] == 0, c.firstZero);
    EXPECT_EQ(levels[1] == 0, c.secondZero);
    EXPECT_EQ((*record)["level"].get<double>(), c.levelIsSecond ? levels[1] : levels[0]);
  }
  // Channel 1's smoothing never advances while channel 2 is metered.
  MeterState state(2, 2, kStart);
  const auto buffer = bytesOf(sineFrames({1.0, 1.0}, 2048));
  for (int r = 1; r <= 3; ++r)
    state.handleBuffer(buffer, kStart + static_cast<std::uint64_t>(r) * 20'000'000);
  // Here the argument is a channel index from 0, so this reads channel 1 for the first time and
  // gets the first rise of 68. Had the three records advanced it as well, it would read 98.95.
  EXPECT_NEAR(state.frequencyMeter.level(0), 68, 0.005);
}

// The count is the rate divided by 60 and rounded down, but not below 256: 22050 gives 367.5 and
// so 367, while 8000 gives 133 and is raised to 256. A rate of 1e12 would need more frames than 32
// bits can count, and it throws.
TEST(MeterTests, FallbackBufferIsASixtiethOfASecond) {
  struct Case {
    double rate;
    std::uint32_t frames;
  };
  for (const auto &c : {Case{44100, 735}, Case{22050, 367}, Case{8000, 256}, Case{48000, 800}}) {
    SCOPED_TRACE(c.rate);
    EXPECT_EQ(fallbackFramesPerBuffer(c.rate, "d"), c.frames);
  }
  EXPECT_THROW(fallbackFramesPerBuffer(1e12, "d"), MeterFailure);
}

// Reduces the written lines to one name each: the phase of a status record, or the type of any
// other, so that "ready" appears in sequence with the phases.
std::vector<std::string> phasesOf(const LineSink &sink) {
  std::vector<std::string> phases;
  for (const auto &line : sink.lines) {
    const auto record = nlohmann::json::parse(line);
    phases.push_back(record["type"] == "status" ? record["phase"].get<std::string>()
                                                : record["type"].get<std::string>());
  }
  return phases;
}

// Each phase is announced before its step is tried, so the last phase in the list names the step
// that failed. The channel and rate checks run after the match but before a queue is created,
// which is why those cases end at "matched-device".
TEST(MeterTests, SetUpFailuresComeAfterTheirStatusRecords) {
  struct Case {
    const char *name;
    std::int64_t channel;
    std::vector<DeviceInfo> devices;
    int newQueueStatus, selectStatus, allocateStatus, startStatus;
    std::vector<std::string> phases;
    std::string message;
  };
  const DeviceInfo mic = makeDevice(1, "hw:M", "Mic", 2, 44100);
  DeviceInfo silentRate = mic;
  silentRate.nativeSampleRate = 0;
  // NaN compares false with everything, so a plain test for a rate of 0 or less would let it
  // through.
  DeviceInfo nanRate = mic;
  nanRate.nativeSampleRate = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::string> throughMatched = {"matching-device", "matched-device"};
  const Case cases[] = {
      {"negative channel", -1, {mic}, 0, 0, 0, 0, {"matching-device"}, "Invalid --channel"},
      {"no device",
       0,
       {},
       0,
       0,
       0,
       0,
       {"matching-device"},
       "No ALSA input device matched the requested identifier"},
      {"channel above the device's",
       3,
       {mic},
       0,
       0,
       0,
       0,
       throughMatched,
       "Device 'Mic' exposes 2 input channels, not channel 3"},
      {"rate of 0",
       0,
       {silentRate},
       0,
       0,
       0,
       0,
       throughMatched,
       "Device 'Mic' did not report a usable native sample rate"},
      {"rate not a number",
       0,
       {nanRate},
       0,
       0,
       0,
       0,
       throughMatched,
       "Device 'Mic' did not report a usable native sample rate"},
      {"queue not created",
       0,
       {mic},
       -12,
       0,
       0,
       0,
       {"matching-device", "matched-device", "creating-queue"},
       "snd_pcm_hw_params_malloc failed: -12"},
      {"device not selected",
       0,
       {mic},
       0,
       -22,
       0,
       0,
       {"matching-device", "matched-device", "creating-queue", "selecting-device"},
       "Could not select ALSA device 'Mic': -22"},
      {"buffers not allocated",
       0,
       {mic},
       0,
       0,
       -5,
       0,
       {"matching-device", "matched-device", "creating-queue", "selecting-device",
        "allocating-buffers"},
       "snd_pcm_hw_params failed: -5"},
      {"not started",
       0,
       {mic},
       0,
       0,
       0,
       -77,
       {"matching-device", "matched-device", "creating-queue", "selecting-device",
        "allocating-buffers", "starting-queue"},
       "snd_pcm_start failed: -77"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackend backend;
    backend.devices = c.devices;
    // The arguments set nothing but the channel, so the device comes from the backend's default,
    // which is the id of the microphone above.
    backend.defaultID = 1;
    backend.newQueueStatus = c.newQueueStatus;
    backend.selectStatus = c.selectStatus;
    backend.allocateStatus = c.allocateStatus;
    backend.startStatus = c.startStatus;
    Arguments arguments;
    arguments.channel = c.channel;
    LineSink sink;
    try {
      prepareMeter(backend, arguments, sink, [] { return kStart; });
      ADD_FAILURE() << "set-up succeeded";
    } catch (const MeterFailure &failure) {
      EXPECT_EQ(failure.what(), c.message);
    }
    EXPECT_EQ(phasesOf(sink), c.phases);
    // A negative channel is refused before the device inventory is read at all.
    if (c.channel < 0) {
      EXPECT_EQ(backend.inventoryReads, 0);
    }
  }
}

TEST(MeterTests, OpensTheDeviceAndMetersItsBuffers) {
  FakeBackend backend;
  backend.devices = {makeDevice(1, "hw:M", "Mic", 2, 44100)};
  backend.defaultID = 1;
  const auto buffer = bytesOf(sineFrames({0.0, 1.0}, 735));
  // Three whole buffers, then three bytes that do not even fill one sample.
  backend.buffers = {buffer, buffer, buffer, {1, 2, 3}};
  Arguments arguments;
  arguments.channel = 2;
  LineSink sink;
  std::uint64_t now = kStart;
  const MonotonicClock clock = [&] { return now; };
  PreparedMeter meter = prepareMeter(backend, arguments, sink, clock);
  EXPECT_EQ(phasesOf(sink),
            (std::vector<std::string>{"matching-device", "matched-device", "creating-queue",
                                      "selecting-device", "allocating-buffers", "starting-queue",
                                      "ready"}));
  const char *const messages[] = {
      "Matching ALSA input device",
      "Matched ALSA input device 'Mic' with 2 channel(s)",
      "Creating ALSA input queue for 'Mic'",
      "Selecting ALSA input device 'Mic'",
      "Allocating ALSA input buffers for 'Mic'",
      "Starting ALSA input queue for 'Mic'",
  };
  for (std::size_t i = 0; i < std::size(messages); ++i) {
    SCOPED_TRACE(messages[i]);
    const auto status = nlohmann::json::parse(sink.lines[i]);
    EXPECT_EQ(status.size(), 3u);
    EXPECT_EQ(status["type"], "status");
    EXPECT_EQ(status["message"], messages[i]);
  }
  EXPECT_EQ(backend.log->selectedUID, "hw:M");
  // 44100 / 60 = 735 frames, each of two 4-byte samples, makes 5880 bytes. Both channels are
  // opened although only channel 2 is metered.
  EXPECT_EQ(backend.log->bufferBytes, 735u * 4 * 2);
  EXPECT_EQ(backend.log->bufferCount, 3u);
  EXPECT_TRUE(backend.log->started);
  const auto ready = nlohmann::json::parse(sink.lines[6]);
  // Compares the whole object, so a field added to the ready record fails here until it is listed.
  EXPECT_EQ(ready, (nlohmann::json{{"ok", true},
                                   {"type", "ready"},
                                   {"helperVersion", "0.2.5"},
                                   {"protocolVersion", 1},
                                   {"device", deviceJSON(backend.devices[0])},
                                   {"selectedChannel", 2},
                                   {"openedChannelCount", 2},
                                   {"sampleFormat", "Float32"},
                                   {"layout", "interleaved"}}));

  // Buffers 10 ms apart: a record with every second buffer, the short one skipped.
  sink.lines.clear();
  // Each reading of the clock moves it on by 10 ms. The record falls at 20 ms; at 30 ms only 10 ms
  // have passed since then, and at 40 ms one would be due but the buffer holds no whole frame.
  const MonotonicClock stepping = [&] { return now += 10'000'000; };
  runMeter(meter, sink, stepping);
  ASSERT_EQ(sink.lines.size(), 1u);
  const auto record = nlohmann::json::parse(sink.lines[0]);
  EXPECT_EQ(record["sequence"], 1);
  EXPECT_EQ(record["levels"][0], 0.0);
  // Two buffers fill 1470 of the window's 2048 frames, so the peak and RMS are not the exact ones
  // of a full window and the test asks only for a level above 0.
  EXPECT_GT(record["level"].get<double>(), 0.0);
  EXPECT_EQ(record["level"], record["levels"][1]);
}

} // namespace
} // namespace vkl::ampliko
