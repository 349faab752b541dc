// The media tools: finding ffmpeg, running it with an argument vector, and writing audio.

#include "ProcessCapture.hpp"

#include "AudioIO/AudioIO.hpp"
#include "AudioIO/WAV.hpp"
#include "VelkorCLI/Execution/Media.hpp"
#include "VelkorCLI/RunError.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace vkl::test {
namespace {

namespace fs = std::filesystem;

class MediaTests : public ::testing::Test {
protected:
  void SetUp() override {
    root = fs::temp_directory_path() /
           ("vkl-media-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids come round again, so a folder left by an interrupted run may bear this name; a
    // missing one is no error here.
    fs::remove_all(root);
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }

  // An executable shell script at `path`.
  static void script(const fs::path &path, const std::string &body) {
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the semicolon, so the script is complete on disk before it
    // becomes executable and is run.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
  }
  // Temporary WAV files left in a folder.
  static size_t leftovers(const fs::path &folder) {
    size_t count = 0;
    // `rfind` with position 0 can match only at the start, so each name with the prefix adds 1.
    // Subfolders are not entered.
    for (const auto &entry : fs::directory_iterator(folder))
      count += entry.path().filename().string().rfind("velkor-", 0) == 0;
    return count;
  }
  // One vector per channel, not interleaved. Channel c advances 0.05 * (c + 1) radians a frame, so
  // channels differ: frame 10 is about 0.12 in channel 0 and 0.21 in channel 1.
  static std::vector<std::vector<float>> tone(size_t frames, int channels) {
    std::vector<std::vector<float>> result(channels, std::vector<float>(frames));
    for (int c = 0; c < channels; ++c)
      for (size_t i = 0; i < frames; ++i)
        result[c][i] = 0.25f * std::sin(static_cast<float>(i) * 0.05f * static_cast<float>(c + 1));
    return result;
  }
  fs::path root;
};

TEST_F(MediaTests, FindsBothToolsOnAbsolutePathEntriesOnly) {
  script(root / "a/ffmpeg", "exit 0");
  script(root / "b/ffmpeg", "exit 0");
  script(root / "b/ffprobe", "exit 0");
  script(root / "c/ffprobe", "exit 0");
  fs::create_directories(root / "d/ffmpeg"); // a folder is no tool
  std::ofstream(root / "e/ffprobe").put('x');
  const std::string a = (root / "a").string(), b = (root / "b").string(), c = (root / "c").string(),
                    d = (root / "d").string();
  struct Case {
    const char *name;
    std::string path;
    std::optional<FFmpeg::Tools> tools;
  };
  // In the first row ffmpeg comes from a and ffprobe from b, since a lacks ffprobe: the tools are
  // looked up separately, but a result needs both.
  const Case cases[] = {
      {"first of each wins", a + ":" + b + ":" + c, FFmpeg::Tools{a + "/ffmpeg", b + "/ffprobe"}},
      {"empty entries dropped", "::" + b + ":", FFmpeg::Tools{b + "/ffmpeg", b + "/ffprobe"}},
      {"ffmpeg alone is none", a, std::nullopt},
      {"a folder named ffmpeg is none", d + ":" + c, std::nullopt},
      {"relative entries are never searched", "b:./b:" + c, std::nullopt},
      {"empty", "", std::nullopt},
  };
  // The working folder belongs to the whole process, so it is put back before TearDown deletes the
  // folder it points into.
  const fs::path previous = fs::current_path();
  fs::current_path(root); // so the relative entries name real tools
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FFmpeg::find(c.path), c.tools);
  }
  fs::current_path(previous);
}

TEST_F(MediaTests, RunsAToolAndReportsItsLastErrorLine) {
  const fs::path tool = root / "tool";
  // With `fail` the tool writes two text lines and a blank one to stderr and exits with 3.
  // Otherwise it prints each argument followed by a bar, then its working folder.
  script(tool,
         "if [ \"$1\" = fail ]; then printf 'first\\n  the last line \\t\\n\\n' >&2; exit 3; fi\n"
         "printf '%s|' \"$@\"; pwd");
  EXPECT_EQ(
      FFmpeg::run(tool.string(), {"a b", "$HOME", ";rm -rf x"}, "in.wav", false, root.string()),
      "a b|$HOME|;rm -rf x|" + root.string() + "\n")
      << "arguments reach the tool unchanged, never through a shell";
  try {
    FFmpeg::run(tool.string(), {"fail"}, "/some/where/out.m4a", true);
    ADD_FAILURE() << "no error";
  } catch (const RunError &error) {
    // The message keeps only the file name of the path, and the last line that isn't blank,
    // trimmed at both ends. The `true` argument selects "write" over "read".
    EXPECT_STREQ(error.what(), "ffmpeg could not write out.m4a: the last line");
  }
  script(tool, "exit 1");
  try {
    FFmpeg::run(tool.string(), {}, "talk.ogg", false);
    ADD_FAILURE() << "no error";
  } catch (const RunError &error) {
    // A tool that fails silently leaves no colon or detail after the file name.
    EXPECT_STREQ(error.what(), "ffmpeg could not read talk.ogg");
  }
  // A tool that can't be started ends in a different exception from one that ran and failed.
  EXPECT_THROW(FFmpeg::run((root / "missing").string(), {}, "x", false), std::system_error);
  // A leading dash would read as an option, so `./` goes before it; an absolute path starts with a
  // slash and stays as it is.
  EXPECT_EQ(FFmpeg::pathArgument("-rf.m4a"), "./-rf.m4a");
  EXPECT_EQ(FFmpeg::pathArgument("/tmp/-x.m4a"), "/tmp/-x.m4a");
}

