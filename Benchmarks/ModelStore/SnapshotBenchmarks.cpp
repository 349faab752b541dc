// `velkor pull` of a 1 GiB snapshot from the local hub against one `curl -o` process fetching
// the same files to the same disk, both as whole processes, round by round; the transport alone;
// and the store's SHA-256 against `openssl dgst -sha256` and OpenSSL's in-memory rate, in the same
// run. VKL_BENCH_SNAPSHOT_MIB changes the size, VKL_BENCH_ROUNDS the round pairs (3). Peers that
// are not installed are skipped.
//
// The clients run on the first two CPUs of the process's affinity mask and the hub's threads on
// the others, so the server is not what is measured:
//   taskset -c 2-5 build/bench/ModelStoreBench --benchmark_filter=Pull

#include "BenchPrograms/BenchPrograms.hpp"
#include "LocalHub/LocalHub.hpp"
#include "ModelStore/ModelStore.hpp"
#include "ModelStore/ModelTransport.hpp"
#include "SnippaModels/SnippaModels.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

extern char **environ;

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vkl::bench::RoundPairs;

constexpr std::int64_t kDefaultSnapshotMiB = 1024;
constexpr int kDefaultRounds = 3;
constexpr int kFileCount = 4;
constexpr int kClientCPUs = 2;
// The snapshot velkor pull fetches for the clip-selection model: the tiny model, whose folder also
// holds the large parts, and its tokenizer.
const std::string kRepo = "velkor-labs/snippa";
const std::string kRevision = "v0.1.0";
const std::string kModelFolder = "snippa.mlmodelc/";

std::int64_t positiveSetting(const char *name, std::int64_t fallback) {
  if (const char *text = std::getenv(name); text && *text)
    return std::max<std::int64_t>(1, std::atoll(text));
  return fallback;
}

std::int64_t snapshotMiB() {
  return positiveSetting("VKL_BENCH_SNAPSHOT_MIB", kDefaultSnapshotMiB);
}

// Runs the program with stdin and stdout on /dev/null and `environment` added; true when it exits
// with 0.
bool run(const std::vector<std::string> &argv,
         const std::map<std::string, std::string> &environment = {}) {
  std::vector<char *> args;
  for (const std::string &arg : argv)
    args.push_back(const_cast<char *>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> variables;
  for (char **entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (!environment.count(text.substr(0, text.find('='))))
      variables.push_back(text);
  }
  for (const auto &[name, value] : environment)
    variables.push_back(name + "=" + value);
  std::vector<char *> envp;
  for (std::string &variable : variables)
    envp.push_back(variable.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0)
    return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double peakRSSMiB() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The CPUs of this thread's affinity mask, split into the clients' first two and the rest.
struct CPUSplit {
  cpu_set_t all{}, clients{}, server{};
  bool separate = false;
  CPUSplit() {
    sched_getaffinity(0, sizeof all, &all);
    CPU_ZERO(&clients);
    CPU_ZERO(&server);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &all))
        continue;
      CPU_SET(cpu, taken++ < kClientCPUs ? &clients : &server);
    }
    separate = CPU_COUNT(&server) > 0;
    if (!separate)
      server = all;
  }
};

// The hub, its snapshot files and a cache root, made once for the whole run.
struct Bench {
  std::string root;
  CPUSplit cpus;
  std::unique_ptr<vkl::test::LocalHub> hub;
  std::vector<std::string> files;
  std::int64_t totalBytes = 0;

