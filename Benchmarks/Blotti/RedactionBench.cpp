// Redacting 1 MB of text with the tiny model, its time split between the rule detectors, the
// tokenizer, the classifier's predictions and the rest (masking, chunking, span passes); and
// the rule detectors alone in characters per second.
#include "Blotti/Blotti.hpp"
#include "Blotti/Chunking.hpp"
#include "Blotti/Deterministic.hpp"
#include "Blotti/Tokenizer.hpp"
#include "BlottiModels/BlottiModels.hpp"
#include "Inference/InferenceSession.hpp"
#include "ModelStore/StoredModel.hpp"
#include "ModelWriter/ModelWriter.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// Splits the time of redacting about a megabyte of text into its parts. The model's inference
// session is wrapped in one that adds up prediction time, and the rule detectors and tokenizer are
// then run again on their own over the same text. What remains of the total after subtracting
// these is reported as the rest. A second benchmark measures the rule detectors alone.
constexpr std::size_t kMegabyte = 1 << 20;

std::string megabyteOfText() {
  const std::string paragraph =
      "Jane wrote to jane@x.org and bob@y.com about the meeting on Monday. Call me at "
      "+1 415 555 0100 or visit https://example.org/notes before noon. The name is John Smith "
      "and he lives at the corner of the world. Card 4111 1111 1111 1111 was declined. ";
  std::string text;
  // Whole paragraphs are appended, so the text ends slightly over 1,048,576 bytes and never in the
  // middle of a sentence.
  while (text.size() < kMegabyte)
    text += paragraph;
  return text;
}

// Passes predictions on and adds up the time they take.
class TimedSession final : public vkl::InferenceSession {
public:
  explicit TimedSession(std::shared_ptr<vkl::InferenceSession> inner) : inner_(std::move(inner)) {}
  std::vector<vkl::Tensor> run(const vkl::TensorMap &inputs,
                               const std::vector<std::string> &outputs,
                               const std::optional<std::string> &deviceId) override {
    const auto start = Clock::now();
    auto result = inner_->run(inputs, outputs, deviceId);
    // Added only after the inner call returns, so a prediction that throws counts in neither
    // total. Calls that overlap on several threads each add their full duration, and the sum can
    // then exceed the elapsed time.
    nanoseconds +=
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    ++calls;
    return result;
  }
  using vkl::InferenceSession::run;
  // Atomic, so concurrent predictions can add to the totals without losing updates.
  std::atomic<long long> nanoseconds{0};
  std::atomic<long long> calls{0};

private:
  std::shared_ptr<vkl::InferenceSession> inner_;
};

double seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_RedactMegabyte(benchmark::State &state) {
  // Declared first and so destroyed last, after the objects built from the model files in it.
  vkl::modelwriter::ScratchFolder scratch;
  vkl::testsupport::writeTinyBlotti(scratch / "blotti");
  vkl::blotti::ModelAssets assets =
      vkl::blotti::ModelAssets::blotti(vkl::StoredModel::platformLocal((scratch / "blotti")));
  auto timed = std::make_shared<TimedSession>(assets.session);
  // The wrapper must be in place before Blotti is constructed from these assets; otherwise the
  // predictions would bypass the counters.
  assets.session = timed;
  const std::vector<std::uint8_t> vocabulary = assets.tokenizer;
  vkl::Blotti blotti(assets);
  // Waiting here keeps model loading out of the first timed redaction.
  blotti.waitUntilLoaded();

  const std::string text = megabyteOfText();
  const vkl::UTF16Text units(text);
  const auto tokenizer = vkl::Tokenizer::fromBytes(vocabulary);
  auto enabled = vkl::Deterministic::owned();
  enabled.insert("PHONE");

  double total = 0, rules = 0, tokenizing = 0, inference = 0;
  long long windows = 0;
  std::size_t items = 0;
  for (auto _ : state) {
    // Cleared for each iteration, so predictions made earlier don't count. The window count
    // reported is therefore that of the last iteration, while the times add up over all of them.
    timed->nanoseconds = 0;
    timed->calls = 0;
    auto start = Clock::now();
    items = blotti.redaction(text, vkl::Blotti::Options(0.6)).items.size();
    total += seconds(start);
    inference += static_cast<double>(timed->nanoseconds.load()) * 1e-9;
    windows = timed->calls.load();

    // The same work as the redaction does, step by step, outside the timed redaction.
    state.PauseTiming();
    // These steps are timed by the local clock while the benchmark's own timer is paused, so they
    // add to their counters but not to the reported time.
    start = Clock::now();
    benchmark::DoNotOptimize(vkl::Deterministic::detect(text, enabled));
    rules += seconds(start);
    start = Clock::now();
    // The ranges index into units, so the slices must come from that same object and not from the
    // byte string.
    for (const vkl::UTF16Range &range : vkl::Chunks::ranges(units, {150, 1}))
      benchmark::DoNotOptimize(tokenizer->tokenize(units.slice(range.lower, range.upper)));
    tokenizing += seconds(start);
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["total_s"] = total / n;
  state.counters["rules_s"] = rules / n;
  state.counters["tokenizer_s"] = tokenizing / n;
  state.counters["inference_s"] = inference / n;
  // An estimate, since rules and tokenizing come from separate runs: 10 s in total with 1, 2 and 5
  // s for the parts leaves 2 s. Parts that run in parallel inside the redaction can push it too
  // low, even below zero.
  state.counters["other_s"] = (total - rules - tokenizing - inference) / n;
  state.counters["windows"] = static_cast<double>(windows);
  state.counters["items"] = static_cast<double>(items);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_RedactMegabyte)->Unit(benchmark::kSecond)->Iterations(2);

void BM_RuleDetectorsCharactersPerSecond(benchmark::State &state) {
  const std::string text = megabyteOfText();
  const vkl::UTF16Text units(text);
  auto enabled = vkl::Deterministic::owned();
  enabled.insert("PHONE");
  for (auto _ : state)
    benchmark::DoNotOptimize(vkl::Deterministic::detect(text, enabled));
  // The text is plain ASCII, so characters, UTF-16 units and bytes are the same in number here.
  state.counters["chars_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * units.count(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RuleDetectorsCharactersPerSecond)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace
