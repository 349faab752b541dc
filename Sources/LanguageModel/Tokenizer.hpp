#pragma once

#include "LanguageModel/TextTokenizer.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vkl::lm {

// The byte-pair tokenizer of a language-model snapshot, read from its "tokenizer.json" and
// "tokenizer_config.json". Both styles that chat models ship are read: byte-level (every byte
// mapped to a printable character before the merges) and SentencePiece-like (spaces as U+2581,
// characters outside the vocabulary as "<0xNN>" byte tokens). Any component it does not know is
// refused when the file is read, by name, so that no text is ever encoded differently from the
// way the model was trained. Immutable once built; every member may be called from any thread.
class Tokenizer final : public TextTokenizer {
public:
  static constexpr const char *tokenizerFile = "tokenizer.json";
  static constexpr const char *configFile = "tokenizer_config.json";
  static constexpr const char *templateFile = "chat_template.jinja";

  // Reads the three files of `folder` ("tokenizer_config.json" and "chat_template.jinja" may be
  // missing). Throws TokenizerError for an unreadable or malformed file or a component it does
  // not support, naming the file and the cause.
  static std::unique_ptr<Tokenizer> fromFolder(const std::filesystem::path &folder);
  // The same from the files' texts; an empty `configJSON` stands for no configuration file and
  // a missing `chatTemplate` for no template file.
  static std::unique_ptr<Tokenizer> fromText(std::string_view tokenizerJSON,
                                             std::string_view configJSON,
                                             std::optional<std::string> chatTemplate = {});

  ~Tokenizer() override;

  // The ids of `text`. Added tokens (special or not) are always recognised in the text;
  // `addSpecialTokens` also applies the post-processor (such as a begin token in front).
  std::vector<std::int32_t> encode(std::string_view text, bool addSpecialTokens) const override;
  // The text of `ids`; with `skipSpecialTokens` the special added tokens are left out. Ids
  // outside the vocabulary are left out. Invalid UTF-8 from byte tokens becomes U+FFFD.
  std::string decode(std::span<const std::int32_t> ids, bool skipSpecialTokens) const override;
  std::optional<std::int32_t> tokenToId(std::string_view token) const override;
  std::optional<std::string> idToToken(std::int32_t id) const override;

  // The tokens of "tokenizer_config.json" (none when it does not name them).
  std::optional<std::string> bosToken() const override;
  std::optional<std::string> eosToken() const override;
  std::optional<std::string> unknownToken() const override;
  // Renders the chat template (parsed on first use) over `messages` with
  // `add_generation_prompt`, `bos_token` and `eos_token`. Throws TokenizerError (case
  // missingChatTemplate) when the snapshot has no template, ChatTemplateError when it cannot be
  // rendered.
  std::string applyChatTemplate(const std::vector<ChatMessage> &messages,
                                bool addGenerationPrompt) const override;

  // "chat_template.jinja" when present, else the configuration's "chat_template".
  const std::optional<std::string> &chatTemplate() const;

  // Whether `id` is a special added token.
  bool isSpecial(std::int32_t id) const;
  // One more than the highest id.
  std::size_t vocabularySize() const;

  struct Parts;

private:
  explicit Tokenizer(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

} // namespace vkl::lm
