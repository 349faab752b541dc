// Runs the Ampliko program on a real ALSA configuration: a `file` PCM over `null`, with a hint,
// in the .asoundrc of a temporary HOME.

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

// POSIX leaves the declaration of environ to the program; Program filters it into the environment
// of the child.
extern char **environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char *const kTestPCM = "amplikotest";
const char *const kTestDescription = "Ampliko Test Input";
// A second PCM whose description is cut inside a character, and one whose name is not UTF-8.
const char *const kCutTextPCM = "amplikocut";
// 0xC3 opens a two-byte UTF-8 sequence, but the space after it is no continuation byte. The lone
// byte is therefore invalid and reads as one U+FFFD, with the space kept, as in
// kRepairedDescription.
const char *const kCutDescription = "Cut \xC3 Name";
const char *const kRepairedDescription = "Cut \uFFFD Name";
// 0xFF occurs nowhere in valid UTF-8. The hex escape ends before the o, which is no hex digit.
const char *const kBadNamePCM = "amplik\xFFo";

// A temporary HOME with the test configuration, removed at the end.
class TemporaryHome {
public:
  // Writes three PCM definitions that need no hardware: each captures from `null`, and the copy
  // the `file` plugin makes goes to /dev/null. The stream closes when the constructor returns, so
  // the configuration is complete on disk before a program starts.
  TemporaryHome() {
    std::string pattern = (fs::temp_directory_path() / "ampliko-home-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so the pattern has to be a writable string,
    // and path is set from it only afterwards.
    if (mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("mkdtemp failed");
    path = pattern;
    std::ofstream file(path / ".asoundrc");
    for (const auto &[name, description] :
         {std::pair{kTestPCM, kTestDescription}, std::pair{kCutTextPCM, kCutDescription},
          std::pair{kBadNamePCM, kTestDescription}})
      file << "pcm.\"" << name << "\" {\n"
           << "  type file\n"
           << "  slave.pcm \"null\"\n"
           << "  file \"/dev/null\"\n"
           << "  format \"raw\"\n"
           << "  hint {\n"
           << "    show on\n"
           << "    description \"" << description << "\"\n"
           << "  }\n"
           << "}\n";
  }
  ~TemporaryHome() {
    std::error_code ignored;
    // The overload with an error code reports failures there instead of throwing, which would end
    // the test process from a destructor.
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

// How the program inherits SIGPIPE, SIGTERM and SIGINT: some parents leave them ignored or
// blocked.
enum class Inherited { defaults, ignored, blocked };
const int kInheritedSignals[] = {SIGPIPE, SIGTERM, SIGINT};

// The program running with HOME set to `home`, its stdout and stderr on pipes.
class Program {
public:
  // Spawns the program with both pipes connected and returns while it runs. Waiting for it is left
  // to wait, waitFor or the destructor.
  Program(const std::vector<std::string> &arguments, const fs::path &home,
          Inherited inherited = Inherited::defaults) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0)
      throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    // The child must not keep the read ends: while it held its own copy of out[0], closing ours
    // would leave the pipe with a reader, and its writes would not raise SIGPIPE.
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    std::vector<std::string> environment;
    // HOME is replaced below. The ALSA_ variables and XDG_CONFIG_HOME could lead alsa-lib to
    // configuration other than the temporary .asoundrc.
    for (char **e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, "HOME=", 5) != 0 && std::strncmp(*e, "ALSA_", 5) != 0 &&
          std::strncmp(*e, "XDG_CONFIG_HOME=", 16) != 0)
        environment.emplace_back(*e);
    environment.push_back("HOME=" + home.string());
    const std::string path = std::string(VKL_BINARY_DIR) + "/bin/Ampliko";
    // The argument pointers refer to path and to the caller's strings, which outlive the spawn;
    // the array has to end with a null pointer.
    std::vector<char *> argv{const_cast<char *>(path.c_str())};
    for (const auto &argument : arguments)
      argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    // Taken only after the last push_back on environment, since a reallocation would move the
    // strings and leave these pointers dangling.
    std::vector<char *> envp;
    for (auto &entry : environment)
      envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (inherited == Inherited::blocked) {
      sigset_t blocked;
      sigemptyset(&blocked);
      for (const int number : kInheritedSignals)
        sigaddset(&blocked, number);
      posix_spawnattr_setsigmask(&attributes, &blocked);
      // Without this flag posix_spawn disregards the mask set above, and the child would inherit
      // ours.
      posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    }
    // Ignored dispositions pass to the child only from our own, so ignore them for the spawn.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous[std::size(kInheritedSignals)] = {};
    if (inherited == Inherited::ignored)
      for (std::size_t i = 0; i < std::size(kInheritedSignals); ++i)
        sigaction(kInheritedSignals[i], &ignore, &previous[i]);
    const int spawned =
        posix_spawn(&pid_, path.c_str(), &actions, &attributes, argv.data(), envp.data());
    // Restored before the spawn result is checked, so a throw cannot leave the test process
    // ignoring these signals.
    if (inherited == Inherited::ignored)
      for (std::size_t i = 0; i < std::size(kInheritedSignals); ++i)
        sigaction(kInheritedSignals[i], &previous[i], nullptr);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held a write end, reading would never reach end of file, even after the
    // program had exited.
    close(out[1]);
    close(err[1]);
    stdout_ = out[0];
    stderr_ = err[0];
    if (spawned != 0)
      throw std::runtime_error("posix_spawn failed");
  }
  ~Program() {
    // Runs for a child not yet reaped, as when an ASSERT leaves a test early. Once status_ is set
    // the process ID may belong to another process, so it must not be signalled.
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0)
      close(stdout_);
    close(stderr_);
  }

