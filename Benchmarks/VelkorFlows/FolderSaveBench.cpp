// Saving a 1 GiB file value with the folder writer, and copying it with the copy step's --apply,
// against `cp` of the same file, one after the other in the same run (target: at most 1.1 times
// cp's time); and the copy step's equal-contents check against `cmp` of the same pair (target:
// at most 1.1 times cmp's time). Everything is written into fresh folders of one file system.

#include "VelkorFlows/FileSteps.hpp"
#include "VelkorFlows/FolderWriter.hpp"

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

bool runTool(const char *tool, const std::string &from, const std::string &to) {
  const char *argv[] = {tool, from.c_str(), to.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, tool, nullptr, nullptr, const_cast<char *const *>(argv), environ) != 0)
    return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool runCp(const std::string &from, const std::string &to) { return runTool("/bin/cp", from, to); }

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

void BM_CopyStepApply(benchmark::State &state) {
  Fixture &f = fixture();
  int round = 0;
  for (auto _ : state) {
    const fs::path out = f.root / ("step-" + std::to_string(round++));
    auto written = vkl::flows::FileOps::apply({f.source}, {(out / "big.bin").string()},
                                              vkl::flows::FileOps::Action::copy, "copy");
    benchmark::DoNotOptimize(written);
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
  }
}

// A target with equal contents already in place: the step compares and skips.
void BM_CopyStepEqualContents(benchmark::State &state) {
  Fixture &f = fixture();
  const fs::path out = f.root / "equal";
  fs::create_directories(out);
  const std::string twin = (out / "big.bin").string();
  if (!runCp(f.source, twin)) {
    state.SkipWithError("cp failed");
    return;
  }
  for (auto _ : state) {
    auto written =
        vkl::flows::FileOps::apply({f.source}, {twin}, vkl::flows::FileOps::Action::copy, "copy");
    if (!written.empty())
      state.SkipWithError("equal contents were copied");
  }
  fs::remove_all(out);
}

void BM_Cmp(benchmark::State &state) {
  Fixture &f = fixture();
  const fs::path out = f.root / "cmp";
  fs::create_directories(out);
  const std::string twin = (out / "big.bin").string();
  if (!runCp(f.source, twin)) {
    state.SkipWithError("cp failed");
    return;
  }
  for (auto _ : state)
    if (!runTool("/usr/bin/cmp", f.source, twin))
      state.SkipWithError("cmp found a difference");
  fs::remove_all(out);
}

BENCHMARK(BM_FolderWriterSave)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Cp)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CopyStepApply)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CopyStepEqualContents)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Cmp)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace
