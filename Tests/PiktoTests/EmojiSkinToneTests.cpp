/*
 * Checks how a skin tone is applied to an emoji label, which code points can carry a tone, and how
 * numbers map to tones. Labels are written as lists of code points and turned into UTF-8 just
 * before the call, so the cases show selectors, joiners and modifiers that would be invisible in a
 * plain string.
 */
#include "Pikto/EmojiSkinTone.hpp"

#include "PlatformSupport/UTF8.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vkl {
namespace {

std::string text(const std::vector<char32_t> &scalars) {
  std::string out;
  for (char32_t c : scalars)
    appendUTF8(out, c);
  return out;
}

TEST(EmojiSkinToneTests, TonesEveryModifierBaseOnly) {
  struct Case {
    const char *name;
    std::vector<char32_t> label;
    EmojiSkinTone tone;
    std::vector<char32_t> toned;
  };
  // A tone is written once after each base, and the run of old modifiers and variation selectors
  // behind that base is dropped: 270C FE0F 1F3FE FE0F 41 becomes 270C 1F3FC 41. The handshake is a
  // base when it stands alone but stays untoned between joiners, so context matters as well as the
  // code point.
  const Case cases[] = {
      {"a base gets the modifier", {0x1F44D}, EmojiSkinTone::medium, {0x1F44D, 0x1F3FD}},
      {"an old modifier is replaced",
       {0x1F44D, 0x1F3FB},
       EmojiSkinTone::medium,
       {0x1F44D, 0x1F3FD}},
      {"default leaves modifiers", {0x1F44D, 0x1F3FB}, EmojiSkinTone::default_, {0x1F44D, 0x1F3FB}},
      {"the variation selector after a base goes",
       {0x261D, 0xFE0F},
       EmojiSkinTone::light,
       {0x261D, 0x1F3FB}},
      {"not a base: the variation selector stays",
       {0x2764, 0xFE0F},
       EmojiSkinTone::dark,
       {0x2764, 0xFE0F}},
      {"people holding hands tone the people, not the joined handshake",
       {0x1F9D1, 0x200D, 0x1F91D, 0x200D, 0x1F9D1},
       EmojiSkinTone::medium,
       {0x1F9D1, 0x1F3FD, 0x200D, 0x1F91D, 0x200D, 0x1F9D1, 0x1F3FD}},
      {"a handshake alone is toned", {0x1F91D}, EmojiSkinTone::dark, {0x1F91D, 0x1F3FF}},
      {"joiners and non-bases in a sequence are kept",
       {0x1F468, 0x200D, 0x1F373},
       EmojiSkinTone::dark,
       {0x1F468, 0x1F3FF, 0x200D, 0x1F373}},
      {"a stray modifier after a non-base is dropped",
       {0x1F600, 0x1F3FF},
       EmojiSkinTone::light,
       {0x1F600}},
      {"several modifiers and selectors after a base",
       {0x270C, 0xFE0F, 0x1F3FE, 0xFE0F, 0x41},
       EmojiSkinTone::mediumLight,
       {0x270C, 0x1F3FC, 0x41}},
      {"every tone has its own modifier", {0x1F44B}, EmojiSkinTone::mediumDark, {0x1F44B, 0x1F3FE}},
      {"the empty label", {}, EmojiSkinTone::dark, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(applyingSkinTone(text(c.label), c.tone), text(c.toned));
  }
}

TEST(EmojiSkinToneTests, TheModifierBasesAreTheFixedList) {
  int count = 0;
  // Walking the whole Unicode range catches a code point added or removed outside the samples
  // below, though not one swapped for another.
  for (char32_t c = 0; c <= 0x10FFFF; ++c)
    count += isModifierBase(c) ? 1 : 0;
  EXPECT_EQ(count, 128);
  for (char32_t c : {0x261Du, 0x26F9u, 0x270Au, 0x270Du, 0x1F9D1u, 0x1F9DDu, 0x1FAF0u, 0x1FAF8u})
    EXPECT_TRUE(isModifierBase(c)) << std::hex << static_cast<unsigned>(c);
  // Several of these sit right beside a listed range: 1F9D0 comes just before 1F9D1, and 1FAF9
  // just after 1FAF8.
  for (char32_t c :
       {0x1F90Fu, 0x1F93Cu, 0x1F9BBu, 0x1FAC3u, 0x1FAC4u, 0x1FAC5u, 0x1F9D0u, 0x1FAF9u, 0x2709u})
    EXPECT_FALSE(isModifierBase(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(EmojiSkinToneTests, NumbersNameTheTones) {
  struct Case {
    std::int64_t number;
    std::optional<EmojiSkinTone> tone;
    std::optional<char32_t> modifier;
  };
  // For 1 to 5 the modifier is 1F3FA plus the number, so 3 gives 1F3FD. 0 is a valid tone without
  // a modifier, while 6 and -1 are no tone at all.
  const Case cases[] = {
      {0, EmojiSkinTone::default_, std::nullopt},
      {1, EmojiSkinTone::light, 0x1F3FB},
      {2, EmojiSkinTone::mediumLight, 0x1F3FC},
      {3, EmojiSkinTone::medium, 0x1F3FD},
      {4, EmojiSkinTone::mediumDark, 0x1F3FE},
      {5, EmojiSkinTone::dark, 0x1F3FF},
      {6, std::nullopt, std::nullopt},
      {-1, std::nullopt, std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(skinToneFromNumber(c.number), c.tone);
    // Numbers without a tone have nothing to dereference, so their modifier is not looked up.
    if (c.tone) {
      EXPECT_EQ(modifierOf(*c.tone), c.modifier);
    }
  }
}

} // namespace
} // namespace vkl
