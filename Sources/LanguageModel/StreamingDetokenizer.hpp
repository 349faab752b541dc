#pragma once

#include "LanguageModel/TextTokenizer.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace vkl::lm {

// Turns generated ids into text as they come, handing out only whole UTF-8 characters: a
// character whose bytes are spread over several byte tokens is held back until it is complete.
// The chunks, joined, are the decode of all ids (special tokens skipped). One thread at a time.
class StreamingDetokenizer {
public:
  explicit StreamingDetokenizer(const TextTokenizer &tokenizer) : tokenizer_(tokenizer) {}

  // Adds one id; returns the text that is now settled (often empty).
  std::string push(std::int32_t id);
  // Returns whatever is still held back (an unfinished character as U+FFFD).
  std::string finish();

private:
  const TextTokenizer &tokenizer_;
  std::vector<std::int32_t> ids_;
  std::string emitted_;
};

} // namespace vkl::lm
