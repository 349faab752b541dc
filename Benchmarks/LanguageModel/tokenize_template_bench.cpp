// Preparing the title prompt of a 2,000-word passage: rendering the chat template and encoding
// the text, and (where our decoder is built and VKL_BENCH_DECODER_FOLDER names a snapshot of the
// decoder benchmark's model) that preparation as a share of the prompt's prefill.
#include "LanguageModel/ModelContainer.hpp"
#include "LanguageModel/Tokenizer.hpp"
#include "TokenizerFiles/TokenizerFiles.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kPassageWords = 2000;

// The list is built once, on the first call, and shared by reference afterwards. Its 40 words mix
// ASCII with accented letters, digits, a currency sign and an emoji, so the byte-level tokenizer
// also meets characters that take several UTF-8 bytes.
const std::vector<std::string> &vocabularyWords() {
  static const std::vector<std::string> list = {
      "the",     "river", "town",    "history", "bridges", "people", "evening",   "stories",
      "host",    "guest", "changed", "years",   "market",  "mill",   "fisherman", "dawn",
      "weather", "water", "born",    "talks",   "about",   "and",    "of",        "in",
      "episode", "city",  "heart",   "still",   "same",    "agree",  "Grüße",     "café",
      "naïve",   "12",    "2026",    "über",    "señor",   "mañana", "€40",       "🎉"};
  return list;
}

std::string passage() {
  // The fixed seed restarts on each call, so each passage() is the same text. The prompts
  // therefore contain the very passage the tokenizer's merges were learnt from, and token counts
  // repeat from run to run.
  std::mt19937 rng(7);
  const auto &words = vocabularyWords();
  std::string text;
  for (int i = 0; i < kPassageWords; ++i) {
    // The first word gets no separator. The test for 17 comes before the one for 11, so word 11
    // follows a comma, word 17 a full stop, and word 187, a multiple of both, a full stop.
    if (i)
      text += (i % 17 == 0) ? ". " : (i % 11 == 0) ? ", " : " ";
    text += words[rng() % words.size()];
  }
  return text + ".";
}

// The title prompt as Namoras fills it.
std::string titlePrompt() {
  return "Write a factual title (3-8 words) and a 1-2 sentence description for this passage."
         "Be specific enough to identify this passage. No emoji, no hashtags, no hype."
         "Write in the same language as the passage.\n\nPASSAGE:\n" +
         passage();
}

// A byte-level tokenizer with thousands of merges learnt from text like the passage.
const vkl::lm::Tokenizer &tokenizer() {
  // The static runs the lambda on the first call only. Each benchmark calls tokenizer() before its
  // timed loop, which keeps learning the merges out of the measurements.
  static const auto instance = [] {
    vkl::test::TokenizerOptions options;
    options.merges = 4000;
    std::string corpus;
    // All four copies are the same text, because passage() reseeds itself. They raise how often
    // each pair is counted without adding new words.
    for (int i = 0; i < 4; ++i)
      corpus += passage() + "\n";
    options.corpus = corpus;
    return vkl::lm::Tokenizer::fromText(
        vkl::test::tokenizerJSON(options).dump(),
        vkl::test::tokenizerConfigJSON(vkl::test::TokenizerStyle::byteLevel).dump(),
        vkl::test::chatMLTemplate());
  }();
  return *instance;
}

void BM_RenderTemplate(benchmark::State &state) {
  const auto &t = tokenizer();
  // The prompt is built before the loop, so an iteration times the rendering and not the making of
  // the passage.
  const std::vector<vkl::lm::ChatMessage> messages = {{"user", titlePrompt()}};
  for (auto _ : state)
    benchmark::DoNotOptimize(t.applyChatTemplate(messages, true));
}
BENCHMARK(BM_RenderTemplate)->Unit(benchmark::kMicrosecond);

void BM_EncodePrompt(benchmark::State &state) {
  const auto &t = tokenizer();
  // Rendering happens once here, which leaves only the encoding inside the loop.
  const std::string text = t.applyChatTemplate({{"user", titlePrompt()}}, true);
  // Declared outside the loop so that the count is still there for the counters. Each iteration
  // encodes the same text, so the last count stands for all of them.
  std::size_t tokens = 0;
  for (auto _ : state) {
    const auto ids = t.encode(text, false);
    tokens = ids.size();
    benchmark::DoNotOptimize(ids.data());
  }
  state.counters["tokens"] = static_cast<double>(tokens);
  // The library multiplies this value by the iteration count and divides by the run's time: 3,000
  // tokens over 100 iterations in 0.5 s would show as 600,000 tokens/s.
  state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(tokens),
                                                  benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_EncodePrompt)->Unit(benchmark::kMicrosecond);

void BM_PrepareInput(benchmark::State &state) {
  const vkl::lm::InputProcessor processor(tokenizer());
  const vkl::lm::UserInput input{{{"user", titlePrompt()}}};
  for (auto _ : state)
    benchmark::DoNotOptimize(processor.prepare(input).tokens.data());
}
BENCHMARK(BM_PrepareInput)->Unit(benchmark::kMicrosecond);

#ifdef VKL_HAVE_DECODER
// Preparation against the prefill of the same number of tokens on the benchmark model (the
// decoder's own snapshot; its vocabulary need not match: the ids are folded into it).
void BM_ShareOfPrefill(benchmark::State &state) {
  const char *folder = std::getenv("VKL_BENCH_DECODER_FOLDER");
  // The check comes before the decoder is loaded, and the return is needed because SkipWithError
  // only marks the run and does not leave the function.
  if (!folder) {
    state.SkipWithError("VKL_BENCH_DECODER_FOLDER names no decoder snapshot; skipped");
    return;
  }
  const auto decoder = vkl::lm::loadDecoder(folder);
  const vkl::lm::InputProcessor processor(tokenizer());
  const vkl::lm::UserInput input{{{"user", titlePrompt()}}};
  // The modulus for folding ids, 32000 unless the environment overrides it. It has to match the
  // decoder's vocabulary for the folded ids to stay in range.
  const int vocabulary = static_cast<int>(std::strtol(
      std::getenv("VKL_BENCH_DECODER_VOCABULARY") ? std::getenv("VKL_BENCH_DECODER_VOCABULARY")
                                                  : "32000",
      nullptr, 10));
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto ids = processor.prepare(input).tokens;
    const auto prepared = std::chrono::steady_clock::now();
    // With a modulus of 32000, id 40000 becomes 8000. The number of ids stays the same, which is
    // what the comparison needs. This loop runs after `prepared` was read, so its small cost
    // counts as prefill.
    for (auto &id : ids)
      id %= vocabulary;
    decoder->generate(ids, 1, [](std::int32_t) {}, {});
    const auto done = std::chrono::steady_clock::now();
    const double prepare = std::chrono::duration<double>(prepared - start).count();
    const double prefill = std::chrono::duration<double>(done - prepared).count();
    state.SetIterationTime(prepare + prefill);
    state.counters["prepareMs"] = prepare * 1e3;
    state.counters["prefillMs"] = prefill * 1e3;
    // The share is relative to prefill alone, not to the sum of both: 2 ms of preparation against
    // 100 ms of prefill gives 2 percent.
    state.counters["sharePercent"] = 100 * prepare / prefill;
    state.counters["tokens"] = static_cast<double>(ids.size());
  }
}
// Manual time is needed because the loop reports its own two intervals. The counters are
// overwritten by each iteration, so with one iteration they describe exactly that run.
BENCHMARK(BM_ShareOfPrefill)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
#endif

} // namespace
