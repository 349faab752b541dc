/*
 * Checks how the log picks its level, which messages pass that level and where a passing message
 * ends up. The fixture resets the log's process-wide state around its tests and puts a recorder in
 * place of syslog, so expectations compare whole lists of entries. Terminal output is observed by
 * pointing descriptor 2 at a pseudo-terminal and reading the other side. A derived fixture adds C
 * callbacks installed with vkl_set_logger, which report through one global record that has to
 * exist whenever a callback can run. Latches hold a call inside its callback, so the rules for
 * removing and replacing a callback are tested at a known moment.
 */
#include "Worker/Log.hpp"

#include "Worker/Internal/LogTesting.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <latch>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string_view>
#include <syslog.h>
#include <termios.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

namespace vkl {
namespace {

// The defaulted equality lets a test compare two whole vectors, which checks the number and order
// of entries as well as their content.
struct Entry {
  int priority;
  std::string text;
  bool operator==(const Entry &) const = default;
};

// Stands in for syslog(3) and records every entry.
class SystemLogRecorder {
public:
  // The hook captures this, so the recorder must stay at its address and outlive any message
  // logged through the hook.
  SystemLogRecorder() {
    logtesting::setSystemLog([this](int priority, const std::string &text) {
      const std::lock_guard guard(lock_);
      entries_.push_back({priority, text});
    });
  }
  // Returns a copy made under the lock, so a test can compare the list while other threads still
  // log.
  std::vector<Entry> entries() const {
    const std::lock_guard guard(lock_);
    return entries_;
  }

private:
  // Mutable because the const entries() has to lock it too.
  mutable std::mutex lock_;
  std::vector<Entry> entries_;
};

// Points file descriptor 2 at another file for the object's life.
class StderrRedirect {
public:
  // The initializer runs before the body, so the old descriptor 2 is duplicated before dup2
  // replaces it. In the other order there would be nothing left to restore.
  explicit StderrRedirect(int fd) : saved_(::dup(STDERR_FILENO)) { ::dup2(fd, STDERR_FILENO); }
  // Puts the saved file back on descriptor 2 first and only then closes the spare copy. The
  // descriptor passed to the constructor stays the caller's to close.
  ~StderrRedirect() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  // A copy would restore and close the same saved descriptor a second time.
  StderrRedirect(const StderrRedirect &) = delete;
  StderrRedirect &operator=(const StderrRedirect &) = delete;

private:
  int saved_;
};

// A pseudo-terminal in raw mode, so what is written to its terminal side reads back unchanged.
class PseudoTerminal {
public:
  // Any failure returns early and leaves terminal_ at -1, so a test has to assert isOpen() before
  // using the object. O_NOCTTY keeps the terminal from becoming the controlling terminal of the
  // test process.
  PseudoTerminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
      return;
    terminal_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    // Without raw mode the terminal's output processing would normally turn "\n" into "\r\n", and
    // the exact comparison of log lines would fail.
    termios settings{};
    if (terminal_ >= 0 && ::tcgetattr(terminal_, &settings) == 0) {
      ::cfmakeraw(&settings);
      ::tcsetattr(terminal_, TCSANOW, &settings);
    }
  }
  ~PseudoTerminal() {
    if (terminal_ >= 0)
      ::close(terminal_);
    if (master_ >= 0)
      ::close(master_);
  }
  PseudoTerminal(const PseudoTerminal &) = delete;
  PseudoTerminal &operator=(const PseudoTerminal &) = delete;

  bool isOpen() const { return terminal_ >= 0 && ::isatty(terminal_) == 1; }
  int terminal() const { return terminal_; }

  // What the terminal side has written, waiting at most `waitMilliseconds` for the first byte.
  std::string written(int waitMilliseconds) const {
    std::string text;
    // Collects chunks until a poll times out or a read gives nothing. A test that expects silence
    // therefore waits the full time it passes in, while one that expects text waits long only for
    // the first byte.
    pollfd ready{master_, POLLIN, 0};
    int wait = waitMilliseconds;
    while (::poll(&ready, 1, wait) == 1 && (ready.revents & POLLIN) != 0) {
      char buffer[512];
      const ssize_t count = ::read(master_, buffer, sizeof buffer);
      if (count <= 0)
        break;
      text.append(buffer, static_cast<std::size_t>(count));
      wait = 50; // the rest of a line already written
    }
    return text;
  }

private:
  // -1 marks a descriptor that was never opened, which the destructor then skips.
  int master_ = -1;
  int terminal_ = -1;
};

class LogTests : public ::testing::Test {
protected:
  // The reset comes first, so the recorder installs its hook into fresh state. Clearing the
  // variable keeps a value from the developer's shell from changing the default level, warning,
  // that many tests rely on.
  void SetUp() override {
    logtesting::reset();
    ::unsetenv("VKL_LOG_LEVEL");
    recorder = std::make_unique<SystemLogRecorder>();
  }
  // Runs before the fixture's members are destroyed, so the log is reset while the recorder its
  // hook points to still exists.
  void TearDown() override {
    logtesting::reset();
    ::unsetenv("VKL_LOG_LEVEL");
  }

