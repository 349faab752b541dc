#include "Pikto/SemTokenizer.hpp"

#include "Pikto/Internal/TextFolding.hpp"
#include "PlatformSupport/UTF8.hpp"
#include "TextNormalization/TextNormalization.hpp"

#include <algorithm>
#include <cstring>

namespace vkl::pikto {
namespace {

constexpr char kMagic[4] = {'P', 'K', 'T', 'K'};
constexpr std::size_t kUnknownOffset = 6;
constexpr std::size_t kCountOffset = 10;
constexpr char32_t kSpace = 0x20;
constexpr char32_t kWordMark = 0x2581; // "▁"

std::uint32_t readU32(const std::vector<std::uint8_t> &b, std::size_t at) {
  return std::uint32_t(b[at]) | (std::uint32_t(b[at + 1]) << 8) | (std::uint32_t(b[at + 2]) << 16) |
         (std::uint32_t(b[at + 3]) << 24);
}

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
  std::optional<VocabIndex> index = VocabIndex::make(std::move(bytes), std::move(section->bounds));
  if (!index || unknown >= count)
    return std::nullopt;
  SemTokenizer tokenizer;
  tokenizer.unkID_ = static_cast<int>(unknown);
  tokenizer.unkScore_ = static_cast<double>(section->scores[unknown]);
  tokenizer.maxLen_ = std::min(section->longestPieceScalars, maxLenCap);
  tokenizer.scores_ = std::move(section->scores);
  tokenizer.index_ = std::move(*index);
  tokenizer.continuations_ = PieceContinuations::make(tokenizer.index_);
  return tokenizer;
}

std::vector<std::int32_t> SemTokenizer::encode(std::string_view text) const {
  const std::string prepared = nfkc(fullLowercase(text));
  std::vector<std::uint8_t> utf8;
  utf8.reserve(prepared.size() + 3);
  std::vector<std::uint32_t> offsets;
  offsets.reserve(prepared.size() + 2);
  offsets.push_back(0);
  appendUTF8(utf8, kWordMark);
  const auto *p = reinterpret_cast<const unsigned char *>(prepared.data());
  const auto *end = p + prepared.size();
  while (p < end) {
    const char32_t c = nextScalar(p);
    offsets.push_back(static_cast<std::uint32_t>(utf8.size()));
    appendUTF8(utf8, c == kSpace ? kWordMark : c);
  }
  offsets.push_back(static_cast<std::uint32_t>(utf8.size()));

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
