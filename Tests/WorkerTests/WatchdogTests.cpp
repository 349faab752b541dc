// The parent-process watchdog: in process with a stand-in action, and the worker itself orphaned.

#include "Worker/Watchdog.hpp"

#include "WorkerProcess.hpp"

#include "AudioFixtures/Files.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vkl::test {
namespace {

using namespace std::chrono_literals;

TEST(WatchdogTests, ActsOnlyWhenTheParentChanged) {
  std::atomic<int> calls{0};
  {
    worker::Watchdog same(
        getppid(), [&] { ++calls; }, 1ms, 1ms);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(calls.load(), 0) << "the same parent";
  std::atomic<bool> acted{false};
  worker::Watchdog other(
      getppid() + 100000, [&] { acted = true; }, 1ms, 1ms);
  for (int i = 0; i < 2000 && !acted; ++i)
    std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(acted.load());
}

TEST(WatchdogTests, CancelStopsAWaitingWatchdogAtOnce) {
  std::atomic<bool> acted{false};
  worker::Watchdog watchdog(
      getppid() + 100000, [&] { acted = true; }, 1h, 1h);
  watchdog.cancel();
  watchdog.cancel();
  EXPECT_FALSE(acted.load());
}

// This process adopts the orphans of its descendants for the length of a scope.
class Subreaper {
public:
  Subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~Subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

// The worker, started by an intermediate process that then waits to be killed; the worker's
// ends of the pipes stay with the worker alone.
struct OrphanedWorker {
  pid_t intermediate = -1;
  pid_t worker = -1;
  int input = -1;
  int output = -1;
};

OrphanedWorker startThroughAnIntermediate(const std::string &program) {
  std::vector<std::string> env = childEnvironment({});
  std::vector<char *> envp;
  for (std::string &entry : env)
    envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string name = program;
  char *argv[] = {name.data(), nullptr};
  int in[2], out[2], report[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(report, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  OrphanedWorker started;
  started.intermediate = fork();
  if (started.intermediate == 0) {
    pid_t child = -1;
    if (posix_spawn(&child, program.c_str(), &actions, nullptr, argv, envp.data()) != 0)
      _exit(1);
    (void)!::write(report[1], &child, sizeof child);
    for (;;)
      pause();
  }
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  close(report[1]);
  if (::read(report[0], &started.worker, sizeof started.worker) != sizeof started.worker)
    started.worker = -1;
  close(report[0]);
  started.input = in[1];
  started.output = out[0];
  return started;
}

// The worker whose parent has just been killed: its exit status, or none when it outlived the
// parent by 10 s. Its input stays open, so only the watchdog can end it.
std::optional<int> statusAfterTheParentDies(OrphanedWorker &started,
                                            std::chrono::steady_clock::duration &waited) {
  kill(started.intermediate, SIGKILL);
  waitpid(started.intermediate, nullptr, 0);
  const auto killed = std::chrono::steady_clock::now();
  int status = 0;
  pid_t done = 0;
  while ((done = waitpid(started.worker, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() - killed < 10s)
    std::this_thread::sleep_for(20ms);
  waited = std::chrono::steady_clock::now() - killed;
  if (done != started.worker) {
    kill(started.worker, SIGKILL);
    waitpid(started.worker, nullptr, 0);
    return std::nullopt;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void sendLine(int fd, const std::string &line) {
  const std::string bytes = line + "\n";
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

TEST(WatchdogTests, TheWorkerEndsSoonAfterItsParentDies) {
  fixtures::TemporaryFolder folder;
  const std::string slow = folder.file("slow.json");
  std::ofstream(slow) << R"({"text": "", "sleepSeconds": 30})";
  struct Case {
    const char *name;
    std::optional<std::string> pending; // a request in progress when the parent dies
  };
  const Case cases[] = {
      {"waiting for input", std::nullopt},
      {"in the middle of a request",
       nlohmann::json{{"id", "slow"}, {"request", {{"operation", "transcribe"}, {"source", slow}}}}
           .dump()},
  };
  Subreaper subreaper;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    OrphanedWorker started = startThroughAnIntermediate(fakeWorkerPath());
    ASSERT_GT(started.worker, 0);
    // One answer shows the worker runs and has recorded its parent.
    sendLine(started.input, R"({"id":"up","request":{"operation":"title"}})");
    char buffer[256];
    ASSERT_GT(::read(started.output, buffer, sizeof buffer), 0);
    if (c.pending)
      sendLine(started.input, *c.pending);
    std::chrono::steady_clock::duration waited{};
    const std::optional<int> status = statusAfterTheParentDies(started, waited);
    close(started.input);
    close(started.output);
    ASSERT_TRUE(status) << "the worker outlived its parent";
    EXPECT_EQ(*status, 0);
    EXPECT_LT(waited, 5s);
  }
}

} // namespace
} // namespace vkl::test
