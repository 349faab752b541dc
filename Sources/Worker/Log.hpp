#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vkl {

// How much the worker writes. Ordered by raw value; `off` is a threshold, never a message level.
enum class LogLevel : int { debug = 0, info = 1, warning = 2, error = 3, off = 4 };

// "debug", "info", "warning", "error", "off".
std::string_view name(LogLevel level);
// The level of a name after full Unicode lower-casing, compared exactly (white space counts):
// "debug"/"verbose", "info", "warning"/"warn", "error", "off"/"silent"/"none"; else none.
// Never throws except std::bad_alloc.
std::optional<LogLevel> logLevelNamed(std::string_view text);
// The level whose raw value this is (0 to 4), else none.
std::optional<LogLevel> logLevelFromRawValue(int64_t rawValue);

// Receives every message that passes the level, on the logging thread, with no lock of the log
// held; it may be called from several threads at once.
using LogHandler =
    std::function<void(LogLevel level, const std::string &source, const std::string &message)>;

// The worker's process-wide log. The level is decided once: a written level, else
// VKL_LOG_LEVEL read on first use (default `warning`). Messages that pass go to the installed
// handler, or, without one, to syslog(3) and, when stderr is a terminal, to one line there.
// Every member may be called from any thread.
class Log {
public:
  Log() = delete;

  // The effective level, decided on first use.
  static LogLevel level();
  // Fixes the level; VKL_LOG_LEVEL is never read after this.
  static void setLevel(LogLevel level);

  // The installed handler, or none.
  static std::optional<LogHandler> handler();
  // Replaces the handler; none brings back syslog and the terminal line. Throws std::bad_alloc.
  static void setHandler(std::optional<LogHandler> handler);

  // Writes the message when `level` passes. `message` is a text, or a callable that returns one
  // and is called only when the message is written.
  template <typename Message>
  static void log(LogLevel level, Message &&message, std::string_view source) {
    if (level == LogLevel::off || !passes(level))
      return;
    deliver(level, source, produce(std::forward<Message>(message)));
  }
  template <typename Message> static void debug(Message &&message, std::string_view source) {
    log(LogLevel::debug, std::forward<Message>(message), source);
  }
  template <typename Message> static void info(Message &&message, std::string_view source) {
    log(LogLevel::info, std::forward<Message>(message), source);
  }
  template <typename Message> static void warning(Message &&message, std::string_view source) {
    log(LogLevel::warning, std::forward<Message>(message), source);
  }
  template <typename Message> static void error(Message &&message, std::string_view source) {
    log(LogLevel::error, std::forward<Message>(message), source);
  }

  // False for `off`; otherwise whether `level` is at or above the effective level.
  static bool isEnabled(LogLevel level);

private:
  template <typename Message> static std::string produce(Message &&message) {
    if constexpr (std::is_invocable_v<Message>)
      return std::string(message());
    else
      return std::string(std::forward<Message>(message));
  }
  static bool passes(LogLevel level);
  static void deliver(LogLevel level, std::string_view source, std::string message);
};

} // namespace vkl

extern "C" {
// The host's log callback: the level's raw value (0 to 3), the source and the message as
// NUL-terminated UTF-8 texts valid until it returns. Called from any thread, without a lock held.
typedef void (*vkl_log_callback)(int32_t level, const char *source, const char *message);

// Sets the worker's log level to the raw value `level` and returns 0; returns -1 and changes
// nothing when `level` taken as unsigned is above 4.
int32_t vkl_set_log_level(int32_t level);

// Installs `callback` (replacing any earlier one) and returns 0. With NULL: removes the callback
// and returns 0 when no call of it is in progress; otherwise keeps it and returns the number of
// calls in progress, so that after a 0 the old callback is never called again.
int32_t vkl_set_logger(vkl_log_callback callback);
}
