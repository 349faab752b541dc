/*
 * Holds the process-wide version probe behind a mutex, falling back to a built-in one that says no
 * to every version.
 */
#include "PlatformSupport/SystemVersionProbe.hpp"

#include <mutex>

namespace vkl {
namespace {

class ThisSystem final : public SystemVersionProbe {
public:
  bool isAtLeast(SystemVersion) const override { return false; }
};

std::mutex probeLock; // guards `installed`
std::shared_ptr<const SystemVersionProbe> installed;

} // namespace

std::shared_ptr<const SystemVersionProbe> SystemVersionProbe::current() {
  static const auto thisSystem = std::make_shared<const ThisSystem>();
  const std::lock_guard lock(probeLock);
  // Returned as a shared pointer, so a probe in use outlives its replacement by setCurrent.
  return installed ? installed : thisSystem;
}

void SystemVersionProbe::setCurrent(std::shared_ptr<const SystemVersionProbe> probe) {
  const std::lock_guard lock(probeLock);
  installed = std::move(probe);
}

} // namespace vkl
