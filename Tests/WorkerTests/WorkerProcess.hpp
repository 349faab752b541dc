#pragma once

// A worker run as a child process over three pipes: requests written to its stdin, answer lines
// read from its stdout and marker lines from its stderr, each with a time-out so a worker that
// hangs fails the test instead of blocking it. The worker writes its markers before the answer
// they belong to, so once an answer is read its markers can be read too. Not thread-safe.

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vkl::test {

inline std::string fakeWorkerPath() {
  return std::string(VKL_BINARY_DIR) + "/test-bin/velkor-worker-fake";
}
inline std::string hubWorkerPath() {
  return std::string(VKL_BINARY_DIR) + "/test-bin/velkor-worker";
}
inline std::string releasedWorkerPath() {
  return std::string(VKL_BINARY_DIR) + "/bin/velkor-worker";
}

using Environment = std::map<std::string, std::optional<std::string>>;

// The environment of this process changed by `changes` (nullopt removes a variable), with the
// worker's own variables removed unless `changes` sets them.
std::vector<std::string> childEnvironment(const Environment &changes);

class WorkerProcess {
public:
  // Starts `program` with `arguments`; throws std::runtime_error when it cannot be started.
  explicit WorkerProcess(const std::string &program, const Environment &environment = {},
                         const std::vector<std::string> &arguments = {});
  // Kills the worker when it still runs.
  ~WorkerProcess();
  WorkerProcess(const WorkerProcess &) = delete;
  WorkerProcess &operator=(const WorkerProcess &) = delete;

  pid_t pid() const { return pid_; }

  // Writes `bytes` to the worker's stdin in one write.
  void send(const std::string &bytes);
  // Sends one request line built from the id and request.
  void request(const std::string &id, const nlohmann::json &request);
  // Ends the worker's input.
  void closeInput();
  // Stops reading the answers: the worker's next answer meets a closed pipe.
  void closeOutput();

  // The next answer line without its line feed, or none when none came in time (or stdout ended).
  std::optional<std::string>
  answerLine(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // The next answer parsed; fails the calling test (returns null) when none came or it is not JSON.
  nlohmann::json answer(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Sends a request and waits for its answer.
  nlohmann::json call(const std::string &id, const nlohmann::json &request);

  // Every stderr line so far; `takeMarkers` also forgets them.
  std::vector<std::string> markers();
  std::vector<std::string> takeMarkers();
  // Everything read from stdout that is not yet taken as an answer line.
  std::string unreadOutput();
  // What is left of stdout up to its end (or the time-out).
  std::string outputToTheEnd(std::chrono::milliseconds timeout = std::chrono::seconds(120));
  // Everything written to stderr so far.
  std::string errorText();

  // The exit status once the worker has ended (-1 when a signal ended it), or none when it still
  // runs after `timeout`.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(60));

private:
  // Reads what stderr holds now.
  void drainErrors();
  // Waits for stdout to be readable: 1 when it is, 0 on time-out (or stderr only), -1 on error.
  int pollOutput(int timeoutMilliseconds);

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int errors_ = -1;
  std::string outBuffer_;
  std::string errBuffer_;
  bool errorsEnded_ = false;
  std::optional<int> status_;
};

// Every line of `text`.
std::vector<std::string> lines(const std::string &text);

} // namespace vkl::test
