#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

// Recordings as users have them: one mono signal written by the ffmpeg program in the channel
// layouts, rates and containers that common tools produce, for tests that check that a result
// depends on what a file holds and not on how it was encoded.
//
//   if (!testsupport::recordingTools()) GTEST_SKIP() << testsupport::kNoRecordingTools;
//   const RecordingShape shape{Layout::stereoEqual, 44100, Container::mp3};
//   testsupport::writeRecording(folder.file(shape.fileName()), talk, shape);
namespace vkl::testsupport {

// How the channels carry the signal, each as ffmpeg makes it.
enum class Layout {
  mono,
  stereoEqual,   // the signal in both channels, as it is (a copy, as `sox -c 2` makes it)
  stereoOneSide, // the left channel only, the right one silent
  surround51,    // `-ac 6`: 5.1 with the signal in the centre channel
  surroundEqual, // the signal in all six channels of 5.1, as it is
};
// The file's container and codec.
enum class Container { wav, flac, mp3, m4a, opus, mp4 };

inline constexpr Layout kLayouts[] = {Layout::mono, Layout::stereoEqual, Layout::stereoOneSide,
                                      Layout::surround51, Layout::surroundEqual};
inline constexpr Container kContainers[] = {Container::wav, Container::flac, Container::mp3,
                                            Container::m4a, Container::opus, Container::mp4};
inline constexpr int kRecordingRates[] = {8000, 16000, 22050, 44100, 48000, 96000};

struct RecordingShape {
  Layout layout = Layout::mono;
  int sampleRate = 16000;
  Container container = Container::wav;

  // "stereo-equal-44100.mp3": names every field, so shapes never share a file.
  std::string fileName() const;
  // Whether the encoders can write it: MP3 holds at most two channels and at most 48 kHz.
  bool writable() const;
  // MP3, AAC and Opus: decoded samples only approximate the signal.
  bool lossy() const;
};

// The shapes of `layouts` × `rates` × `containers` the encoders can write, in that order.
std::vector<RecordingShape> recordingShapes(const std::vector<Layout> &layouts,
                                            const std::vector<int> &rates,
                                            const std::vector<Container> &containers);

// The ffmpeg and ffprobe programs on PATH, when both are there.
struct RecordingTools {
  std::string ffmpeg;
  std::string ffprobe;
};
const std::optional<RecordingTools> &recordingTools();
inline constexpr const char *kNoRecordingTools =
    "ffmpeg and ffprobe are not on PATH (sudo apt install ffmpeg)";

// A talk the tiny test models follow: bursts of a low (300 Hz) and a high (2 kHz) tone in turn,
// of peak kTalkAmplitude, each 0.6 s long and 1.2 s after the one before, from 0.4 s on, over a
// faint hiss (white noise of peak kTalkHiss): at each burst the speech model hears a word, the
// diarizer a change of speaker. The tiny speech model hears nothing below an amplitude of 0.2,
// so the talk is lost where a decoder lowers its level by 3 dB. Mono at `sampleRate`, the same
// for the same arguments.
std::vector<float> talk(double seconds, int sampleRate);
// The start times of `talk`'s bursts and their length in seconds.
std::vector<double> talkBurstStarts(double seconds);
inline constexpr double kTalkBurstSeconds = 0.6;
inline constexpr float kTalkAmplitude = 0.3f;
inline constexpr float kTalkHiss = 0.002f;

// Writes `mono` (at the shape's rate) as a file of `shape` at `path` with ffmpeg: the layout's
// channel mapping, the container's codec at the encoder's defaults, and for MP4 an H.264 picture
// of 64 × 36 at 25 frames a second, as long as the sound. Throws std::runtime_error with
// ffmpeg's last line when it fails.
void writeRecording(const std::string &path, const std::vector<float> &mono,
                    const RecordingShape &shape);
// Writes every shape into `folder` under its fileName() as writeRecording does, `signal(rate)`
// giving the mono samples at each rate; one ffmpeg run per rate, as starting ffmpeg costs more
// than encoding a short file.
void writeRecordings(const std::string &folder, const std::vector<RecordingShape> &shapes,
                     const std::function<std::vector<float>(int)> &signal);

// What ffprobe reports of the first audio stream: its duration in seconds (the stream's own, else
// the file's), or none when it reports none.
std::optional<double> probedAudioSeconds(const std::string &path);

// Runs ffmpeg quietly (-v error -nostdin -y) with `arguments`; throws std::runtime_error with
// ffmpeg's last line when it fails.
void ffmpeg(const std::vector<std::string> &arguments);
// A video of the sound at `sound` under a gray 64 × 36 picture that starts `delay` seconds before
// it, as `-itsoffset` places it (H.264 and AAC, the container by the extension).
void writeSoundAfterPicture(const std::string &path, const std::string &sound, double delay,
                            double seconds);
// A file of two AAC tracks, `first` and `second`, the second marked default as players choose
// it; with `picture`, a gray 64 × 36 H.264 picture of `seconds` beside them.
void writeSecondTrackDefault(const std::string &path, const std::string &first,
                             const std::string &second, double seconds, bool picture);

// The executable `name` on an absolute PATH entry, or none.
std::optional<std::string> onPath(const std::string &name);

// Runs `program` with `arguments`, stdin from /dev/null; its exit status and what it wrote to
// stdout and stderr.
struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};
ToolRun runTool(const std::string &program, const std::vector<std::string> &arguments);

} // namespace vkl::testsupport
