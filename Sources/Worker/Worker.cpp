#include "Worker/Worker.hpp"

#include "PlatformSupport/Environment.hpp"
#include "Worker/LineReader.hpp"
#include "Worker/Operations.hpp"
#include "Worker/Output.hpp"
#include "Worker/Watchdog.hpp"
#include "Worker/WorkerRequest.hpp"
#include "JSON/JSON.hpp"

#include <csignal>
#include <exception>

namespace vkl::worker {
namespace {

// The worker's only exit status: end of input, a closed answer stream and a parent that has
// gone all end it normally.
constexpr int kExitSuccess = 0;

[[noreturn]] void endAtOnce() { _exit(kExitSuccess); }

std::string describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception &e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

class RequestLoop {
public:
  RequestLoop(ModelServices &services, WorkerState &state, int input, int output, int markers)
      : reader_(input), output_(output), markers_(markers), operations_(services, state, markers_) {
  }

  // Answers every line until end of input. Throws OutputClosed when an answer cannot be written.
  void run() {
    while (const std::optional<std::string> line = reader_.next())
      answer(*line);
  }

private:
  void answer(const std::string &line) {
    Envelope envelope;
    try {
      envelope = decodeEnvelope(line);
    } catch (const std::exception &e) {
      send(failureLine("", e.what()));
      return;
    }
    const Clock::time_point start = Clock::now();
    std::string text;
    try {
      const nlohmann::json result = operations_.handle(envelope.request, start);
      try {
        text = successLine(envelope.id, result);
      } catch (const JSONEncodingError &e) {
        // The parent waits for an answer to every request: say why there is no result.
        text = failureLine(envelope.id, e.what());
      }
    } catch (...) {
      text = failureLine(envelope.id, describe(std::current_exception()));
    }
    send(text);
  }

  void send(const std::string &text) {
    if (!writeAll(output_, text))
      throw OutputClosed("the answers can no longer be written");
  }

  LineReader reader_;
  int output_;
  StageMarkers markers_;
  Operations operations_;
};

} // namespace

WorkerEnvironment WorkerEnvironment::fromProcess() {
  WorkerEnvironment environment;
  environment.cacheRoot = environmentVariable("VANTIRO_VELKOR_CACHE");
  environment.offline =
      environmentVariable("VANTIRO_VELKOR_OFFLINE") == std::optional<std::string>("1");
  return environment;
}

int Worker::main() {
  const std::unique_ptr<ModelServices> services = releasedModelServices();
  return main(*services);
}

int Worker::main(ModelServices &services, int input, int output, int markers) {
  // A reader that closed the answers' stream ends the worker through the failed write, not a
  // signal.
  std::signal(SIGPIPE, SIG_IGN);
  Watchdog watchdog(getppid(), &endAtOnce);
  const WorkerEnvironment environment = WorkerEnvironment::fromProcess();
  WorkerState state;
  state.cacheRoot = environment.cacheRoot;
  state.offline = environment.offline;
  try {
    state.clipSelector =
        services.makeClipSelector(state.cacheRoot, ComputeUnits::cpuAndNeuralEngine);
    RequestLoop(services, state, input, output, markers).run();
  } catch (const OutputClosed &) {
    // Nobody reads the answers any more: end as at end of input.
  }
  watchdog.cancel();
  return kExitSuccess;
}

} // namespace vkl::worker
