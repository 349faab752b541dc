// The worker's two costs that a host notices besides the models: a request's round trip through
// the pipes, and turning a long transcript into its answer line. Each is measured beside jq doing
// the same in the same run, and reported as a ratio:
//   round_trip_ratio = worker round trips per second / jq echo round trips per second (target ≥ 1)
//   encode_ratio     = seconds to write the answer of a 10,000-word transcript /
//                      seconds for `jq -c .` over the same document (target ≤ 1)
// A peer that is not installed skips its benchmark with a note.

#include "BenchPrograms/BenchPrograms.hpp"
#include "Worker/Output.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

const std::string kFakeWorker = std::string(VKL_BINARY_DIR) + "/test-bin/velkor-worker-fake";
const std::string kJq = "/usr/bin/jq";

// A child whose stdin and stdout are pipes to this process; stderr goes to /dev/null.
class Child {
public:
  explicit Child(std::vector<std::string> command) {
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<char *> argv;
    for (std::string &word : command)
      argv.push_back(word.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC))
      return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~Child() {
    closeInput();
    if (output_ >= 0)
      close(output_);
    if (pid_ > 0)
      waitpid(pid_, nullptr, 0);
  }
  bool started() const { return pid_ > 0; }

  bool write(const std::string &bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(input_, bytes.data() + done, bytes.size() - done);
      if (n <= 0)
        return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  void closeInput() {
    if (input_ >= 0)
      close(input_);
    input_ = -1;
  }
  // The next line, or none at the end of the output.
  std::optional<std::string> line() {
    for (;;) {
      const std::size_t feed = buffer_.find('\n');
      if (feed != std::string::npos) {
        std::string text = buffer_.substr(0, feed);
        buffer_.erase(0, feed + 1);
        return text;
      }
      char chunk[65536];
      const ssize_t n = ::read(output_, chunk, sizeof chunk);
      if (n <= 0)
        return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Everything up to the end of the output.
  std::string rest() {
    std::string all;
    all.swap(buffer_);
    char chunk[65536];
    ssize_t n = 0;
    while ((n = ::read(output_, chunk, sizeof chunk)) > 0)
      all.append(chunk, static_cast<std::size_t>(n));
    return all;
  }

private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffer_;
};

bool executable(const std::string &path) { return access(path.c_str(), X_OK) == 0; }

// Seconds for `count` round trips of `line` through `child`, or none when it stopped answering.
std::optional<double> roundTrips(Child &child, const std::string &line, int count) {
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < count; ++i)
    if (!child.write(line) || !child.line())
      return std::nullopt;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_RoundTripAgainstJq(benchmark::State &state) {
  if (!executable(kFakeWorker) || !executable(kJq)) {
    state.SkipWithError("needs test-bin/velkor-worker-fake (a build with tests) and jq");
    return;
  }
  const std::string line =
      R"({"id":"bench","request":{"operation":"title","text":"A talk about ideas."}})"
      "\n";
  constexpr int kTrips = 2000;
  Child worker({kFakeWorker});
  Child jq({kJq, "-c", "--unbuffered", "."});
  vkl::bench::RoundPairs pairs;
  for (auto _ : state) {
    const auto w = roundTrips(worker, line, kTrips);
    const auto j = roundTrips(jq, line, kTrips);
    if (!w || !j) {
      state.SkipWithError("a child stopped answering");
      return;
    }
    pairs.add(*w, *j);
  }
  state.counters["worker_trips_per_s"] = kTrips / pairs.bestOurs();
  state.counters["jq_trips_per_s"] = kTrips / pairs.bestPeer();
  pairs.report(state, "round_trip_ratio", vkl::bench::RoundPairs::Ratio::peerOverOurs, "jq");
}
BENCHMARK(BM_RoundTripAgainstJq)->Unit(benchmark::kMillisecond)->Iterations(3);

// The result of a transcription of `count` words, as the worker builds it.
nlohmann::json transcriptResult(int count) {
  nlohmann::json words = nlohmann::json::array();
  nlohmann::json sentences = nlohmann::json::array();
  std::string text;
  for (int i = 0; i < count; ++i) {
    const double start = i * 0.31 + 0.017;
    const std::string word = i % 12 == 11 ? " ideas." : " word";
    text += word;
    words.push_back({{"text", word}, {"start", start}, {"end", start + 0.27}});
    if (i % 12 == 11)
      sentences.push_back({{"text", "word word ideas."}, {"start", start - 3.4}, {"end", start}});
  }
  return {{"text", text},
          {"words", words},
          {"sentences", sentences},
          {"processingSec", 1.234567},
          {"modelWasLoaded", true},
          {"modelLoadSeconds", 0.000123},
          {"transcriptionWallSeconds", 1.3},
          {"postprocessingSeconds", 0.004},
          {"workerSeconds", 1.31}};
}

void BM_EncodeTranscriptAgainstJq(benchmark::State &state) {
  if (!executable(kJq)) {
    state.SkipWithError("jq is not installed");
    return;
  }
  const nlohmann::json result = transcriptResult(10000);
  const std::string document = vkl::worker::successLine("bench", result);
  vkl::bench::RoundPairs pairs;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    const std::string line = vkl::worker::successLine("bench", result);
    const double encodeSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    benchmark::DoNotOptimize(line.data());

    start = Clock::now();
    Child jq({kJq, "-c", "."});
    jq.write(document);
    jq.closeInput();
    const std::string echoed = jq.rest();
    pairs.add(encodeSeconds, std::chrono::duration<double>(Clock::now() - start).count());
    if (echoed.empty()) {
      state.SkipWithError("jq wrote nothing");
      return;
    }
  }
  state.counters["encode_ms"] = pairs.bestOurs() * 1000;
  state.counters["jq_ms"] = pairs.bestPeer() * 1000;
  pairs.report(state, "encode_ratio", vkl::bench::RoundPairs::Ratio::oursOverPeer, "jq");
}
BENCHMARK(BM_EncodeTranscriptAgainstJq)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace

BENCHMARK_MAIN();
