#pragma once

// The components of a tokenizer.json pipeline, each read from its JSON object in strict mode.

#include "LanguageModel/TextTokenizer.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <unicode/uversion.h>

U_NAMESPACE_BEGIN
class RegexPattern;
U_NAMESPACE_END

namespace vkl::lm::detail {

[[noreturn]] void malformed(const std::string &message);
[[noreturn]] void unsupported(const std::string &what, const std::string &type);

// A compiled ICU pattern (the tokenizer's "Regex" form), or a literal ("String" form).
class Pattern {
public:
  // Reads {"Regex": text} or {"String": text}; `what` names the owner in errors.
  static Pattern fromJSON(const nlohmann::json &value, const std::string &what);
  static Pattern regex(const std::string &text, const std::string &what);
  Pattern(Pattern &&) noexcept;
  Pattern &operator=(Pattern &&) noexcept;
  ~Pattern();

  // The byte ranges of every non-empty match in `text`, in order.
  std::vector<std::pair<std::size_t, std::size_t>> matches(std::string_view text) const;
  // `text` with each match replaced by `content`.
  std::string replaceAll(std::string_view text, std::string_view content) const;

private:
  Pattern() = default;
  std::string literal_;
  std::unique_ptr<icu::RegexPattern> regex_;
};

// A piece of text on its way through the pipeline; `atStart` when it begins the whole input.
struct Piece {
  std::string text;
  bool atStart = false;
};

class Normalizer {
public:
  virtual ~Normalizer() = default;
  virtual std::string normalize(std::string text) const = 0;
};
// null gives none.
std::unique_ptr<Normalizer> readNormalizer(const nlohmann::json &value);

class PreTokenizer {
public:
  virtual ~PreTokenizer() = default;
  // Splits one piece further (appends to `out`).
  virtual void split(Piece piece, std::vector<Piece> &out) const = 0;
};
std::unique_ptr<PreTokenizer> readPreTokenizer(const nlohmann::json &value);

class Decoder {
public:
  virtual ~Decoder() = default;
  // Rewrites the token texts in order (a decoder may fuse them into one).
  virtual std::vector<std::string> decode(std::vector<std::string> tokens) const = 0;
};
std::unique_ptr<Decoder> readDecoder(const nlohmann::json &value);

// What encoding with added special tokens puts around the ids.
struct PostProcessor {
  std::vector<std::int32_t> before;
  std::vector<std::int32_t> after;
};
PostProcessor readPostProcessor(const nlohmann::json &value);

// The 256 byte characters of byte-level tokenizers: byte b is written as the scalar
// byteCharacter(b), and the decoder maps them back.
char32_t byteCharacter(std::uint8_t byte);
std::optional<std::uint8_t> characterByte(char32_t c);

// The byte-pair model: vocabulary, merges, unknown token, byte fallback.
class BPEModel {
public:
  explicit BPEModel(const nlohmann::json &model);
  // Appends the ids of one pre-tokenized word.
  void encodeWord(std::string_view word, std::vector<std::int32_t> &out) const;
  std::optional<std::int32_t> tokenToId(std::string_view token) const;
  const std::vector<std::string> &tokens() const { return tokens_; }

private:
  struct Merge {
    std::int32_t rank;
    std::int32_t result;
  };
  std::unordered_map<std::string, std::int32_t> vocab_;
  std::vector<std::string> tokens_; // by id; empty for ids the vocabulary skips
  std::unordered_map<std::uint64_t, Merge> merges_;
  std::optional<std::int32_t> unknown_;
  std::int32_t byteIds_[256];
  bool byteFallback_ = false;
  bool fuseUnknown_ = false;
  bool ignoreMerges_ = false;
  std::string prefix_;
  std::string suffix_;
};

} // namespace vkl::lm::detail
