// The rule detectors over adversarial digit runs, at growing lengths: the nested phone and card
// patterns must stay linear in the text length (Google Benchmark fits the complexity).
#include "Blotti/Deterministic.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

std::string repeated(const std::string &unit, std::int64_t length) {
  std::string s;
  while (static_cast<std::int64_t>(s.size()) < length)
    s += unit;
  s.resize(static_cast<std::size_t>(length));
  return s;
}

void runDetectors(benchmark::State &state, const std::string &unit) {
  // The keywords in front make the context checks run on every candidate.
  const std::string text = "phone card ssn routing " + repeated(unit, state.range(0));
  auto enabled = vkl::Deterministic::owned();
  enabled.insert("PHONE");
  for (auto _ : state) {
    benchmark::DoNotOptimize(vkl::Deterministic::detect(text, enabled));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.SetComplexityN(state.range(0));
}

void BM_DigitRun(benchmark::State &state) { runDetectors(state, "7"); }
void BM_SpacedDigitPairs(benchmark::State &state) { runDetectors(state, "12 "); }
void BM_ParenthesisedGroups(benchmark::State &state) { runDetectors(state, "(12)-"); }
void BM_DottedGroups(benchmark::State &state) { runDetectors(state, "123.45."); }
void BM_PlusGroups(benchmark::State &state) { runDetectors(state, "+1 23 "); }

#define DIGIT_BENCH(name)                                                                          \
  BENCHMARK(name)                                                                                  \
      ->RangeMultiplier(4)                                                                         \
      ->Range(1 << 10, 1 << 16)                                                                    \
      ->Unit(benchmark::kMillisecond)                                                              \
      ->Complexity()
DIGIT_BENCH(BM_DigitRun);
DIGIT_BENCH(BM_SpacedDigitPairs);
DIGIT_BENCH(BM_ParenthesisedGroups);
DIGIT_BENCH(BM_DottedGroups);
DIGIT_BENCH(BM_PlusGroups);

} // namespace
