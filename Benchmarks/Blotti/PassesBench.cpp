// The redaction passes without the classifier, by call size: 1 KB to 1 MB per call over the
// same 2 MB of entity-dense text. Per call, as the model runs them: the rule detectors, masking
// and the shouting check, sentence chunking, then the passes over the classifier's spans (here
// the names and streets the text was written with, some below the threshold), the
// reconciliation with the rule spans, the context relabelling and the cleaning. Each call runs
// on the benchmark's thread; nothing here starts a thread or calls BLAS.
#include "Blotti/Chunking.hpp"
#include "Blotti/Deterministic.hpp"
#include "Blotti/Pipeline.hpp"
#include "Blotti/UTF16Text.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t kTotalBytes = 2 * 1000 * 1000;

// One call's text and the spans a classifier would have found in it.
struct Call {
  std::string text;
  std::vector<std::pair<vkl::Span, double>> scored;
};

int unitsOf(const std::string &s) { return static_cast<int>(vkl::toUTF16(s).size()); }

// Lines that differ in their numbers, with names (one of them weak), a US street address, an
// e-mail, a phone number, a card, a URL and a little text in other scripts.
Call callOf(std::size_t bytes, std::size_t &line) {
  static const char *const given[] = {"Jane", "John", "Anna", "Luis", "Zoë", "Jürgen"};
  static const char *const surname[] = {"Doe", "Smith", "Berg", "Ortega", "van der Berg"};
  static const char *const streets[] = {"Main Street", "Oak Avenue", "Elm Road", "Pine Lane"};
  Call call;
  int units = 0;
  auto add = [&](const std::string &piece) {
    call.text += piece;
    units += unitsOf(piece);
  };
  auto addSpan = [&](const std::string &piece, const char *label, double probability) {
    const int start = units;
    add(piece);
    call.scored.push_back({vkl::Span{start, units, label, 1.0}, probability});
  };
  while (call.text.size() < bytes) {
    const std::string n = std::to_string(line);
    add("Dear ");
    addSpan(given[line % 6], "GIVEN_NAME", 0.9);
    add(" ");
    addSpan(surname[line % 5], "SURNAME", line % 3 == 0 ? 0.4 : 0.8);
    add(" wrote from jane.doe" + n + "@example.org, call +44 20 7946 " +
        std::to_string(1000 + line % 9000) + " or see https://example.com/notes/" + n + ". ");
    add("She lives at ");
    addSpan(std::to_string(10 + line % 900), "BUILDING_NUMBER", 0.7);
    add(" ");
    addSpan(streets[line % 4], "STREET_NAME", 0.85);
    add(", Apt " + std::to_string(1 + line % 40) + ", Springfield, IL 6270" +
        std::to_string(line % 10) +
        ". Card 4111 1111 1111 1111 was declined; "
        "Kündigung über 住所 адрес. ACCOUNT 1234 5678.\n");
    ++line;
  }
  return call;
}

std::vector<Call> callsOf(std::size_t callBytes) {
  std::vector<Call> calls;
  std::size_t line = 0;
  for (std::size_t total = 0; total < kTotalBytes;) {
    calls.push_back(callOf(callBytes, line));
    total += calls.back().text.size();
  }
  return calls;
}

double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Thread CPU seconds per stage, added up over the calls.
struct Stages {
  double rules = 0, reading = 0, modelSpans = 0, reconciling = 0;
};

// Everything `Model::detect` does but tokenizing and predicting.
std::size_t passes(const Call &call, Stages &stages) {
  double at = threadSeconds();
  auto lap = [&](double &stage) {
    const double now = threadSeconds();
    stage += now - at;
    at = now;
  };
  const vkl::UTF16Text text(call.text);
  vkl::Deterministic::LabelSet enabled = vkl::Deterministic::owned();
  enabled.insert("PHONE");
  const std::vector<vkl::Span> ruleSpans = vkl::Deterministic::detect(text, enabled);
  std::vector<vkl::Span> ownedSpans;
  for (const vkl::Span &span : ruleSpans)
    if (vkl::Deterministic::owned().contains(span.label))
      ownedSpans.push_back(span);
  lap(stages.rules);
  const vkl::UTF16Text read = vkl::Pipeline::maskText(text, ownedSpans);
  benchmark::DoNotOptimize(vkl::Pipeline::isShouting(std::u16string_view(read.units)));
  benchmark::DoNotOptimize(vkl::Chunks::ranges(read, {150, 1}).size());
  lap(stages.reading);

  namespace P = vkl::Pipeline;
  std::vector<vkl::Span> spans = P::hysteresis(read, call.scored, 0.6);
  spans = P::mergePriority(std::move(spans));
  spans = P::snapSpans(read, std::move(spans));
  spans = P::bridgeNameGaps(read, std::move(spans));
  spans = P::extendParticleNames(read, std::move(spans));
  spans = P::attachBuildingNumbers(read, std::move(spans));
  spans = P::redactUsStreet(read, std::move(spans));
  spans = P::attachStateCodes(read, std::move(spans));
  spans = P::redactSecondaryAddress(read, std::move(spans));
  spans = P::mergePriority(std::move(spans));
  lap(stages.modelSpans);

  spans = P::resolve(ruleSpans, spans);
  spans = P::relabelByContext(text, std::move(spans));
  const std::size_t kept = P::cleanSpans(text, std::move(spans)).size();
  lap(stages.reconciling);
  return kept;
}

void BM_RedactionPassesByCallSize(benchmark::State &state) {
  const std::vector<Call> calls = callsOf(static_cast<std::size_t>(state.range(0)));
  double bytes = 0;
  for (const Call &call : calls)
    bytes += static_cast<double>(call.text.size());
  double wall = 0, cpu = 0;
  std::size_t spans = 0;
  Stages stages;
  for (auto _ : state) {
    spans = 0;
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = threadSeconds();
    for (const Call &call : calls)
      spans += passes(call, stages);
    cpu += threadSeconds() - cpuStart;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    wall += seconds;
    state.SetIterationTime(seconds);
  }
  const double megabytes = bytes * static_cast<double>(state.iterations()) / 1e6;
  state.counters["calls"] = static_cast<double>(calls.size());
  state.counters["spans"] = static_cast<double>(spans);
  state.counters["MB_per_s"] = megabytes / wall;
  state.counters["cpu_MB_per_s"] = megabytes / cpu;
  // CPU seconds per megabyte by stage.
  state.counters["rules_s_per_MB"] = stages.rules / megabytes;
  state.counters["reading_s_per_MB"] = stages.reading / megabytes;
  state.counters["model_spans_s_per_MB"] = stages.modelSpans / megabytes;
  state.counters["reconciling_s_per_MB"] = stages.reconciling / megabytes;
}
BENCHMARK(BM_RedactionPassesByCallSize)
    ->ArgName("callBytes")
    ->Arg(1000)
    ->Arg(10 * 1000)
    ->Arg(100 * 1000)
    ->Arg(1000 * 1000)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

} // namespace
