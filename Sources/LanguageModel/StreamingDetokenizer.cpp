#include "LanguageModel/StreamingDetokenizer.hpp"

namespace vkl::lm {

namespace {

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

// The length of `text` without its trailing U+FFFD characters, which a later byte token may
// still turn into the character they begin.
std::size_t settledLength(const std::string &text) {
  std::size_t end = text.size();
  while (end >= replacementCharacter.size() &&
         std::string_view(text).substr(end - replacementCharacter.size(),
                                       replacementCharacter.size()) == replacementCharacter)
    end -= replacementCharacter.size();
  return end;
}

} // namespace

std::string StreamingDetokenizer::push(std::int32_t id) {
  ids_.push_back(id);
  // The whole text is decoded again, since decoders may treat the first token differently;
  // replies are short.
  const std::string text = tokenizer_.decode(ids_, true);
  const std::size_t end = settledLength(text);
  if (end <= emitted_.size() || text.compare(0, emitted_.size(), emitted_) != 0)
    return {};
  std::string chunk = text.substr(emitted_.size(), end - emitted_.size());
  emitted_ += chunk;
  return chunk;
}

std::string StreamingDetokenizer::finish() {
  const std::string text = tokenizer_.decode(ids_, true);
  if (text.size() <= emitted_.size() || text.compare(0, emitted_.size(), emitted_) != 0)
    return {};
  std::string chunk = text.substr(emitted_.size());
  emitted_ += chunk;
  return chunk;
}

} // namespace vkl::lm
