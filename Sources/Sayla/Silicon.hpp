#pragma once

#include <optional>
#include <string>

namespace vkl::sayla {

// Whether the machine has an M-series GPU, which lets the decoder take windows eagerly.
struct Silicon {
  // The default GPU device's name begins with "Apple M". Computed once per process; there is
  // no such device on this platform, so it is false unless a test overrides it. Thread-safe.
  static bool isMSeries();
  // The rule on a device name (absent: no device).
  static bool deviceNameIsMSeries(const std::optional<std::string> &deviceName);
  // For tests: a fixed answer for isMSeries(), or none to restore the probe. Thread-safe.
  static void overrideMSeriesForTesting(std::optional<bool> answer);
};

} // namespace vkl::sayla
