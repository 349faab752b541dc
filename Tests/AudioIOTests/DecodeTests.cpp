/*
 * Runs the decoder end to end on files made in a temporary folder: written formats, channel
 * mixing, resampling, wrong headers, refusals, threads and in-memory bytes. Most tests write a
 * known tone, decode it to mono or to separate channels, and compare length, level and frequency
 * with values worked out from the input. Where nothing should alter the samples, the comparison is
 * exact. Several tests put the streaming reader through the same cases, so that both ways of
 * reading keep the same rules.
 */
#include "AudioIO/AudioIO.hpp"

#include <cmath>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <limits>
#include <sys/stat.h>
#include <thread>

#include "AudioFixtures/Files.hpp"
#include "AudioFixtures/Media.hpp"
#include "AudioFixtures/Tones.hpp"
#include "AudioFixtures/WAVBytes.hpp"
#include "AudioIO/Internal/TemporaryFile.hpp"
#include "AudioIO/Resample.hpp"
#include "AudioIO/StreamingReader.hpp"

namespace vkl {
namespace {

using fixtures::TemporaryFolder;

constexpr double kToneHz = 440;
constexpr float kAmplitude = 0.5f;
// The RMS of a sine is its peak over the square root of two, here 0.5 / 1.414 = 0.354.
const double kToneRMS = kAmplitude / std::sqrt(2.0);

// Runs `decode` and returns the message of its error, checking on the way that the case is
// decodeFailed. A decode that succeeds gives "(no error)", which matches no expected message.
// Exceptions of other types pass through and fail the test.
std::string decodeError(const std::function<void()> &decode) {
  try {
    decode();
  } catch (const AudioIOError &error) {
    EXPECT_EQ(error.errorCase(), AudioIOErrorCase::decodeFailed);
    return error.message();
  }
  return "(no error)";
}

// The middle of a decoded signal, away from encoder priming and padding at the ends.
std::span<const float> middle(const std::vector<float> &samples) {
  // 16000 samples give the 8000 that start at index 4000. The result is a view into `samples`, so
  // the vector must outlive it.
  const std::size_t quarter = samples.size() / 4;
  return std::span<const float>(samples).subspan(quarter, samples.size() / 2);
}

TEST(DecodeTests, RoundTripsAToneThroughEveryWrittenFormat) {
  TemporaryFolder folder;
  const std::vector<float> stereo = fixtures::tone(kToneHz, 1.0, 44100, kAmplitude, 2);
  struct Case {
    const char *name;
    const char *codec;
  };
  const Case cases[] = {
      {"tone.wav", "pcm_s16le"},  {"tone.m4a", "aac"},       {"tone.mp4", "aac"},
      {"tone.aac", "aac"},        {"tone.caf", "pcm_s16le"}, {"tone.aif", "pcm_s16be"},
      {"tone.AIFF", "pcm_s16be"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = folder.file(c.name);
    // The format passed is wav() for every file, yet the probe expects the codec that belongs to
    // the extension. A known extension therefore decides what is written, whatever its case, and
    // the AIFF names get big-endian samples.
    AudioIO::write(stereo, 44100, 2, path, AudioFileFormat::wav());
    const fixtures::AudioProbe probe = fixtures::probeAudio(path);
    EXPECT_EQ(probe.codec, c.codec);
    EXPECT_EQ(probe.channels, 2);
    EXPECT_EQ(probe.sampleRate, 44100);

    const std::vector<float> mono = AudioIO::decode(path, 16000);
    // Where the container records the encoder's priming and padding they are left out; ADTS
    // records neither.
    EXPECT_GE(mono.size(), 15990u);
    // The upper bound leaves 1200 samples, 75 ms at 16 kHz, for priming and padding that stay in
    // the result.
    EXPECT_LE(mono.size(), 16000u + 1200u);
    // Two equal channels give the level of each, not the power of both.
    EXPECT_NEAR(fixtures::rms(middle(mono)), kToneRMS, 0.02);
    EXPECT_NEAR(fixtures::dominantFrequency(middle(mono), 16000), kToneHz, 5);

    const auto channels = AudioIO::decodeChannels(path, 48000);
    ASSERT_EQ(channels.size(), 2u);
    // One second at 48 kHz, with 2700 samples or about 56 ms of slack for the same encoder delay.
    EXPECT_NEAR(static_cast<double>(channels[1].size()), 48000, 2700);
    EXPECT_NEAR(fixtures::rms(middle(channels[1])), kToneRMS, 0.02);
  }
}

TEST(DecodeTests, MixesEveryChannelIntoMonoAtTheLoudestChannelsLevel) {
  TemporaryFolder folder;
  struct Case {
    const char *name;
    std::vector<double> frequencies;
    // Expected RMS of the mono mix, checked to within 2 percent.
    double rms;
    float amplitude = kAmplitude;
  };
  // An amplitude of 0.5 lowered by 3 dB is 0.354, so each channel of that row has an RMS of 0.25.
  // The mix must come out at 0.25 too, not at the 0.354 of the sound before the upmix.
  const double constantPower = kAmplitude * std::sqrt(0.5);
  // Two different tones at 0.9: their sum peaks past full scale.
  const std::vector<double> loudTones = {kToneHz, kToneHz * 1.5};
  const std::vector<float> loud = fixtures::channelTones(loudTones, 0.5, 44100, 0.9f);
  // Finds the peak of the plain sum over interleaved stereo pairs. Two different tones of
  // amplitude 0.9 have an RMS of 0.636 each, and their powers add up to an RMS of 0.9 for the sum.
  // Scaling that sum so that its peak lands on 1 divides the RMS by the same peak, which gives the
  // row's expected 0.9 / loudSumPeak.
  double loudSumPeak = 0;
  for (std::size_t i = 0; i + 1 < loud.size(); i += 2)
    loudSumPeak = std::max(loudSumPeak, std::fabs(static_cast<double>(loud[i]) + loud[i + 1]));
  const Case cases[] = {
      // A voice in one channel keeps its level instead of being halved by a silent neighbour.
      {"stereo, right silent", {kToneHz, 0}, kToneRMS},
      {"stereo, left silent", {0, kToneHz}, kToneRMS},
      // Equal channels give the sound at its own level, however many carry it.
      {"stereo, equal channels", {kToneHz, kToneHz}, kToneRMS},
      {"5.1, tone in the last channel", {0, 0, 0, 0, 0, kToneHz}, kToneRMS},
      {"5.1, tone in every channel",
       {kToneHz, kToneHz, kToneHz, kToneHz, kToneHz, kToneHz},
       kToneRMS},
      // A constant-power upmix (each channel 3 dB down) gives the level each channel holds.
      {"stereo, constant-power upmix",
       {kToneHz, kToneHz},
       kToneRMS * std::sqrt(0.5),
       static_cast<float>(constantPower)},
      // At the loudest channel's power their sum would pass full scale: the mix stops there.
      {"stereo, two loud tones", loudTones, 0.9 / loudSumPeak, 0.9f},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto channels = static_cast<int>(c.frequencies.size());
    const std::string path = folder.file(std::string(c.name) + ".wav");
    fixtures::writeFile(
        path, fixtures::pcm16WAV(fixtures::channelTones(c.frequencies, 0.5, 44100, c.amplitude),
                                 44100, channels));
    const std::vector<float> mono = AudioIO::decode(path, 16000);
    // Half a second at 16 kHz is 8000 samples, whatever the number of channels.
    EXPECT_NEAR(static_cast<double>(mono.size()), 8000, 1);
    EXPECT_NEAR(fixtures::rms(middle(mono)), c.rms, c.rms * 0.02);
    EXPECT_NEAR(fixtures::dominantFrequency(middle(mono), 16000), kToneHz, 5);
    EXPECT_LE(*std::max_element(mono.begin(), mono.end()), 1.0f + 1e-3f);
  }
}

TEST(DecodeTests, MixesChannelsThatPartlyCancelAsTheirPlainSum) {
  TemporaryFolder folder;
  // As fractions of 32768 these are about 0.1, -0.2, 0.3, -0.4, -0.5 and 0.6. They add up to
  // -3277, or -0.1, far below the 0.6 of the loudest channel.
  const std::vector<std::int16_t> frame = {3277, -6554, 9830, -13107, -16384, 19661};
  std::vector<std::int16_t> ints;
  for (int i = 0; i < 100; ++i) {
    ints.insert(ints.end(), frame.begin(), frame.end());
  }
  const std::string path = folder.file("six.wav");
  fixtures::writeFile(path, fixtures::riffWave({fixtures::fmtChunk(1, 6, 16000, 16),
                                                fixtures::dataChunk(fixtures::int16Bytes(ints))}));
  // The loudest channel has more power than the sum, and the sum is not raised to it.
  float sum = 0;
  // Every sample is a multiple of 1/32768 and the partial sums stay below 1, so float adds them
  // without rounding. That, and equal source and target rates, allows the exact comparison below.
  for (std::int16_t v : frame) {
    sum += static_cast<float>(v) / 32768.0f;
  }
  const std::vector<float> mono = AudioIO::decode(path, 16000);
  ASSERT_EQ(mono.size(), 100u);
  for (float x : mono) {
    ASSERT_EQ(x, sum);
  }
  const auto channels = AudioIO::decodeChannels(path, 16000);
  ASSERT_EQ(channels.size(), 6u);
  // Channel 4 holds the fifth value of the frame, -16384 / 32768 = -0.5. Index 7 could be any
  // frame, since all 100 are alike.
  EXPECT_EQ(channels[4][7], -0.5f);
}

TEST(DecodeTests, KeepsARecordingShorterThanTheResamplersFilterAtEveryRate) {
  TemporaryFolder folder;
  for (const std::size_t frames :
       {std::size_t{1}, std::size_t{2}, std::size_t{10}, std::size_t{31}, std::size_t{100}}) {
    const std::string path = folder.file(std::to_string(frames) + ".wav");
    fixtures::writeFile(path, fixtures::pcm16WAV(std::vector<float>(frames, 0.25f), 16000, 1));
    for (const double rate : {8000.0, 16000.0, 22050.0, 44100.0, 48000.0}) {
      SCOPED_TRACE(std::to_string(frames) + " frames at " + std::to_string(rate));
      // 100 frames at 44100 Hz come to 275.6 and one frame at 8000 Hz to 0.5, so the result may
      // differ by up to one sample for rounding.
      const double expected = static_cast<double>(frames) * rate / 16000;
      EXPECT_NEAR(static_cast<double>(AudioIO::decode(path, rate).size()), expected, 1.0);
      StreamingReader reader(path, rate, 1);
      std::size_t streamed = 0;
      // Chunks of 7 spread even a short recording over several calls, so samples lost between
      // chunks or at the final flush would show in the total. The loop ends when the reader
      // returns no chunk.
      while (auto chunk = reader.next(7))
        streamed += chunk->size();
      EXPECT_NEAR(static_cast<double>(streamed), expected, 1.0);
    }
  }
}

TEST(DecodeTests, DecodesTheAudioOfAVideoFile) {
  TemporaryFolder folder;
  const std::string path = folder.file("clip.mp4");
  fixtures::writeVideoWithAudio(path, fixtures::tone(kToneHz, 1.0, 48000, kAmplitude), 48000);
  // Makes sure the fixture really holds a video stream; without one this would only repeat the
  // plain AAC case.
  ASSERT_TRUE(fixtures::probeAudio(path).hasVideo);
  const std::vector<float> mono = AudioIO::decode(path, 16000);
  EXPECT_NEAR(static_cast<double>(mono.size()), 16000, 700);
  EXPECT_NEAR(fixtures::rms(middle(mono)), kToneRMS, 0.02);
  EXPECT_NEAR(fixtures::dominantFrequency(middle(mono), 16000), kToneHz, 5);
}

TEST(DecodeTests, ReadsToTheEndOfTheStreamWhateverTheHeaderEstimates) {
  TemporaryFolder folder;
  const std::vector<float> tone = fixtures::tone(kToneHz, 3.0, 16000, kAmplitude);
  // A streamed WAV whose sizes say "unknown" (all ones): the length is only an estimate.
  auto bytes = fixtures::riffWave(
      {fixtures::fmtChunk(1, 1, 16000, 16), fixtures::RIFFChunk{"data", {}, 0xFFFFFFFFu}});
  const auto body = fixtures::pcm16WAV(tone, 16000, 1);
  // Skips the 44 header bytes of a plain PCM WAV (12 for RIFF, 24 for the format chunk, 8 for the
  // data header), so that the samples directly follow the data header of unknown size.
  bytes.insert(bytes.end(), body.begin() + 44, body.end());
  const std::string path = folder.file("streamed.wav");
  fixtures::writeFile(path, bytes);
  EXPECT_EQ(AudioIO::decode(path, 16000).size(), tone.size());

  // ADTS carries no length at all; FFmpeg estimates one from the bit rate.
  const std::string adts = folder.file("long.aac");
  AudioIO::write(tone, 16000, 1, adts, AudioFileFormat::wav());
  // Only a lower bound holds here, because the encoder's priming and padding remain in an ADTS
  // decode.
  EXPECT_GE(AudioIO::decode(adts, 16000).size(), tone.size());
}

TEST(DecodeTests, HoldsTheWholeDecodeInOneArrayOfItsLength) {
  // 40 s at 960 kHz: 38.4 million samples, past the 2^25 that a doubling array would have
  // started from, so a doubled one would hold room for 67 million.
  constexpr double kRate = 960000;
  TemporaryFolder folder;
  const std::string path = folder.file("long.wav");
  // The file is stored at 8 kHz, only 320000 samples, and grows 120 times in the decode.
  AudioIO::write(fixtures::tone(kToneHz, 40.0, 8000, kAmplitude), 8000, 1, path,
                 AudioFileFormat::wav());
  const std::vector<float> samples = AudioIO::decode(path, kRate);
  EXPECT_NEAR(static_cast<double>(samples.size()), 40.0 * kRate, kRate / 100);
  // Room for the length the header states and a little more, never for twice the audio.
  EXPECT_LE(samples.capacity(), samples.size() + samples.size() / 32 + 2 * 4096)
      << "room for " << samples.capacity() << " samples";
}

TEST(DecodeTests, RefusesWhatItCannotDecodeWithTheRightMessage) {
  TemporaryFolder folder;
  const std::string tonePath = folder.file("tone.m4a");
  AudioIO::write(fixtures::tone(kToneHz, 2.0, 44100, kAmplitude), 44100, 1, tonePath,
                 AudioFileFormat::wav());
  auto full = fixtures::readFile(tonePath);
  const std::string truncated = folder.file("truncated.m4a");
  // The tone must encode to at least 4000 bytes, or the end of this range would lie past the
  // vector.
  fixtures::writeFile(truncated, std::vector<std::uint8_t>(full.begin(), full.begin() + 4000));
  const std::string empty = folder.file("empty.wav");
  fixtures::writeFile(empty, {});
  const std::string text = folder.file("notes.wav");
  // The name says WAV but the content is text: the extension alone must not make a file
  // acceptable.
  fixtures::writeFile(text, {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '\n'});
  const std::string zeroLength = folder.file("zero.wav");
  fixtures::writeFile(zeroLength, fixtures::pcm16WAV({}, 16000, 1));
  const std::string videoOnly = folder.file("silent-film.mp4");
  fixtures::writeVideoOnly(videoOnly, 1.0);
  const std::string good = folder.file("good.wav");
  fixtures::writeFile(good, fixtures::pcm16WAV(fixtures::tone(kToneHz, 0.1, 16000), 16000, 1));
  const std::string fast = folder.file("fast.wav");
  fixtures::writeFile(fast, fixtures::pcm16WAV(std::vector<float>(100, 0.1f), 2000000, 1));

  struct Case {
    const char *name;
    std::string path;
    double rate;
    std::string message;
  };
  // The target rate rows use a readable file, so only the rate can be refused. Both entry points
  // must give the same message for every row.
  const Case cases[] = {
      {"missing file", folder.file("missing.wav"), 16000, "No such file or directory"},
      {"a folder", folder.path(), 16000, "Is a directory"},
      {"empty file", empty, 16000, "Invalid data found when processing input"},
      {"text file", text, 16000, "Invalid data found when processing input"},
      {"truncated AAC", truncated, 16000, "Invalid data found when processing input"},
      {"rate 0", good, 0, "cannot build converter"},
      {"rate NaN", good, std::numeric_limits<double>::quiet_NaN(), "cannot build converter"},
      {"rate above 1 MHz", good, 2e6, "cannot build converter"},
      {"source rate above 1 MHz", fast, 16000, "cannot build converter"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeError([&] { AudioIO::decode(c.path, c.rate); }), c.message);
    EXPECT_EQ(decodeError([&] { AudioIO::decodeChannels(c.path, c.rate); }), c.message);
  }
  // No audio is no error here: the callers word it.
  for (const std::string &path : {zeroLength, videoOnly}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(AudioIO::decode(path, 16000).empty());
    const auto channels = AudioIO::decodeChannels(path, 16000);
    // Without audio decodeChannels still returns one channel, an empty one, so callers may index
    // the first channel. The streaming reader opens the file normally and gives nothing on its
    // first call.
    ASSERT_EQ(channels.size(), 1u);
    EXPECT_TRUE(channels[0].empty());
    EXPECT_FALSE(StreamingReader(path, 16000).nextChannels(4096));
  }
  // Rates far apart ask for a buffer the decoder refuses to size.
  const std::string slow = folder.file("slow.wav");
  // At 1 Hz in and 1 MHz out, each input frame becomes a million samples. Both rates pass the
  // converter's limits, as the different message shows, and the refusal comes at the buffers.
  fixtures::writeFile(slow, fixtures::pcm16WAV(std::vector<float>(64, 0.1f), 1, 1));
  EXPECT_EQ(decodeError([&] { AudioIO::decode(slow, 1e6); }), "cannot build buffers");
}

// What `open` says of a FIFO. One that waits for a writer is released by opening the FIFO's
// other end, so the test ends either way.
std::string refusalOfFIFO(const std::string &fifo, const std::function<std::string()> &open) {
  // The open runs on its own thread because it may block. A future from std::async waits for its
  // task when destroyed, so returning on timeout without releasing the thread would hang the test.
  auto result = std::async(std::launch::async, open);
  if (result.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
    // Opening the write end lets a blocked open for reading return, and closing it gives that
    // reader end of file. The get() that follows waits for the task, and its answer is dropped in
    // favour of the text that marks the wait.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (writer >= 0)
      ::close(writer);
    result.get();
    return "(waited on the FIFO)";
  }
  return result.get();
}

TEST(DecodeTests, RefusesAFIFOInsteadOfWaitingForAWriter) {
  TemporaryFolder folder;
  const std::string fifo = folder.file("pipe.wav");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char *name;
    std::function<void()> open;
    std::string message;
  };
  // The streaming reader puts "open", and the path before the reason, while the two decode calls
  // give the reason alone.
  const Case cases[] = {
      {"decode", [&] { AudioIO::decode(fifo, 16000); }, "not a regular file"},
      {"decodeChannels", [&] { AudioIO::decodeChannels(fifo, 16000); }, "not a regular file"},
      {"streaming reader", [&] { StreamingReader reader(fifo, 16000); },
       "open " + fifo + ": not a regular file"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusalOfFIFO(fifo,
                            [&] {
                              try {
                                c.open();
                              } catch (const AudioIOError &error) {
                                return error.message();
                              }
                              // The lambda's return type is deduced, so both returns must have the
                              // same type; a bare literal here would not compile.
                              return std::string("(no error)");
                            }),
              c.message);
  }
}

TEST(DecodeTests, DecodesOnSeveralThreadsAtOnce) {
  TemporaryFolder folder;
  const std::vector<float> tone = fixtures::tone(kToneHz, 1.0, 44100, kAmplitude, 2);
  const std::vector<std::string> names = {"a.m4a", "b.wav", "c.caf", "d.aac"};
  std::vector<std::vector<float>> serial;
  for (const auto &name : names) {
    AudioIO::write(tone, 44100, 2, folder.file(name), AudioFileFormat::wav());
    serial.push_back(AudioIO::decode(folder.file(name), 16000));
  }
  // Sized before any thread starts, so each thread writes its own element and the vector never
  // reallocates under them.
  std::vector<std::vector<float>> parallel(names.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The index is captured by value because the loop moves on while the thread runs; the rest is
    // captured by reference and outlives the joins. Even indexes decode by path, odd ones from
    // bytes.
    threads.emplace_back([&, i] {
      // Bytes too, so the temporary files of simultaneous decodes must not collide.
      parallel[i] = i % 2 == 0 ? AudioIO::decode(folder.file(names[i]), 16000)
                               : AudioIO::decode(fixtures::readFile(folder.file(names[i])), 16000);
    });
  }
  for (auto &thread : threads) {
    thread.join();
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    // Exact equality: neither other threads nor the route through bytes may change a single
    // sample.
    EXPECT_EQ(parallel[i], serial[i]);
  }
}

TEST(DecodeTests, OpensNoOtherFileThanTheOneNamed) {
  TemporaryFolder folder;
  const std::string target = folder.file("other.wav");
  // The target is a valid recording, so a decoder that followed the list to it would succeed and
  // fail the checks below.
  fixtures::writeFile(target, fixtures::pcm16WAV(fixtures::tone(kToneHz, 1.0, 16000), 16000, 1));
  struct Case {
    const char *name;
    std::string text;
  };
  // The playlist names its target by absolute path and the concat script by relative name, so both
  // ways of reaching another file are covered.
  const Case cases[] = {
      {"list.m3u8",
       "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n" + target + "\n#EXT-X-ENDLIST\n"},
      // FFmpeg's own safe mode lets a relative name through.
      {"list.ffconcat", "ffconcat version 1.0\nfile 'other.wav'\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = folder.file(c.name);
    fixtures::writeFile(path, std::vector<std::uint8_t>(c.text.begin(), c.text.end()));
    EXPECT_THROW(AudioIO::decode(path, 16000), AudioIOError);
    EXPECT_THROW(AudioIO::decode(fixtures::readFile(path), 16000), AudioIOError);
    EXPECT_THROW(StreamingReader(path, 16000), AudioIOError);
  }
}

TEST(DecodeTests, DecodesBytesThroughATemporaryFileThatIsAlwaysRemoved) {
  TemporaryFolder folder;
  // Sends temporary files into this test's own folder, where leftovers can be looked for. It has
  // to be set before the first decode from bytes.
  fixtures::ScopedEnvironmentVariable tmpdir("TMPDIR", folder.path());
  const std::vector<float> tone = fixtures::tone(kToneHz, 0.5, 22050, kAmplitude);
  const auto wav = fixtures::pcm16WAV(tone, 22050, 1);

  const std::vector<float> mono = AudioIO::decode(wav, 16000);
  EXPECT_NEAR(static_cast<double>(mono.size()), 8000, 40);
  EXPECT_NEAR(fixtures::rms(middle(mono)), kToneRMS, 0.02);
  // Source and target rates are equal, so the length must match exactly.
  EXPECT_EQ(AudioIO::decodeChannels(wav, 22050).at(0).size(), tone.size());
  EXPECT_TRUE(fixtures::filesWithPrefix(folder.path(), "vkl-audio-").empty());

  const std::vector<std::uint8_t> garbage = {'n', 'o', 'p', 'e'};
  EXPECT_EQ(decodeError([&] { AudioIO::decode(garbage, 16000); }),
            "Invalid data found when processing input");
  EXPECT_EQ(decodeError([&] { AudioIO::decodeChannels(std::vector<std::uint8_t>{}, 16000); }),
            "Invalid data found when processing input");
  // The file must be gone after a failed decode as well as after a successful one.
  EXPECT_TRUE(fixtures::filesWithPrefix(folder.path(), "vkl-audio-").empty());

  // The file is private while it exists and its name is the prefix and an upper-case UUID.
  std::string seen;
  {
    const TemporaryAudioFile file(wav);
    // The path is copied out because the file object ends with this block, and its removal is
    // checked afterwards.
    seen = file.path();
    struct stat st {};
    ASSERT_EQ(::stat(file.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), wav.size());
    const std::string name = std::filesystem::path(file.path()).filename().string();
    // The prefix has 10 characters and a UUID in text form 36. Within the UUID, index 8 is the
    // first hyphen and index 14 the version digit, 4 for a random one.
    ASSERT_EQ(name.size(), 10u + 36u);
    EXPECT_EQ(name.substr(0, 10), "vkl-audio-");
    EXPECT_EQ(name[10 + 8], '-');
    EXPECT_EQ(name[10 + 14], '4');
    EXPECT_EQ(name.substr(10).find_first_of("abcdef"), std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(seen));

  // A temporary folder that cannot take the file fails with the system's error, unchanged.
  fixtures::ScopedEnvironmentVariable missing("TMPDIR", folder.file("absent"));
  // The failure happens before any decoding, so it arrives as std::system_error and not as a
  // decodeFailed message.
  EXPECT_THROW(AudioIO::decode(wav, 16000), std::system_error);
}

} // namespace
} // namespace vkl
