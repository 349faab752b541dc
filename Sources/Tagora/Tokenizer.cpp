/*
 * Loads a piece vocabulary from bytes and cuts text into its best-scoring pieces. fromBytes checks
 * the header and sections, then builds an index whose key slots map to piece ids, with a score
 * table in slot order. For encoding, text runs through nmtNormalize, prepare and segment; tokenize
 * and encode differ only in what they keep of the resulting steps. Segmentation works on key
 * slots, so segment turns each slot back into a piece id before returning. Encoding changes no
 * member, so all state is fixed once loading ends.
 */
#include "Tagora/Tokenizer.hpp"

#include "PlatformSupport/UTF8.hpp"
#include "TextNormalization/TextNormalization.hpp"

#include <unicode/normalizer2.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <unordered_map>

namespace vkl::tagora {
namespace {

constexpr char kMagic[4] = {'T', 'G', 'T', 'K'};
constexpr char32_t kSpace = 0x20;
constexpr char32_t kWordMark = 0x2581; // "▁"
constexpr char32_t kFullWidthTilde = 0xFF5E;
constexpr std::string_view kFullWidthTildeUTF8 = "\xEF\xBD\x9E";
// A key slot stands for a piece; the segmentation's unknown fallback is told apart by this.
constexpr int kUnknownSlot = -1;

// Both ends are included, so a single code point is a range with equal ends.
struct ScalarRange {
  char32_t first;
  char32_t last;
};

// Removed before normalising. U+0000 is kept on purpose.
constexpr ScalarRange kControls[] = {
    {0x0001, 0x0008}, {0x000B, 0x000B}, {0x000E, 0x001F},
    {0x007F, 0x007F}, {0x008F, 0x008F}, {0x009F, 0x009F},
};
// Read as U+0020. U+0020 itself passes unchanged.
constexpr ScalarRange kSpaces[] = {
    {0x0009, 0x000A}, {0x000C, 0x000D}, {0x00A0, 0x00A0}, {0x1680, 0x1680},
    {0x2000, 0x200F}, {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F},
    {0x2581, 0x2581}, {0x3000, 0x3000}, {0xFEFF, 0xFEFF}, {0xFFFD, 0xFFFD},
};

template <std::size_t N> bool inSet(const ScalarRange (&set)[N], char32_t c) {
  for (const ScalarRange &range : set)
    if (c >= range.first && c <= range.last)
      return true;
  return false;
}

// Reads little-endian, at any alignment: bytes 01 02 00 00 give 513. The caller must make sure
// that four bytes exist from `at`.
std::uint32_t readU32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t(b[at]) | (std::uint32_t(b[at + 1]) << 8) | (std::uint32_t(b[at + 2]) << 16) |
         (std::uint32_t(b[at + 3]) << 24);
}

bool isASCII(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// NFKC, skipped where it would change nothing (ASCII always, most text in any script).
std::string compatibilityForm(std::string_view text) {
  if (isASCII(text))
    return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2 *normalizer = icu::Normalizer2::getNFKCInstance(status);
  // ICU takes a 32-bit length, so a longer text skips this check and goes to nfkc, which throws
  // std::length_error.
  if (U_SUCCESS(status) && text.size() <= static_cast<std::size_t>(INT32_MAX) &&
      normalizer->isNormalizedUTF8(
          icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())), status) &&
      U_SUCCESS(status))
    return std::string(text);
  return nfkc(text);
}

// Counts the bytes that are not UTF-8 continuation bytes, so the input must be valid UTF-8. "▁a"
// has four bytes and counts as 2.
int codePointCount(std::string_view utf8) {
  int count = 0;
  for (char c : utf8)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
      ++count;
  return count;
}

} // namespace

// Gives each distinct key a slot in order of first appearance. Pieces "a", "b", "a" make the keys
// "a", "b" and the ids 2, 1: the duplicate keeps slot 0 but replaces its id.
PieceIndex::PieceIndex(const std::vector<std::string> &pieces) {
  std::unordered_map<std::string, std::size_t> slotOfKey;
  slotOfKey.reserve(pieces.size());
  std::vector<std::string> keys;
  for (std::size_t id = 0; id < pieces.size(); ++id) {
    std::string key = isASCII(pieces[id]) ? pieces[id] : nfc(pieces[id]);
    // The key is passed as an lvalue, so the map copies it and the original can still be moved
    // into `keys` below.
    const auto [at, inserted] = slotOfKey.try_emplace(key, keys.size());
    if (inserted) {
      keys.push_back(std::move(key));
      ids_.push_back(static_cast<int>(id));
    } else {
      ids_[at->second] = static_cast<int>(id); // a later duplicate wins
    }
  }
  std::vector<std::uint8_t> image;
  // Key i occupies the bytes from bounds[i] to bounds[i + 1]: "ab" and "c" give 0, 2, 3. Hence the
  // leading 0.
  std::vector<std::int32_t> bounds{0};
  for (const std::string &key : keys) {
    image.insert(image.end(), key.begin(), key.end());
    bounds.push_back(static_cast<std::int32_t>(image.size()));
  }
  // The keys are distinct, so the index takes them all.
  if (auto made = VocabIndex::make(std::move(image), std::move(bounds)))
    keys_ = std::move(*made);
  // Built from the finished index, so it must follow the assignment to keys_.
  continuations_ = PieceContinuations::make(keys_);
}

