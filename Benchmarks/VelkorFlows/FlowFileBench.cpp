// Reading a maximal flow file (8 MiB, about a million values, two thousand steps wired both
// ways) against PyYAML's libyaml loader (`yaml.load` with `CSafeLoader`, Debian python3-yaml
// from Tools/setup-bench) loading the same file in the same run. Reported: both times, both
// peak memory growths beside the file's size, and the two ratios (targets <= 1.0). Without
// PyYAML's C loader the comparison is skipped and says so.

#include "VelkorFlows/FlowFile.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using vkl::flows::FlowFile;

constexpr std::size_t kWordsPerStep = 480;

// Two thousand steps or so: a text step, then tagora and template steps in turn, each with a
// long list under `with`, until the next step would pass the size or the value limit.
std::string maximalFlow() {
  std::string text = "flow: 1\ntitle: Maximal\nsteps:\n  - type: text\n";
  std::size_t values = 1 + 6 + 1 + 3; // the root, its three pairs, the list, the text step
  for (std::size_t n = 1;; ++n) {
    std::string step = n % 2 ? "  - type: tagora\n    id: tag" + std::to_string(n) + "\n"
                             : "  - type: template\n    id: fill" + std::to_string(n) +
                                   "\n    uses: {a: tag" + std::to_string(n - 1) + ".top}\n";
    // The mapping, type and id, uses, with and its mapping, limit, words and its list.
    const std::size_t stepValues = 1 + 4 + (n % 2 ? 0 : 4) + 2 + 2 + 2 + kWordsPerStep;
    step += "    with:\n      limit: 3\n      words: [";
    for (std::size_t w = 0; w < kWordsPerStep; ++w)
      step += (w ? ", word" : "word") + std::to_string(w);
    step += "]\n";
    if (text.size() + step.size() > FlowFile::kMaxBytes ||
        values + stepValues > FlowFile::kMaxNodes)
      break;
    text += step;
    values += stepValues;
  }
  return text;
}

const std::string &flowText() {
  static const std::string text = maximalFlow();
  return text;
}

std::string flowPath() {
  static const std::string path = [] {
    const std::string name = "/tmp/velkor-flow-bench-" + std::to_string(getpid()) + ".yaml";
    std::ofstream(name, std::ios::binary) << flowText();
    return name;
  }();
  return path;
}

long peakKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Reads the file once in a child process; the growth of its peak resident size, in KiB.
long readerGrowthKiB() {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0)
    return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    const long before = peakKiB();
    const auto flow = FlowFile::read(flowText());
    benchmark::DoNotOptimize(flow.steps.size());
    const long growth = peakKiB() - before;
    (void)!write(pipeEnds[1], &growth, sizeof growth);
    _exit(0);
  }
  close(pipeEnds[1]);
  long growth = -1;
  if (read(pipeEnds[0], &growth, sizeof growth) != sizeof growth)
    growth = -1;
  close(pipeEnds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return growth;
}

// PyYAML's C loader on the file: seconds and peak growth in KiB, or false without it.
bool pyYAML(double &seconds, long &growthKiB) {
  const std::string script =
      "import resource, sys, time, yaml\n"
      "text = open(sys.argv[1], 'rb').read()\n"
      "before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss\n"
      "start = time.perf_counter()\n"
      "data = yaml.load(text, Loader=yaml.CSafeLoader)\n"
      "took = time.perf_counter() - start\n"
      "print(took, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)\n";
  const std::string command = "/usr/bin/python3 -c \"$VKL_SCRIPT\" " + flowPath() + " 2>/dev/null";
  setenv("VKL_SCRIPT", script.c_str(), 1);
  FILE *out = popen(command.c_str(), "r");
  if (!out)
    return false;
  const bool read = std::fscanf(out, "%lf %ld", &seconds, &growthKiB) == 2;
  return pclose(out) == 0 && read;
}

void readMaximalFlow(benchmark::State &state) {
  const std::string &text = flowText();
  std::size_t steps = 0;
  for (auto _ : state)
    steps = FlowFile::read(text).steps.size();
  state.counters["steps"] = static_cast<double>(steps);
  state.counters["fileMiB"] = static_cast<double>(text.size()) / (1024.0 * 1024.0);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void readMaximalFlowAgainstPyYAML(benchmark::State &state) {
  if (std::system("/usr/bin/python3 -c 'import yaml; yaml.CSafeLoader' >/dev/null 2>&1") != 0) {
    state.SkipWithError("PyYAML's C loader is not installed (Tools/setup-bench installs "
                        "python3-yaml)");
    return;
  }
  double ours = 0, theirs = 0;
  long ourGrowth = 0, theirGrowth = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(FlowFile::read(flowText()).steps.size());
    ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ourGrowth = readerGrowthKiB();
    if (!pyYAML(theirs, theirGrowth)) {
      state.SkipWithError("PyYAML failed on the flow file");
      return;
    }
  }
  state.counters["oursMs"] = ours * 1000;
  state.counters["pyyamlMs"] = theirs * 1000;
  state.counters["timeRatio"] = ours / theirs;
  state.counters["fileMiB"] = static_cast<double>(flowText().size()) / (1024.0 * 1024.0);
  state.counters["oursPeakMiB"] = ourGrowth / 1024.0;
  state.counters["pyyamlPeakMiB"] = theirGrowth / 1024.0;
  state.counters["memoryRatio"] = static_cast<double>(ourGrowth) / theirGrowth;
}

} // namespace

BENCHMARK(readMaximalFlow)->Unit(benchmark::kMillisecond);
BENCHMARK(readMaximalFlowAgainstPyYAML)->Unit(benchmark::kMillisecond)->Iterations(3);