  std::unique_ptr<SystemLogRecorder> recorder;
};

TEST(LogLevelTests, NamesAliasesAndRawValues) {
  struct Case {
    const char *name;
    std::string text;
    std::optional<LogLevel> level;
  };
  // The accepted spellings ignore ASCII case, but nothing is trimmed: "WARN" gives warning, while
  // " info" and "info\n" give no level. A numeral is refused as well, although 2 is the raw value
  // of warning.
  const Case cases[] = {
      {"debug", "debug", LogLevel::debug},
      {"verbose", "verbose", LogLevel::debug},
      {"mixed-case alias", "Verbose", LogLevel::debug},
      {"info", "info", LogLevel::info},
      {"warning", "warning", LogLevel::warning},
      {"warn upper case", "WARN", LogLevel::warning},
      {"error", "Error", LogLevel::error},
      {"off", "off", LogLevel::off},
      {"silent", "silent", LogLevel::off},
      {"none capitalised", "None", LogLevel::off},
      {"leading space", " info", std::nullopt},
      {"trailing newline", "info\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"numeral", "2", std::nullopt},
      {"dotted capital I lowers to two characters", "\u0130NFO", std::nullopt},
      {"fullwidth letters", "\uff49\uff4e\uff46\uff4f", std::nullopt},
      {"unknown", "trace", std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(logLevelNamed(c.text), c.level);
  }

  const std::pair<LogLevel, const char *> names[] = {{LogLevel::debug, "debug"},
                                                     {LogLevel::info, "info"},
                                                     {LogLevel::warning, "warning"},
                                                     {LogLevel::error, "error"},
                                                     {LogLevel::off, "off"}};
  // Ties the three forms of a level together. For raw 2 the enumerator is warning, the raw value
  // converts to it, its name is "warning", and that name parses back to it. The last check proves
  // that the levels rise strictly.
  for (int raw = 0; raw < 5; ++raw) {
    SCOPED_TRACE(raw);
    const LogLevel level = names[raw].first;
    EXPECT_EQ(static_cast<int>(level), raw);
    EXPECT_EQ(logLevelFromRawValue(raw), level);
    EXPECT_EQ(name(level), names[raw].second);
    EXPECT_EQ(logLevelNamed(name(level)), level);
    if (raw > 0) {
      EXPECT_LT(names[raw - 1].first, level);
    }
  }
  // Values next to the range 0 to 4 and at the 32-bit limits must give no level instead of an
  // enumerator that does not exist.
  for (int64_t raw : {int64_t{-1}, int64_t{5}, int64_t{INT32_MAX}, int64_t{UINT32_MAX}})
    EXPECT_EQ(logLevelFromRawValue(raw), std::nullopt) << raw;
}

TEST_F(LogTests, TheEnvironmentChoosesTheLevelOnce) {
  struct Case {
    const char *name;
    // No value means the variable is unset, which is a different state from set but empty. Both
    // lead to warning.
    std::optional<std::string> setting;
    LogLevel level;
  };
  const Case cases[] = {
      {"unset", std::nullopt, LogLevel::warning},
      {"WARN", "WARN", LogLevel::warning},
      {"Verbose", "Verbose", LogLevel::debug},
      {"silent", "silent", LogLevel::off},
      {"None", "None", LogLevel::off},
      {"info with a leading space", " info", LogLevel::warning},
      {"empty", "", LogLevel::warning},
      {"error", "error", LogLevel::error},
      {"info", "info", LogLevel::info},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The level is decided once, so without a reset every later case would still see the level of
    // the first.
    logtesting::reset();
    if (c.setting)
      ::setenv("VKL_LOG_LEVEL", c.setting->c_str(), 1);
    else
      ::unsetenv("VKL_LOG_LEVEL");
    // This first query fixes the level. The variable is then changed to name a different one,
    // "error" where debug is expected and "debug" elsewhere, so a second look at the environment
    // would show in the next query.
    EXPECT_EQ(Log::level(), c.level);
    // Decided: a later change of the variable has no effect.
    ::setenv("VKL_LOG_LEVEL", c.level == LogLevel::debug ? "error" : "debug", 1);
    EXPECT_EQ(Log::level(), c.level);
  }
}

TEST_F(LogTests, AWrittenLevelMeansTheEnvironmentIsNeverRead) {
  int reads = 0;
  // Counts how often the log asks for the variable. It would answer "error", so a read would also
  // show as a lost debug message.
  logtesting::setEnvironmentReader([&](const std::string &variable) {
    EXPECT_EQ(variable, "VKL_LOG_LEVEL");
    ++reads;
    return std::optional<std::string>("error");
  });
  EXPECT_EQ(vkl_set_log_level(0), 0);
  Log::debug("one", "Test");
  Log::error("two", "Test");
  EXPECT_TRUE(Log::isEnabled(LogLevel::debug));
  EXPECT_EQ(Log::level(), LogLevel::debug);
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(recorder->entries(),
            (std::vector<Entry>{{LOG_DEBUG, "Test: one"}, {LOG_ERR, "Test: two"}}));

  // Without a written level the first reader reads the variable, and no later one does.
  logtesting::reset();
  // The new recorder is built, and installs its hook, before the assignment destroys the old one.
  recorder = std::make_unique<SystemLogRecorder>();
  logtesting::setEnvironmentReader([&](const std::string &) {
    ++reads;
    return std::optional<std::string>("error");
  });
  // This query triggers the only read, which gives error and so disables warning. The two calls
  // after it must leave the count at 1.
  EXPECT_FALSE(Log::isEnabled(LogLevel::warning));
  Log::warning("dropped", "Test");
  EXPECT_EQ(Log::level(), LogLevel::error);
  EXPECT_EQ(reads, 1);
  EXPECT_TRUE(recorder->entries().empty());
}

TEST_F(LogTests, MessagesBelowTheLevelAreNeitherProducedNorWritten) {
  EXPECT_TRUE(Log::isEnabled(LogLevel::warning));
  EXPECT_TRUE(Log::isEnabled(LogLevel::error));
  EXPECT_FALSE(Log::isEnabled(LogLevel::info));
  // off has the highest raw value, 4, so a bare comparison with the level would let it through. It
  // must never count as enabled.
  EXPECT_FALSE(Log::isEnabled(LogLevel::off));
  int produced = 0;
  // Passing a callable instead of a string lets the log skip building the text. The counter shows
  // whether it was called.
  const auto message = [&] {
    ++produced;
    return std::string("text");
  };
  Log::debug(message, "Probe");
  Log::info(message, "Probe");
  Log::log(LogLevel::info, message, "Probe");
  Log::log(LogLevel::off, message, "Probe");
  EXPECT_EQ(produced, 0);
  Log::warning(message, "Probe");
  Log::log(LogLevel::error, message, "Probe");
  // With the default level only the warning and the error call the producer, once each. The four
  // calls before them leave the count at 0.
  EXPECT_EQ(produced, 2);
  EXPECT_EQ(recorder->entries(),
            (std::vector<Entry>{{LOG_NOTICE, "Probe: text"}, {LOG_ERR, "Probe: text"}}));
}

TEST_F(LogTests, LevelOffSilencesEverythingAndBadLevelsChangeNothing) {
  EXPECT_EQ(vkl_set_log_level(4), 0);
  EXPECT_EQ(Log::level(), LogLevel::off);
  Log::debug("a", "S");
  Log::info("b", "S");
  Log::warning("c", "S");
  Log::error("d", "S");
  EXPECT_FALSE(Log::isEnabled(LogLevel::error));
  EXPECT_TRUE(recorder->entries().empty());

  // A refused value returns -1 and leaves the level at off, as set above.
  for (int32_t bad : {5, -1, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(vkl_set_log_level(bad), -1);
    EXPECT_EQ(Log::level(), LogLevel::off);
  }
  for (int32_t raw = 0; raw <= 4; ++raw) {
    SCOPED_TRACE(raw);
    EXPECT_EQ(vkl_set_log_level(raw), 0);
    EXPECT_EQ(static_cast<int32_t>(Log::level()), raw);
    EXPECT_FALSE(Log::isEnabled(LogLevel::off));
  }
}

// A warning is sent as LOG_NOTICE, not LOG_WARNING. The source goes in front of the message, so
// "w" from "Snippa" becomes "Snippa: w".
TEST_F(LogTests, EachLevelHasItsSystemLogPriority) {
  Log::setLevel(LogLevel::debug);
  Log::debug("d", "Sayla");
  Log::info("i", "Sayla");
  Log::warning("w", "Snippa");
  Log::error("e", "Worker");
  EXPECT_EQ(recorder->entries(), (std::vector<Entry>{{LOG_DEBUG, "Sayla: d"},
                                                     {LOG_INFO, "Sayla: i"},
                                                     {LOG_NOTICE, "Snippa: w"},
                                                     {LOG_ERR, "Worker: e"}}));
}

TEST_F(LogTests, WritesOneLineToATerminalAndNoneToAFile) {
  PseudoTerminal terminal;
  ASSERT_TRUE(terminal.isOpen());
  {
    const StderrRedirect toTerminal(terminal.terminal());
    Log::warning("x", "S");
    Log::error("disk full", "Store");
    Log::info("not shown", "S");
  }
  // The info message is missing because the default level is warning. The 5000 milliseconds are
  // only an upper limit, as the lines normally wait in the terminal already.
  EXPECT_EQ(terminal.written(5000), "[velkor] WARNING S: x\n[velkor] ERROR Store: disk full\n");

  // A writable array, because mkstemp replaces the X characters in place.
  char path[] = "/tmp/vkl-log-XXXXXX";
  const int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  {
    const StderrRedirect toFile(file);
    Log::warning("y", "S");
  }
  // Seeking to the end returns the file's size, so 0 means that nothing was written once
  // descriptor 2 was no terminal.
  EXPECT_EQ(::lseek(file, 0, SEEK_END), 0);
  ::close(file);
  ::unlink(path);
  // The system log gets all three messages, whatever descriptor 2 points at.
  EXPECT_EQ(recorder->entries(),
            (std::vector<Entry>{
                {LOG_NOTICE, "S: x"}, {LOG_ERR, "Store: disk full"}, {LOG_NOTICE, "S: y"}}));
}

TEST_F(LogTests, AnInstalledHandlerReplacesSyslogAndTheTerminal) {
  std::vector<std::tuple<LogLevel, std::string, std::string>> received;
  Log::setHandler([&](LogLevel level, const std::string &source, const std::string &message) {
    received.emplace_back(level, source, message);
  });
  EXPECT_TRUE(Log::handler().has_value());
  PseudoTerminal terminal;
  ASSERT_TRUE(terminal.isOpen());
  {
    const StderrRedirect toTerminal(terminal.terminal());
    Log::error("boom", "Src");
    Log::info("quiet", "Src");
  }
  // The level still applies in front of a handler: "quiet" is info, below the default warning, and
  // does not arrive.
  EXPECT_EQ(received, (std::vector<std::tuple<LogLevel, std::string, std::string>>{
                          {LogLevel::error, "Src", "boom"}}));
  EXPECT_TRUE(recorder->entries().empty());
  EXPECT_EQ(terminal.written(100), "");

  // An empty optional uninstalls the handler, and messages reach the system log again. The
  // handler's own list must stay at one entry.
  Log::setHandler(std::nullopt);
  EXPECT_FALSE(Log::handler().has_value());
  Log::error("back", "Src");
  EXPECT_EQ(recorder->entries(), (std::vector<Entry>{{LOG_ERR, "Src: back"}}));
  EXPECT_EQ(received.size(), 1u);
}

// What the host callbacks below saw; a C callback has no context pointer.
struct HostRecord {
  // Guards calls and removalResults, which callbacks append to from several threads. The atomics
  // do without it.
  std::mutex lock;
  std::vector<std::tuple<int32_t, std::string, std::string>> calls;
  // Both latches belong to the running test, which must set them before blockingCallback can
  // receive the message "held".
  std::latch *entered = nullptr;
  std::latch *release = nullptr;
  std::atomic<bool> removed{false};
  std::atomic<int> callsAfterRemoval{0};
  std::atomic<int> callCount{0};
  std::vector<int32_t> removalResults;
};
// Set in SetUp and cleared in TearDown. The callbacks use it without a null check, so none may run
// outside that span.
HostRecord *host = nullptr;

void recordingCallback(int32_t level, const char *source, const char *message) {
  const std::lock_guard guard(host->lock);
  host->calls.emplace_back(level, source, message);
}

// Only the message "held" blocks; others are recorded and return at once. Recording comes before
// the count-down, so a test that has waited for entered finds the call in the list. The record's
// lock is already released by then, so another callback can record while this one waits.
void blockingCallback(int32_t level, const char *source, const char *message) {
  recordingCallback(level, source, message);
  if (std::string_view(message) != "held")
    return;
  host->entered->count_down();
  host->release->wait();
}

void watchingCallback(int32_t, const char *, const char *) {
  if (host->removed.load())
    host->callsAfterRemoval.fetch_add(1);
  host->callCount.fetch_add(1);
}

// Per thread, so nested calls are counted apart from calls on other threads.
thread_local int callbackDepth = 0;

// Only the outermost call logs and tries the removal; the nested one just records, which ends the
// recursion. The lock is taken after both, because the nested call locks the same non-recursive
// mutex.
void reentrantCallback(int32_t level, const char *source, const char *message) {
  recordingCallback(level, source, message);
  if (++callbackDepth == 1) {
    Log::warning("inner", "Callback");
    const int32_t result = vkl_set_logger(nullptr);
    const std::lock_guard guard(host->lock);
    host->removalResults.push_back(result);
  }
  --callbackDepth;
}

class HostLoggerTests : public LogTests {
protected:
  void SetUp() override {
    LogTests::SetUp();
    record = std::make_unique<HostRecord>();
    host = record.get();
  }
  // The log is reset before the pointer is cleared, and the record itself lives until the fixture
  // is destroyed.
  void TearDown() override {
    LogTests::TearDown();
    host = nullptr;
  }

  std::unique_ptr<HostRecord> record;
};

TEST_F(HostLoggerTests, ACallbackGetsTheRawLevelAndNothingElseIsWritten) {
  EXPECT_EQ(vkl_set_logger(nullptr), 0); // none installed
  PseudoTerminal terminal;
  ASSERT_TRUE(terminal.isOpen());
  EXPECT_EQ(vkl_set_logger(recordingCallback), 0);
  {
    const StderrRedirect toTerminal(terminal.terminal());
    Log::error("failed", "Sayla");
    Log::warning("slow", "Snippa");
  }
  // The callback receives plain numbers: 3 for error and 2 for warning.
  EXPECT_EQ(host->calls, (std::vector<std::tuple<int32_t, std::string, std::string>>{
                             {3, "Sayla", "failed"}, {2, "Snippa", "slow"}}));
  EXPECT_TRUE(recorder->entries().empty());
  EXPECT_EQ(terminal.written(100), "");

  EXPECT_EQ(vkl_set_logger(nullptr), 0);
  Log::error("after", "Sayla");
  EXPECT_EQ(host->calls.size(), 2u);
  EXPECT_EQ(recorder->entries(), (std::vector<Entry>{{LOG_ERR, "Sayla: after"}}));
}

TEST_F(HostLoggerTests, RemovalIsRefusedWhileACallIsInProgress) {
  std::latch entered(1);
  std::latch release(1);
  host->entered = &entered;
  host->release = &release;
  ASSERT_EQ(vkl_set_logger(blockingCallback), 0);
  // The installed handler called directly counts its own call, and leaves the count balanced.
  const std::optional<LogHandler> direct = Log::handler();
  ASSERT_TRUE(direct.has_value());
  (*direct)(LogLevel::info, "Direct", "call");
  std::thread logger([] { Log::warning("held", "Worker"); });
  // Makes sure the other thread is inside the callback before the removal is tried. Without it the
  // removal could come first and succeed.
  entered.wait();
  // 1 means refused. The second attempt gives the same answer, so a refusal neither removes the
  // callback nor schedules its removal.
  EXPECT_EQ(vkl_set_logger(nullptr), 1);
  EXPECT_EQ(vkl_set_logger(nullptr), 1);
  EXPECT_TRUE(Log::handler().has_value());
  release.count_down();
  // The join ensures that the held call has fully returned, so the next removal must give 0.
  logger.join();
  EXPECT_EQ(vkl_set_logger(nullptr), 0);
  EXPECT_FALSE(Log::handler().has_value());
  Log::warning("later", "Worker");
  // The direct call arrives as raw level 1, info, although the default level is warning: calling
  // the handler itself bypasses the level check.
  EXPECT_EQ(host->calls, (std::vector<std::tuple<int32_t, std::string, std::string>>{
                             {1, "Direct", "call"}, {2, "Worker", "held"}}));
  EXPECT_EQ(recorder->entries(), (std::vector<Entry>{{LOG_NOTICE, "Worker: later"}}));
}

TEST_F(HostLoggerTests, NoCallOfTheOldCallbackFollowsARemovalThatReturnedZero) {
  constexpr int kLoggers = 3;
  constexpr int kCycles = 100;
  // Takes the recorder's place, which would otherwise store an entry for each tick logged while no
  // callback is installed.
  logtesting::setSystemLog([](int, const std::string &) {});
  const int devNull = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(devNull, 0);
  const StderrRedirect quiet(devNull);
  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;
  for (int i = 0; i < kLoggers; ++i)
    loggers.emplace_back([&] {
      while (!stop.load())
        Log::warning("tick", "Stress");
    });
  int refusedRemovals = 0;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    host->removed.store(false);
    // Waiting for the count to move proves that at least one call went through the callback in
    // this cycle, so 100 cycles give at least 100 calls.
    const int before = host->callCount.load();
    ASSERT_EQ(vkl_set_logger(watchingCallback), 0);
    while (host->callCount.load() == before)
      std::this_thread::yield();
    int32_t result;
    // A positive result means a call is in progress, so the removal is tried again until it
    // returns 0.
    while ((result = vkl_set_logger(nullptr)) != 0) {
      ASSERT_GT(result, 0);
      ++refusedRemovals;
      std::this_thread::yield();
    }
    // Set only after the removal returned 0, so a call that sees the flag has started too late.
    // The yields that follow give the loggers time to make such a call.
    host->removed.store(true);
    for (int spin = 0; spin < 20; ++spin)
      std::this_thread::yield();
  }
  stop.store(true);
  for (std::thread &logger : loggers)
    logger.join();
  ::close(devNull);
  EXPECT_EQ(host->callsAfterRemoval.load(), 0);
  EXPECT_GE(host->callCount.load(), kCycles);
  // Recorded and not asserted, because the number of refusals depends on thread scheduling.
  RecordProperty("refusedRemovals", refusedRemovals);
}

TEST_F(HostLoggerTests, ACallbackMayLogAndTryToRemoveItself) {
  ASSERT_EQ(vkl_set_logger(reentrantCallback), 0);
  Log::error("outer", "Test");
  // The outer error is recorded first, then the warning logged from inside the callback, each
  // once.
  EXPECT_EQ(host->calls, (std::vector<std::tuple<int32_t, std::string, std::string>>{
                             {3, "Test", "outer"}, {2, "Callback", "inner"}}));
  // Its own call was in progress, so it stayed installed.
  EXPECT_EQ(host->removalResults, (std::vector<int32_t>{1}));
  EXPECT_TRUE(Log::handler().has_value());
  EXPECT_EQ(vkl_set_logger(nullptr), 0);
  EXPECT_TRUE(recorder->entries().empty());
}

TEST_F(HostLoggerTests, ReplacingTheCallbackDoesNotWaitForTheOldOne) {
  std::latch entered(1);
  std::latch release(1);
  host->entered = &entered;
  host->release = &release;
  ASSERT_EQ(vkl_set_logger(blockingCallback), 0);
  std::thread logger([] { Log::warning("held", "Worker"); });
  entered.wait();
  // Unlike a removal, a replacement succeeds while the old callback is still blocked, and the next
  // message goes to the new one.
  EXPECT_EQ(vkl_set_logger(recordingCallback), 0);
  Log::warning("new", "Worker");
  release.count_down();
  logger.join();
  EXPECT_EQ(host->calls, (std::vector<std::tuple<int32_t, std::string, std::string>>{
                             {2, "Worker", "held"}, {2, "Worker", "new"}}));
  EXPECT_EQ(vkl_set_logger(nullptr), 0);
}

TEST(LogExportTests, AProgramLinkingTheLogExportsBothFunctions) {
  // A null name gives a handle for the running program itself. dlsym finds only dynamically
  // exported symbols, so a function that is linked but not exported would fail here, and comparing
  // addresses proves it is the same function.
  void *const program = ::dlopen(nullptr, RTLD_NOW);
  ASSERT_NE(program, nullptr);
  EXPECT_EQ(::dlsym(program, "vkl_set_log_level"), reinterpret_cast<void *>(&vkl_set_log_level));
  EXPECT_EQ(::dlsym(program, "vkl_set_logger"), reinterpret_cast<void *>(&vkl_set_logger));
  ::dlclose(program);
}

} // namespace
} // namespace vkl
