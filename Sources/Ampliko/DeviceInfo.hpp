#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vkl::ampliko {

inline constexpr const char *kHelperVersion = "0.2.5";
inline constexpr int kProtocolVersion = 1;
// The audio system named in the device objects and messages.
inline constexpr const char *kHostAPI = "ALSA";

// One input device, read once per inventory.
struct DeviceInfo {
  std::uint32_t id = 0;            // inventory id, never 0
  std::string uid;                 // the ALSA PCM name, which opens the device
  std::string name;                // empty when not readable
  std::string manufacturer;        // the sound card's name; empty when not readable
  std::uint32_t inputChannels = 0; // above 0 for every device in the inventory
  std::uint32_t outputChannels = 0;
  double nativeSampleRate = 0;                              // 0 when not readable
  std::vector<double> supportedSampleRates;                 // whole numbers, ascending, no repeats
  std::uint32_t currentBufferSize = 0;                      // frames; 0 when not readable
  std::optional<std::pair<double, double>> bufferSizeRange; // frames (minimum, maximum)
  std::uint32_t latencyFrames = 0;                          // 0 when not readable
  std::vector<std::string> channelNames;                    // exactly inputChannels entries

  bool operator==(const DeviceInfo &) const = default;
};

// One range of sample rates a device offers; a discrete rate has minimum == maximum.
struct RateRange {
  double minimum = 0;
  double maximum = 0;
};

// The native rate when above 0, each discrete rate, and the native rate for each continuous
// range that holds it (never a range's end points), rounded to whole numbers (halves away
// from zero), ascending and without repeats. A rate that is not finite is skipped.
std::vector<double> supportedSampleRates(double nativeSampleRate,
                                         const std::vector<RateRange> &ranges);

// `names` completed to `inputChannels` entries: an empty or missing name becomes "Channel <n>".
std::vector<std::string> inputChannelNames(const std::vector<std::string> &names,
                                           std::uint32_t inputChannels);

// The device object of the list document and the ready record.
nlohmann::json deviceJSON(const DeviceInfo &device);

// The `--list` document.
nlohmann::json listDocument(const std::vector<DeviceInfo> &devices);

} // namespace vkl::ampliko
