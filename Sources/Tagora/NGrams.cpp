#include "Tagora/NGrams.hpp"

#include "PlatformSupport/UTF8.hpp"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>

namespace vkl::tagora {
namespace {

constexpr std::size_t kGramLengths[] = {3, 4, 5};

// Of every code point beyond ASCII, only these lower-case (under the Unicode default full
// mapping) to something with a word character: İ to "i" and U+0307, the Kelvin sign to "k".
// Every other one lower-cases to a non-word character, so it only separates words.
struct LowerToWord {
  char32_t scalar;
  std::string_view lowered; // as the word scanner sees it
};
constexpr std::string_view kSeparator = " ";
constexpr LowerToWord kLowerToWordBytes[] = {{0x0130, "i "}, {0x212A, "k"}};

bool isWordByte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '\''; }

// A running CRC-32 (IEEE 802.3, reflected 0xEDB88320, as zlib's) over zlib's own byte table,
// fed inline: the features are a few bytes each, where a call per feature would dominate.
class RunningCRC {
public:
  void add(std::uint8_t byte) { state_ = table_[(state_ ^ byte) & 0xFFu] ^ (state_ >> 8); }
  void add(std::string_view bytes) {
    for (char c : bytes)
      add(static_cast<std::uint8_t>(c));
  }
  std::uint32_t value() const { return ~state_; }

private:
  static const z_crc_t *table() {
    static const z_crc_t *const crcTable = ::get_crc_table();
    return crcTable;
  }
  const z_crc_t *table_ = table();
  std::uint32_t state_ = 0xFFFFFFFFu;
};

std::uint32_t crcOf(std::string_view bytes) {
  RunningCRC crc;
  crc.add(bytes);
  return crc.value();
}

} // namespace

std::string NGrams::lowercased(std::string_view input) {
  const std::string repaired = isValidUTF8(input) ? std::string() : repairUTF8(input);
  const std::string_view text = repaired.empty() ? input : std::string_view(repaired);
  std::string lowered;
  lowered.reserve(text.size());
  const auto *p = reinterpret_cast<const unsigned char *>(text.data());
  const auto *stop = p + text.size();
  while (p < stop) {
    if (*p < 0x80) {
      const char c = static_cast<char>(*p++);
      lowered.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
      continue;
    }
    const char32_t c = nextScalar(p);
    const auto mapped = std::find_if(std::begin(kLowerToWordBytes), std::end(kLowerToWordBytes),
                                     [c](const LowerToWord &row) { return row.scalar == c; });
    lowered += mapped == std::end(kLowerToWordBytes) ? kSeparator : mapped->lowered;
  }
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
  // The vector is wide and the features few: normalising visits only the elements counted.
  std::vector<std::uint32_t> touched;
  const auto add = [&](std::uint32_t crc) {
    float &count = counts[crc % modulus];
    if (count == 0.0f)
      touched.push_back(crc % modulus);
    count += 1.0f;
  };

  const std::string lowered = lowercased(text);
  const std::vector<std::string_view> list = words(lowered);
  // A pair's CRC goes on from its first word's.
  std::vector<RunningCRC> wordCRCs(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    wordCRCs[i].add(list[i]);
    add(wordCRCs[i].value());
  }
  for (std::size_t i = 0; i + 1 < list.size(); ++i) {
    RunningCRC pair = wordCRCs[i];
    pair.add('_');
    pair.add(list[i + 1]);
    add(pair.value());
  }
  std::string marked;
  for (std::string_view word : list) {
    marked.assign("^").append(word).append("$");
    add(crcOf(marked));
    // The 3-, 4- and 5-grams at one start extend one another.
    for (std::size_t start = 0; start + kGramLengths[0] <= marked.size(); ++start) {
      RunningCRC gram;
      std::size_t length = 0;
      for (std::size_t wanted : kGramLengths) {
        if (start + wanted > marked.size())
          break;
        for (; length < wanted; ++length)
          gram.add(static_cast<std::uint8_t>(marked[start + length]));
        add(gram.value());
      }
    }
  }

  // Counts are whole numbers, so the sum of their squares is exact in any order while it stays
  // below 2^24; above that, sum in element order as a plain pass would.
  std::uint64_t squares = 0;
  for (std::uint32_t at : touched)
    squares += static_cast<std::uint64_t>(counts[at]) * static_cast<std::uint64_t>(counts[at]);
  float sumOfSquares = static_cast<float>(squares);
  if (squares >= (1u << 24)) {
    sumOfSquares = 0;
    for (float value : counts)
      sumOfSquares += value * value;
  }
  if (sumOfSquares > 0) {
    const float norm = std::sqrt(sumOfSquares);
    for (std::uint32_t at : touched)
      counts[at] /= norm;
  }
  return counts;
}

} // namespace vkl::tagora