TEST_F(MediaTests, ChoosesContainersAndWordsTheChange) {
  EXPECT_EQ(MediaFormat::all().size(), 8u);
  struct Case {
    std::string input;
    bool video;
    std::string extension;
  };
  const Case cases[] = {{"talk.ogg", false, "m4a"},
                        {"talk.ogg", true, "mp4"},
                        {"talk.WAV", false, "wav"},
                        {"clip.MOV", true, "mov"},
                        {"noext", false, "m4a"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(MediaFormat::outputExtension(c.input, c.video), c.extension);
  }
  EXPECT_EQ(MediaFormat::changeNote("talk.ogg", "talk_sonvel.m4a"),
            "Written as m4a: this machine cannot write ogg.");
  // Without an input extension there is no format to have changed from; in the next check WAV and
  // wav count as the same.
  EXPECT_EQ(MediaFormat::changeNote("Makefile", "out.m4a"), std::nullopt);
  EXPECT_EQ(MediaFormat::changeNote("talk.WAV", "talk_sonvel.wav"), std::nullopt);
  const std::string name = temporaryName(".wav");
  // 7 characters of prefix, 36 in the middle and 4 of extension make 47.
  EXPECT_EQ(name.size(), std::string("velkor-").size() + 36 + 4);
  EXPECT_EQ(name.substr(7, 36).find_first_of("abcdef"), std::string::npos) << "upper case";
  EXPECT_NE(temporaryName(".wav"), name);
}

TEST_F(MediaTests, WritesWAVDirectlyAndOtherFormatsThroughFFmpeg) {
  // Temporary files now land in the test's folder, where `leftovers` counts them.
  ScopedEnvironment temporary("TMPDIR", root.string());
  const auto channels = tone(4800, 2);
  const std::string wav = (root / "out.wav").string();
  Media::write(channels, 48000.9, wav);
  const auto bytes = [&] {
    std::ifstream file(wav, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(file), {});
  }();
  // 44 bytes of header, then 4800 frames of 2 channels at 2 bytes a sample: 19244 bytes.
  EXPECT_EQ(bytes.size(), 44u + 4800 * 2 * 2);
  const auto pcm = WAV::decode(bytes);
  EXPECT_EQ(pcm.sampleRate, 48000) << "the fraction is dropped";

  // The skip leaves the test here, so the WAV checks above still count on a machine without
  // ffmpeg.
  if (!FFmpeg::tools())
    GTEST_SKIP() << "ffmpeg is not installed here";
  const std::string m4a = (root / "-dash.m4a").string();
  Media::write(channels, 48000, m4a);
  EXPECT_GT(fs::file_size(m4a), 0u);
  EXPECT_EQ(leftovers(root), 0u) << "the temporary WAV is removed";
  EXPECT_THROW(Media::write(channels, 48000, (root / "missing/out.m4a").string()), RunError);
  EXPECT_EQ(leftovers(root), 0u) << "removed after a failure too";
  EXPECT_THROW(Media::write(channels, std::nan(""), wav), RunError);
}

TEST_F(MediaTests, ConvertsARecordingByTheOutputsExtension) {
  const std::string input = (root / "in.wav").string();
  Media::write(tone(2400, 1), 24000, input);
  struct Case {
    const char *name;
    std::string output;
  };
  const Case cases[] = {{"wav", "a.wav"}, {"aac", "a.m4a"}, {"aiff", "a.aiff"}, {"caf", "a.caf"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string output = (root / c.output).string();
    Media::convertAudio(input, output);
    const auto decoded = AudioIO::decodeChannels(output, 48000);
    ASSERT_EQ(decoded.size(), 1u);
    // 2400 frames at 24 kHz last 0.1 s, which is 4800 frames at 48 kHz. Compressed formats may pad
    // the audio, so 2752 to 6848 pass.
    EXPECT_NEAR(static_cast<double>(decoded[0].size()), 4800.0, 2048.0) << "resampled to 48 kHz";
    // Converting again over the same name replaces it in one step.
    Media::convertAudio(input, output);
    EXPECT_TRUE(fs::exists(output));
  }
  // Counts names that start with a dot, the form an unfinished output would have.
  size_t hidden = 0;
  for (const auto &entry : fs::directory_iterator(root))
    hidden += entry.path().filename().string().front() == '.';
  EXPECT_EQ(hidden, 0u) << "no partial file is left";
  EXPECT_ANY_THROW(Media::convertAudio((root / "none.wav").string(), (root / "b.wav").string()));
}

} // namespace
} // namespace vkl::test
