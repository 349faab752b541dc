/*
 * Reads and writes media by running ffmpeg as a child process, and converts or writes audio
 * through the AudioIO library. Writing channels encodes a WAV in memory, which goes straight to
 * disk or through a temporary file to ffmpeg; conversion decodes, then writes a WAV or streams
 * into another container. The tool search is cached for the process, and FFmpeg::run is where the
 * child is started, drained and reaped. Cleanup of partial and temporary files rests on scope, so
 * the order of declarations matters.
 */
#include "VelkorCLI/Execution/Media.hpp"

#include "AudioIO/AudioIO.hpp"
#include "AudioIO/Limits.hpp"
#include "AudioIO/Resample.hpp"
#include "AudioIO/StreamingWriter.hpp"
#include "AudioIO/WAV.hpp"
#include "PlatformSupport/Environment.hpp"
#include "PlatformSupport/RemovedOnSignal.hpp"
#include "PlatformSupport/TemporaryFile.hpp"
#include "PlatformSupport/UTF8.hpp"
#include "PlatformSupport/UniqueFd.hpp"
#include "VelkorCLI/Execution/Inputs.hpp"
#include "VelkorCLI/RunError.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace vkl {

namespace {

namespace fs = std::filesystem;

constexpr double kConversionRate = 48000;
constexpr std::int64_t kAACBitRate = 192000;
constexpr const char *kInstallHint = "sudo apt install ffmpeg";

std::string lastComponent(const std::string &path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The regular-file test matters because a folder can also carry the execute permission.
bool isExecutableFile(const std::string &path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         access(path.c_str(), X_OK) == 0;
}

// Reads until the other end is closed. An interrupted read is retried; another error ends the loop
// like end of file, and the bytes received so far are returned.
std::string readAll(int fd) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return bytes;
}

// One write may take only part of the bytes, so the loop continues from the count already done.
void writeAll(int fd, const std::vector<std::uint8_t> &bytes, const std::string &path) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      throw std::system_error(errno, std::generic_category(), "could not write " + path);
    done += static_cast<size_t>(n);
  }
}

// A file that is removed when the scope ends, whatever happened.
class RemovedOnExit {
public:
  explicit RemovedOnExit(std::string path) : path_(std::move(path)) {}
  ~RemovedOnExit() {
    if (!path_.empty())
      ::unlink(path_.c_str());
  }
  RemovedOnExit(const RemovedOnExit &) = delete;
  RemovedOnExit &operator=(const RemovedOnExit &) = delete;
  const std::string &path() const { return path_; }
  // Clearing the path turns the destructor into a no-op, which is how a finished file is kept.
  void release() { path_.clear(); }

private:
  std::string path_;
};

// A new temporary WAV file holding `bytes`, created exclusively with mode 0600 and removed with
// the object.
std::unique_ptr<TemporaryFile> temporaryWAV(const std::vector<std::uint8_t> &bytes) {
  try {
    auto file = std::make_unique<TemporaryFile>(
        [] { return temporaryFolder() + "/" + temporaryName(".wav"); });
    file->write(bytes);
    return file;
  } catch (const TemporaryFileError &error) {
    if (error.code().value() == EEXIST)
      throw RunError("could not create a temporary file in " + temporaryFolder() + ".");
    throw std::system_error(error.code(), "could not write " + error.path);
  }
}

} // namespace

std::string temporaryName(const std::string &extension) {
  return "velkor-" + randomUUID() + extension;
}

// Takes the first match for each tool separately, so the two may come from different folders. For
// "/a:/b" the pieces start at 0 and 3, and the next start, 6, is past the length of 5 and ends the
// loop. An empty PATH gives one empty piece, which is skipped.
std::optional<FFmpeg::Tools> FFmpeg::find(const std::string &path) {
  std::optional<std::string> ffmpeg, ffprobe;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos)
      end = path.size();
    const std::string folder = path.substr(start, end - start);
    start = end + 1;
    if (folder.empty() || folder.front() != '/')
      continue;
    if (!ffmpeg && isExecutableFile(folder + "/ffmpeg"))
      ffmpeg = folder + "/ffmpeg";
    if (!ffprobe && isExecutableFile(folder + "/ffprobe"))
      ffprobe = folder + "/ffprobe";
  }
  if (!ffmpeg || !ffprobe)
    return std::nullopt;
  return Tools{*ffmpeg, *ffprobe};
}