  // The next stdout line, or none at the end of output or after `timeout`.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = 10s) {
    // One deadline covers the whole call, so output that trickles in without a newline cannot
    // extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Buffered lines are served before the pipe is read again. After a chunk "a\nb\nc", two
      // calls return "a" and "b", and "c" stays in pending_ until its newline arrives.
      if (const auto at = pending_.find('\n'); at != std::string::npos) {
        std::string line = pending_.substr(0, at);
        pending_.erase(0, at + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Also keeps a negative timeout from poll, which would take it as waiting without limit.
      if (left.count() <= 0)
        return std::nullopt;
      pollfd fd{stdout_, POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(left.count())) <= 0)
        return std::nullopt;
      char chunk[4096];
      const ssize_t n = read(stdout_, chunk, sizeof chunk);
      // poll also wakes when the writer is gone; read then gives 0. A last line without a newline
      // stays in pending_ and is not returned.
      if (n <= 0)
        return std::nullopt;
      pending_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Blocks until the write end is closed, so the tests call it after the program has ended.
  std::string readAllStderr() {
    std::string text;
    char chunk[4096];
    for (ssize_t n; (n = read(stderr_, chunk, sizeof chunk)) > 0;)
      text.append(chunk, static_cast<std::size_t>(n));
    return text;
  }

  void signal(int number) { kill(pid_, number); }

  // Closes our end of the program's stdout, as a parent that goes away does.
  void closeStdout() {
    close(stdout_);
    // Marks the descriptor as closed, so that the destructor does not close a number that may have
    // been reused since.
    stdout_ = -1;
  }

  // The wait status, or none when the program still runs after `timeout`.
  std::optional<int> waitFor(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Polls every 10 ms because waitpid has no timeout. The deadline is checked after an attempt,
    // so even a timeout of zero looks at the child once.
    while (!status_) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_)
        status_ = status;
      else if (std::chrono::steady_clock::now() >= deadline)
        return std::nullopt;
      else
        std::this_thread::sleep_for(10ms);
    }
    return status_;
  }

  // Blocks without a limit. The stored status makes later calls return the same value, where a
  // second waitpid on a reaped child would fail.
  int wait() {
    if (!status_) {
      int status = 0;
      waitpid(pid_, &status, 0);
      status_ = status;
    }
    return *status_;
  }

