/*
 * Builds audio and video fixtures by running the ffmpeg and ffprobe programs as child processes. A
 * shape of layout, rate and container is turned into ffmpeg arguments and a file name; shapes are
 * grouped by rate, and each group is written by one ffmpeg run on its own thread from a temporary
 * WAV. The other writers assemble their arguments and share the same process runner, which
 * captures both output streams. The tools are looked up on PATH once and that result is shared by
 * the whole process.
 */
#include "AudioFixtures/Recordings.hpp"

#include "AudioFixtures/Files.hpp"
#include "AudioFixtures/Tones.hpp"
#include "AudioFixtures/WAVBytes.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iterator>
#include <numbers>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace vkl::testsupport {
namespace {

const char *layoutName(Layout layout) {
  switch (layout) {
  case Layout::mono:
    return "mono";
  case Layout::stereoEqual:
    return "stereo-equal";
  case Layout::stereoOneSide:
    return "stereo-left";
  case Layout::surround51:
    return "surround-5.1";
  case Layout::surroundEqual:
    return "surround-equal";
  }
  // Reached only by a value outside the enum. Leaving out a default case lets the compiler warn
  // when a new layout has no name.
  return "?";
}

// The file extension and the codec arguments of each container.
struct ContainerRow {
  Container container;
  const char *extension;
  std::vector<std::string> codec;
};
// Each container needs a row here: rowOf() throws for one without. The codec arguments go right
// before the output's name, and only the MP4 row names a video codec.
const ContainerRow kContainerRows[] = {
    {Container::wav, "wav", {"-c:a", "pcm_s16le"}},
    {Container::flac, "flac", {"-c:a", "flac"}},
    {Container::mp3, "mp3", {"-c:a", "libmp3lame"}},
    {Container::m4a, "m4a", {"-c:a", "aac"}},
    {Container::opus, "opus", {"-c:a", "libopus"}},
    {Container::mp4, "mp4", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"}},
};

const ContainerRow &rowOf(Container container) {
  for (const ContainerRow &row : kContainerRows)
    if (row.container == container)
      return row;
  throw std::logic_error("a container without its row");
}

// The ffmpeg options that lay the mono input out.
std::vector<std::string> layoutArguments(Layout layout) {
  switch (layout) {
  case Layout::mono:
    return {"-ac", "1"};
  case Layout::stereoEqual:
    return {"-af", "pan=stereo|c0=c0|c1=c0"};
  case Layout::stereoOneSide:
    // `pan` leaves a channel without a formula silent, so naming c0 alone gives an empty right
    // channel.
    return {"-af", "pan=stereo|c0=c0"};
  case Layout::surround51:
    return {"-ac", "6"};
  case Layout::surroundEqual:
    return {"-af", "pan=5.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0"};
  }
  return {};
}

// Skips empty lines, so the newlines ending ffmpeg's messages do not hide the last one; text
// without any content gives an empty string.
std::string lastLine(const std::string &text) {
  std::string line;
  std::stringstream lines(text);
  for (std::string next; std::getline(lines, next);)
    if (!next.empty())
      line = next;
  return line;
}

// Reads until end of file or an error. End of file comes only when every write end of the pipe is
// closed, so the caller must close its own copy first.
std::string drain(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0)
      return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// One ffmpeg run writing every shape of one rate; input 0 is the sound, input 1 the picture.
void writeAtOneRate(const std::string &ffmpeg, const std::string &folder,
                    const std::vector<RecordingShape> &shapes, const std::vector<float> &mono,
                    int rate) {
  // The rate in the name keeps runs that share the folder at the same time from overwriting each
  // other's source.
  const std::string source = folder + "/source-" + std::to_string(rate) + ".wav";
  fixtures::writeFile(source, fixtures::pcm16WAV(mono, rate, 1));
  std::ostringstream picture;
  picture.precision(17);
  picture << "color=c=gray:s=64x36:r=25:d=" << static_cast<double>(mono.size()) / rate;
  std::vector<std::string> arguments = {"-v",   "error", "-nostdin", "-y", "-i",
                                        source, "-f",    "lavfi",    "-i", picture.str()};
  // ffmpeg applies output options only to the next output file, so every shape repeats its maps,
  // layout and codec before its own path. The picture is mapped for MP4 alone; the other outputs
  // take just the sound.
  for (const RecordingShape &shape : shapes) {
    if (shape.container == Container::mp4)
      arguments.insert(arguments.end(), {"-map", "1:v"});
    arguments.insert(arguments.end(), {"-map", "0:a"});
    const std::vector<std::string> layout = layoutArguments(shape.layout);
    arguments.insert(arguments.end(), layout.begin(), layout.end());
    const std::vector<std::string> &codec = rowOf(shape.container).codec;
    arguments.insert(arguments.end(), codec.begin(), codec.end());
    arguments.push_back(folder + "/" + shape.fileName());
  }
  // The source is removed before the status is looked at, so a run that fails does not leave it
  // behind.
  const ToolRun run = runTool(ffmpeg, arguments);
  ::unlink(source.c_str());
  if (run.status != 0)
    throw std::runtime_error("ffmpeg could not write the recordings at " + std::to_string(rate) +
                             " Hz: " + lastLine(run.err));
}

} // namespace

std::string RecordingShape::fileName() const {
  return std::string(layoutName(layout)) + "-" + std::to_string(sampleRate) + "." +
         rowOf(container).extension;
}

bool RecordingShape::writable() const {
  return container != Container::mp3 || ((layout == Layout::mono || layout == Layout::stereoEqual ||
                                          layout == Layout::stereoOneSide) &&
                                         sampleRate <= 48000);
}

bool RecordingShape::lossy() const {
  return container == Container::mp3 || container == Container::m4a ||
         container == Container::opus || container == Container::mp4;
}

// Shapes that cannot be written are left out silently: mono at 44100 and 96000 in WAV and MP3
// gives three shapes, as MP3 at 96000 is dropped.
std::vector<RecordingShape> recordingShapes(const std::vector<Layout> &layouts,
                                            const std::vector<int> &rates,
                                            const std::vector<Container> &containers) {
  std::vector<RecordingShape> shapes;
  for (const Layout layout : layouts)
    for (const int rate : rates)
      for (const Container container : containers)
        if (const RecordingShape shape{layout, rate, container}; shape.writable())
          shapes.push_back(shape);
  return shapes;
}

const std::optional<RecordingTools> &recordingTools() {
  // The lookup runs once, on the first call, and is safe to reach from several threads; later
  // changes to PATH are not seen. One tool without the other counts as none.
  static const std::optional<RecordingTools> tools = []() -> std::optional<RecordingTools> {
    auto ffmpeg = onPath("ffmpeg");
    auto ffprobe = onPath("ffprobe");
    if (!ffmpeg || !ffprobe)
      return std::nullopt;
    return RecordingTools{*ffmpeg, *ffprobe};
  }();
  return tools;
}

std::vector<double> talkBurstStarts(double seconds) {
  std::vector<double> starts;
  // Only bursts that fit whole are listed: 3.5 seconds give starts at 0.4, 1.6 and 2.8, while 0.9
  // seconds give none.
  for (double start = 0.4; start + kTalkBurstSeconds <= seconds; start += 1.2)
    starts.push_back(start);
  return starts;
}

std::vector<float> talk(double seconds, int sampleRate) {
  const auto frames = static_cast<std::size_t>(std::llround(seconds * sampleRate));
  // A room's hiss under the voice, as every microphone records it: so silence is no string of
  // zeros that one encoding keeps and another fills with its own faint noise.
  std::vector<float> out = fixtures::noise(seconds, sampleRate, kTalkHiss);
  // Fixes the length to the rounded frame count whatever length the noise has, since the loop
  // below writes up to `frames`.
  out.resize(frames, 0.0f);
  const std::vector<double> starts = talkBurstStarts(seconds);
  for (std::size_t b = 0; b < starts.size(); ++b) {
    const double hz = b % 2 == 0 ? 300 : 2000;
    const auto first = static_cast<std::size_t>(std::llround(starts[b] * sampleRate));
    const auto count = static_cast<std::size_t>(std::llround(kTalkBurstSeconds * sampleRate));
    // The tone is added onto the hiss, and its phase starts from zero in each burst. At 16 kHz the
    // second burst covers 9600 samples from sample 25600.
    for (std::size_t i = 0; i < count && first + i < frames; ++i)
      out[first + i] +=
          static_cast<float>(kTalkAmplitude * std::sin(2 * std::numbers::pi * hz *
                                                       static_cast<double>(i) / sampleRate));
  }
  return out;
}

void ffmpeg(const std::vector<std::string> &arguments) {
  const auto &tools = recordingTools();
  if (!tools)
    throw std::runtime_error(kNoRecordingTools);
  std::vector<std::string> all = {"-v", "error", "-nostdin", "-y"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  const ToolRun run = runTool(tools->ffmpeg, all);
  if (run.status != 0)
    throw std::runtime_error("ffmpeg failed: " + lastLine(run.err));
}

void writeSoundAfterPicture(const std::string &path, const std::string &sound, double delay,
                            double seconds) {
  // The picture lasts `seconds` plus `delay` so that it reaches the end of the delayed sound.
  // `-itsoffset` shifts only the input after it, so the picture still starts at zero.
  ffmpeg({"-f", "lavfi", "-i", "color=c=gray:s=64x36:r=25:d=" + std::to_string(seconds + delay),
          "-itsoffset", std::to_string(delay), "-i", sound, "-c:v", "libx264", "-pix_fmt",
          "yuv420p", "-c:a", "aac", path});
}

void writeSecondTrackDefault(const std::string &path, const std::string &first,
                             const std::string &second, double seconds, bool picture) {
  // The order of inputs fixes their numbers: the sounds are 0 and 1, the picture, added last, is
  // 2. The dispositions count audio outputs alone, so they hold with or without a picture.
  std::vector<std::string> arguments = {"-i", first, "-i", second};
  if (picture)
    arguments.insert(arguments.end(),
                     {"-f", "lavfi", "-i", "color=c=gray:s=64x36:r=25:d=" + std::to_string(seconds),
                      "-map", "2:v", "-c:v", "libx264", "-pix_fmt", "yuv420p"});
  arguments.insert(arguments.end(), {"-map", "0:a", "-map", "1:a", "-c:a", "aac",
                                     "-disposition:a:0", "0", "-disposition:a:1", "default", path});
  ffmpeg(arguments);
}

std::optional<std::string> onPath(const std::string &name) {
  const char *path = std::getenv("PATH");
  std::stringstream folders(path != nullptr ? path : "");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    // Empty and relative entries are skipped, so the result does not depend on the working
    // directory. The first match wins, and an unset PATH gives none.
    if (folder.empty() || folder.front() != '/')
      continue;
    const std::string candidate = folder + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

// `program` must be a path, as posix_spawn does not search PATH. A program that fails is not an
// exception here: callers read the status, and only a failed pipe or start throws.
ToolRun runTool(const std::string &program, const std::vector<std::string> &arguments) {
  int out[2];
  int err[2];
  // Close-on-exec matters because writeRecordings() starts children from several threads: a child
  // that inherited another's write end would hold that pipe open and delay its end of file. The
  // dup2 actions below give the child copies that stay open.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  // The pointers refer into `words`, which must not change until the spawn is done. The list
  // starts with the program's own name and ends with a null.
  std::vector<char *> argv;
  for (std::string &word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  ToolRun run;
  if (spawned != 0) {
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("could not start " + program);
  }
  // Both pipes are read at once: a child blocked on a full stderr pipe would never close stdout,
  // and reading one after the other would then hang.
  std::thread errors([&] { run.err = drain(err[0]); });
  run.out = drain(out[0]);
  errors.join();
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code and gets -1, so a test against 0 treats it as a
  // failure too.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

void writeRecordings(const std::string &folder, const std::vector<RecordingShape> &shapes,
                     const std::function<std::vector<float>(int)> &signal) {
  const auto &tools = recordingTools();
  if (!tools)
    throw std::runtime_error(kNoRecordingTools);
  std::vector<int> rates;
  for (const RecordingShape &shape : shapes)
    if (std::find(rates.begin(), rates.end(), shape.sampleRate) == rates.end())
      rates.push_back(shape.sampleRate);
  // Every rate in a process of its own, all at once: ffmpeg spends most of a short run starting.
  std::vector<std::future<void>> runs;
  // One group per distinct rate: shapes at 8000, 44100 and 8000 make two runs, the first writing
  // two files.
  for (const int rate : rates) {
    std::vector<RecordingShape> atRate;
    std::copy_if(shapes.begin(), shapes.end(), std::back_inserter(atRate),
                 [&](const RecordingShape &shape) { return shape.sampleRate == rate; });
    // `signal(rate)` is evaluated here on the calling thread, one rate after another, so the
    // callback need not be thread-safe.
    runs.push_back(std::async(std::launch::async, writeAtOneRate, tools->ffmpeg, folder,
                              std::move(atRate), signal(rate), rate));
  }
  // get() rethrows the first failure in rate order. The futures left over still wait for their
  // runs when destroyed, so no thread outlives this call.
  for (auto &run : runs)
    run.get();
}

void writeRecording(const std::string &path, const std::vector<float> &mono,
                    const RecordingShape &shape) {
  const std::filesystem::path target(path);
  const std::string folder = target.has_parent_path() ? target.parent_path().string() : ".";
  // The file is made in the target's own folder under its shape's name, then renamed, so the shape
  // and not the extension of `path` decides the format. For a bare "mono-16000.wav" the two names
  // differ only by "./", and the rename changes nothing.
  const std::string made = folder + "/" + shape.fileName();
  writeRecordings(folder, {shape}, [&](int) { return mono; });
  if (made != path)
    std::filesystem::rename(made, target);
}

std::optional<double> probedAudioSeconds(const std::string &path) {
  const auto &tools = recordingTools();
  if (!tools)
    return std::nullopt;
  const ToolRun run =
      runTool(tools->ffprobe, {"-v", "error", "-select_streams", "a:0", "-show_entries",
                               "stream=duration:format=duration", "-of", "default=nw=1", path});
  std::optional<double> stream;
  std::optional<double> file;
  std::stringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    // ffprobe prints the stream's duration before the file's, so the first number fills `stream`
    // and the next `file`. When the stream's is N/A, the file's number lands in `stream` and is
    // returned all the same. The 9 below is the length of "duration=".
    if (line.rfind("duration=", 0) != 0 || line == "duration=N/A")
      continue;
    (stream ? file : stream) = std::stod(line.substr(9));
  }
  return stream ? stream : file;
}

} // namespace vkl::testsupport
