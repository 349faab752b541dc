#pragma once

#include "PlatformSupport/SystemInformation.hpp"

#include <memory>

namespace vkl {

// The first macOS release with Core AI; the worker prefers its model files from there on.
inline constexpr SystemVersion kCoreAISystemVersion{27, 0, 0};

// Asks which macOS release the system is. Unlike SystemInformation, which answers for the
// capabilities our own runtime provides, this is the system itself: Linux is no macOS release,
// so the real probe answers no to every version. Tests install another answer. Thread-safe.
class SystemVersionProbe {
public:
  virtual ~SystemVersionProbe() = default;

  // Whether the system is macOS `version` or later.
  virtual bool isAtLeast(SystemVersion version) const = 0;

  // The process-wide probe (by default: never at least any version).
  static std::shared_ptr<const SystemVersionProbe> current();
  // Replaces the process-wide probe; null restores the default. For tests.
  static void setCurrent(std::shared_ptr<const SystemVersionProbe> probe);
};

} // namespace vkl
