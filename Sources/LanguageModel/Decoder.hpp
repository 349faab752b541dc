#pragma once

#include "LanguageModel/DecoderConfiguration.hpp"
#include "LanguageModel/DecoderLoadError.hpp"
#include "LanguageModel/TokenGenerator.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <span>

namespace vkl::lm {

// What one generation may set besides its prompt.
struct GenerationOptions {
  int maxTokens = 0;
  // The prompt runs through the model this many tokens at a time (at least 1).
  int prefillStep = 512;
  // Called with the scores over the vocabulary before each choice, when set.
  std::function<void(std::span<const float>)> onLogits;
};

// A decoder-only transformer (llama, mistral and qwen2 snapshots) on the CPU: RMSNorm,
// grouped-query attention with rotary positions, a gated SiLU feed-forward, residuals, a final
// norm and the output head (or the tied embedding). Weights stay memory-mapped in their stored
// type: F32, F16, BF16, or codes of 4 or 8 bits with group scales and biases.
class Decoder final : public TokenGenerator {
public:
  // Opens the snapshot folder. `threads` (0: one per CPU of the process's affinity mask) share
  // each matrix-vector product.
  // Throws DecoderLoadError naming the file, tensor or setting at fault.
  static std::unique_ptr<Decoder> load(const std::filesystem::path &folder, int threads = 0);
  ~Decoder() override;

  const DecoderConfiguration &configuration() const;
  const std::vector<int32_t> &endTokenIds() const override;

  // Greedy generation, the lower id winning a tie and NaN never winning. The key-value cache
  // lives for this call only. Throws GenerationCancelled when `stop` is requested before a step,
  // std::invalid_argument for an empty prompt or an id outside the vocabulary, and
  // std::runtime_error when every score is NaN. Any thread; calls run one after another.
  std::vector<int32_t> generate(std::span<const int32_t> prompt, int maxTokens,
                                const std::function<void(int32_t)> &onToken,
                                std::stop_token stop) override;
  std::vector<int32_t> generate(std::span<const int32_t> prompt, const GenerationOptions &options,
                                const std::function<void(int32_t)> &onToken, std::stop_token stop);

private:
  struct Model;
  explicit Decoder(std::unique_ptr<Model> model);
  std::unique_ptr<Model> model_;
};

// The id of the highest finite-or-infinite score, the lowest such id on a tie; NaN scores are
// passed over. Returns -1 when every score is NaN.
int32_t greedyChoice(std::span<const float> scores);

} // namespace vkl::lm
