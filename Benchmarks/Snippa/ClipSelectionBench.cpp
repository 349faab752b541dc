// The pipeline half of clip selection for 5,000 sentences: sessions that answer at once, so the
// time is the encoding, the candidates, the budgeted choice, the dedupe and the ranking. Run with
// no limit, with ⌊n / 3⌋ (the most clips 5,000 sentences can hold) and with 2^32 − 1, the largest
// limit a host can send; the last must cost no more than 1.1 × the second in time and memory.
// Memory is the peak of live heap bytes during one call, counted by this program's allocator.
#include "Inference/InferenceSession.hpp"
#include "Snippa/ClipModel.hpp"
#include "SnippaModels/SnippaModels.hpp"
#include "VocabWriter/VocabWriter.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>

namespace {

std::atomic<long long> liveBytes{0};
std::atomic<long long> peakBytes{0};

void noteAllocation(std::size_t size) {
  const long long now =
      liveBytes.fetch_add(static_cast<long long>(size)) + static_cast<long long>(size);
  long long peak = peakBytes.load();
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
}

// Every block carries its size in front, so that a release without one can be counted.
constexpr std::size_t kHeader = alignof(std::max_align_t);

void *allocate(std::size_t size) {
  void *block = std::malloc(size + kHeader);
  if (!block)
    throw std::bad_alloc();
  *static_cast<std::size_t *>(block) = size;
  noteAllocation(size);
  return static_cast<char *>(block) + kHeader;
}

void release(void *pointer) noexcept {
  if (!pointer)
    return;
  void *block = static_cast<char *>(pointer) - kHeader;
  liveBytes.fetch_sub(static_cast<long long>(*static_cast<std::size_t *>(block)));
  std::free(block);
}

} // namespace

void *operator new(std::size_t size) { return allocate(size); }
void *operator new[](std::size_t size) { return allocate(size); }
void operator delete(void *pointer) noexcept { release(pointer); }
void operator delete[](void *pointer) noexcept { release(pointer); }
void operator delete(void *pointer, std::size_t) noexcept { release(pointer); }
void operator delete[](void *pointer, std::size_t) noexcept { release(pointer); }

namespace {

constexpr std::int64_t kSentences = 5000;

// Answers with fixed rows of values at once.
class InstantSession final : public vkl::InferenceSession {
public:
  InstantSession(std::vector<vkl::Tensor> answer) : answer_(std::move(answer)) {}
  std::vector<vkl::Tensor> run(const vkl::TensorMap &, const std::vector<std::string> &,
                               const std::optional<std::string> &) override {
    return answer_;
  }
  using vkl::InferenceSession::run;
  std::optional<std::int64_t> inputWidth(const std::string &) const override { return 128; }

private:
  std::vector<vkl::Tensor> answer_;
};

// Saliency and scores that vary from row to row, so that spans differ.
vkl::Tensor varyingRows(std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> value(0.05f, 1.0f);
  std::vector<float> rows(16);
  for (float &v : rows)
    v = value(random);
  return vkl::Tensor::float32(rows, {16});
}

std::vector<std::string> transcript() {
  const char *words[] = {"hello", "world", "the", "name", "is", "John", "Smith", "at", "so", "why"};
  std::vector<std::string> sentences;
  std::mt19937 random(11);
  std::uniform_int_distribution<int> pick(0, 9), length(6, 18);
  for (std::int64_t i = 0; i < kSentences; ++i) {
    std::string sentence = "s" + std::to_string(i);
    for (int w = length(random); w > 0; --w)
      sentence += std::string(" ") + words[pick(random)];
    sentences.push_back(sentence);
  }
  return sentences;
}

void BM_PipelineOf5000Sentences(benchmark::State &state) {
  const std::int64_t limitArgument = state.range(0);
  const std::optional<std::int64_t> limit =
      limitArgument < 0 ? std::nullopt : std::optional<std::int64_t>(limitArgument);
  const vkl::Tensor saliency = varyingRows(1);
  vkl::snippa::ModelAssets assets{
      vkl::testsupport::vocabularyBytes(vkl::testsupport::TinySnippa::tinySnippaVocabulary()),
      std::make_shared<InstantSession>(std::vector<vkl::Tensor>{saliency, saliency, saliency}),
      std::make_shared<InstantSession>(std::vector<vkl::Tensor>{varyingRows(2)})};
  const vkl::snippa::Model model(std::move(assets), vkl::ModelPlatform::apple);
  const std::vector<std::string> sentences = transcript();

  long long peak = 0;
  std::size_t clips = 0;
  for (auto _ : state) {
    const long long before = liveBytes.load();
    peakBytes.store(before);
    const std::vector<vkl::Clip> result = model.clips(sentences, limit);
    peak = std::max(peak, peakBytes.load() - before);
    clips = result.size();
    benchmark::DoNotOptimize(result.data());
  }
  state.counters["clips"] = static_cast<double>(clips);
  state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
}

} // namespace

BENCHMARK(BM_PipelineOf5000Sentences)
    ->ArgName("limit")
    ->Arg(-1)
    ->Arg(kSentences / 3)
    ->Arg(4294967295LL)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

BENCHMARK_MAIN();
