/*
 * Filters log messages by a process-wide level and hands those that pass to an installed handler,
 * or to syslog and the terminal. Level, handler and the two replaceable system functions share one
 * state behind one mutex. That mutex is held only to read or change the state, so handlers and
 * writers run without it and may log themselves. Handlers that bridge to the host's callback are
 * also counted under a second lock, which is taken first wherever both are needed.
 */
#include "Worker/Log.hpp"

#include "PlatformSupport/Environment.hpp"
#include "TextNormalization/TextNormalization.hpp"
#include "Worker/Internal/HostLog.hpp"
#include "Worker/Internal/LogTesting.hpp"

#include <array>
#include <memory>
#include <mutex>

#include <syslog.h>
#include <unistd.h>

namespace vkl {
namespace {

// Indexed by a level's raw value, so the order must match the enum; the assertion below checks
// only the count.
constexpr std::array<std::string_view, 5> kLevelNames = {"debug", "info", "warning", "error",
                                                         "off"};
static_assert(static_cast<std::size_t>(LogLevel::off) + 1 == kLevelNames.size());

struct LevelAlias {
  std::string_view name;
  LogLevel level;
};
// Names must be lower case here, since the text is lower-cased before it is compared.
constexpr LevelAlias kLevelAliases[] = {
    {"debug", LogLevel::debug},     {"verbose", LogLevel::debug}, {"info", LogLevel::info},
    {"warning", LogLevel::warning}, {"warn", LogLevel::warning},  {"error", LogLevel::error},
    {"off", LogLevel::off},         {"silent", LogLevel::off},    {"none", LogLevel::off},
};

// syslog has no category: the entry leads with the source instead.
struct SystemLogRow {
  LogLevel level;
  int priority;
  std::string_view terminalName;
};
// `off` has no row because it is a threshold and no message carries it.
constexpr SystemLogRow kSystemLogRows[] = {
    {LogLevel::debug, LOG_DEBUG, "DEBUG"},
    {LogLevel::info, LOG_INFO, "INFO"},
    {LogLevel::warning, LOG_NOTICE, "WARNING"},
    {LogLevel::error, LOG_ERR, "ERROR"},
};
constexpr LogLevel kDefaultLevel = LogLevel::warning;
constexpr const char *kLevelVariable = "VKL_LOG_LEVEL";

struct InstalledHandler {
  LogHandler call;
  // The bridge to the host's C callback, whose calls are counted while they run.
  bool countsHostCalls;
};

using EnvironmentReader = std::function<std::optional<std::string>(const std::string &)>;
using SystemLogWriter = std::function<void(int, const std::string &)>;

// The "%s" keeps percent signs in a message from being read as format directives.
void writeSyslog(int priority, const std::string &entry) { syslog(priority, "%s", entry.c_str()); }

// The log's state; `lock` guards every field.
struct LogState {
  std::mutex lock;
  // Empty until the level is first needed or set.
  std::optional<LogLevel> storedLevel;
  // Shared, so a thread that took the handler can finish its call after another thread has
  // replaced it.
  std::shared_ptr<const InstalledHandler> storedHandler;
  EnvironmentReader readEnvironment = environmentVariable;
  SystemLogWriter writeSystemLog = writeSyslog;
};

// Built on first use, so code that logs during static initialisation finds it ready.
LogState &state() {
  static LogState shared;
  return shared;
}

// The caller holds the state's lock.
LogLevel decidedLevel(LogState &log) {
  // The outcome is stored even when it is the default: an unset variable or an unknown name such
  // as "loud" fixes `warning` from then on. The reader runs under the state's lock, so it must not
  // log.
  if (!log.storedLevel) {
    const std::optional<std::string> setting = log.readEnvironment(kLevelVariable);
    const std::optional<LogLevel> named = setting ? logLevelNamed(*setting) : std::nullopt;
    log.storedLevel = named.value_or(kDefaultLevel);
  }
  return *log.storedLevel;
}

LogLevel effectiveLevel() {
  LogState &log = state();
  const std::lock_guard guard(log.lock);
  return decidedLevel(log);
}

// The handler to call, counted as a host call in the same critical section that takes it, so
// that a removal which saw no call in progress is never followed by a call of the old callback.
std::shared_ptr<const InstalledHandler> takeHandler() {
  LogState &log = state();
  // Host lock first, then the state's. Both are released on return, before the handler is called.
  const std::lock_guard host(hostlog::lock());
  const std::lock_guard guard(log.lock);
  std::shared_ptr<const InstalledHandler> handler = log.storedHandler;
  if (handler && handler->countsHostCalls)
    ++hostlog::callsInProgress();
  return handler;
}

// Takes only the state's lock, so a caller that already holds the host lock keeps the order.
void storeHandler(std::shared_ptr<const InstalledHandler> handler) {
  LogState &log = state();
  const std::lock_guard guard(log.lock);
  log.storedHandler = std::move(handler);
}

const SystemLogRow &systemLogRow(LogLevel level) {
  for (const SystemLogRow &row : kSystemLogRows)
    if (row.level == level)
      return row;
  // A level without a row is treated as an error.
  return kSystemLogRows[std::size(kSystemLogRows) - 1];
}

// One write, its result ignored: a short or failed write loses the line and nothing else.
void writeLine(const SystemLogRow &row, std::string_view source, const std::string &message) {
  // Source "worker" and message "ready" at info give "[velkor] INFO worker: ready".
  std::string line = "[velkor] ";
  line.append(row.terminalName).append(" ").append(source).append(": ").append(message);
  line.push_back('\n');
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
}

void platformLog(LogLevel level, std::string_view source, const std::string &message) {
  const SystemLogRow &row = systemLogRow(level);
  // Copied under the lock and called outside it, so a slow writer does not block other threads.
  SystemLogWriter writeSystemLog;
  {
    LogState &log = state();
    const std::lock_guard guard(log.lock);
    writeSystemLog = log.writeSystemLog;
  }
  std::string entry(source);
  entry.append(": ").append(message);
  writeSystemLog(row.priority, entry);
  if (::isatty(STDERR_FILENO) == 1)
    writeLine(row, source, message);
}

} // namespace

std::string_view name(LogLevel level) { return kLevelNames[static_cast<std::size_t>(level)]; }

std::optional<LogLevel> logLevelNamed(std::string_view text) {
  const std::string lower = lowercased(text);
  for (const LevelAlias &alias : kLevelAliases)
    if (alias.name == lower)
      return alias.level;
  return std::nullopt;
}

// Compared at 64 bits before the cast, so 4294967296 is refused and not narrowed to 0.
std::optional<LogLevel> logLevelFromRawValue(int64_t rawValue) {
  if (rawValue < 0 || rawValue > static_cast<int64_t>(LogLevel::off))
    return std::nullopt;
  return static_cast<LogLevel>(rawValue);
}

LogLevel Log::level() { return effectiveLevel(); }

void Log::setLevel(LogLevel level) {
  LogState &log = state();
  const std::lock_guard guard(log.lock);
  log.storedLevel = level;
}

std::optional<LogHandler> Log::handler() {
  LogState &log = state();
  const std::lock_guard guard(log.lock);
  if (!log.storedHandler)
    return std::nullopt;
  if (!log.storedHandler->countsHostCalls)
    return log.storedHandler->call;
  // The bridge ends a call that the log counted when it took it; a caller of this copy counts
  // its own.
  return [bridge = log.storedHandler->call](LogLevel level, const std::string &source,
                                            const std::string &message) {
    {
      // Released before the bridge runs, because the bridge needs this lock to uncount the call.
      const std::lock_guard host(hostlog::lock());
      ++hostlog::callsInProgress();
    }
    bridge(level, source, message);
  };
}

// An empty function counts as no handler, since calling it would throw. A copy obtained from
// handler() is stored as uncounted: it counts its own calls, and counting here too would leave the
// total too high.
void Log::setHandler(std::optional<LogHandler> handler) {
  if (handler && *handler)
    storeHandler(std::make_shared<const InstalledHandler>(
        InstalledHandler{std::move(*handler), /*countsHostCalls=*/false}));
  else
    storeHandler(nullptr);
}

// `off` needs its own test because its raw value, 4, would pass every threshold.
bool Log::isEnabled(LogLevel level) { return level != LogLevel::off && passes(level); }

bool Log::passes(LogLevel level) { return level >= effectiveLevel(); }

// Does not check the level again; the caller has done so.
void Log::deliver(LogLevel level, std::string_view source, std::string message) {
  const std::shared_ptr<const InstalledHandler> handler = takeHandler();
  if (handler)
    handler->call(level, std::string(source), message);
  else
    platformLog(level, source, message);
}

namespace hostlog {

void installBridge(LogHandler bridge) {
  storeHandler(std::make_shared<const InstalledHandler>(
      InstalledHandler{std::move(bridge), /*countsHostCalls=*/true}));
}

void removeHandler() { storeHandler(nullptr); }

} // namespace hostlog

namespace logtesting {

// Only for use while no host call is running: its bridge would uncount after the reset and take
// the count below zero.
void reset() {
  const std::lock_guard host(hostlog::lock());
  hostlog::callsInProgress() = 0;
  LogState &log = state();
  const std::lock_guard guard(log.lock);
  log.storedLevel.reset();
  log.storedHandler.reset();
  log.readEnvironment = environmentVariable;
  log.writeSystemLog = writeSyslog;
}

// Has an effect only while the level is undecided, so call it after reset() and before the first
// message.
void setEnvironmentReader(EnvironmentReader read) {
  LogState &log = state();
  const std::lock_guard guard(log.lock);
  log.readEnvironment = std::move(read);
}

void setSystemLog(SystemLogWriter write) {
  LogState &log = state();
  const std::lock_guard guard(log.lock);
  log.writeSystemLog = std::move(write);
}

} // namespace logtesting
} // namespace vkl
