/*
 * Turns raw device readings into the tidy values and JSON that the list document and the ready
 * record carry. The rate and channel-name helpers are pure functions that clean up what a device
 * reports. The JSON builder copies the finished fields as they stand, so that cleaning has to
 * happen before a device reaches it. The list builder wraps one such object per device, in the
 * order given.
 */
#include "Ampliko/DeviceInfo.hpp"

#include <cmath>
#include <set>

namespace vkl::ampliko {

std::vector<double> supportedSampleRates(double nativeSampleRate,
                                         const std::vector<RateRange> &ranges) {
  // The set supplies both the ascending order and the removal of repeats. Rounding comes before
  // insertion, so 44099.9999 and 44100 end up as one entry.
  std::set<double> rates;
  const auto add = [&](double rate) {
    if (std::isfinite(rate))
      rates.insert(std::round(rate));
  };
  if (nativeSampleRate > 0)
    add(nativeSampleRate);
  // With a native rate of 48000 and the ranges 44100-44100 and 8000-96000, the result is 44100,
  // 48000: the wide range only confirms the native rate.
  for (const auto &range : ranges) {
    if (range.minimum == range.maximum)
      add(range.minimum);
    else if (range.minimum <= nativeSampleRate && nativeSampleRate <= range.maximum)
      add(nativeSampleRate);
  }
  return {rates.begin(), rates.end()};
}

std::vector<std::string> inputChannelNames(const std::vector<std::string> &names,
                                           std::uint32_t inputChannels) {
  std::vector<std::string> result;
  result.reserve(inputChannels);
  // Channel numbers start at 1, hence the c - 1 index. The names "Left" and "" for 3 channels give
  // "Left", "Channel 2", "Channel 3"; names beyond the channel count are dropped.
  for (std::uint32_t c = 1; c <= inputChannels; ++c) {
    const bool named = c <= names.size() && !names[c - 1].empty();
    result.push_back(named ? names[c - 1] : "Channel " + std::to_string(c));
  }
  return result;
}

nlohmann::json deviceJSON(const DeviceInfo &device) {
  nlohmann::json object{
      {"uid", device.uid},
      {"name", device.name},
      {"manufacturer", device.manufacturer},
      {"hostApi", kHostAPI},
      {"inputChannels", device.inputChannels},
      {"maxInputChannels", device.inputChannels},
      {"outputChannels", device.outputChannels},
      {"maxOutputChannels", device.outputChannels},
      {"nativeSampleRate", device.nativeSampleRate},
      {"supportedSampleRates", device.supportedSampleRates},
      {"currentBufferSize", device.currentBufferSize},
      {"preferredBufferSize", device.currentBufferSize},
      {"latencyFrames", device.latencyFrames},
      {"channelNames", device.channelNames},
      {"available", true},
  };
  // Without a known range the key is left out altogether rather than written as null.
  if (device.bufferSizeRange)
    object["bufferSizeRange"] = {{"min", device.bufferSizeRange->first},
                                 {"max", device.bufferSizeRange->second}};
  return object;
}

nlohmann::json listDocument(const std::vector<DeviceInfo> &devices) {
  // An explicit array makes an empty inventory appear as [] instead of null.
  nlohmann::json list = nlohmann::json::array();
  for (const auto &device : devices)
    list.push_back(deviceJSON(device));
  return {{"ok", true},
          {"helperVersion", kHelperVersion},
          {"protocolVersion", kProtocolVersion},
          {"devices", list}};
}

} // namespace vkl::ampliko
