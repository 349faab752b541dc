// Encoding the values of a flow run as the JSON report does: a 10,000-item list of records as
// pretty JSON, against `jq -S .` (parse, sort keys, pretty-print) on the same document in the
// same run. The target is a ratio of at most 1.0. jq comes from Tools/setup-bench; without it
// the comparison is skipped and says so.

#include "VelkorFlows/Value.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using vkl::flows::Value;

constexpr int kItems = 10000;

Value document() {
  std::vector<Value::Item> items;
  items.reserve(kItems);
  for (int i = 0; i < kItems; ++i) {
    const double start = i * 1.25;
    items.push_back(Value::record({
        {"name", Value::text("clip " + std::to_string(i))},
        {"start", Value::number(start)},
        {"end", Value::number(start + 0.75)},
        {"score", Value::number(0.5 + (i % 97) / 200.0)},
        {"keep", Value::boolean(i % 3 == 0)},
        {"file", Value::video("/talks/clips/talk-" + std::to_string(i) + ".mp4")},
        {"tags", Value::list({Value::text("hook"), std::nullopt, Value::text("payoff")})},
    }));
  }
  return Value::list(std::move(items));
}

std::string jqPath() {
  for (const char *candidate : {"/usr/bin/jq", "/usr/local/bin/jq"})
    if (access(candidate, X_OK) == 0)
      return candidate;
  return {};
}

// Runs `jq -S . path` with its output thrown away; false when it could not run or failed.
bool runJq(const std::string &jq, const std::string &path) {
  const char *argv[] = {jq.c_str(), "-S", ".", path.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int started =
      posix_spawn(&pid, jq.c_str(), &actions, nullptr, const_cast<char *const *>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0)
    return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void prettyJSON(benchmark::State &state) {
  const Value value = document();
  for (auto _ : state)
    benchmark::DoNotOptimize(value.json(true));
}

void prettyJSONAgainstJq(benchmark::State &state) {
  const std::string jq = jqPath();
  if (jq.empty()) {
    state.SkipWithError("jq is not installed (Tools/setup-bench installs it)");
    return;
  }
  const Value value = document();
  char path[] = "/tmp/velkor-flows-bench-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    state.SkipWithError("could not make a temporary file");
    return;
  }
  const std::string compact = value.json(false);
  const bool written =
      write(fd, compact.data(), compact.size()) == static_cast<ssize_t>(compact.size());
  close(fd);
  using Clock = std::chrono::steady_clock;
  std::chrono::duration<double> ours{0}, theirs{0};
  bool ran = written;
  for (auto _ : state) {
    const auto a = Clock::now();
    benchmark::DoNotOptimize(value.json(true));
    const auto b = Clock::now();
    ran = runJq(jq, path) && ran;
    const auto c = Clock::now();
    ours += b - a;
    theirs += c - b;
    state.SetIterationTime(std::chrono::duration<double>(b - a).count());
  }
  unlink(path);
  if (!ran) {
    state.SkipWithError("jq failed on the document");
    return;
  }
  state.counters["ours_ms"] = 1000 * ours.count() / static_cast<double>(state.iterations());
  state.counters["jq_ms"] = 1000 * theirs.count() / static_cast<double>(state.iterations());
  state.counters["ratio"] = ours.count() / theirs.count();
}

BENCHMARK(prettyJSON)->Unit(benchmark::kMillisecond);
BENCHMARK(prettyJSONAgainstJq)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace

BENCHMARK_MAIN();