private:
  pid_t pid_ = -1;
  int stdout_ = -1, stderr_ = -1;
  std::string pending_;
  // Set once the child has been reaped; from then on pid_ must not be used.
  std::optional<int> status_;
};

class AlsaProgramTests : public ::testing::Test {
protected:
  // Runs --list afresh for each test and keeps the entry of the test PCM, which the tests compare
  // with what the meter reports.
  void SetUp() override {
    Program list({"--list"}, home.path);
    // Read before waiting: a document larger than the pipe's capacity would block the program's
    // write, and wait would then never return.
    const auto line = list.readLine();
    ASSERT_EQ(list.wait(), 0);
    ASSERT_TRUE(line.has_value());
    document = nlohmann::json::parse(*line);
    for (const auto &device : document["devices"])
      if (device["uid"] == kTestPCM)
        testDevice = device;
    // testDevice is still null when no uid matched. Skipping here keeps the test body from
    // running, so the tests can index testDevice without checking it.
    if (testDevice.is_null())
      GTEST_SKIP() << "ALSA does not list the test PCM of the temporary .asoundrc here";
  }

  TemporaryHome home;
  nlohmann::json document;
  nlohmann::json testDevice;
};

TEST_F(AlsaProgramTests, ListsTheHintedPCM) {
  EXPECT_EQ(document["ok"], true);
  EXPECT_EQ(document["helperVersion"], "0.2.5");
  EXPECT_EQ(document["protocolVersion"], 1);
  EXPECT_EQ(testDevice["name"], kTestDescription);
  EXPECT_EQ(testDevice["hostApi"], "ALSA");
  // The channel count and rate are the program's own choice for a `null` PCM, so only their being
  // positive and the agreement with channelNames are checked.
  EXPECT_GT(testDevice["inputChannels"].get<int>(), 0);
  EXPECT_EQ(testDevice["channelNames"].size(), testDevice["inputChannels"].get<std::size_t>());
  EXPECT_GT(testDevice["nativeSampleRate"].get<double>(), 0);
}

TEST_F(AlsaProgramTests, TextsThatAreNotUTF8DoNotCostTheDocument) {
  std::vector<std::string> uids;
  for (const auto &device : document["devices"]) {
    uids.push_back(device["uid"]);
    if (device["uid"] == kCutTextPCM) {
      EXPECT_EQ(device["name"], kRepairedDescription);
    }
  }
  // The name check in the loop runs only if the PCM is listed, so its presence needs a check of
  // its own.
  EXPECT_NE(std::find(uids.begin(), uids.end(), kCutTextPCM), uids.end());
  // A UID that is not UTF-8 is left out rather than listed repaired, as that would open nothing.
  EXPECT_EQ(std::find(uids.begin(), uids.end(), "amplik\uFFFDo"), uids.end());
}

TEST_F(AlsaProgramTests, MetersUntilSIGTERM) {
  Program meter({"--device-uid", kTestPCM, "--channel", "1"}, home.path);
  std::vector<std::string> types;
  int levels = 0;
  // Reads through the third levels record. The counter rises before the comparison, so sequence
  // has to run 1, 2, 3.
  while (levels < 3) {
    const auto line = meter.readLine();
    ASSERT_TRUE(line.has_value()) << "no record after: " << types.size() << " records";
    const auto record = nlohmann::json::parse(*line);
    const std::string type = record["type"];
    types.push_back(type);
    if (type == "levels") {
      ++levels;
      EXPECT_EQ(record["sequence"], levels);
      // There is one level for each channel of the device, although --channel 1 was given.
      EXPECT_EQ(record["levels"].size(), testDevice["inputChannels"].get<std::size_t>());
    }
    if (type == "ready") {
      // The device in the ready record must equal the --list entry as a whole, not just in its
      // uid.
      EXPECT_EQ(record["device"], testDevice);
    }
  }
  const std::vector<std::string> setUp(types.begin(), types.begin() + 7);
  EXPECT_EQ(setUp, (std::vector<std::string>{"status", "status", "status", "status", "status",
                                             "status", "ready"}));
  meter.signal(SIGTERM);
  const int status = meter.wait();
  // A normal exit shows that the program handled the signal; death by SIGTERM would make WIFEXITED
  // false.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(meter.readAllStderr(), "");
}