std::optional<int> PieceIndex::find(std::string_view text) const {
  // Fewer than two bounds means that there is no key, as in a default-constructed index.
  if (keys_.bounds.size() < 2)
    return std::nullopt;
  const std::string key = isASCII(text) ? std::string(text) : nfc(text);
  const int slot =
      keys_.lookup().find(reinterpret_cast<const std::uint8_t *>(key.data()), key.size());
  if (slot < 0)
    return std::nullopt;
  return pieceID(slot);
}

std::optional<Tokenizer> Tokenizer::fromBytes(std::span<const std::uint8_t> bytes) {
  const std::uint64_t size = bytes.size();
  // The size test comes first, so the magic and the header fields below are read only when they
  // exist.
  if (size < headerBytes || std::memcmp(bytes.data(), kMagic, 4) != 0)
    return std::nullopt;
  // Offset 4 is not read. The ids and the count are signed 32-bit values.
  const auto unknown = static_cast<std::int32_t>(readU32(bytes, 5));
  const auto begin = static_cast<std::int32_t>(readU32(bytes, 9));
  const auto end = static_cast<std::int32_t>(readU32(bytes, 13));
  const auto count = static_cast<std::int32_t>(readU32(bytes, 17));
  // Bounds the count before anything is sized by it. A file of 33 bytes has 12 after the header,
  // room for at most 2 pieces.
  if (count < 1 || (size - headerBytes) / 6 < static_cast<std::uint64_t>(count))
    return std::nullopt;
  const std::vector<std::uint8_t> image(bytes.begin(), bytes.end());
  std::optional<PieceSection> section = readPieceSection(image, headerBytes, count);
  if (!section || static_cast<std::uint64_t>(section->bounds.back()) != size)
    return std::nullopt;
  // segment() hands this id out for uncovered text, so it must name a real piece. The begin and
  // end ids are stored unchecked.
  if (unknown < 0 || unknown >= count)
    return std::nullopt;

  std::vector<std::string> pieces;
  pieces.reserve(static_cast<std::size_t>(count));
  // Starts at 1 so that maxLen_ is at least 1 even when every piece is empty.
  int longest = 1;
  for (std::int32_t i = 0; i < count; ++i) {
    const auto *start = reinterpret_cast<const char *>(image.data()) + section->bounds[i];
    std::string text = repairUTF8(std::string_view(
        start, static_cast<std::size_t>(section->bounds[i + 1] - section->bounds[i])));
    longest = std::max(longest, codePointCount(text));
    pieces.push_back(std::move(text));
  }

  Tokenizer tokenizer;
  tokenizer.unkID_ = unknown;
  tokenizer.bosID_ = begin;
  tokenizer.eosID_ = end;
  tokenizer.maxLen_ = std::min(longest, maxLenCap);
  // Puts an unknown code point 10 below the worst piece: with a lowest score of -12.5 the penalty
  // is -22.5.
  tokenizer.unkPenalty_ =
      static_cast<double>(*std::min_element(section->scores.begin(), section->scores.end())) -
      unknownPenaltyBelowLowest;
  tokenizer.scores_ = std::move(section->scores);
  tokenizer.index_ = PieceIndex(pieces);
  // Segmentation reads scores by slot. Going through pieceID gives a duplicated key the score of
  // the piece that won it, not of the first one.
  tokenizer.keyScores_.resize(tokenizer.index_.size());
  for (std::size_t slot = 0; slot < tokenizer.index_.size(); ++slot)
    tokenizer.keyScores_[slot] =
        tokenizer
            .scores_[static_cast<std::size_t>(tokenizer.index_.pieceID(static_cast<int>(slot)))];
  return tokenizer;
}

