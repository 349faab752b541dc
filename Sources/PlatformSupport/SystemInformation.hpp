#pragma once

#include <memory>

namespace vkl {

// A macOS release, the unit in which the model files state what they need of the system.
struct SystemVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;
  auto operator<=>(const SystemVersion &) const = default;
};

// Answers the questions the model code asks of the operating system. The models were built for
// macOS releases; here each release floor is a set of capabilities (named functions of a compiled
// model, the language-model layer) that our own runtime provides, so the real answer is "met".
// Tests install another answer. All members are thread-safe.
class SystemInformation {
public:
  virtual ~SystemInformation() = default;

  // Whether what macOS `floor` brings is available here.
  virtual bool meetsFloor(SystemVersion floor) const = 0;

  // The process-wide answer (by default: every floor is met).
  static std::shared_ptr<const SystemInformation> current();
  // Replaces the process-wide answer; null restores the default. For tests.
  static void setCurrent(std::shared_ptr<const SystemInformation> information);
};

} // namespace vkl