  Bench() {
    std::string pattern = (stdfs::temp_directory_path() / "vkl-store-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("mkdtemp failed");
    root = pattern;
    // The hub's threads take the CPUs the clients do not; this thread then joins the clients.
    sched_setaffinity(0, sizeof cpus.server, &cpus.server);
    hub = std::make_unique<vkl::test::LocalHub>(root + "/hub");
    const std::int64_t fileBytes = snapshotMiB() * 1024 * 1024 / kFileCount;
    std::vector<char> chunk(1024 * 1024);
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < kFileCount; ++i) {
      const std::string name = kModelFolder + "weights/part-" + std::to_string(i) + ".bin";
      const stdfs::path path = stdfs::path(root) / "hub" / kRepo / kRevision / name;
      stdfs::create_directories(path.parent_path());
      std::ofstream out(path, std::ios::binary);
      for (std::int64_t written = 0; written < fileBytes;) {
        for (std::size_t j = 0; j + 8 <= chunk.size(); j += 8) {
          state ^= state << 13, state ^= state >> 7, state ^= state << 17;
          std::memcpy(chunk.data() + j, &state, 8);
        }
        const std::int64_t n = std::min<std::int64_t>(fileBytes - written, chunk.size());
        out.write(chunk.data(), n);
        written += n;
      }
      files.push_back(name);
      totalBytes += fileBytes;
    }
    // The tiny model itself, which velkor loads once its files are in, and the tokenizer.
    const stdfs::path served = stdfs::path(root) / "hub" / kRepo / kRevision;
    vkl::testsupport::writeTinySnippa(served);
    for (const auto &entry : stdfs::recursive_directory_iterator(served)) {
      const std::string name = stdfs::relative(entry.path(), served).string();
      if (entry.is_regular_file() && name.find("/part-") == std::string::npos) {
        files.push_back(name);
        totalBytes += static_cast<std::int64_t>(entry.file_size());
      }
    }
    // The hub hashes its files for the first listing; keep that out of the timings.
    vkl::FoundationTransport().tree(hub->url() + vkl::test::LocalHub::treePath(kRepo, kRevision) +
                                    "?recursive=true");
    sched_setaffinity(0, sizeof cpus.clients, &cpus.clients);
  }
  ~Bench() {
    hub.reset();
    std::error_code ignored;
    stdfs::remove_all(root, ignored);
  }
  std::string cache() const { return root + "/cache"; }
  std::string hubFile(const std::string &name) const {
    return root + "/hub/" + kRepo + "/" + kRevision + "/" + name;
  }
  std::string url(const std::string &name) const {
    return hub->url() + vkl::test::LocalHub::filePath(kRepo, kRevision, name);
  }
};

