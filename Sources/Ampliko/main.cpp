// Ampliko: lists the audio input devices, or meters one of them as JSON lines on stdout.

#include "Ampliko/AlsaBackend.hpp"
#include "Ampliko/Arguments.hpp"
#include "Ampliko/Meter.hpp"
#include "Ampliko/Records.hpp"

#include <csignal>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;

// Ends the process at once; _exit is async-signal-safe and waits on no stdio lock.
extern "C" void endOnSignal(int) { _exit(kExitSuccess); }

// The parent may leave these ignored or blocked; the meter relies on their default effects until
// the ready record (a stop signal ends it), and on SIGPIPE's for good, as the parent is not
// watched otherwise: a closed stdout ends the meter at its next record.
const int kDefaultSignals[] = {SIGPIPE, SIGTERM, SIGINT};

void restoreDefaultSignals() {
  sigset_t unblocked;
  sigemptyset(&unblocked);
  for (const int number : kDefaultSignals) {
    std::signal(number, SIG_DFL);
    sigaddset(&unblocked, number);
  }
  sigprocmask(SIG_UNBLOCK, &unblocked, nullptr);
}

void installStopHandlers() {
  struct sigaction action {};
  action.sa_handler = endOnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

void writeToStderr(const std::string &text) {
  const std::string line = text + "\n";
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
    if (n <= 0)
      return;
    written += static_cast<std::size_t>(n);
  }
}

} // namespace

int main(int argc, char **argv) {
  using namespace vkl::ampliko;
  restoreDefaultSignals();
  const std::vector<std::string> arguments(argv, argv + argc);
  const Arguments parsed = parseArguments(arguments);
  AlsaBackend backend;
  StdoutSink sink;
  if (parsed.list) {
    emitJSON(sink, listDocument(backend.listInputDevices()));
    return kExitSuccess;
  }
  try {
    PreparedMeter meter = prepareMeter(backend, parsed, sink, monotonicNanos);
    installStopHandlers();
    runMeter(meter, sink, monotonicNanos);
    // No more buffers will come: wait for the signal that ends the meter.
    for (;;)
      pause();
  } catch (const MeterFailure &failure) {
    writeToStderr(failure.what());
    return kExitFailure;
  }
}
