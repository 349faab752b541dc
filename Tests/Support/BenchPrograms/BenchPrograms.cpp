/*
 * Supports benchmarks that compare this program with others: it caches test media, finds and runs
 * programs, controls thread and core counts, and gathers timings. A peer is kept running and asked
 * for one round at a time over pipes, so its start-up stays out of later rounds. Its answers are
 * lines that begin with seconds, and RoundPairs sets them against our own times. Thread settings
 * for peers travel through the environment and must be made before a peer starts.
 */
#include "BenchPrograms/BenchPrograms.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "AudioFixtures/Media.hpp"

extern char **environ;

namespace vkl::bench {

const std::string &dataFolder() {
  // A static local, so the folder is created on the first call and the path reused afterwards.
  static const std::string folder = [] {
    const std::string path = std::string(VKL_BINARY_DIR) + "/bench-data";
    std::filesystem::create_directories(path);
    return path;
  }();
  return folder;
}

// Returns the cached file, calling `write` only if it doesn't exist. The name is the whole key:
// when the content written changes, the name must change or the old file must be deleted.
std::string madeOnce(const std::string &name,
                     const std::function<void(const std::string &)> &write) {
  const std::filesystem::path file = std::filesystem::path(dataFolder()) / name;
  if (!std::filesystem::exists(file)) {
    // Repeats the extension at the end, as in "a.mp4.partial.mp4", because writers choose the
    // format from it.
    const std::string partial = file.string() + ".partial" + file.extension().string();
    std::filesystem::remove(partial);
    write(partial);
    // Renamed only after writing succeeds, so an interrupted run never leaves a half-written file
    // under the final name.
    std::filesystem::rename(partial, file);
  }
  return file.string();
}

const std::string &tenMinutes1080p() {
  static const std::string path = madeOnce("ten-minutes-1080p.mp4", [](const std::string &out) {
    fixtures::VideoFixture video;
    video.width = 1920;
    video.height = 1080;
    video.seconds = 600;
    video.keyframeInterval = 60;
    fixtures::writeTestVideo(out, video);
  });
  return path;
}

// Returns the first executable match. Empty and relative PATH entries are skipped, so the result
// doesn't depend on the current folder.
std::optional<std::string> findOnPath(const std::string &name) {
  const char *path = std::getenv("PATH");
  if (path == nullptr)
    return std::nullopt;
  const std::string entries = path;
  std::size_t start = 0;
  while (start <= entries.size()) {
    // After the last entry find() gives npos, which min() turns into the string's length; start
    // then moves past it and the loop ends.
    const std::size_t end = std::min(entries.find(':', start), entries.size());
    const std::string dir = entries.substr(start, end - start);
    if (!dir.empty() && dir[0] == '/' && ::access((dir + "/" + name).c_str(), X_OK) == 0)
      return dir + "/" + name;
    start = end + 1;
  }
  return std::nullopt;
}

bool runQuietly(const std::string &program, std::vector<std::string> args) {
  args.insert(args.begin(), program);
  std::vector<char *> argv;
  for (auto &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  // Stays -1 if the program can't be started, so that counts as failure. A wait status of 0 means
  // a normal exit with code 0.
  int status = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0)
    ::waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  return status == 0;
}

// Collects standard output; the exit status isn't reported. The first argument must be a path, as
// posix_spawn doesn't search PATH.
std::string runAndRead(std::vector<std::string> args) {
  int fds[2];
  if (::pipe(fds) != 0)
    return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char *> argv;
  for (auto &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  ssize_t n;
  // Reading ends when every write end is closed, which is why the parent closes its own first.
  // Waiting comes after reading, since a child with a full pipe would block forever.
  while (spawned == 0 && (n = ::read(fds[0], buffer, sizeof buffer)) > 0)
    out.append(buffer, size_t(n));
  ::close(fds[0]);
  int status = 0;
  if (spawned == 0)
    ::waitpid(pid, &status, 0);
  return out;
}

double median(std::vector<double> values) {
  if (values.empty())
    return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  // An even count takes the mean of the middle two: 1, 2, 4, 9 gives 3.
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string loadAverage() {
  char text[128] = {};
  if (FILE *f = std::fopen("/proc/loadavg", "r")) {
    if (std::fgets(text, sizeof text, f) == nullptr)
      text[0] = '\0';
    std::fclose(f);
  }
  std::string s = text;
  while (!s.empty() && s.back() == '\n')
    s.pop_back();
  return s;
}

int benchThreads() {
  if (const char *given = std::getenv("VKL_BENCH_THREADS")) {
    char *end = nullptr;
    const long threads = std::strtol(given, &end, 10);
    // The whole text must be a number from 1 to 4096; "8x", "0" or "5000" fall through to the core
    // count.
    if (end != given && *end == '\0' && threads > 0 && threads <= 4096)
      return static_cast<int>(threads);
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the cores this thread may use, not those installed, so an active CoreLimit lowers the
  // result.
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    return std::max(1, CPU_COUNT(&set));
  return 1;
}

// Children copy the environment when they start, so a running peer doesn't notice a change.
void setPeerThreads(int threads) {
  const std::string count = std::to_string(threads);
  for (const char *name : {"OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"})
    setenv(name, count.c_str(), 1);
}

std::vector<int> threadRows() {
  std::vector<int> rows = {1, 2, benchThreads()};
  std::sort(rows.begin(), rows.end());
  // unique() removes only neighbours, hence the sort. With 8 threads the rows are 1, 2, 8; with 1
  // they are 1, 2.
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return rows;
}

// Limits the calling thread; threads and processes it starts later inherit the limit.
CoreLimit::CoreLimit(int cores) : previous_(sizeof(cpu_set_t)) {
  auto *previous = reinterpret_cast<cpu_set_t *>(previous_.data());
  sched_getaffinity(0, sizeof(cpu_set_t), previous);
  cpu_set_t limited;
  CPU_ZERO(&limited);
  // Takes cores from those already allowed: with 4 to 7 allowed and a limit of 2, it keeps 4 and
  // 5.
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cores; ++cpu) {
    if (CPU_ISSET(cpu, previous)) {
      CPU_SET(cpu, &limited);
      ++taken;
    }
  }
  sched_setaffinity(0, sizeof limited, &limited);
}

// Restores the mask of the thread that runs it, so it must be destroyed on the thread that made
// it.
CoreLimit::~CoreLimit() {
  sched_setaffinity(0, sizeof(cpu_set_t), reinterpret_cast<cpu_set_t *>(previous_.data()));
}

PeerProcess::PeerProcess(const std::vector<std::string> &argv) {
  // A peer that has ended makes a write fail instead of ending this process.
  std::signal(SIGPIPE, SIG_IGN);
  int toPeer[2];
  int fromPeer[2];
  // Close-on-exec keeps these ends out of other children. A stray copy of the write end would stop
  // the peer from seeing its input close. The copies made by dup2 below do survive.
  if (::pipe2(toPeer, O_CLOEXEC) != 0)
    return;
  if (::pipe2(fromPeer, O_CLOEXEC) != 0) {
    ::close(toPeer[0]);
    ::close(toPeer[1]);
    return;
  }
  std::vector<std::string> args = argv;
  std::vector<char *> pointers;
  for (std::string &arg : args)
    pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toPeer[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fromPeer[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const bool started = !args.empty() && posix_spawn(&pid, args[0].c_str(), &actions, nullptr,
                                                    pointers.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  ::close(toPeer[0]);
  ::close(fromPeer[1]);
  if (!started) {
    ::close(toPeer[1]);
    ::close(fromPeer[0]);
    return;
  }
  // The object takes ownership only once the peer has started; the earlier exits close what they
  // opened.
  pid_ = pid;
  input_ = toPeer[1];
  output_ = fromPeer[0];
}

// Closing the input tells the peer to end, so it must come before the wait. A peer that ignores
// end of input would block here.
PeerProcess::~PeerProcess() {
  if (input_ >= 0)
    ::close(input_);
  if (output_ >= 0)
    ::close(output_);
  if (pid_ > 0) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

// Sends one newline as the start signal and waits for one line of answer, returned without its
// newline. Nothing is returned if the peer failed to start or has ended.
std::optional<std::string> PeerProcess::round() {
  if (input_ < 0 || output_ < 0)
    return std::nullopt;
  if (::write(input_, "\n", 1) != 1)
    return std::nullopt;
  for (;;) {
    // A read may bring part of a line or more than one; the surplus stays in `pending_` for the
    // next call.
    if (const std::size_t newline = pending_.find('\n'); newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    char buffer[4096];
    const ssize_t n = ::read(output_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return std::nullopt;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

std::optional<double> answerSeconds(const std::string &answer) {
  char *end = nullptr;
  const double seconds = std::strtod(answer.c_str(), &end);
  // Written as a negation so that NaN is refused along with negative numbers. Text after the
  // number is allowed: "0.25 abc" gives 0.25.
  if (end == answer.c_str() || !(seconds >= 0))
    return std::nullopt;
  return seconds;
}

std::string answerRest(const std::string &answer) {
  const std::size_t space = answer.find(' ');
  return space == std::string::npos ? std::string() : answer.substr(space + 1);
}

std::optional<std::string> debianPython() {
  const char *python = "/usr/bin/python3";
  if (::access(python, X_OK) != 0)
    return std::nullopt;
  return std::string(python);
}

// Both times go in together, so equal positions in the two lists belong to the same round.
void RoundPairs::add(double oursSeconds, double peerSeconds) {
  ours_.push_back(oursSeconds);
  peer_.push_back(peerSeconds);
}

// Divides round by round, so a slowdown that hits both sides of a round largely cancels. Ours 2
// and peer 6 give 3 for `peerOverOurs`, else one third.
std::vector<double> RoundPairs::ratios(Ratio ratio) const {
  std::vector<double> out;
  for (std::size_t i = 0; i < ours_.size(); ++i)
    out.push_back(ratio == Ratio::peerOverOurs ? peer_[i] / ours_[i] : ours_[i] / peer_[i]);
  return out;
}

// The median of the ratios, not the ratio of two medians. The `bench::` is needed because the
// member's name hides the free function.
double RoundPairs::median(Ratio ratio) const { return bench::median(ratios(ratio)); }

double RoundPairs::lowest(Ratio ratio) const {
  const std::vector<double> values = ratios(ratio);
  return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

double RoundPairs::highest(Ratio ratio) const {
  const std::vector<double> values = ratios(ratio);
  return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

// The fastest single round, which may be a different round from the one bestPeer() picks; 0 if
// there are none.
double RoundPairs::bestOurs() const {
  return ours_.empty() ? 0 : *std::min_element(ours_.begin(), ours_.end());
}

double RoundPairs::bestPeer() const {
  return peer_.empty() ? 0 : *std::min_element(peer_.begin(), peer_.end());
}

} // namespace vkl::bench
