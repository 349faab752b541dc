/*
 * Chooses an audio format from a file name and turns it into writer settings. A path is cut down
 * to its extension, the extension is looked up in a fixed table, and the format found then
 * produces its main settings and, for AAC, a second set to try.
 */
#include "AudioIO/AudioFileFormat.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace vkl {

namespace {

constexpr std::int64_t kDefaultAACBitRate = 128000;
constexpr int kPCMBitDepth = 16;

struct ExtensionRow {
  const char *extension;
  AudioFileFormat format;
};

// Keys must be lower case, since the lookup lowers the query but not the table.
const ExtensionRow kExtensions[] = {
    {"wav", AudioFileFormat::wav()},
    {"wave", AudioFileFormat::wav()},
    {"m4a", AudioFileFormat::aac(kDefaultAACBitRate)},
    {"mp4", AudioFileFormat::aac(kDefaultAACBitRate)},
    {"aac", AudioFileFormat::aac(kDefaultAACBitRate)},
    {"caf", AudioFileFormat::pcm()},
    {"aif", AudioFileFormat::pcm()},
    {"aiff", AudioFileFormat::pcm()},
};

} // namespace

// WAV and PCM yield identical settings, so the container cannot be told from the result.
AudioSettings AudioFileFormat::settings(std::int64_t sampleRate, std::int64_t channels) const {
  AudioSettings s;
  s.sampleRate = sampleRate;
  s.numberOfChannels = channels;
  if (formatCase == Case::aac) {
    s.formatID = audioFormatMPEG4AAC;
    s.encoderBitRate = bitRate;
  } else {
    s.formatID = audioFormatLinearPCM;
    s.linearPCMBitDepth = kPCMBitDepth;
    s.linearPCMIsFloat = false;
    s.linearPCMIsBigEndian = false;
    s.linearPCMIsNonInterleaved = false;
  }
  return s;
}

// The AAC retry sets a quality and leaves encoderBitRate absent. An empty result means there is
// nothing else to try.
std::optional<AudioSettings> AudioFileFormat::fallbackSettings(std::int64_t sampleRate,
                                                               std::int64_t channels) const {
  if (formatCase != Case::aac) {
    return std::nullopt;
  }
  AudioSettings s;
  s.formatID = audioFormatMPEG4AAC;
  s.sampleRate = sampleRate;
  s.numberOfChannels = channels;
  s.encoderAudioQuality = audioQualityHigh;
  return s;
}

std::optional<AudioFileFormat> AudioFileFormat::inferred(const std::string &pathExtension) {
  std::string lower = pathExtension;
  // The unsigned char parameter matters: std::tolower is undefined for the negative values that
  // bytes above 127 can have as plain char.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto &row : kExtensions) {
    if (lower == row.extension) {
      return row.format;
    }
  }
  return std::nullopt;
}

std::string pathExtension(const std::string &path) {
  // Taking the last component first keeps a dot in a directory name from counting: "a.b/c" has no
  // extension.
  const std::string name = std::filesystem::path(path).filename().string();
  const auto dot = name.rfind('.');
  // A leading dot names a hidden file, not an extension (".wav" alone has none).
  if (dot == std::string::npos || dot == 0) {
    return {};
  }
  // Only the last dot counts, so "x.tar.wav" gives "wav", and "name." gives an empty string.
  return name.substr(dot + 1);
}

} // namespace vkl