// An ignored signal would be discarded and a blocked one would stay pending, so the meter ends
// only if it undoes what it inherited. SIGTERM with default signals is covered by
// MetersUntilSIGTERM.
TEST_F(AlsaProgramTests, StopSignalsEndTheMeterWithZeroWhateverItInherited) {
  struct Case {
    const char *name;
    Inherited inherited;
    int signal;
  };
  const Case cases[] = {
      {"SIGINT", Inherited::defaults, SIGINT},
      {"SIGTERM inherited ignored", Inherited::ignored, SIGTERM},
      {"SIGINT inherited ignored", Inherited::ignored, SIGINT},
      {"SIGTERM inherited blocked", Inherited::blocked, SIGTERM},
      {"SIGINT inherited blocked", Inherited::blocked, SIGINT},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Program meter({"--device-uid", kTestPCM}, home.path, c.inherited);
    // Waits for the first levels record, so the signal arrives while metering rather than during
    // set-up.
    for (bool levels = false; !levels;) {
      const auto line = meter.readLine();
      ASSERT_TRUE(line.has_value());
      levels = nlohmann::json::parse(*line)["type"] == "levels";
    }
    meter.signal(c.signal);
    // Limited in time because the failure looked for here is a meter that keeps running; the
    // destructor then kills it.
    const auto status = meter.waitFor(10s);
    ASSERT_TRUE(status.has_value()) << "the signal did not end the meter";
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
  }
}

// An inherited ignored SIGPIPE would turn the failed write into an error return, and a blocked one
// would stay pending. In all three cases the program has to die of the signal itself.
TEST_F(AlsaProgramTests, AClosedStdoutEndsTheMeterAtItsNextRecord) {
  struct Case {
    const char *name;
    Inherited inherited;
  };
  const Case cases[] = {{"default signals", Inherited::defaults},
                        {"signals inherited ignored", Inherited::ignored},
                        {"signals inherited blocked", Inherited::blocked}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Program meter({"--device-uid", kTestPCM}, home.path, c.inherited);
    for (bool levels = false; !levels;) {
      const auto line = meter.readLine();
      ASSERT_TRUE(line.has_value());
      levels = nlohmann::json::parse(*line)["type"] == "levels";
    }
    meter.closeStdout();
    const auto status = meter.waitFor(10s);
    ASSERT_TRUE(status.has_value()) << "still metering into a closed pipe";
    ASSERT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGPIPE);
  }
}

TEST_F(AlsaProgramTests, FatalSetUpWritesOneLineAndExitsWithOne) {
  const int channels = testDevice["inputChannels"];
  // Channels count from 1, so channels + 1 is the first number out of range: a device with 2
  // inputs is asked for channel 3.
  Program meter({"--device-uid", kTestPCM, "--channel", std::to_string(channels + 1)}, home.path);
  std::vector<std::string> phases;
  // Ends at end of file when the program exits. Exactly two phases are expected, so set-up stops
  // once the device is matched and no ready record follows.
  while (const auto line = meter.readLine())
    phases.push_back(nlohmann::json::parse(*line)["phase"]);
  const int status = meter.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(phases, (std::vector<std::string>{"matching-device", "matched-device"}));
  EXPECT_EQ(meter.readAllStderr(), std::string("Device '") + kTestDescription + "' exposes " +
                                       std::to_string(channels) + " input channels, not channel " +
                                       std::to_string(channels + 1) + "\n");
}

} // namespace
