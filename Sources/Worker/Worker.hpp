#pragma once

#include "Worker/ModelServices.hpp"
#include "Worker/WorkerError.hpp"

#include <optional>
#include <string>
#include <unistd.h>

namespace vkl::worker {

// What the worker reads of its environment, once, at start.
struct WorkerEnvironment {
  // VANTIRO_VELKOR_CACHE when set, the empty value included.
  std::optional<std::string> cacheRoot;
  // VANTIRO_VELKOR_OFFLINE is exactly "1".
  bool offline = false;

  static WorkerEnvironment fromProcess();
};

// The long-lived child process of the podcast application: one JSON request per input line,
// one answer line per request, in order, stage markers on the marker stream, and an end when
// input ends, the answers' reader goes away or the parent process does.
class Worker {
public:
  // The worker's own failures.
  static WorkerError failure(const std::string &message) { return WorkerError(message); }

  // The whole life of the process over the released models; returns the exit status. The
  // program's `main` chooses the worker's declarations (setCurrentDeliverable) first.
  static int main();
  // The same over `services`, reading `input` and writing answers to `output` and markers to
  // `markers`. Ignores SIGPIPE for the process.
  static int main(ModelServices &services, int input = STDIN_FILENO, int output = STDOUT_FILENO,
                  int markers = STDERR_FILENO);
};

} // namespace vkl::worker
