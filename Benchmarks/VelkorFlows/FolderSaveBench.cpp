// Saving a 1 GiB file value with the folder writer against `cp` of the same file, one after the
// other in the same run (target: at most 1.1 times cp's time). Both write into a fresh folder of
// the same file system, so the kernel may share blocks for either.

#include "VelkorCLI/Flows/FolderWriter.hpp"

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char **environ;

namespace {

namespace fs = std::filesystem;
using vkl::flows::FolderWriter;
using vkl::flows::Value;

constexpr std::size_t kBytes = std::size_t{1} << 30;

// A folder in $TMPDIR (else /var/tmp, which is rarely memory-backed) with a 1 GiB source.
struct Fixture {
  fs::path root;
  std::string source;
  Fixture() {
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/var/tmp") + "/velkor-save-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
      std::abort();
    root = pattern;
    source = (root / "big.bin").string();
    std::ofstream out(source, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i)
      block[i] = static_cast<char>(i * 131 + 7);
    for (std::size_t written = 0; written < kBytes; written += block.size())
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    out.close();
    // The source on disk before any timing, so neither side pays for its write-back.
    ::sync();
  }
  ~Fixture() { fs::remove_all(root); }
};

Fixture &fixture() {
  static Fixture shared;
  return shared;
}

bool runCp(const std::string &from, const std::string &to) {
  const char *argv[] = {"cp", from.c_str(), to.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, "/bin/cp", nullptr, nullptr, const_cast<char *const *>(argv), environ) != 0)
    return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_FolderWriterSave(benchmark::State &state) {
  Fixture &f = fixture();
  int round = 0;
  for (auto _ : state) {
    const std::string out = (f.root / ("ours-" + std::to_string(round++))).string();
    auto written = FolderWriter::write(Value::file(f.source), out, "", false, {});
    benchmark::DoNotOptimize(written);
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_Cp(benchmark::State &state) {
  Fixture &f = fixture();
  int round = 0;
  for (auto _ : state) {
    const fs::path out = f.root / ("cp-" + std::to_string(round++));
    fs::create_directories(out);
    if (!runCp(f.source, (out / "big.bin").string())) {
      state.SkipWithError("cp failed");
      return;
    }
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

BENCHMARK(BM_FolderWriterSave)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Cp)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace
