#pragma once

#include "Ampliko/AudioBackend.hpp"

namespace vkl::ampliko {

// Plugin PCMs convert to any channel count and rate, so their ranges are open-ended. These map
// a reported range to the one value a device object shows.
inline constexpr unsigned kMostPlausibleChannels = 64; // above this a range is open-ended
inline constexpr unsigned kOpenRangeChannels = 2;      // what an open-ended device shows
inline constexpr double kPreferredSampleRate = 48000;
inline constexpr double kSecondSampleRate = 44100;

// The channel count shown for a hardware range [minimum, maximum]: the maximum, or for an
// open-ended range the larger of the minimum and 2.
unsigned channelCountForRange(unsigned minimum, unsigned maximum);

// The rate used as "native" for a range: the one rate of a fixed range, else 48000 or 44100
// when the range holds it, else the end nearer to 48000.
double nativeRateForRange(double minimum, double maximum);

// The devices are the PCMs of ALSA's device-name hints (the configuration's `hint` entries and
// the cards' PCMs); a device's UID is its PCM name and its id its 1-based place among all
// hinted PCMs. The default device is the hinted PCM "default". Only hinted names are opened.
// Texts read from ALSA are repaired to UTF-8; a PCM whose name is not UTF-8 is left out.
class AlsaBackend : public AudioBackend {
public:
  AlsaBackend();
  std::vector<DeviceInfo> listInputDevices() override;
  std::optional<std::uint32_t> deviceIDForUID(const std::string &uid) override;
  std::optional<std::uint32_t> defaultInputDeviceID() override;
  std::unique_ptr<CaptureQueue> newInputQueue(const CaptureFormat &format, int &status) override;
};

} // namespace vkl::ampliko
