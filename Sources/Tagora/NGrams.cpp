#include "Tagora/NGrams.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

namespace vkl::tagora {
namespace {

constexpr std::size_t kGramLengths[] = {3, 4, 5};

bool isWordByte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '\''; }

std::uint32_t crcOf(std::string_view bytes, std::uint32_t crc = 0) {
  return static_cast<std::uint32_t>(
      ::crc32(crc, reinterpret_cast<const Bytef *>(bytes.data()), static_cast<uInt>(bytes.size())));
}

} // namespace

std::string NGrams::lowercased(std::string_view text) {
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string lowered(text);
    for (char &c : lowered)
      if (c >= 'A' && c <= 'Z')
        c = static_cast<char>(c - 'A' + 'a');
    return lowered;
  }
  // Only ASCII letters and digits make words, but a few other letters lower-case to them
  // (U+212A KELVIN SIGN is "k"), so the whole text goes through the full mapping.
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(
      text.data(), static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX))));
  unicode.toLower(icu::Locale::getRoot());
  std::string lowered;
  unicode.toUTF8String(lowered);
  return lowered;
}

std::vector<std::string_view> NGrams::words(std::string_view lowered) {
  std::vector<std::string_view> found;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= lowered.size(); ++i) {
    // A byte of a multi-byte sequence is never a word byte, so every other code point ends the
    // word, as it should.
    if (i < lowered.size() && isWordByte(lowered[i]))
      continue;
    if (i > start)
      found.push_back(lowered.substr(start, i - start));
    start = i + 1;
  }
  return found;
}

std::vector<float> NGrams::features(std::string_view text, int dim) {
  if (dim < 1)
    return {};
  std::vector<float> counts(static_cast<std::size_t>(dim), 0.0f);
  const auto modulus = static_cast<std::uint32_t>(dim);
  const auto add = [&](std::uint32_t crc) { counts[crc % modulus] += 1.0f; };

  const std::string lowered = lowercased(text);
  const std::vector<std::string_view> list = words(lowered);
  std::vector<std::uint32_t> wordCRCs;
  wordCRCs.reserve(list.size());
  for (std::string_view word : list) {
    wordCRCs.push_back(crcOf(word));
    add(wordCRCs.back());
  }
  for (std::size_t i = 0; i + 1 < list.size(); ++i)
    add(crcOf(list[i + 1], crcOf("_", wordCRCs[i])));
  std::string marked;
  for (std::string_view word : list) {
    marked.assign("^").append(word).append("$");
    add(crcOf(marked));
    const std::string_view view(marked);
    for (std::size_t length : kGramLengths)
      for (std::size_t start = 0; start + length <= view.size(); ++start)
        add(crcOf(view.substr(start, length)));
  }

  float sumOfSquares = 0;
  for (float value : counts)
    sumOfSquares += value * value;
  if (sumOfSquares > 0) {
    const float norm = std::sqrt(sumOfSquares);
    for (float &value : counts)
      value /= norm;
  }
  return counts;
}

} // namespace vkl::tagora
