// Redacting entity-dense text (a name, an e-mail, a phone number and a URL on every line) of
// 1, 5, 20 and 50 MB with the tiny model: the CPU time must grow linearly with the text and the
// peak memory stay a small multiple of it. Run one size per process so that the peak resident
// size is that size's own, e.g.
//   bench/BlottiBench --benchmark_filter='BM_RedactEntityDense/5/'
#include "Blotti/Blotti.hpp"
#include "BlottiModels/BlottiModels.hpp"
#include "ModelStore/StoredModel.hpp"
#include "ModelWriter/ModelWriter.hpp"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

constexpr std::size_t kMegabyte = 1 << 20;

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval &t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double peakResidentMegabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0; // kilobytes on Linux
}

double residentMegabytes() {
  long pages = 0, resident = 0;
  if (FILE *statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2)
      resident = 0;
    std::fclose(statm);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) /
         static_cast<double>(kMegabyte);
}

// Lines that differ in their numbers, so no two values are the same text.
std::string entityDenseText(std::size_t bytes) {
  static const char *const names[] = {"Jane Doe", "John Smith", "Anna Berg", "Luis Ortega"};
  static const char *const hosts[] = {"example.org", "mail.example.com", "post.example.de"};
  std::string text;
  text.reserve(bytes + 256);
  for (std::size_t line = 0; text.size() < bytes; ++line) {
    const std::string n = std::to_string(line);
    const std::string four = std::to_string(1000 + line % 9000);
    text += names[line % 4];
    text += " wrote from jane.doe";
    text += n;
    text += "@";
    text += hosts[line % 3];
    text += ", call +44 20 7946 ";
    text += four;
    text += " or see https://example.com/notes/";
    text += n;
    text += " today.\n";
  }
  return text;
}

void BM_RedactEntityDense(benchmark::State &state) {
  vkl::modelwriter::ScratchFolder scratch;
  vkl::testsupport::writeTinyBlotti(scratch / "blotti");
  vkl::Blotti blotti(
      vkl::blotti::ModelAssets::blotti(vkl::StoredModel::platformLocal(scratch / "blotti")));
  blotti.waitUntilLoaded();
  const double withModel = residentMegabytes();

  const std::size_t size = static_cast<std::size_t>(state.range(0)) * kMegabyte;
  const std::string text = entityDenseText(size);
  double cpu = 0;
  std::size_t items = 0;
  for (auto _ : state) {
    const double start = cpuSeconds();
    items = blotti.redaction(text, vkl::Blotti::Options(0.6)).items.size();
    cpu += cpuSeconds() - start;
  }
  const double n = static_cast<double>(state.iterations());
  const double inputMegabytes = static_cast<double>(text.size()) / static_cast<double>(kMegabyte);
  state.counters["cpu_s"] = cpu / n;
  state.counters["cpu_s_per_MB"] = cpu / n / inputMegabytes;
  state.counters["items"] = static_cast<double>(items);
  state.counters["peak_rss_MB"] = peakResidentMegabytes();
  state.counters["model_rss_MB"] = withModel;
  // The peak above what the loaded model (and the program) held, per megabyte of input.
  state.counters["peak_per_input"] = (peakResidentMegabytes() - withModel) / inputMegabytes;
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_RedactEntityDense)
    ->Arg(1)
    ->Arg(5)
    ->Arg(20)
    ->Arg(50)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

} // namespace
