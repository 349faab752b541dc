/*
 * Rewrites the skin tones in an emoji label in one pass over its scalars: the label is repaired to
 * valid UTF-8, the tone modifiers it holds are dropped, and the chosen modifier is written after
 * the scalars that the sorted range table accepts, save for a joined handshake. The default tone
 * skips this and returns the label byte for byte, without the repair. The functions share nothing
 * but compile-time constants, so no setup or call order is needed.
 */
#include "Pikto/EmojiSkinTone.hpp"

#include "PlatformSupport/UTF8.hpp"

#include <algorithm>
#include <iterator>

namespace vkl {
namespace {

struct ScalarRange {
  char32_t first;
  char32_t last;
};

// The emoji modifier bases, ascending.
constexpr ScalarRange kModifierBases[] = {
    {0x261D, 0x261D},   {0x26F9, 0x26F9},   {0x270A, 0x270D},   {0x1F385, 0x1F385},
    {0x1F3C2, 0x1F3C4}, {0x1F3C7, 0x1F3C7}, {0x1F3CA, 0x1F3CC}, {0x1F442, 0x1F443},
    {0x1F446, 0x1F450}, {0x1F466, 0x1F478}, {0x1F47C, 0x1F47C}, {0x1F481, 0x1F483},
    {0x1F485, 0x1F487}, {0x1F48F, 0x1F48F}, {0x1F491, 0x1F491}, {0x1F4AA, 0x1F4AA},
    {0x1F574, 0x1F575}, {0x1F57A, 0x1F57A}, {0x1F590, 0x1F590}, {0x1F595, 0x1F596},
    {0x1F645, 0x1F647}, {0x1F64B, 0x1F64F}, {0x1F6A3, 0x1F6A3}, {0x1F6B4, 0x1F6B6},
    {0x1F6C0, 0x1F6C0}, {0x1F6CC, 0x1F6CC}, {0x1F90C, 0x1F90C}, {0x1F918, 0x1F91F},
    {0x1F926, 0x1F926}, {0x1F930, 0x1F939}, {0x1F93D, 0x1F93E}, {0x1F977, 0x1F977},
    {0x1F9B5, 0x1F9B6}, {0x1F9B8, 0x1F9B9}, {0x1F9CD, 0x1F9CF}, {0x1F9D1, 0x1F9DD},
    {0x1FAF0, 0x1FAF8},
};

// Both ends of a range are inclusive, hence the + 1: 0x270A to 0x270D counts as 4.
constexpr std::size_t scalarCount() {
  std::size_t count = 0;
  for (const ScalarRange &r : kModifierBases)
    count += r.last - r.first + 1;
  return count;
}
// Stops the build when a range is lost or its size changes. It does not check the ascending order,
// which the binary search in isModifierBase relies on.
static_assert(std::size(kModifierBases) == 37 && scalarCount() == 128,
              "the modifier bases are 128 scalars in 37 ranges");

constexpr char32_t kFirstModifier = 0x1F3FB;
constexpr char32_t kLastModifier = 0x1F3FF;
constexpr char32_t kVariationSelector16 = 0xFE0F;

bool isSkinToneModifier(char32_t c) { return c >= kFirstModifier && c <= kLastModifier; }

} // namespace

std::optional<EmojiSkinTone> skinToneFromNumber(std::int64_t number) {
  // The check comes before the cast, so that the enum holds just its named values: 5 gives dark, 6
  // gives nothing.
  if (number < 0 || number > static_cast<std::int64_t>(EmojiSkinTone::dark))
    return std::nullopt;
  return static_cast<EmojiSkinTone>(number);
}

std::optional<char32_t> modifierOf(EmojiSkinTone tone) {
  if (tone == EmojiSkinTone::default_)
    return std::nullopt;
  // light is 1 and must land on the first modifier, hence the - 1; dark is 5 and gives U+1F3FB + 4
  // = U+1F3FF.
  return kFirstModifier + static_cast<char32_t>(tone) - 1;
}

constexpr char32_t kHandshake = 0x1F91D;
constexpr char32_t kZeroWidthJoiner = 0x200D;

bool isModifierBase(char32_t c) {
  // Finds the first range that does not end below `c`; as the ranges ascend without overlap, no
  // other can hold it. U+270B and U+2700 both find 0x270A to 0x270D, but U+2700 lies before its
  // start and is refused.
  const auto *found = std::lower_bound(std::begin(kModifierBases), std::end(kModifierBases), c,
                                       [](const ScalarRange &r, char32_t v) { return r.last < v; });
  return found != std::end(kModifierBases) && c >= found->first;
}

std::string applyingSkinTone(std::string_view label, EmojiSkinTone tone) {
  const std::optional<char32_t> modifier = modifierOf(tone);
  if (!modifier)
    return std::string(label);
  const std::string text = repairUTF8(label);
  std::string out;
  // Leaves room for two added modifiers of four UTF-8 bytes each.
  out.reserve(text.size() + 8);
  const auto *p = reinterpret_cast<const unsigned char *>(text.data());
  const auto *end = p + text.size();
  char32_t previous = 0;
  while (p < end) {
    const char32_t c = nextScalar(p);
    // A dropped modifier leaves `previous` alone, so the handshake test sees the label as if the
    // modifier had not been there.
    if (isSkinToneModifier(c))
      continue;
    appendUTF8(out, c);
    const char32_t before = previous;
    previous = c;
    // The handshake joined between two people takes no tone of its own: the people carry it
    // (U+1F9D1 U+1F3FD U+200D U+1F91D U+200D U+1F9D1 U+1F3FD), as a toned handshake there
    // is no emoji sequence and renders as separate glyphs.
    if (!isModifierBase(c) || (c == kHandshake && before == kZeroWidthJoiner))
      continue;
    appendUTF8(out, *modifier);
    // nextScalar moves the pointer it is given, so the look-ahead works on a copy and `p` passes
    // only scalars to be dropped. U+261D U+FE0F thus becomes U+261D and the modifier.
    while (p < end) {
      const unsigned char *next = p;
      const char32_t following = nextScalar(next);
      if (!isSkinToneModifier(following) && following != kVariationSelector16)
        break;
      p = next;
    }
  }
  return out;
}

} // namespace vkl