const std::optional<FFmpeg::Tools> &FFmpeg::tools() {
  // Initialised on the first call, once even with several threads; later changes to PATH go
  // unnoticed.
  static const std::optional<Tools> found = find(environmentVariable("PATH").value_or(""));
  return found;
}

FFmpeg::Tools FFmpeg::require(const std::string &file, const std::optional<std::string> &fallback) {
  if (const auto &found = tools())
    return *found;
  throw RunError("reading " + lastComponent(file) +
                 " needs ffmpeg, which is not installed. Install ffmpeg with `" + kInstallHint +
                 "`" + (fallback ? ", or " + *fallback : std::string()) + ".");
}

std::string FFmpeg::pathArgument(const std::string &path) {
  return !path.empty() && path.front() == '-' ? "./" + path : path;
}

std::string FFmpeg::run(const std::string &tool, const std::vector<std::string> &arguments,
                        const std::string &file, bool writing,
                        const std::optional<std::string> &folder) {
  int out[2], err[2];
  // Close-on-exec keeps the pipe ends out of the child except for the copies made by dup2, which
  // lose that flag. Each pair gets its owner before the next step that can throw, so a failure of
  // the second pipe still closes the first.
  if (pipe2(out, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "could not start " + tool);
  UniqueFd outRead(out[0]), outWrite(out[1]);
  if (pipe2(err, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "could not start " + tool);
  UniqueFd errRead(err[0]), errWrite(err[1]);

  std::vector<std::string> words = {tool};
  words.insert(words.end(), arguments.begin(), arguments.end());
  // These pointers refer into the strings of words, so words must not change or go away before the
  // spawn. The list has to end with a null pointer.
  std::vector<char *> argv;
  for (std::string &word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, errWrite.get(), 2);
  if (folder)
    posix_spawn_file_actions_addchdir_np(&actions, folder->c_str());
  pid_t pid = 0;
  const ChildSignals signals;
  // posix_spawn returns the error number instead of setting errno, which is why started is what
  // gets thrown below.
  const int started =
      posix_spawn(&pid, tool.c_str(), &actions, signals.attributes(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends before reading. While it held them, the pipes would never
  // report end of file and readAll would block for good.
  outWrite.reset();
  errWrite.reset();
  if (started != 0)
    throw std::system_error(started, std::generic_category(), "could not start " + tool);

  std::string errorText;
  // Both pipes are drained at the same time. Read one after the other, a child that filled the
  // stderr pipe would stall while the parent still waited for the end of stdout. errorText may be
  // used only after the join.
  std::thread errorReader([&] { errorText = readAll(errRead.get()); });
  std::string output = readAll(outRead.get());
  errorReader.join();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal has no exit status, so it is reported as a failure too.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
    return output;

  std::string last;
  const std::string text = repairUTF8(errorText);
  // Keeps the last line that is not blank, trimmed: "a\n  b \r\n\n" leaves "b". If there is none,
  // the message ends after the file name.
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos)
      continue;
    last = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
  }
  throw RunError(std::string("ffmpeg could not ") + (writing ? "write" : "read") + " " +
                 lastComponent(file) + (last.empty() ? "" : ": " + last));
}

// "-v error" limits stderr to errors, from which run takes its message. "-y" overwrites an
// existing output without asking, and "-vn" leaves video out.
void FFmpeg::encode(const std::string &wav, const std::string &output, const Tools &tools) {
  run(tools.ffmpeg,
      {"-v", "error", "-nostdin", "-y", "-i", pathArgument(wav), "-vn", pathArgument(output)},
      output, true);
}

const std::set<std::string> &MediaFormat::all() {
  static const std::set<std::string> formats = {"mov", "mp4",  "m4v", "m4a",
                                                "wav", "aiff", "aif", "caf"};
  return formats;
}

const std::set<std::string> &MediaFormat::writable() { return all(); }

// "talk.MOV" stays "mov", while "talk.mp3" is not writable and becomes "m4a" without video or
// "mp4" with it.
std::string MediaFormat::outputExtension(const std::string &input, bool hasVideo) {
  const std::string extension = lowercaseExtension(input);
  if (writable().count(extension))
    return extension;
  if (writable() == std::set<std::string>{"wav"})
    return "wav";
  return hasVideo ? "mp4" : "m4a";
}

// Compares lower-cased extensions, so "A.WAV" to "a.wav" needs no note, nor does an input without
// an extension.
std::optional<std::string> MediaFormat::changeNote(const std::string &input,
                                                   const std::string &output) {
  const std::string from = lowercaseExtension(input);
  const std::string to = lowercaseExtension(output);
  if (from.empty() || from == to)
    return std::nullopt;
  return "Written as " + to + ": this machine cannot write " + from + ".";
}

void Media::write(const std::vector<std::vector<float>> &channels, double sampleRate,
                  const std::string &path) {
  if (channels.empty())
    throw RunError("could not write " + lastComponent(path) + ".");
  if (!isAcceptedSampleRate(sampleRate))
    throw RunError("could not write " + lastComponent(path) + ": the sample rate is out of range.");
  // Encoding is complete before the target is opened, because O_TRUNC empties an existing file at
  // once.
  const std::vector<float> interleaved = Resample::interleave(channels);
  const std::vector<std::uint8_t> bytes =
      WAV::encode(interleaved, static_cast<std::int64_t>(sampleRate),
                  static_cast<std::int64_t>(channels.size()));
  const std::string extension = lowercaseExtension(path);
  if (extension == "wav" || extension == "wave") {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0)
      throw std::system_error(errno, std::generic_category(), "could not write " + path);
    writeAll(fd.get(), bytes, path);
    return;
  }
  // Looked up before the temporary file is made, so a missing ffmpeg stops here with nothing on
  // disk. The temporary must then live until encode returns, as the child reads it by path.
  const FFmpeg::Tools tools = FFmpeg::require(path, "pass --output with a .wav name");
  const std::unique_ptr<TemporaryFile> temporary = temporaryWAV(bytes);
  FFmpeg::encode(temporary->path(), path, tools);
}

void Media::convertAudio(const std::string &input, const std::string &output) {
  const std::vector<std::vector<float>> channels = AudioIO::decodeChannels(input, kConversionRate);
  const std::string extension = lowercaseExtension(output);
  if (extension == "wav") {
    write(channels, kConversionRate, output);
    return;
  }
  const AudioFileFormat format =
      extension == "m4a" ? AudioFileFormat::aac(kAACBitRate) : AudioFileFormat::pcm();
  // The writer never replaces a file, so a forced output is written beside it and moved over.
  std::error_code error;
  // With an error code passed, exists does not throw; a failed check counts as no existing file.
  const bool replacing = fs::exists(output, error);
  const fs::path target(output);
  // For "out/talk.m4a" the part is "out/.velkor-<UUID>.m4a". Staying in the same folder keeps it
  // on one file system, which rename requires.
  const std::string written =
      replacing ? (target.parent_path() / ("." + temporaryName("." + extension))).string() : output;
  RemovedOnExit partial(written);
  {
    // Listed until whole under its name: an interrupted conversion leaves no part behind.
    std::optional<StreamingWriter> writer;
    RemovedOnSignal listed = RemovedOnSignal::making(written, RemovedOnSignal::Kind::file, [&] {
      writer.emplace(written, static_cast<int>(kConversionRate), static_cast<int>(channels.size()),
                     format);
      return true;
    });
    writer->write(Resample::interleave(channels));
    // Finishing has to come before the rename, so that the old file gives way only to a complete
    // one.
    writer->finish();
    if (replacing && std::rename(written.c_str(), output.c_str()) != 0)
      throw std::system_error(errno, std::generic_category(), "could not write " + output);
  }
  // Reached only when nothing threw. Without a replacement, written is the output itself, and the
  // destructor would delete the result.
  partial.release();
}

} // namespace vkl
