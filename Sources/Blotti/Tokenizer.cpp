#include "Blotti/Tokenizer.hpp"

#include "Blotti/PieceSegmentation.hpp"

#include "PlatformSupport/ScratchPool.hpp"
#include "PlatformSupport/UTF8.hpp"
#include "TextNormalization/TextNormalization.hpp"

#include <algorithm>
#include <cstring>

namespace vkl {

// The working buffers of one call of `tokenize`.
struct TokenizerScratch {
  std::string normalized;
  std::vector<std::uint8_t> utf8;
  std::vector<std::uint32_t> offsets;
  SegmentationScratch segmentation;
  std::vector<PieceStep> steps;

  std::size_t capacityBytes() const {
    return normalized.capacity() + utf8.capacity() + offsets.capacity() * sizeof(std::uint32_t) +
           segmentation.links.capacity() * sizeof(SegmentationScratch::Link) +
           segmentation.scores.capacity() * sizeof(double) + steps.capacity() * sizeof(PieceStep);
  }
};

namespace {

constexpr char kMagic[4] = {'B', 'L', 'T', 'K'};
constexpr std::uint64_t kHeaderBytes = 21;
constexpr char32_t kSpace = 0x20;
constexpr char32_t kWordMark = 0x2581; // "▁"

std::uint32_t readU32(const std::vector<std::uint8_t> &b, std::uint64_t at) {
  return std::uint32_t(b[at]) | (std::uint32_t(b[at + 1]) << 8) | (std::uint32_t(b[at + 2]) << 16) |
         (std::uint32_t(b[at + 3]) << 24);
}

} // namespace

std::optional<Tokenizer> Tokenizer::fromBytes(std::vector<std::uint8_t> bytes) {
  const std::uint64_t size = bytes.size();
  if (size < minimumFileBytes || size >= fileBytesLimit) {
    return std::nullopt;
  }
  if (std::memcmp(bytes.data(), kMagic, 4) != 0) {
    return std::nullopt;
  }
  // Offset 4 is not read. Header order: unknown, begin, end, count.
  const std::uint32_t unknown = readU32(bytes, 5);
  const std::uint32_t begin = readU32(bytes, 9);
  const std::uint32_t end = readU32(bytes, 13);
  const auto count = static_cast<std::int32_t>(readU32(bytes, 17));
  if (count < 1) {
    return std::nullopt;
  }
  if ((size - kHeaderBytes) / 6 < static_cast<std::uint64_t>(count)) {
    return std::nullopt;
  }
  auto section = readPieceSection(bytes, kHeaderBytes, count);
  if (!section) {
    return std::nullopt;
  }
  if (static_cast<std::uint64_t>(section->bounds.back()) != size) {
    return std::nullopt;
  }
  auto index = VocabIndex::make(std::move(bytes), std::move(section->bounds));
  if (!index) {
    return std::nullopt;
  }
  const auto n = static_cast<std::uint64_t>(count);
  if (unknown >= n || begin >= n || end >= n) {
    return std::nullopt;
  }
  Tokenizer tokenizer;
  tokenizer.unkID = static_cast<int>(unknown);
  tokenizer.bosID = static_cast<int>(begin);
  tokenizer.eosID = static_cast<int>(end);
  tokenizer.maxLen = std::min(section->longestPieceScalars, maxLenCap);
  tokenizer.unkPenalty =
      static_cast<double>(*std::min_element(section->scores.begin(), section->scores.end())) -
      unknownPenaltyBelowLowest;
  tokenizer.scores = std::move(section->scores);
  tokenizer.vocab = std::move(*index);
  tokenizer.continuations = PieceContinuations::make(tokenizer.vocab);
  tokenizer.scratch = std::make_shared<ScratchPool<TokenizerScratch>>();
  return tokenizer;
}

namespace {

// `prepare` with the normalised text in `normalized`, a buffer the caller keeps.
void prepareScalars(std::string_view text, std::string &normalized, std::vector<char32_t> &kept) {
  nfkc(text, normalized);
  kept.clear();
  kept.reserve(normalized.size() + 1);
  kept.push_back(kWordMark);
  bool lastWasSpace = true; // a space at the very start is dropped like a repeated one
  // `nfkc` gives well-formed UTF-8.
  const auto *p = reinterpret_cast<const unsigned char *>(normalized.data());
  const auto *end = p + normalized.size();
  while (p < end) {
    char32_t c = nextScalar(p);
    if (c == kSpace) {
      if (lastWasSpace) {
        continue;
      }
      lastWasSpace = true;
    } else {
      lastWasSpace = false;
    }
    kept.push_back(c);
  }
  if (kept.size() > 1 && kept.back() == kSpace) {
    kept.pop_back();
  }
  std::replace(kept.begin(), kept.end(), kSpace, kWordMark);
}

// What `prepare` gives, straight as UTF-8 bytes and the byte offset of every scalar plus the byte
// count, without the scalars in between: the same steps, on the normalised bytes.
void prepareBytes(std::string_view text, std::string &normalized, std::vector<std::uint8_t> &utf8,
                  std::vector<std::uint32_t> &offsets) {
  nfkc(text, normalized);
  // At most every other byte is a kept space, which grows from 1 byte to 3.
  utf8.clear();
  utf8.reserve(2 * normalized.size() + 3);
  offsets.clear();
  offsets.reserve(normalized.size() + 2);
  auto addMark = [&] {
    offsets.push_back(static_cast<std::uint32_t>(utf8.size()));
    utf8.insert(utf8.end(), {0xE2, 0x96, 0x81}); // U+2581
  };
  addMark();
  bool lastWasSpace = true; // a space at the very start is dropped like a repeated one
  bool keptAny = false;
  // `nfkc` gives well-formed UTF-8, so each scalar's bytes are copied as they stand.
  const auto *p = reinterpret_cast<const unsigned char *>(normalized.data());
  const auto *end = p + normalized.size();
  while (p < end) {
    if (*p == kSpace) {
      ++p;
      if (lastWasSpace)
        continue;
      lastWasSpace = true;
      keptAny = true;
      addMark();
      continue;
    }
    const std::size_t length = *p < 0x80 ? 1 : *p < 0xE0 ? 2 : *p < 0xF0 ? 3 : 4;
    lastWasSpace = false;
    keptAny = true;
    offsets.push_back(static_cast<std::uint32_t>(utf8.size()));
    utf8.insert(utf8.end(), p, p + length);
    p += length;
  }
  if (keptAny && lastWasSpace) {
    utf8.resize(offsets.back());
    offsets.pop_back();
  }
  offsets.push_back(static_cast<std::uint32_t>(utf8.size()));
}

} // namespace

std::vector<char32_t> Tokenizer::prepare(std::string_view text) {
  std::vector<char32_t> kept;
  prepare(text, kept);
  return kept;
}

void Tokenizer::prepare(std::string_view text, std::vector<char32_t> &kept) {
  std::string normalized;
  prepareScalars(text, normalized, kept);
}

std::vector<Tokenizer::Token> Tokenizer::tokenize(std::string_view text) const {
  // A tokenizer put together by hand rather than loaded has no pool: it works with a set of its
  // own.
  std::optional<ScratchPool<TokenizerScratch>::Lease> lease;
  std::optional<TokenizerScratch> local;
  TokenizerScratch &work = scratch ? *lease.emplace(scratch->borrow()) : local.emplace();

  std::vector<std::uint8_t> &utf8 = work.utf8;
  std::vector<std::uint32_t> &offsets = work.offsets;
  prepareBytes(text, work.normalized, utf8, offsets);

  const PieceModel model{vocab.lookup(), scores.data(), maxLen, unkID, unkPenalty, &continuations};
  bestSegmentation(utf8, offsets, model, work.segmentation, work.steps);
  std::vector<Token> tokens;
  tokens.reserve(work.steps.size());
  for (const auto &step : work.steps) {
    Token &token = tokens.emplace_back(
        Token{step.id, std::vector<char32_t>(static_cast<std::size_t>(step.end - step.begin))});
    const unsigned char *p = utf8.data() + offsets[static_cast<std::size_t>(step.begin)];
    for (char32_t &c : token.scalars)
      c = nextScalar(p);
  }
  return tokens;
}

} // namespace vkl
