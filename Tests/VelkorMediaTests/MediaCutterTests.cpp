/*
 * Checks the media cutter end to end on small recordings made on the spot, then reads the results
 * back. A test writes a source into its own temporary folder, calls probe, cut or replaceAudio,
 * and compares the output with what the source is known to hold: frames that carry their own
 * index, a different tone for each second of sound, and digests of the compressed packets.
 * ffprobe, run as a child process, gives a second opinion where it is installed. Failures are
 * compared by their exact message, and the folder is then inspected for files that should not be
 * there. The last test needs no media and covers only the mapping from extension to file type.
 */
#include "VelkorMedia/MediaCutter.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/avutil.h>
}

#include <algorithm>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "AudioFixtures/Files.hpp"
#include "AudioFixtures/Media.hpp"
#include "VelkorCLI/RunError.hpp"

// POSIX leaves this declaration to the program; posix_spawnp below needs it to hand the
// environment on to ffprobe.
extern char **environ;

namespace vkl {
namespace media_cutter_tests {
namespace {

using fixtures::TemporaryFolder;
using fixtures::VideoFixture;

// One frame at the fixture's 30 frames per second, about 0.033 s, used as the tolerance for
// lengths that must be right to the frame.
constexpr double kFrameSeconds = 1.0 / 30;

// A file that cannot be opened reads as an empty string, so a lost file fails the comparison with
// its expected text instead of throwing.
std::string readText(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces any content the file had. The temporary stream closes at the end of the statement, so
// the text is written out before the caller goes on.
void writeText(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

// ffprobe's answer to one entry (e.g. "format=duration"), or none when ffprobe is missing.
std::optional<std::string> ffprobe(const std::string &path, const std::string &entries,
                                   const std::string &streams = "") {
  std::vector<std::string> args = {"ffprobe", "-v", "error"};
  if (!streams.empty()) {
    args.insert(args.end(), {"-select_streams", streams});
  }
  // The output options drop the section lines and the key names, so the answer is the bare value,
  // such as 1.000000, and can go straight to std::stod or a string comparison.
  args.insert(args.end(), {"-show_entries", entries, "-of", "default=nw=1:nk=1", path});
  // The pointers refer to the strings inside args, so args must not grow or change from here until
  // the child has been spawned.
  std::vector<char *> argv;
  for (auto &a : args) {
    argv.push_back(a.data());
  }
  // The argument array handed to a new process has to end with a null pointer.
  argv.push_back(nullptr);
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) {
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, standard output becomes the write end of the pipe; its copy of the read end is
  // closed, as only the parent reads.
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  pid_t pid = 0;
  // A missing program shows either as a non-zero result here or as a child that exits with a
  // non-zero status; both end in nullopt below.
  const int spawned = posix_spawnp(&pid, "ffprobe", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  std::string out;
  char buffer[4096];
  ssize_t n = 0;
  // Reading ends only when no write end is open any more, which is why the parent closes its own
  // copy first. Draining the pipe before waitpid also matters: a child blocked on a full pipe
  // would never exit.
  while (spawned == 0 && (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) {
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  // The order counts: pid is valid only after a successful spawn, and status only after waitpid
  // has returned that pid. A file ffprobe rejects therefore gives nullopt too, just like a missing
  // ffprobe.
  if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  // ffprobe ends its answer with a line break, which would spoil exact comparisons such as the one
  // with "30".
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
    out.pop_back();
  }
  return out;
}

// Gives the message of a RunError, or a marker text when nothing was thrown, so that an operation
// that wrongly succeeds shows up as a readable mismatch. Exceptions of other types pass through
// and fail the test.
std::string runErrorOf(const std::function<void()> &operation) {
  try {
    operation();
  } catch (const RunError &error) {
    return error.what();
  }
  return "(no error)";
}

// The end is left out: range(30, 45) is 30 to 44, the 15 frames shown from 1.0 s up to 1.5 s at 30
// frames per second.
std::vector<int> range(int from, int to) {
  std::vector<int> values;
  for (int i = from; i < to; ++i) {
    values.push_back(i);
  }
  return values;
}

// Takes the first list by value, so the caller's list stays as it was while the copy grows.
std::vector<int> joined(std::vector<int> a, const std::vector<int> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Lists the names directly inside the folder, subfolders included but not entered. The sort is
// needed because directory_iterator promises no order and callers compare with a fixed list.
std::vector<std::string> leftovers(const std::string &folder) {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// GoogleTest builds a new object of this class for each test, so names such as talk.mp4 can be
// used again in another test without meeting an earlier file.
class MediaCutterTests : public ::testing::Test {
protected:
  TemporaryFolder folder;
  AVFoundationCutter cutter;

  // Without a spec the tests count on the default recording: 64 by 36 pixels, with sound, 4 s long
  // at 30 frames per second, hence 120 frames.
  std::string video(const std::string &name, VideoFixture spec = {}) {
    const std::string path = folder.file(name);
    fixtures::writeTestVideo(path, spec);
    return path;
  }
};

// Compares probe with the known properties of each source. Width and height are those of the
// upright picture, so 320 by 180 turned by 90 degrees is expected as 180 by 320, and a file
// without video reports 0 by 0.
TEST_F(MediaCutterTests, ProbesWhatARecordingHolds) {
  VideoFixture rotated;
  rotated.width = 320;
  rotated.height = 180;
  rotated.rotationDegrees = 90;
  VideoFixture silent;
  silent.sound = false;
  const std::string plain = video("plain.mp4");
  const std::string turned = video("turned.mov", rotated);
  const std::string mute = video("mute.mp4", silent);
  // Names that look like options or URLs are still files.
  const std::string dash = video("-dash.mp4");
  const std::string scheme = video("http:scheme.mp4");
  const std::string song = folder.file("song.mp3");
  // The last argument gives the file cover art, which a demuxer may present as a video stream; the
  // case below expects hasVideo to stay false all the same.
  fixtures::writeTestAudio(song, 2.0, 44100, true);

  struct Case {
    const char *name;
    std::string path;
    MediaInfo expected;
  };
  std::vector<Case> cases = {
      {"video with sound", plain, {true, true, 64, 36, 4.0}},
      {"turned by its display matrix", turned, {true, true, 180, 320, 4.0}},
      {"video without sound", mute, {true, false, 64, 36, 4.0}},
      {"a name starting with a dash", dash, {true, true, 64, 36, 4.0}},
      {"a name holding a scheme", scheme, {true, true, 64, 36, 4.0}},
      {"cover art is not video", song, {false, true, 0, 0, 2.0}},
  };
  // The extension also serves as the case name. Case keeps only the pointer, which stays valid
  // because string literals live as long as the program.
  for (const char *ext : {"wav", "aiff", "caf", "m4a", "flac", "ogg", "aac"}) {
    const std::string path = folder.file(std::string("tone.") + ext);
    fixtures::writeTestAudio(path, 2.0);
    cases.push_back({ext, path, {false, true, 0, 0, 2.0}});
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const MediaInfo info = cutter.probe(c.path);
    EXPECT_EQ(info.hasVideo, c.expected.hasVideo);
    EXPECT_EQ(info.hasAudio, c.expected.hasAudio);
    EXPECT_EQ(info.width, c.expected.width);
    EXPECT_EQ(info.height, c.expected.height);
    // Compressed sound is stored in whole packets, so its length may miss the nominal one
    // slightly; 0.1 s leaves room for that.
    EXPECT_NEAR(info.duration, c.expected.duration, 0.1);
  }
}

TEST_F(MediaCutterTests, RefusesWhatIsNotOneLocalMediaFile) {
  // The playlist and the concat list point to this real, readable video, so they must be refused
  // for what they are and not because their target is missing.
  const std::string source = video("part.mp4");
  struct Case {
    const char *name;
    std::string file;
    std::string content;
  };
  const Case cases[] = {
      {"text under a video name", "notes.mp4", "These are my notes, not a movie.\n"},
      {"HLS playlist", "list.m3u8",
       "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\n" + source + "\n#EXT-X-ENDLIST\n"},
      {"concat list", "list.txt", "ffconcat version 1.0\nfile '" + source + "'\n"},
      {"empty file", "empty.mov", ""},
      // Formats FFmpeg reads but that are no recording: outside the list of demuxers.
      {"metadata file", "tags.m4a", ";FFMETADATA1\ntitle=Talk\nartist=Someone\n"},
      {"subtitles", "captions.mp4", "1\n00:00:01,000 --> 00:00:02,000\nHello there\n\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = folder.file(c.file);
    writeText(path, c.content);
    // The message holds the bare file name, not the path. A missing file gets the same words as an
    // unreadable one, as the check after the loop shows.
    EXPECT_EQ(runErrorOf([&] { cutter.probe(path); }),
              c.file + " is not a media file this machine can read");
  }
  EXPECT_EQ(runErrorOf([&] { cutter.probe(folder.file("missing.mp4")); }),
            "missing.mp4 is not a media file this machine can read");
}

// Two half-second ranges must give one second: 15 frames from 30 on, then 15 from 60 on, with the
// sound of the same moments.
TEST_F(MediaCutterTests, JoinsTwoRangesFrameExactWithTheirSound) {
  const std::string source = video("talk.mp4");
  const std::string clip = folder.file("clip.mp4");
  cutter.cut(source, {{1.0, 1.5}, {2.0, 2.5}}, clip);

  const MediaInfo info = cutter.probe(clip);
  EXPECT_TRUE(info.hasVideo);
  EXPECT_TRUE(info.hasAudio);
  EXPECT_NEAR(info.duration, 1.0, kFrameSeconds);
  // The frames of both ranges follow one another, nothing before, between or after.
  EXPECT_EQ(fixtures::paintedFrameIndices(clip), joined(range(30, 45), range(60, 75)));
  const fixtures::DecodedSound sound = fixtures::decodeSound(clip);
  const std::vector<double> tones = {fixtures::fixtureToneHz(0), fixtures::fixtureToneHz(1),
                                     fixtures::fixtureToneHz(2), fixtures::fixtureToneHz(3)};
  // The source changes its tone every second, so the first half must carry tone 1 and the second
  // half tone 2. The windows stop 0.05 s short of the join and the ends, where tones may mix.
  EXPECT_EQ(fixtures::strongestTone(sound, 0.05, 0.45, tones), fixtures::fixtureToneHz(1));
  EXPECT_EQ(fixtures::strongestTone(sound, 0.55, 0.95, tones), fixtures::fixtureToneHz(2));
  // Sample count divided by rate is the length in seconds. The 0.05 s allowance is more than one
  // AAC packet, which is 1024 samples or about 21 ms at 48000 Hz.
  EXPECT_NEAR(static_cast<double>(sound.samples.size()) / sound.sampleRate, 1.0, 0.05);

  if (auto duration = ffprobe(clip, "format=duration")) {
    EXPECT_NEAR(std::stod(*duration), 1.0, kFrameSeconds);
    // Two times 0.5 s at 30 frames per second is 30 frames. value_or turns a missing answer into
    // an empty string, which fails the comparison instead of throwing.
    EXPECT_EQ(ffprobe(clip, "stream=nb_frames", "v:0").value_or(""), "30");
    EXPECT_EQ(ffprobe(clip, "stream=codec_name", "v:0").value_or(""), "h264");
  } else {
    // Skipping comes last so that the checks above have run even on a machine without ffprobe.
    GTEST_SKIP() << "ffprobe is not installed; the independent check did not run";
  }
}

// Measures the streams one by one, since the length of the whole file would hide a track that ends
// early. Many short parts are included because a small rounding error at each join would add up.
TEST_F(MediaCutterTests, EveryStreamOfACutLastsItsRangesWithinAFrame) {
  if (!ffprobe(video("probe.mp4"), "format=duration"))
    GTEST_SKIP() << "ffprobe is not installed; the stream durations cannot be read";
  VideoFixture reordered;
  reordered.bFrames = true;
  const std::string bSource = video("reordered.mp4", reordered);
  const std::string source = video("talk.mp4");
  const std::string sound = folder.file("talk.m4a");
  fixtures::writeTestAudio(sound, 4.0, 44100);
  struct Case {
    const char *name;
    std::string source;
    std::vector<TimeRange> ranges;
    std::vector<std::string> streams;
  };
  const Case cases[] = {
      // Copied: parts that start on keyframes.
      {"keyframe aligned", source, {{1.0, 1.5}, {2.0, 2.5}}, {"v:0", "a:0"}},
      // Encoded again, with starts and ends between frames and between AAC packets.
      {"between frames", source, {{1.11, 1.62}, {2.23, 2.51}}, {"v:0", "a:0"}},
      {"reordered frames", bSource, {{0.37, 1.49}}, {"v:0", "a:0"}},
      {"many short parts",
       source,
       {{0.1, 0.35}, {0.6, 0.83}, {1.2, 1.37}, {1.9, 2.22}, {2.7, 3.04}},
       {"v:0", "a:0"}},
      {"sound only", sound, {{0.33, 1.01}, {2.5, 3.77}}, {"a:0"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The wanted length is the sum of the ranges: for "between frames", 0.51 s plus 0.28 s makes
    // 0.79 s.
    double length = 0;
    for (const TimeRange &range : c.ranges)
      length += range.end - range.start;
    // Two expected streams mean picture and sound, hence .mp4; a single one is sound only and goes
    // into .m4a.
    const std::string clip =
        folder.file(std::string(c.name) + (c.streams.size() > 1 ? ".mp4" : ".m4a"));
    cutter.cut(c.source, c.ranges, clip);
    for (const std::string &stream : c.streams) {
      SCOPED_TRACE(stream);
      const std::optional<std::string> seconds = ffprobe(clip, "stream=duration", stream);
      // Has to be an ASSERT, because the next line reads the value.
      ASSERT_TRUE(seconds.has_value());
      EXPECT_NEAR(std::stod(*seconds), length, kFrameSeconds);
      // Both tracks must begin at zero; an offset in just one of them would shift sound against
      // picture even if the lengths agree.
      EXPECT_EQ(ffprobe(clip, "stream=start_time", stream).value_or(""), "0.000000");
    }
  }
}

// Packet digests tell copying from encoding: a copied packet has the same digest as in the source.
// Ranges that start on keyframes must come out packet for packet; the others must show the right
// frames yet begin with a packet the source does not hold.
TEST_F(MediaCutterTests, CopiesKeyframeAlignedRangesAndReencodesTheRest) {
  const std::string source = video("talk.mp4");
  const auto sourcePackets = fixtures::packetDigests(source, AVMEDIA_TYPE_VIDEO);
  // 4 s at 30 frames per second. The iterator arithmetic below reaches up to packet 75, so a
  // shorter list must stop the test here.
  ASSERT_EQ(sourcePackets.size(), 120u);

  const std::string aligned = folder.file("aligned.mp4");
  cutter.cut(source, {{1.0, 1.5}, {2.0, 2.5}}, aligned);
  // Packets are picked by frame number: 1.0 s times 30 is packet 30, and 1.5 s gives 45, which is
  // left out.
  std::vector<std::uint64_t> expected(sourcePackets.begin() + 30, sourcePackets.begin() + 45);
  expected.insert(expected.end(), sourcePackets.begin() + 60, sourcePackets.begin() + 75);
  EXPECT_EQ(fixtures::packetDigests(aligned, AVMEDIA_TYPE_VIDEO), expected);

  VideoFixture reordered;
  reordered.bFrames = true;
  const std::string bSource = video("reordered.mp4", reordered);
  struct Case {
    const char *name;
    std::string source;
    std::vector<TimeRange> ranges;
    std::vector<int> frames;
  };
  // Expected frames are time multiplied by 30: 1.1 s to 1.6 s gives 33 to 47. The B-frame case
  // starts at 1.0 s, where the plain source is copied, and must still be encoded again.
  const Case cases[] = {
      {"mid-GOP start", source, {{1.1, 1.6}}, range(33, 48)},
      {"B-frames", bSource, {{1.0, 1.5}}, range(30, 45)},
      {"mid-GOP join", source, {{0.5, 1.0}, {2.2, 2.5}}, joined(range(15, 30), range(66, 75))},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string clip = folder.file(std::string(c.name) + ".mp4");
    cutter.cut(c.source, c.ranges, clip);
    EXPECT_EQ(fixtures::paintedFrameIndices(clip), c.frames);
    const auto packets = fixtures::packetDigests(clip, AVMEDIA_TYPE_VIDEO);
    const auto from = fixtures::packetDigests(c.source, AVMEDIA_TYPE_VIDEO);
    // front() on an empty list is undefined, so this check must end the test first.
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(std::find(from.begin(), from.end(), packets.front()), from.end())
        << "the first packet was copied, so the clip starts on a frame that needs a dropped one";
  }
}

TEST_F(MediaCutterTests, KeepsTheRotation) {
  VideoFixture rotated;
  rotated.width = 320;
  rotated.height = 180;
  rotated.rotationDegrees = 90;
  const std::string source = video("portrait.mp4", rotated);
  // The two starts take the two ways through cut: 1.0 s lies on a keyframe and can be copied, 1.1
  // s does not and is encoded again. The rotation has to survive both.
  for (const TimeRange r : {TimeRange(1.0, 2.0), TimeRange(1.1, 2.0)}) {
    SCOPED_TRACE(r.start);
    const std::string clip = folder.file("portrait-" + std::to_string(r.start) + ".mp4");
    cutter.cut(source, {r}, clip);
    const MediaInfo info = cutter.probe(clip);
    EXPECT_EQ(info.width, 180);
    EXPECT_EQ(info.height, 320);
  }
}

TEST_F(MediaCutterTests, ClipsRangesToTheSourceAndRefusesWhenNothingIsLeft) {
  const std::string source = video("talk.mp4");
  const std::string clip = folder.file("clip.mp4");
  // With a source of 4 s, the first range shrinks to 0 to 0.5 s, the second vanishes, and the
  // third becomes 3.5 to 4 s. That leaves frames 0 to 14 and 105 to 119.
  cutter.cut(source, {{-1.0, 0.5}, {5.0, 6.0}, {3.5, 10.0}}, clip);
  EXPECT_EQ(fixtures::paintedFrameIndices(clip), joined(range(0, 15), range(105, 120)));

  const std::string outside = folder.file("outside.mp4");
  EXPECT_EQ(runErrorOf([&] {
              cutter.cut(source, {{5.0, 6.0}, {-2.0, -1.0}}, outside);
            }),
            "the clip's time range lies outside the source");
  // An empty list of ranges is refused with the same message as ranges that all miss the source.
  EXPECT_EQ(runErrorOf([&] { cutter.cut(source, {}, outside); }),
            "the clip's time range lies outside the source");
  EXPECT_FALSE(std::filesystem::exists(outside));
}

// The extension of the output decides container, sound codec and whether the picture is kept:
// .m4a, .wav, .aiff and .caf receive only the sound of the video. Upper case counts the same, and
// .mkv is expected to hold a file of the MP4 family.
TEST_F(MediaCutterTests, WritesWhatTheOutputNameHolds) {
  const std::string source = video("talk.mp4");
  struct Case {
    const char *file;
    const char *formatName; // ffprobe's format_name
    bool hasVideo;
    const char *audioCodec;
  };
  const Case cases[] = {
      {"clip.mov", "mov,mp4,m4a,3gp,3g2,mj2", true, "aac"},
      {"clip.m4v", "mov,mp4,m4a,3gp,3g2,mj2", true, "aac"},
      {"clip.mkv", "mov,mp4,m4a,3gp,3g2,mj2", true, "aac"},
      {"clip.m4a", "mov,mp4,m4a,3gp,3g2,mj2", false, "aac"},
      {"clip.wav", "wav", false, "pcm_s16le"},
      {"clip.AIFF", "aiff", false, "pcm_s16be"},
      {"clip.caf", "caf", false, "pcm_s16le"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    const std::string clip = folder.file(c.file);
    cutter.cut(source, {{1.2, 2.2}}, clip);
    const MediaInfo info = cutter.probe(clip);
    EXPECT_EQ(info.hasVideo, c.hasVideo);
    EXPECT_TRUE(info.hasAudio);
    EXPECT_NEAR(info.duration, 1.0, 0.05);
    // Container and codec are checked only where ffprobe answers; the checks through probe above
    // run in either case.
    if (auto format = ffprobe(clip, "format=format_name")) {
      EXPECT_EQ(*format, c.formatName);
      EXPECT_EQ(ffprobe(clip, "stream=codec_name", "a:0").value_or(""), c.audioCodec);
    }
  }
}

TEST_F(MediaCutterTests, CutsSoundOnlyRecordings) {
  for (const char *ext : {"wav", "m4a", "mp3", "flac", "ogg", "aac", "aiff"}) {
    SCOPED_TRACE(ext);
    const std::string source = folder.file(std::string("tone.") + ext);
    fixtures::writeTestAudio(source, 3.0);
    // The output is WAV for each source format, so no output encoder adds padding and the length
    // reflects only how the source was read and cut.
    const std::string clip = folder.file(std::string("cut-") + ext + ".wav");
    cutter.cut(source, {{1.0, 1.5}, {2.0, 2.5}}, clip);
    const fixtures::DecodedSound sound = fixtures::decodeSound(clip);
    const std::vector<double> tones = {fixtures::fixtureToneHz(0), fixtures::fixtureToneHz(1),
                                       fixtures::fixtureToneHz(2)};
    EXPECT_NEAR(static_cast<double>(sound.samples.size()) / sound.sampleRate, 1.0, 0.03);
    EXPECT_EQ(fixtures::strongestTone(sound, 0.05, 0.45, tones), fixtures::fixtureToneHz(1));
    EXPECT_EQ(fixtures::strongestTone(sound, 0.55, 0.95, tones), fixtures::fixtureToneHz(2));
  }
  // WAV into WAV stays sample-exact: the kept samples are the source's own.
  const std::string source = folder.file("exact.wav");
  fixtures::writeTestAudio(source, 2.0);
  const std::string clip = folder.file("exact-cut.wav");
  cutter.cut(source, {{0.5, 1.0}}, clip);
  const auto whole = fixtures::decodeSound(source);
  const auto part = fixtures::decodeSound(clip);
  // 0.5 s at 48000 samples per second. The size is asserted first because std::equal below takes
  // its count from this list.
  ASSERT_EQ(part.samples.size(), 24000u);
  // The range starts at 0.5 s, which is sample 24000 of the source.
  EXPECT_TRUE(std::equal(part.samples.begin(), part.samples.end(), whole.samples.begin() + 24000));
}

TEST_F(MediaCutterTests, ReplacesTheSoundOfAVideo) {
  const std::string film = video("film.mp4");
  struct Case {
    const char *name;
    double soundSeconds;
    double expectedSoundSeconds;
  };
  // The film lasts 4 s. Sound of 6 s is cut to 4 s; sound of 2 s stays 2 s long while the file
  // still lasts 4 s, so no samples are added to fill the rest.
  const Case cases[] = {
      {"longer sound is cut at the video's end", 6.0, 4.0},
      {"shorter sound leaves silence", 2.0, 2.0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Another rate than the video's own sound, so its use would show.
    const std::string sound = folder.file(std::string(c.name) + ".wav");
    fixtures::writeTestAudio(sound, c.soundSeconds, 44100);
    const std::string out = folder.file(std::string(c.name) + ".mp4");
    cutter.replaceAudio(film, sound, out);
    const MediaInfo info = cutter.probe(out);
    EXPECT_TRUE(info.hasVideo);
    EXPECT_TRUE(info.hasAudio);
    EXPECT_NEAR(info.duration, 4.0, kFrameSeconds);
    // All 120 frames must still be there in order, whatever the length of the new sound.
    EXPECT_EQ(fixtures::paintedFrameIndices(out), range(0, 120));
    const fixtures::DecodedSound decoded = fixtures::decodeSound(out);
    EXPECT_EQ(decoded.sampleRate, 44100);
    EXPECT_NEAR(static_cast<double>(decoded.samples.size()) / decoded.sampleRate,
                c.expectedSoundSeconds, 0.05);
  }

  const std::string notes = folder.file("notes.txt");
  writeText(notes, "not sound");
  VideoFixture silent;
  silent.sound = false;
  // A readable video that has no sound is as useless here as a text file, so both calls must fail
  // with the same kind of message and create no output.
  const std::string mute = video("mute.mp4", silent);
  EXPECT_EQ(runErrorOf([&] { cutter.replaceAudio(film, notes, folder.file("x.mp4")); }),
            "could not read the tracks of film.mp4 and notes.txt.");
  EXPECT_EQ(runErrorOf([&] { cutter.replaceAudio(film, mute, folder.file("x.mp4")); }),
            "could not read the tracks of film.mp4 and mute.mp4.");
  EXPECT_FALSE(std::filesystem::exists(folder.file("x.mp4")));
}

TEST_F(MediaCutterTests, NeverLosesAnEarlierFile) {
  const std::string source = video("talk.mp4");
  const std::string clip = folder.file("clip.mp4");
  writeText(clip, "the earlier clip");

  // Without leave to replace, the earlier file stays and nothing else is left behind.
  EXPECT_EQ(runErrorOf([&] {
              // No ExistingOutput is passed, so this relies on the default being to refuse an
              // existing file.
              cutter.cut(source, {{1.0, 2.0}}, clip);
            }),
            "could not write clip.mp4: File exists");
  EXPECT_EQ(readText(clip), "the earlier clip");

  // A write that fails at the very end (a folder holds the name) keeps the folder intact.
  const std::string folderOutput = folder.file("taken.mp4");
  std::filesystem::create_directory(folderOutput);
  // The file inside shows that the folder was neither replaced nor emptied by the failed cut.
  writeText(folderOutput + "/inside", "kept");
  EXPECT_EQ(runErrorOf([&] {
              cutter.cut(source, {{1.0, 2.0}}, folderOutput, ExistingOutput::replace);
            }),
            "could not write taken.mp4: Is a directory");
  EXPECT_EQ(readText(folderOutput + "/inside"), "kept");

  // A cut that cannot write at all leaves nothing.
  EXPECT_EQ(runErrorOf([&] {
              cutter.cut(source, {{1.0, 2.0}}, folder.file("no/such/clip.mp4"));
            }),
            "could not write clip.mp4: No such file or directory");
  // The exact list also catches temporary files left over from any of the three failed cuts above.
  EXPECT_EQ(leftovers(folder.path()),
            (std::vector<std::string>{"clip.mp4", "taken.mp4", "talk.mp4"}));

  // A write that fails midway (the file size limit) keeps the earlier clip, after the fallback
  // has failed the same way, and leaves no partial file.
  {
    struct rlimit previous {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    // By default SIGXFSZ ends the process when a write passes the size limit. Ignored, it lets the
    // write fail with EFBIG, which is the "File too large" expected below.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = previous;
    // Only the soft limit is lowered to 4096 bytes; the hard limit stays, so the process may raise
    // the soft one again afterwards.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The message is kept and compared only after the limit is lifted, because the limit holds for
    // the whole process and would also hit other files it writes, such as a test report.
    const std::string message = runErrorOf([&] {
      cutter.cut(source, {{1.1, 3.0}}, clip, ExistingOutput::replace);
    });
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(message, "could not write clip.mp4: File too large");
    EXPECT_EQ(readText(clip), "the earlier clip");
    EXPECT_EQ(leftovers(folder.path()),
              (std::vector<std::string>{"clip.mp4", "taken.mp4", "talk.mp4"}));
  }

  // With leave to replace, the new clip takes the place of the old one only once it is whole.
  cutter.cut(source, {{1.0, 2.0}}, clip, ExistingOutput::replace);
  // 1.0 s to 2.0 s is frames 30 to 59. Finding them under the old name shows that the earlier text
  // was really replaced.
  EXPECT_EQ(fixtures::paintedFrameIndices(clip), range(30, 60));
  EXPECT_EQ(leftovers(folder.path()),
            (std::vector<std::string>{"clip.mp4", "taken.mp4", "talk.mp4"}));
}

// Case is ignored but nothing else is forgiven: "mp4 " with a trailing space, an empty extension
// and an unknown one all give nullopt. That does not forbid a cut, since clip.mkv above is still
// written.
TEST(MediaFileTypeTests, MapsExtensionsInLowerCase) {
  struct Case {
    const char *extension;
    std::optional<MediaFileType> type;
  };
  const Case cases[] = {
      {"mov", MediaFileType::quickTime},
      {"MP4", MediaFileType::mpeg4},
      {"m4v", MediaFileType::appleM4V},
      {"M4a", MediaFileType::appleM4A},
      {"wav", MediaFileType::wave},
      {"aiff", MediaFileType::aiff},
      {"AIF", MediaFileType::aiff},
      {"caf", MediaFileType::coreAudio},
      {"mkv", std::nullopt},
      {"", std::nullopt},
      {"mp4 ", std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.extension);
    EXPECT_EQ(AVFoundationCutter::fileType(c.extension), c.type);
  }
}

} // namespace
} // namespace media_cutter_tests
} // namespace vkl
