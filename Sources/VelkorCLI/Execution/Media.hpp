#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vkl {

// The external ffmpeg and ffprobe, found on the search path as a pair.
struct FFmpeg {
  struct Tools {
    std::string ffmpeg;
    std::string ffprobe;
    bool operator==(const Tools &) const = default;
  };

  // Both tools, found once per process on the absolute folders of PATH (a relative entry would
  // run whatever the current folder holds); absent unless both are there. Any thread.
  static const std::optional<Tools> &tools();
  // The same search over a given PATH value, without caching.
  static std::optional<Tools> find(const std::string &path);
  // The tools, or RunError "reading <name> needs ffmpeg, which is not installed. Install ffmpeg
  // with `sudo apt install ffmpeg`, or <fallback>."
  static Tools require(const std::string &file, const std::optional<std::string> &fallback);
  // Starts `tool` with `arguments` (an argument vector, never a shell), stdin from /dev/null, in
  // `folder` when given; returns its standard output. A non-zero exit throws RunError "ffmpeg
  // could not write|read <name>: <last line of its stderr>"; a failure to start, the system's
  // error. Blocks until the child ends.
  static std::string run(const std::string &tool, const std::vector<std::string> &arguments,
                         const std::string &file, bool writing,
                         const std::optional<std::string> &folder = std::nullopt);
  // Turns a WAV file into `output` in the format its extension names.
  static void encode(const std::string &wav, const std::string &output, const Tools &tools);
  // A path as an argument that cannot be read as an option ("./-x.m4a" for "-x.m4a").
  static std::string pathArgument(const std::string &path);
};

// Which containers an output gets.
struct MediaFormat {
  // mov, mp4, m4v, m4a, wav, aiff, aif, caf.
  static const std::set<std::string> &all();
  // What this machine writes: every one of `all`, through FFmpeg's libraries.
  static const std::set<std::string> &writable();
  // The input's lower-cased extension when writable; else wav when only wav is, else mp4 for an
  // input with video and m4a without.
  static std::string outputExtension(const std::string &input, bool hasVideo);
  // "Written as <out>: this machine cannot write <in>." when the extensions differ.
  static std::optional<std::string> changeNote(const std::string &input, const std::string &output);
};

struct Media {
  // Writes the channels as a 16-bit WAV file at `path`, or through ffmpeg when its extension is
  // not wav/wave (from a temporary WAV removed on every path). Throws RunError, AudioIOError or
  // the system's error.
  static void write(const std::vector<std::vector<float>> &channels, double sampleRate,
                    const std::string &path);
  // Decodes the recording at 48 kHz and writes it as WAV, AAC at 192 kbit/s for m4a, or 16-bit
  // PCM otherwise. An existing file at `output` is replaced only once the new one is complete.
  static void convertAudio(const std::string &input, const std::string &output);
};

// "velkor-" + a new random UUID in upper case + `extension`, for temporary files.
std::string temporaryName(const std::string &extension);

} // namespace vkl
