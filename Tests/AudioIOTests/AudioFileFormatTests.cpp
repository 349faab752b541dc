/*
 * Checks how an audio file format is chosen from an extension, compared and turned into encoder
 * settings, and how errors and rates are worded. The tests share no state and work on literal
 * inputs. Tables drive the longer ones, with a trace naming the row that failed. Extension
 * handling comes in two steps, cutting the extension out of a path and mapping it to a format, and
 * each step has its own table.
 */
#include "AudioIO/AudioFileFormat.hpp"

#include <gtest/gtest.h>
#include <limits>

#include "AudioIO/AudioIOError.hpp"
#include "AudioIO/RateText.hpp"
#include "AudioIO/WAV.hpp"

namespace vkl {
namespace {

TEST(AudioFileFormatTests, InfersTheFormatFromTheExtension) {
  struct Case {
    const char *name;
    std::string extension;
    std::optional<AudioFileFormat> format;
  };
  // Matching ignores case, and an empty or unlisted extension gives nullopt instead of a default
  // format. The AAC rows pin the inferred bit rate at 128000 as well as the format.
  const Case cases[] = {
      {"wav", "wav", AudioFileFormat::wav()},
      {"WAV in capitals", "WAV", AudioFileFormat::wav()},
      {"wave", "Wave", AudioFileFormat::wav()},
      {"m4a", "m4a", AudioFileFormat::aac(128000)},
      {"mp4", "MP4", AudioFileFormat::aac(128000)},
      {"aac", "aac", AudioFileFormat::aac(128000)},
      {"caf", "caf", AudioFileFormat::pcm()},
      {"aif", "AIF", AudioFileFormat::pcm()},
      {"aiff", "aiff", AudioFileFormat::pcm()},
      {"empty", "", std::nullopt},
      {"mp3", "mp3", std::nullopt},
      {"flac", "flac", std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AudioFileFormat::inferred(c.extension), c.format);
  }
  struct PathCase {
    const char *path;
    const char *extension;
  };
  // Only a dot inside the last path component counts, so the one in "b.c" gives nothing, and
  // neither does a leading or trailing dot. Case is kept: "X.WAV" gives "WAV", which the mapping
  // above has to accept.
  const PathCase paths[] = {
      {"X.WAV", "WAV"}, {"/a/b.c/tone.m4a", "m4a"},   {"/a/b.c/tone", ""},
      {"/a/.m4a", ""},  {"archive.tar.aiff", "aiff"}, {"trailing.", ""},
  };
  for (const auto &p : paths) {
    SCOPED_TRACE(p.path);
    EXPECT_EQ(pathExtension(p.path), p.extension);
  }
}

TEST(AudioFileFormatTests, ComparesCaseAndBitRate) {
  EXPECT_EQ(AudioFileFormat::aac(128000), AudioFileFormat::aac(128000));
  EXPECT_NE(AudioFileFormat::aac(128000), AudioFileFormat::aac(64000));
  EXPECT_NE(AudioFileFormat::wav(), AudioFileFormat::pcm());
  // A bit rate of zero must still leave AAC distinct from a format that carries no bit rate.
  EXPECT_NE(AudioFileFormat::aac(0), AudioFileFormat::wav());
}

TEST(AudioFileFormatTests, GivesSettingsAndFallbacks) {
  const AudioSettings aac = AudioFileFormat::aac(96000).settings(44100, 2);
  EXPECT_EQ(aac.formatID, fourCharCode("aac "));
  EXPECT_EQ(aac.sampleRate, 44100);
  EXPECT_EQ(aac.numberOfChannels, 2);
  EXPECT_EQ(aac.encoderBitRate, 96000);
  EXPECT_FALSE(aac.linearPCMBitDepth);
  EXPECT_FALSE(aac.encoderAudioQuality);

  for (const auto &format : {AudioFileFormat::wav(), AudioFileFormat::pcm()}) {
    const AudioSettings pcm = format.settings(16000, 1);
    EXPECT_EQ(pcm.formatID, fourCharCode("lpcm"));
    EXPECT_EQ(pcm.linearPCMBitDepth, 16);
    EXPECT_EQ(pcm.linearPCMIsFloat, false);
    EXPECT_EQ(pcm.linearPCMIsBigEndian, false);
    EXPECT_EQ(pcm.linearPCMIsNonInterleaved, false);
    EXPECT_FALSE(pcm.encoderBitRate);
    EXPECT_FALSE(format.fallbackSettings(16000, 1));
  }

  // The fallback keeps the rate and channel count but swaps the bit rate for a quality. PCM has no
  // fallback, as the loop above checks.
  const auto fallback = AudioFileFormat::aac(96000).fallbackSettings(22050, 1);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->formatID, audioFormatMPEG4AAC);
  EXPECT_EQ(fallback->sampleRate, 22050);
  EXPECT_EQ(fallback->numberOfChannels, 1);
  EXPECT_EQ(fallback->encoderAudioQuality, 96);
  EXPECT_FALSE(fallback->encoderBitRate);
}

TEST(AudioFileFormatTests, PrintsErrorsAndRatesAsTheProgramShowsThem) {
  struct Case {
    const char *name;
    std::string printed;
    const char *expected;
  };
  // The printed form is the case name around a quoted message, with quotes, backslashes and
  // newlines escaped. Whole rates keep their ".0" until the exponent form takes over, as at 1e+16.
  const Case cases[] = {
      {"decodeFailed", AudioIOError::decodeFailed("no path or bytes").what(),
       "decodeFailed(\"no path or bytes\")"},
      {"unsupported", AudioIOError::unsupported("writer already finished").what(),
       "unsupported(\"writer already finished\")"},
      {"escaped", AudioIOError::decodeFailed("a \"b\"\\c\nd").what(),
       "decodeFailed(\"a \\\"b\\\"\\\\c\\nd\")"},
      {"WAV notRIFF", WAVError(WAVErrorCase::notRIFF).what(), "notRIFF"},
      {"rate whole", rateText(48000), "48000.0"},
      {"rate fraction", rateText(22050.5), "22050.5"},
      {"rate zero", rateText(0), "0.0"},
      {"rate negative", rateText(-1), "-1.0"},
      {"rate huge", rateText(1e16), "1e+16"},
      {"rate tiny", rateText(0.00001), "1e-05"},
      {"rate NaN", rateText(std::numeric_limits<double>::quiet_NaN()), "nan"},
      {"rate infinite", rateText(std::numeric_limits<double>::infinity()), "inf"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.printed, c.expected);
  }
  // The message itself stays bare, without case name or quotes.
  EXPECT_EQ(AudioIOError::decodeFailed("x").message(), "x");
}

} // namespace
} // namespace vkl
