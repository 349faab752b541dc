#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <vector>

namespace vkl::lm {

// Thrown by a generation whose stop token was requested; nothing generated after it is kept.
class GenerationCancelled : public std::runtime_error {
public:
  GenerationCancelled() : std::runtime_error("The generation was cancelled.") {}
};

// What the chat layer needs of a loaded decoder: greedy generation over token ids. One
// generation runs at a time per loaded model; a second caller waits for the first.
class TokenGenerator {
public:
  virtual ~TokenGenerator() = default;

  // Prefills `prompt`, then hands each chosen id to `onToken` until an end id (not handed out)
  // or `maxTokens` ids. Returns the ids handed out. The stop token is checked before every step.
  virtual std::vector<int32_t> generate(std::span<const int32_t> prompt, int maxTokens,
                                        const std::function<void(int32_t)> &onToken,
                                        std::stop_token stop) = 0;

  // The ids that end a generation, from the snapshot's configuration files.
  virtual const std::vector<int32_t> &endTokenIds() const = 0;
};

// Opens the decoder of a snapshot folder (config.json, generation_config.json, the safetensors
// index and its shards). Throws DecoderLoadError (LanguageModel/DecoderLoadError.hpp) naming what
// is missing, malformed or unsupported.
std::unique_ptr<TokenGenerator> loadDecoder(const std::filesystem::path &folder);

} // namespace vkl::lm
