// Downloading a snapshot from the local hub against `curl -o` of the same files, and the store's
// SHA-256 against `openssl dgst -sha256` and OpenSSL's in-memory rate, in the same run. The
// snapshot is 1 GiB unless VKL_BENCH_SNAPSHOT_MIB says otherwise. Peers that are not installed are
// skipped.

#include "LocalHub/LocalHub.hpp"
#include "ModelStore/ModelStore.hpp"
#include "ModelStore/ModelTransport.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

extern char **environ;

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kDefaultSnapshotMiB = 1024;
constexpr int kFileCount = 4;
const std::string kRepo = "velkor-labs/bench";
const std::string kRevision = "v1.0.0";

std::int64_t snapshotMiB() {
  if (const char *text = std::getenv("VKL_BENCH_SNAPSHOT_MIB"); text && *text)
    return std::max<std::int64_t>(1, std::atoll(text));
  return kDefaultSnapshotMiB;
}

// An executable on an absolute PATH entry, or none.
std::optional<std::string> findProgram(const std::string &name) {
  const char *path = std::getenv("PATH");
  std::string entries = path ? path : "";
  std::size_t start = 0;
  while (start <= entries.size()) {
    std::size_t colon = entries.find(':', start);
    if (colon == std::string::npos)
      colon = entries.size();
    const std::string entry = entries.substr(start, colon - start);
    start = colon + 1;
    if (entry.empty() || entry.front() != '/')
      continue;
    const std::string candidate = entry + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

// Runs the program with its output discarded; true when it exits with 0.
bool run(const std::vector<std::string> &argv) {
  std::vector<char *> args;
  for (const std::string &arg : argv)
    args.push_back(const_cast<char *>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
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

// The hub, its snapshot files and a cache root, made once for the whole run.
struct Bench {
  std::string root;
  std::unique_ptr<vkl::test::LocalHub> hub;
  std::vector<std::string> files;
  std::int64_t totalBytes = 0;

  Bench() {
    std::string pattern = (stdfs::temp_directory_path() / "vkl-store-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("mkdtemp failed");
    root = pattern;
    hub = std::make_unique<vkl::test::LocalHub>(root + "/hub");
    const std::int64_t fileBytes = snapshotMiB() * 1024 * 1024 / kFileCount;
    std::vector<char> chunk(1024 * 1024);
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < kFileCount; ++i) {
      const std::string name = "weights/part-" + std::to_string(i) + ".bin";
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
    // The hub hashes its files for the first listing; keep that out of the timings.
    vkl::FoundationTransport().tree(hub->url() + vkl::test::LocalHub::treePath(kRepo, kRevision) +
                                    "?recursive=true");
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
};

Bench &bench() {
  static Bench instance;
  return instance;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_SnapshotDownloadVsCurl(benchmark::State &state) {
  Bench &b = bench();
  const std::optional<std::string> curl = findProgram("curl");
  if (!curl) {
    state.SkipWithError("curl is not installed: peer skipped");
    return;
  }
  const vkl::ModelStore store(b.cache(), b.hub->url());
  const vkl::ModelSpec spec{kRepo, kRevision, {"weights/"}, std::nullopt};
  double storeSeconds = 0, curlSeconds = 0;
  const double rssBefore = peakRSSMiB();
  for (auto _ : state) {
    stdfs::remove_all(b.cache());
    auto start = Clock::now();
    store.download(spec);
    const auto storeTime = Clock::now() - start;

    const std::string out = b.root + "/curl-out";
    stdfs::create_directories(out);
    start = Clock::now();
    for (const std::string &name : b.files) {
      const std::string url = b.hub->url() + vkl::test::LocalHub::filePath(kRepo, kRevision, name);
      if (!run({*curl, "-s", "-f", "-o", out + "/" + stdfs::path(name).filename().string(), url}))
        state.SkipWithError("curl failed");
    }
    const auto curlTime = Clock::now() - start;
    stdfs::remove_all(out);
    storeSeconds += seconds(storeTime);
    curlSeconds += seconds(curlTime);
    state.SetIterationTime(seconds(storeTime));
  }
  const double gib = static_cast<double>(b.totalBytes) / (1024.0 * 1024 * 1024);
  const double iterations = static_cast<double>(state.iterations());
  state.counters["snapshot_GiB"] = gib;
  state.counters["store_GiB_per_s"] = gib * iterations / storeSeconds;
  state.counters["curl_GiB_per_s"] = gib * iterations / curlSeconds;
  state.counters["ratio_to_curl"] = curlSeconds / storeSeconds;
  state.counters["peak_RSS_growth_MiB"] = peakRSSMiB() - rssBefore;
  state.SetBytesProcessed(b.totalBytes * state.iterations());
}
BENCHMARK(BM_SnapshotDownloadVsCurl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The transport alone (no listing, no checks, no manifest), hashing on the way.
void BM_TransportDownload(benchmark::State &state) {
  Bench &b = bench();
  vkl::FoundationTransport transport;
  const std::string out = b.root + "/transport-out";
  stdfs::create_directories(out);
  for (auto _ : state) {
    for (const std::string &name : b.files)
      benchmark::DoNotOptimize(transport.downloadWithDigest(
          b.hub->url() + vkl::test::LocalHub::filePath(kRepo, kRevision, name), out + "/f", {}));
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
  const std::optional<std::string> openssl = findProgram("openssl");
  const vkl::FoundationFileSystem fs;
  // One file's worth of bytes in memory, hashed once per file for the in-memory rate.
  std::vector<std::uint8_t> memory(static_cast<std::size_t>(b.totalBytes / kFileCount));
  {
    std::ifstream in(b.hubFile(b.files.front()), std::ios::binary);
    in.read(reinterpret_cast<char *>(memory.data()), static_cast<std::streamsize>(memory.size()));
  }
  double ourSeconds = 0, peerSeconds = 0, memorySeconds = 0;
  std::string prefix;
  for (auto _ : state) {
    // The store remembers digests by path and file identity; a new spelling of the same path
    // makes every iteration read and hash the files again.
    prefix += "./";
    auto start = Clock::now();
    for (const std::string &name : b.files)
      benchmark::DoNotOptimize(
          fs.digest(b.root + "/" + prefix + "hub/" + kRepo + "/" + kRevision + "/" + name));
    const auto ourTime = Clock::now() - start;
    if (openssl) {
      start = Clock::now();
      for (const std::string &name : b.files)
        if (!run({*openssl, "dgst", "-sha256", b.hubFile(name)}))
          state.SkipWithError("openssl dgst failed");
      peerSeconds += seconds(Clock::now() - start);
    }
    start = Clock::now();
    for (int i = 0; i < kFileCount; ++i) {
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int length = 0;
      if (EVP_Digest(memory.data(), memory.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        state.SkipWithError("EVP_Digest failed");
      benchmark::DoNotOptimize(digest);
    }
    memorySeconds += seconds(Clock::now() - start);
    ourSeconds += seconds(ourTime);
    state.SetIterationTime(seconds(ourTime));
  }
  const double gib = static_cast<double>(b.totalBytes) / (1024.0 * 1024 * 1024);
  const double iterations = static_cast<double>(state.iterations());
  state.counters["store_GiB_per_s"] = gib * iterations / ourSeconds;
  state.counters["openssl_memory_GiB_per_s"] = gib * iterations / memorySeconds;
  state.counters["ratio_to_openssl_memory"] = memorySeconds / ourSeconds;
  if (openssl) {
    state.counters["openssl_dgst_GiB_per_s"] = gib * iterations / peerSeconds;
    state.counters["ratio_to_openssl_dgst"] = peerSeconds / ourSeconds;
  } else {
    state.SetLabel("openssl is not installed: openssl dgst skipped");
  }
  state.SetBytesProcessed(b.totalBytes * state.iterations());
}
BENCHMARK(BM_DigestVsOpenSSL)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
