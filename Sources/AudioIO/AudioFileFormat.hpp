#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vkl {

// Four-character format codes of the writer settings.
inline constexpr std::uint32_t fourCharCode(const char (&code)[5]) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}
inline constexpr std::uint32_t audioFormatMPEG4AAC = fourCharCode("aac ");
inline constexpr std::uint32_t audioFormatLinearPCM = fourCharCode("lpcm");

// Writer settings; each field stands for one settings key, absent where the key is absent.
struct AudioSettings {
  std::uint32_t formatID = 0;                    // AVFormatIDKey
  std::int64_t sampleRate = 0;                   // AVSampleRateKey
  std::int64_t numberOfChannels = 0;             // AVNumberOfChannelsKey
  std::optional<std::int64_t> encoderBitRate;    // AVEncoderBitRateKey
  std::optional<int> linearPCMBitDepth;          // AVLinearPCMBitDepthKey
  std::optional<bool> linearPCMIsFloat;          // AVLinearPCMIsFloatKey
  std::optional<bool> linearPCMIsBigEndian;      // AVLinearPCMIsBigEndianKey
  std::optional<bool> linearPCMIsNonInterleaved; // AVLinearPCMIsNonInterleaved
  std::optional<int> encoderAudioQuality;        // AVEncoderAudioQualityKey (0 to 127)

  bool operator==(const AudioSettings &) const = default;
};

// The encoder quality the AAC fallback asks for (the "high" step of a 0-127 scale).
inline constexpr int audioQualityHigh = 96;

// A file format of the writers: AAC at a bit rate, 16-bit WAV, or 16-bit PCM in CAF or AIFF.
struct AudioFileFormat {
  enum class Case { aac, wav, pcm };

  Case formatCase = Case::wav;
  std::int64_t bitRate = 0; // bits per second; the payload of `aac`, 0 otherwise

  static AudioFileFormat aac(std::int64_t bitRate) { return {Case::aac, bitRate}; }
  static AudioFileFormat wav() { return {Case::wav, 0}; }
  static AudioFileFormat pcm() { return {Case::pcm, 0}; }

  bool operator==(const AudioFileFormat &) const = default;

  // The settings the writer opens a file with.
  AudioSettings settings(std::int64_t sampleRate, std::int64_t channels) const;
  // The settings tried when the first ones are refused: AAC at quality "high" without a bit
  // rate; none for the PCM formats.
  std::optional<AudioSettings> fallbackSettings(std::int64_t sampleRate,
                                                std::int64_t channels) const;
  // "wav"/"wave" -> wav; "m4a"/"mp4"/"aac" -> aac(128000); "caf"/"aif"/"aiff" -> pcm; compared
  // lower-cased; anything else (the empty extension too) -> none.
  static std::optional<AudioFileFormat> inferred(const std::string &pathExtension);
};

// The extension of a path's last component without its dot ("" when there is none), as the
// format table reads it.
std::string pathExtension(const std::string &path);

} // namespace vkl