Bench &bench() {
  static Bench instance;
  return instance;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Seconds `body` took, with the dirty pages of the round before written out first, so that
// neither side pays for the other's writeback.
template <class Body> double timed(Body &&body) {
  ::sync();
  const auto start = Clock::now();
  body();
  return seconds(Clock::now() - start);
}

// True when every snapshot file arrived below `folder` at its size.
bool arrived(const Bench &b, const std::string &folder) {
  for (const std::string &name : b.files) {
    const stdfs::path path = stdfs::path(folder) / name;
    std::error_code error;
    if (stdfs::file_size(path, error) != stdfs::file_size(b.hubFile(name)) || error)
      return false;
  }
  return true;
}

void BM_PullVsCurl(benchmark::State &state) {
  Bench &b = bench();
  const std::optional<std::string> curl = vkl::bench::findOnPath("curl");
  if (!curl) {
    state.SkipWithError("curl is not installed: peer skipped");
    return;
  }
  const std::string velkor = VKL_HUB_VELKOR;
  if (velkor.empty()) {
    state.SkipWithError("built without tests, so without the velkor that reads its hub from the "
                        "environment");
    return;
  }
  const std::map<std::string, std::string> pullEnvironment = {{"VKL_TEST_HUB_BASE", b.hub->url()},
                                                              {"XDG_CACHE_HOME", b.cache()},
                                                              {"VELKOR_NO_UPDATE_CHECK", "1"}};
  const std::string pulled = b.cache() + "/velkor-models/" + kRepo + "/" + kRevision;
  // One process for every file, as a user fetching a snapshot by hand would run it.
  const std::string curlOut = b.root + "/curl-out";
  std::vector<std::string> curlToFiles = {*curl, "-s", "-f", "--create-dirs"};
  std::vector<std::string> curlToNowhere = {*curl, "-s", "-f"};
  for (const std::string &name : b.files) {
    curlToFiles.insert(curlToFiles.end(), {"-o", curlOut + "/" + name, b.url(name)});
    curlToNowhere.insert(curlToNowhere.end(), {"-o", "/dev/null", b.url(name)});
  }
  const int rounds = static_cast<int>(positiveSetting("VKL_BENCH_ROUNDS", kDefaultRounds));
  RoundPairs pairs;
  double ceiling = 1e300;
  const double rssBefore = peakRSSMiB();
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      stdfs::remove_all(b.cache());
      const double ours = timed([&] {
        if (!run({velkor, "pull", "snippa"}, pullEnvironment))
          state.SkipWithError("velkor pull failed");
      });
      if (!arrived(b, pulled))
        state.SkipWithError("velkor pull left files missing or short");
      stdfs::remove_all(b.cache());

      stdfs::remove_all(curlOut);
      stdfs::create_directories(curlOut);
      const double theirs = timed([&] {
        if (!run(curlToFiles))
          state.SkipWithError("curl failed");
      });
      if (!arrived(b, curlOut))
        state.SkipWithError("curl left files missing or short");
      stdfs::remove_all(curlOut);
      if (state.error_occurred())
        break;
      pairs.add(ours, theirs);
      ceiling = std::min(ceiling, timed([&] { run(curlToNowhere); }));
    }
    state.SetIterationTime(pairs.bestOurs());
  }
  const double gib = static_cast<double>(b.totalBytes) / (1024.0 * 1024 * 1024);
  pairs.report(state, "speed_ratio_to_curl", RoundPairs::Ratio::peerOverOurs);
  state.counters["snapshot_GiB"] = gib;
  state.counters["pull_GiB_per_s"] = gib / pairs.bestOurs();
  state.counters["curl_GiB_per_s"] = gib / pairs.bestPeer();
  // What the server gives a client that writes nothing: the bound for both.
  state.counters["server_ceiling_GiB_per_s"] = gib / ceiling;
  state.counters["client_cpus"] = CPU_COUNT(&b.cpus.clients);
  state.counters["peak_RSS_growth_MiB"] = peakRSSMiB() - rssBefore;
  if (!b.cpus.separate)
    state.SetLabel("the server shares the clients' CPUs: give the process more than two");
}
BENCHMARK(BM_PullVsCurl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// The transport alone (no listing, no checks, no manifest), hashing on the way.
void BM_TransportDownload(benchmark::State &state) {
  Bench &b = bench();
  vkl::FoundationTransport transport;
  const std::string out = b.root + "/transport-out";
  stdfs::create_directories(out);
  for (auto _ : state) {
    for (const std::string &name : b.files)
      benchmark::DoNotOptimize(transport.downloadWithDigest(b.url(name), out + "/f", {}));
  }
  stdfs::remove_all(out);
  state.SetBytesProcessed(b.totalBytes * state.iterations());
}
BENCHMARK(BM_TransportDownload)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The store's digest of the snapshot files (read back from the page cache) against
// `openssl dgst -sha256` of the same files and against OpenSSL hashing the same number of bytes
// already in memory, which is the ceiling for any file digest.
void BM_DigestVsOpenSSL(benchmark::State &state) {
  Bench &b = bench();
  const std::optional<std::string> openssl = vkl::bench::findOnPath("openssl");
  const vkl::FoundationFileSystem fs;
  // One file's worth of bytes in memory, hashed once per file for the in-memory rate.
  std::vector<std::uint8_t> memory(static_cast<std::size_t>(b.totalBytes / kFileCount));
  {
    std::ifstream in(b.hubFile(b.files.front()), std::ios::binary);
    in.read(reinterpret_cast<char *>(memory.data()), static_cast<std::streamsize>(memory.size()));
  }
  RoundPairs againstProgram;
  RoundPairs againstMemory;
  std::string prefix;
  for (auto _ : state) {
    // The store remembers digests by path and file identity; a new spelling of the same path
    // makes every round read and hash the files again.
    prefix += "./";
    auto start = Clock::now();
    for (const std::string &name : b.files)
      benchmark::DoNotOptimize(
          fs.digest(b.root + "/" + prefix + "hub/" + kRepo + "/" + kRevision + "/" + name));
    const double ours = seconds(Clock::now() - start);
    if (openssl) {
      start = Clock::now();
      for (const std::string &name : b.files)
        if (!run({*openssl, "dgst", "-sha256", b.hubFile(name)}))
          state.SkipWithError("openssl dgst failed");
      againstProgram.add(ours, seconds(Clock::now() - start));
    }
    start = Clock::now();
    for (int i = 0; i < kFileCount; ++i) {
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int length = 0;
      if (EVP_Digest(memory.data(), memory.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        state.SkipWithError("EVP_Digest failed");
      benchmark::DoNotOptimize(digest);
    }
    againstMemory.add(ours, seconds(Clock::now() - start));
    state.SetIterationTime(ours);
  }
  const double gib = static_cast<double>(b.totalBytes) / (1024.0 * 1024 * 1024);
  againstMemory.report(state, "ratio_to_openssl_memory", RoundPairs::Ratio::peerOverOurs);
  state.counters["store_GiB_per_s"] = gib / againstMemory.bestOurs();
  state.counters["openssl_memory_GiB_per_s"] = gib / againstMemory.bestPeer();
  if (openssl) {
    // Reported last, so its best times are the ones shown.
    againstProgram.report(state, "ratio_to_openssl_dgst", RoundPairs::Ratio::peerOverOurs);
    state.counters["openssl_dgst_GiB_per_s"] = gib / againstProgram.bestPeer();
  } else {
    state.SetLabel("openssl is not installed: openssl dgst skipped");
  }
  state.SetBytesProcessed(b.totalBytes * state.iterations());
}
BENCHMARK(BM_DigestVsOpenSSL)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
