#pragma once

// Writers of the tokenizer files of a language-model snapshot: "tokenizer.json",
// "tokenizer_config.json" and "chat_template.jinja", in the two byte-pair styles chat models
// ship, with merges learnt from a small corpus so that real words become few tokens.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vkl::test {

enum class TokenizerStyle {
  // Bytes mapped to printable characters; a split pattern, special tokens as in ChatML models.
  byteLevel,
  // Spaces as U+2581 by the normalizer, "<0xNN>" byte tokens for characters outside the
  // vocabulary, a begin token added in front.
  sentencePiece,
  // The same vocabulary with a Metaspace pre-tokenizer (prepend on the first piece only).
  metaspace,
};

struct TokenizerOptions {
  TokenizerStyle style = TokenizerStyle::byteLevel;
  // How many merges to learn from the corpus.
  int merges = 300;
  // Merges written as ["a", "b"] instead of "a b".
  bool mergesAsPairs = false;
  // Extra text the merges are learnt from (besides the built-in corpus).
  std::string corpus;
  // Added tokens that are not special (byte-level style), after the special ones.
  std::vector<std::string> addedTokens;
};

// The tokenizer.json document.
nlohmann::json tokenizerJSON(const TokenizerOptions &options);

// The special tokens each style uses.
// (Empty: the style has none.)
struct SpecialTokens {
  std::string bos, eos, unknown;
  // Chat role markers of the byte-level style ("<|im_start|>", "<|im_end|>").
  std::string turnStart, turnEnd;
};
SpecialTokens specialTokens(TokenizerStyle style);

// tokenizer_config.json naming the style's begin, end and unknown tokens, with the template as
// its "chat_template" when one is given.
nlohmann::json tokenizerConfigJSON(TokenizerStyle style,
                                   const std::optional<std::string> &chatTemplate = std::nullopt);

// Chat templates in the shapes chat models ship (all written for these tests):
// ChatML turns with a default system turn.
std::string chatMLTemplate();
// [INST] turns with a begin token, a system block in the first turn, alternating roles
// enforced with raise_exception, and trimmed contents.
std::string instructTemplate();
// Header turns with a namespace counter, a macro, loop.last and tojson of a message.
std::string headerTemplate();

struct TokenizerFolderOptions {
  TokenizerOptions tokenizer;
  // Written as chat_template.jinja.
  std::optional<std::string> templateFile;
  // Written as the configuration's "chat_template".
  std::optional<std::string> configTemplate;
};

// Writes the three files (the template file only when given) into `folder`.
void writeTokenizerFiles(const std::filesystem::path &folder,
                         const TokenizerFolderOptions &options);

} // namespace vkl::test
