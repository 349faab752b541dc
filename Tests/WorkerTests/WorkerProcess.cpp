/*
 * Runs a worker program as a child and exchanges lines with it over pipes on its stdin, stdout and
 * stderr. Requests go out through send; answers collect in outBuffer_ and are cut into lines by
 * answerLine, while stderr collects in errBuffer_. Every wait for stdout goes through pollOutput,
 * which also empties stderr, so neither stream can stall the other. Waits are bounded by a
 * deadline fixed at their start, and the exit status is collected once and kept in status_.
 */
#include "WorkerProcess.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace vkl::test {
namespace {

// A value inherited from the shell that runs the tests would otherwise change how the worker
// behaves.
const char *const kWorkerVariables[] = {
    "VANTIRO_VELKOR_CACHE", "VANTIRO_VELKOR_OFFLINE", "VKL_TEST_HUB_BASE", "VKL_FAKE_LOG",
    "VKL_FAKE_MISSING",     "VKL_FAKE_FAILING",       "VKL_FAKE_CLIPS"};

std::chrono::steady_clock::time_point deadlineAfter(std::chrono::milliseconds timeout) {
  return std::chrono::steady_clock::now() + timeout;
}

// Never negative, because poll takes a negative time-out as waiting without end. The cast cuts
// fractions, so 0.9 ms left counts as 0.
int millisecondsLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

} // namespace

std::vector<std::string> childEnvironment(const Environment &changes) {
  std::vector<std::string> entries;
  for (char **entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    // Any name in `changes` is dropped here, and added again below only when it has a value, so no
    // variable appears twice.
    bool dropped = changes.count(name) > 0;
    for (const char *variable : kWorkerVariables)
      dropped = dropped || name == variable;
    if (!dropped)
      entries.push_back(text);
  }
  for (const auto &[name, value] : changes)
    if (value)
      entries.push_back(name + "=" + *value);
  return entries;
}

