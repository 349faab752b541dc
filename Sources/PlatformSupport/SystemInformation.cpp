/*
 * Holds the process-wide answer about system capabilities behind a mutex, falling back to a
 * built-in one that says yes to every version.
 */
#include "PlatformSupport/SystemInformation.hpp"

#include <mutex>

namespace vkl {
namespace {

class ThisSystem final : public SystemInformation {
public:
  bool meetsFloor(SystemVersion) const override { return true; }
};

std::mutex informationLock; // guards `installed`
std::shared_ptr<const SystemInformation> installed;

} // namespace

std::shared_ptr<const SystemInformation> SystemInformation::current() {
  static const auto thisSystem = std::make_shared<const ThisSystem>();
  const std::lock_guard lock(informationLock);
  // The caller gets shared ownership, so its answer stays valid after setCurrent replaces it.
  return installed ? installed : thisSystem;
}

void SystemInformation::setCurrent(std::shared_ptr<const SystemInformation> information) {
  const std::lock_guard lock(informationLock);
  installed = std::move(information);
}

} // namespace vkl