std::string Tokenizer::nmtNormalize(std::string_view input) {
  // An empty `repaired` means that the input was valid and is read in place. An invalid sequence
  // becomes U+FFFD here, which kSpaces then turns into a space.
  const std::string repaired = isValidUTF8(input) ? std::string() : repairUTF8(input);
  const std::string_view text = repaired.empty() ? input : std::string_view(repaired);
  std::string mapped;
  mapped.reserve(text.size());
  bool hasTilde = false;
  const auto *p = reinterpret_cast<const unsigned char *>(text.data());
  const auto *stop = p + text.size();
  while (p < stop) {
    if (*p >= 0x20 && *p < 0x7F) { // printable ASCII is in neither set
      mapped.push_back(static_cast<char>(*p++));
      continue;
    }
    // Advances `p` past the whole code point, which relies on the repair above having left valid
    // UTF-8.
    const char32_t c = nextScalar(p);
    if (inSet(kControls, c))
      continue;
    if (inSet(kSpaces, c)) {
      mapped.push_back(' ');
      continue;
    }
    hasTilde = hasTilde || c == kFullWidthTilde;
    appendUTF8(mapped, c);
  }
  if (!hasTilde)
    return compatibilityForm(mapped);
  // NFKC would make the tilde "~"; normalise around it instead.
  std::string joined;
  std::size_t from = 0;
  for (;;) {
    // For "a～b" the tilde is found at byte 1: "a" is normalised, the tilde is copied, and the
    // search resumes at byte 4 for "b". Without a further tilde, `at - from` is huge and substr
    // stops at the end of the text.
    const std::size_t at = mapped.find(kFullWidthTildeUTF8, from);
    joined += compatibilityForm(std::string_view(mapped).substr(from, at - from));
    if (at == std::string::npos)
      break;
    joined += kFullWidthTildeUTF8;
    from = at + kFullWidthTildeUTF8.size();
  }
  return joined;
}

// One pass that drops a space following another space or the start. "  a  b " keeps the mark, "a",
// a space, "b" and a space; the last is then removed, giving "▁a▁b".
std::vector<char32_t> Tokenizer::prepare(std::string_view text) {
  const std::string normalized = nmtNormalize(text);
  std::vector<char32_t> kept;
  kept.reserve(normalized.size() + 1);
  kept.push_back(kWordMark);
  bool afterSpace = true; // a space at the very start is dropped like a repeated one
  const auto *p = reinterpret_cast<const unsigned char *>(normalized.data());
  const auto *stop = p + normalized.size();
  while (p < stop) {
    const char32_t c = nextScalar(p);
    if (c == kSpace) {
      if (afterSpace)
        continue;
      afterSpace = true;
    } else {
      afterSpace = false;
    }
    kept.push_back(c);
  }
  // Repeated spaces are already gone, so at most one can be left at the end.
  if (kept.size() > 1 && kept.back() == kSpace)
    kept.pop_back();
  // Comes last because the steps above recognise spaces by U+0020. A U+2581 in the input was
  // already made a space by nmtNormalize.
  std::replace(kept.begin(), kept.end(), kSpace, kWordMark);
  return kept;
}

// Lays the code points out as UTF-8 with the byte offset of each plus a final end offset: "▁a"
// gives 0, 3, 4.
std::vector<PieceStep> Tokenizer::segment(const std::vector<char32_t> &scalars) const {
  std::vector<std::uint8_t> utf8;
  utf8.reserve(scalars.size() * 2);
  std::vector<std::uint32_t> offsets;
  offsets.reserve(scalars.size() + 1);
  for (char32_t c : scalars) {
    offsets.push_back(static_cast<std::uint32_t>(utf8.size()));
    appendUTF8(utf8, c);
  }
  offsets.push_back(static_cast<std::uint32_t>(utf8.size()));
  // The normalised text is in composed form, and so is each run of its code points: the
  // lookup by bytes is the lookup by NFC key.
  const PieceModel model{index_.keys().lookup(), keyScores_.data(), maxLen_,
                         kUnknownSlot,           unkPenalty_,       &index_.continuations()};
  std::vector<PieceStep> steps = bestSegmentation(utf8, offsets, model);
  // The unknown marker must be tested before the lookup, since -1 is no valid index into the slot
  // table.
  for (PieceStep &step : steps)
    step.id = step.id == kUnknownSlot ? unkID_ : index_.pieceID(step.id);
  return steps;
}

std::vector<Tokenizer::Token> Tokenizer::tokenize(std::string_view text) const {
  const std::vector<char32_t> scalars = prepare(text);
  std::vector<Token> tokens;
  // A step's begin and end count code points, not bytes, so they index `scalars` directly.
  for (const PieceStep &step : segment(scalars))
    tokens.push_back(
        {step.id, std::vector<char32_t>(scalars.begin() + step.begin, scalars.begin() + step.end)});
  return tokens;
}

std::vector<int> Tokenizer::encode(std::string_view text) const {
  std::vector<int> ids;
  for (const PieceStep &step : segment(prepare(text)))
    ids.push_back(step.id);
  return ids;
}

} // namespace vkl::tagora