WorkerProcess::WorkerProcess(const std::string &program, const Environment &environment,
                             const std::vector<std::string> &arguments) {
  // envp and argv hold pointers into the strings of env and words, so both vectors must stay
  // unchanged until posix_spawn returns.
  std::vector<std::string> env = childEnvironment(environment);
  std::vector<char *> envp;
  for (std::string &entry : env)
    envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> words = {program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char *> argv;
  for (std::string &word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);

  // With O_CLOEXEC the child keeps only the copies that dup2 puts on 0, 1 and 2. If it also held
  // the write end of its own stdin, closeInput could never end its input.
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // The child starts with SIGPIPE at its default even though this process ignores it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  const int spawned =
      posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends are closed here, or reading its stdout and stderr would never reach their
  // end.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  input_ = in[1];
  output_ = out[0];
  errors_ = err[0];
  // A constructor that throws gets no destructor call, so the three remaining ends are closed by
  // hand.
  if (spawned != 0) {
    close(input_);
    close(output_);
    close(errors_);
    throw std::runtime_error("could not start " + program);
  }
  // drainErrors reads until nothing is left, which on a blocking descriptor would hang while the
  // worker is silent.
  fcntl(errors_, F_SETFL, fcntl(errors_, F_GETFL) | O_NONBLOCK);
}

WorkerProcess::~WorkerProcess() {
  // Once status_ is set the child has been collected and its pid may belong to another process, so
  // it must not be signalled.
  if (!status_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  closeInput();
  closeOutput();
  close(errors_);
}

void WorkerProcess::drainErrors() {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(errors_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    // A pipe at its end stays ready for poll. Recording the end lets pollOutput leave it out
    // instead of waking at once every time.
    if (n == 0)
      errorsEnded_ = true;
    if (n <= 0)
      return;
    errBuffer_.append(buffer, static_cast<std::size_t>(n));
  }
}

int WorkerProcess::pollOutput(int timeoutMilliseconds) {
  // Stderr is drained meanwhile, so a chatty child never blocks on it.
  pollfd ready[2] = {{output_, POLLIN, 0}, {errorsEnded_ ? -1 : errors_, POLLIN, 0}};
  const int polled = poll(ready, 2, timeoutMilliseconds);
  drainErrors();
  if (polled <= 0)
    return polled;
  // Any event on stdout counts, a hang-up too, so that the caller's read finds the end. A 0 may
  // only mean that stderr had data, so callers check their deadline again.
  return ready[0].revents != 0 ? 1 : 0;
}

void WorkerProcess::send(const std::string &bytes) {
  ASSERT_GE(input_, 0) << "input already closed";
  // Writing to a worker that has ended then fails the assertion below instead of killing the test
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  ASSERT_EQ(::write(input_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

void WorkerProcess::request(const std::string &id, const nlohmann::json &request) {
  send(nlohmann::json{{"id", id}, {"request", request}}.dump() + "\n");
}

void WorkerProcess::closeInput() {
  if (input_ >= 0)
    close(input_);
  input_ = -1;
}

void WorkerProcess::closeOutput() {
  if (output_ >= 0)
    close(output_);
  output_ = -1;
}

std::optional<std::string> WorkerProcess::answerLine(std::chrono::milliseconds timeout) {
  const auto deadline = deadlineAfter(timeout);
  for (;;) {
    // The buffer is searched before any read, since one read may bring several answers; the later
    // ones wait here for the next calls.
    const std::size_t feed = outBuffer_.find('\n');
    if (feed != std::string::npos) {
      std::string line = outBuffer_.substr(0, feed);
      outBuffer_.erase(0, feed + 1);
      return line;
    }
    if (output_ < 0)
      return std::nullopt;
    const int polled = pollOutput(millisecondsLeft(deadline));
    if (polled < 0 && errno == EINTR)
      continue;
    if (polled == 0) {
      if (millisecondsLeft(deadline) == 0)
        return std::nullopt;
      continue;
    }
    if (polled < 0)
      return std::nullopt;
    char buffer[65536];
    const ssize_t n = ::read(output_, buffer, sizeof buffer);
    // At the end of stdout an unfinished line stays in outBuffer_, where unreadOutput can show it.
    if (n <= 0)
      return std::nullopt;
    outBuffer_.append(buffer, static_cast<std::size_t>(n));
  }
}

nlohmann::json WorkerProcess::answer(std::chrono::milliseconds timeout) {
  const std::optional<std::string> line = answerLine(timeout);
  if (!line) {
    ADD_FAILURE() << "no answer came; stderr: " << markers().size() << " lines";
    return nullptr;
  }
  try {
    return nlohmann::json::parse(*line);
  } catch (const nlohmann::json::exception &e) {
    ADD_FAILURE() << "not JSON: " << *line << " (" << e.what() << ")";
    return nullptr;
  }
}

nlohmann::json WorkerProcess::call(const std::string &id, const nlohmann::json &body) {
  request(id, body);
  return answer();
}

std::vector<std::string> WorkerProcess::markers() {
  drainErrors();
  return lines(errBuffer_);
}

std::vector<std::string> WorkerProcess::takeMarkers() {
  drainErrors();
  std::vector<std::string> taken = lines(errBuffer_);
  errBuffer_.clear();
  return taken;
}

std::string WorkerProcess::unreadOutput() {
  // Complete lines are taken and dropped, so only the tail without a line feed is returned:
  // "ab\ncd" gives "cd".
  while (answerLine(std::chrono::milliseconds(0))) {
  }
  return outBuffer_;
}

std::string WorkerProcess::outputToTheEnd(std::chrono::milliseconds timeout) {
  const auto deadline = deadlineAfter(timeout);
  while (output_ >= 0 && millisecondsLeft(deadline) > 0) {
    const int polled = pollOutput(millisecondsLeft(deadline));
    if (polled < 0 && errno == EINTR)
      continue;
    if (polled < 0)
      break;
    if (polled == 0)
      continue;
    char buffer[65536];
    const ssize_t n = ::read(output_, buffer, sizeof buffer);
    if (n <= 0)
      break;
    outBuffer_.append(buffer, static_cast<std::size_t>(n));
  }
  std::string all;
  // Swapping empties the buffer, so the same text is not returned again.
  all.swap(outBuffer_);
  return all;
}

std::string WorkerProcess::errorText() {
  drainErrors();
  return errBuffer_;
}

std::optional<int> WorkerProcess::waitForExit(std::chrono::milliseconds timeout) {
  // waitpid can collect a child only once, so later calls answer from status_.
  if (status_)
    return status_;
  const auto deadline = deadlineAfter(timeout);
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      drainErrors();
      return status_;
    }
    if (millisecondsLeft(deadline) == 0)
      return std::nullopt;
    // A worker blocked on a full stderr pipe would never exit, so it is emptied between the
    // checks.
    drainErrors();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> result;
  std::size_t begin = 0;
  // A final line feed adds no empty line: "a\n" gives "a", while "a\n\n" gives "a" and "".
  while (begin < text.size()) {
    const std::size_t feed = text.find('\n', begin);
    if (feed == std::string::npos) {
      result.push_back(text.substr(begin));
      break;
    }
    result.push_back(text.substr(begin, feed - begin));
    begin = feed + 1;
  }
  return result;
}

} // namespace vkl::test
