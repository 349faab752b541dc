#include "Sayla/Silicon.hpp"

#include <atomic>

namespace vkl::sayla {
namespace {

// -1: no override; 0 or 1: the answer.
std::atomic<int> overridden{-1};

} // namespace

bool Silicon::deviceNameIsMSeries(const std::optional<std::string> &deviceName) {
  return deviceName && deviceName->starts_with("Apple M");
}

bool Silicon::isMSeries() {
  const int forced = overridden.load();
  if (forced >= 0)
    return forced == 1;
  // No GPU device to name here.
  static const bool probed = deviceNameIsMSeries(std::nullopt);
  return probed;
}

void Silicon::overrideMSeriesForTesting(std::optional<bool> answer) {
  overridden.store(answer ? (*answer ? 1 : 0) : -1);
}

} // namespace vkl::sayla
