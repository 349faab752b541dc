#pragma once

#include <functional>
#include <optional>
#include <string>

// Seams of the log for its tests.
namespace vkl::logtesting {

// Back to the state at process start: level undecided, no handler, no host calls counted, and
// the real environment and syslog.
void reset();

// Reads VKL_LOG_LEVEL in place of the environment.
void setEnvironmentReader(std::function<std::optional<std::string>(const std::string &name)> read);

// Receives each system-log entry (syslog priority and text) in place of syslog(3).
void setSystemLog(std::function<void(int priority, const std::string &entry)> write);

} // namespace vkl::logtesting
