#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vkl::lm {

// Why a tokenizer could not be read or used.
class TokenizerError : public std::runtime_error {
public:
  enum class Kind {
    // The file is missing, unreadable, not JSON, or a field has the wrong type or value.
    malformed,
    // A model type, normalizer, pre-tokenizer, decoder or post-processor we do not have.
    unsupported,
    // The snapshot carries no chat template.
    missingChatTemplate,
  };
  TokenizerError(Kind kind, const std::string &message) : std::runtime_error(message), kind(kind) {}
  const Kind kind;
};

// One message of a chat: {"role", "content"}.
struct ChatMessage {
  std::string role;
  std::string content;
  bool operator==(const ChatMessage &) const = default;
};

// What the chat layer needs of a tokenizer. Implementations are immutable and may be called
// from any thread.
class TextTokenizer {
public:
  virtual ~TextTokenizer() = default;

  virtual std::vector<std::int32_t> encode(std::string_view text, bool addSpecialTokens) const = 0;
  virtual std::string decode(std::span<const std::int32_t> ids, bool skipSpecialTokens) const = 0;
  virtual std::optional<std::int32_t> tokenToId(std::string_view token) const = 0;
  virtual std::optional<std::string> idToToken(std::int32_t id) const = 0;
  virtual std::optional<std::string> bosToken() const = 0;
  virtual std::optional<std::string> eosToken() const = 0;
  virtual std::optional<std::string> unknownToken() const = 0;
  // The chat template rendered over `messages`; the text, not yet encoded.
  virtual std::string applyChatTemplate(const std::vector<ChatMessage> &messages,
                                        bool addGenerationPrompt) const = 0;
};

} // namespace vkl::lm
