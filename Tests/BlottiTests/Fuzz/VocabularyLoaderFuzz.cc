// Any byte string given to the vocabulary loader either loads or is refused; a loaded
// vocabulary tokenizes text into tokens that rebuild the prepared text.
#include "FuzzDriver.hpp"

#include "Blotti/Tokenizer.hpp"
#include "VocabWriter/VocabWriter.hpp"

#include <cstdlib>
#include <string>

std::vector<std::vector<std::uint8_t>> fuzzSeeds() {
  using namespace vkl::testsupport;
  VocabFile tiny;
  tiny.unknownID = tiny.beginID = tiny.endID = 0;
  tiny.pieces = {{"<unk>", -1}, {"\xE2\x96\x81", -2}, {"ab", -3}};
  return {vocabularyBytes(smallVocabulary()), vocabularyBytes(tiny)};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  auto tokenizer = vkl::Tokenizer::fromBytes(std::vector<std::uint8_t>(data, data + size));
  if (!tokenizer) {
    return 0;
  }
  const int n = static_cast<int>(tokenizer->scores.size());
  if (n < 1 || tokenizer->unkID >= n || tokenizer->bosID >= n || tokenizer->eosID >= n ||
      tokenizer->maxLen < 1 || tokenizer->maxLen > 32) {
    std::abort();
  }
  // The file's own bytes double as a text, valid UTF-8 or not.
  const std::string texts[] = {"", "hello world", "  a  b  ",
                               std::string(reinterpret_cast<const char *>(data), size)};
  for (const auto &text : texts) {
    auto tokens = tokenizer->tokenize(text);
    if (tokens.empty()) {
      std::abort();
    }
    std::vector<char32_t> joined;
    for (const auto &t : tokens) {
      if (t.id < 0 || t.id >= n || t.scalars.empty()) {
        std::abort();
      }
      joined.insert(joined.end(), t.scalars.begin(), t.scalars.end());
    }
    if (joined != vkl::Tokenizer::prepare(text)) {
      std::abort();
    }
  }
  return 0;
}
