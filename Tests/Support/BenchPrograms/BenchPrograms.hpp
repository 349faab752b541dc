#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

// What the benchmarks that time a peer program share: their inputs, made once into the build
// folder, and the peer found and run.
namespace vkl::bench {

// The build folder's bench-data, where benchmarks keep their inputs and outputs.
const std::string &dataFolder();

// `name` in that folder, made by `write` into a partial file (with the same
// extension, so a muxer picks the same format) and moved into place when it is not there yet.
std::string madeOnce(const std::string &name,
                     const std::function<void(const std::string &)> &write);

// Ten minutes of 1080p with a keyframe every 60 frames, shared by the media benchmarks.
const std::string &tenMinutes1080p();

// An executable named `name` on an absolute PATH entry.
std::optional<std::string> findOnPath(const std::string &name);

// Runs `program` with `args`, its input from /dev/null; true when it exits with status 0.
bool runQuietly(const std::string &program, std::vector<std::string> args);

// Runs args[0] with the rest as its arguments, its input from /dev/null; what it wrote to its
// standard output (empty when it could not start).
std::string runAndRead(std::vector<std::string> args);

// The middle value, or the mean of the two middle ones; 0 when there is none.
double median(std::vector<double> values);

// The first line of /proc/loadavg, as the figures of a loaded machine are to say it.
std::string loadAverage();

// The thread count both sides of a benchmark use: VKL_BENCH_THREADS when set to a positive
// number, else the CPUs of this process's affinity mask (so taskset and cgroup pinning count,
// which std::thread::hardware_concurrency ignores).
int benchThreads();

// Sets OPENBLAS_NUM_THREADS, OMP_NUM_THREADS and MKL_NUM_THREADS to `threads` for this process
// and the peers it starts; call before the first BLAS or OpenMP use.
void setPeerThreads(int threads);

// The thread counts a benchmark whose work scales reports: 1, 2 and benchThreads(), each once,
// ascending.
std::vector<int> threadRows();

// One argument per thread row: `BENCHMARK(BM_X)->Apply(vkl::bench::addThreadRows)`.
template <class Benchmark> void addThreadRows(Benchmark *benchmark) {
  for (const int threads : threadRows())
    benchmark->Arg(threads);
}

// Limits this thread, the threads it starts and the programs it spawns to the first `cores`
// processors of its affinity mask, and restores the old mask when done.
class CoreLimit {
public:
  explicit CoreLimit(int cores);
  ~CoreLimit();
  CoreLimit(const CoreLimit &) = delete;
  CoreLimit &operator=(const CoreLimit &) = delete;

private:
  std::vector<unsigned char> previous_;
};

// A peer program kept running across rounds, so that after its first round it runs warm, as its
// users would run it: started once, each round writes one line to its standard input and reads
// one line back. A peer script answers each line with the seconds its own work took, then
// whatever else it reports, and ends when its input does.
class PeerProcess {
public:
  // Starts `argv` (argv[0] an absolute path), its standard error discarded.
  explicit PeerProcess(const std::vector<std::string> &argv);
  // Closes the peer's input and waits for it to end.
  ~PeerProcess();
  PeerProcess(const PeerProcess &) = delete;
  PeerProcess &operator=(const PeerProcess &) = delete;

  // One round's answer without its newline; none once the peer has ended or failed to start.
  std::optional<std::string> round();

private:
  int pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string pending_;
};

// The seconds that open a peer's answer, and the rest of the line after them.
std::optional<double> answerSeconds(const std::string &answer);
std::string answerRest(const std::string &answer);

// Debian's interpreter, which sees Debian's python3-* packages; none when it is missing.
std::optional<std::string> debianPython();

// The seconds of both sides, one pair per round, each round timing ours and then the peer, so
// that a change in the machine's load falls on both.
class RoundPairs {
public:
  // Which way a reported ratio reads.
  enum class Ratio {
    peerOverOurs, // the peer's time over ours: above 1 when ours is faster
    oursOverPeer, // our time over the peer's: below 1 when ours is faster
  };

  void add(double oursSeconds, double peerSeconds);
  bool empty() const { return ours_.empty(); }
  // The ratio of each round pair; none when no round was added.
  std::vector<double> ratios(Ratio ratio) const;
  double median(Ratio ratio) const;
  double lowest(Ratio ratio) const;
  double highest(Ratio ratio) const;
  double bestOurs() const;
  double bestPeer() const;

  // Counters `name` (the median ratio over the round pairs), `name_min`, `name_max`,
  // `ours_best_s`, `<peer>_best_s` and `round_pairs`.
  template <class State>
  void report(State &state, const std::string &name, Ratio ratio,
              const std::string &peer = "peer") const {
    if (empty())
      return;
    state.counters[name] = median(ratio);
    state.counters[name + "_min"] = lowest(ratio);
    state.counters[name + "_max"] = highest(ratio);
    state.counters["ours_best_s"] = bestOurs();
    state.counters[peer + "_best_s"] = bestPeer();
    state.counters["round_pairs"] = static_cast<double>(ours_.size());
  }

private:
  std::vector<double> ours_;
  std::vector<double> peer_;
};

} // namespace vkl::bench
