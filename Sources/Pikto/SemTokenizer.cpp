/*
 * Turns a vocabulary file into lookup tables, and a text into piece ids with them. Loading checks
 * the header, then the piece section, then the index, and gives up at the first failure, so a
 * tokenizer exists only with complete tables. Encoding folds the text, writes it as UTF-8 with
 * scalar offsets, and gives both to the segmentation, whose steps carry the ids.
 */
#include "Pikto/SemTokenizer.hpp"

#include "Pikto/Internal/TextFolding.hpp"
#include "PlatformSupport/UTF8.hpp"

#include <unicode/utf16.h>

#include <algorithm>
#include <cstring>

namespace vkl::pikto {
namespace {

constexpr char kMagic[4] = {'P', 'K', 'T', 'K'};
constexpr std::size_t kUnknownOffset = 6;
// The magic's 4 bytes and 2 unread ones put the unknown id at 6; its 4 bytes put the count at 10,
// and the header ends at 14.
constexpr std::size_t kCountOffset = 10;
constexpr char32_t kSpace = 0x20;
constexpr char32_t kWordMark = 0x2581; // "▁"

// Little-endian whatever the host: bytes 01 02 00 00 give 513. The caller must ensure that four
// bytes exist from `at`.
std::uint32_t readU32(const std::vector<std::uint8_t> &b, std::size_t at) {
  return std::uint32_t(b[at]) | (std::uint32_t(b[at + 1]) << 8) | (std::uint32_t(b[at + 2]) << 16) |
         (std::uint32_t(b[at + 3]) << 24);
}

// The segmentation's input: "▁", then the text with every U+0020 as "▁", in UTF-8 with the byte
// offset of every scalar and the total length.
struct PreparedText {
  std::vector<std::uint8_t> utf8;
  std::vector<std::uint32_t> offsets;

  explicit PreparedText(std::size_t bytesHint) {
    // "▁" takes three bytes in UTF-8. The two extra offsets are for that mark and the closing
    // total. Each further space also grows by two bytes, so this is a hint, not a bound.
    utf8.reserve(bytesHint + 3);
    offsets.reserve(bytesHint + 2);
    add(kWordMark);
  }
  void add(char32_t c) {
    offsets.push_back(static_cast<std::uint32_t>(utf8.size()));
    appendUTF8(utf8, c == kSpace ? kWordMark : c);
  }
  // Closes the last scalar, so scalar i spans offsets[i] to offsets[i + 1]. "a b" gives 0, 3, 4,
  // 7, 8.
  void finish() { offsets.push_back(static_cast<std::uint32_t>(utf8.size())); }
};

} // namespace

std::optional<SemTokenizer> SemTokenizer::fromBytes(std::vector<std::uint8_t> bytes) {
  if (bytes.size() < headerBytes || bytes.size() > fileBytesLimit)
    return std::nullopt;
  if (std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
    return std::nullopt;
  const std::uint32_t unknown = readU32(bytes, kUnknownOffset);
  const std::uint32_t count = readU32(bytes, kCountOffset);
  std::optional<PieceSection> section = readPieceSection(bytes, headerBytes, count);
  if (!section)
    return std::nullopt;
  // The file's bytes are moved away here, so header fields must be read before this line.
  std::optional<VocabIndex> index = VocabIndex::make(std::move(bytes), std::move(section->bounds));
  // Must come before scores[unknown] is read below. A count of 0 also fails here, as no id is
  // below it.
  if (!index || unknown >= count)
    return std::nullopt;
  SemTokenizer tokenizer;
  tokenizer.unkID_ = static_cast<int>(unknown);
  tokenizer.unkScore_ = static_cast<double>(section->scores[unknown]);
  tokenizer.maxLen_ = std::min(section->longestPieceScalars, maxLenCap);
  tokenizer.scores_ = std::move(section->scores);
  tokenizer.index_ = std::move(*index);
  // Built from the member, because the local index has been moved from.
  tokenizer.continuations_ = PieceContinuations::make(tokenizer.index_);
  return tokenizer;
}

std::vector<std::int32_t> SemTokenizer::encode(std::string_view text) const {
  PreparedText prepared(text.size());
  if (isASCII(text)) {
    // Lower-casing ASCII stays ASCII, and ASCII is its own NFKC.
    for (char byte : text)
      prepared.add(static_cast<char32_t>(byte >= 'A' && byte <= 'Z' ? byte - 'A' + 'a' : byte));
  } else {
    // Lower-casing and NFKC in one UTF-16 round trip.
    const icu::UnicodeString folded = loweredThenNFKC(text);
    for (int32_t i = 0; i < folded.length();) {
      const auto c = static_cast<char32_t>(folded.char32At(i));
      // Steps over both halves of a surrogate pair, so a scalar above U+FFFF is added once.
      i += U16_LENGTH(c);
      prepared.add(c);
    }
  }
  prepared.finish();
  const std::vector<std::uint8_t> &utf8 = prepared.utf8;
  const std::vector<std::uint32_t> &offsets = prepared.offsets;

  const PieceModel model{index_.lookup(), scores_.data(), maxLen_,
                         unkID_,          unkScore_,      &continuations_};
  const std::vector<PieceStep> steps = bestSegmentation(utf8, offsets, model);
  std::vector<std::int32_t> ids;
  ids.reserve(steps.size());
  for (const PieceStep &step : steps)
    ids.push_back(step.id);
  return ids;
}

} // namespace vkl::pikto
