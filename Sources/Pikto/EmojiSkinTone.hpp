#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vkl {

// The skin tone given to suggested emoji that take one; numbered 0 … 5 in this order.
enum class EmojiSkinTone { default_, light, mediumLight, medium, mediumDark, dark };

// The tone of a number; nothing for a number outside 0 … 5.
std::optional<EmojiSkinTone> skinToneFromNumber(std::int64_t number);

// The modifier scalar a tone adds (U+1F3FB … U+1F3FF); nothing for `default_`.
std::optional<char32_t> modifierOf(EmojiSkinTone tone);

// Whether `c` is one of the 128 emoji modifier bases.
bool isModifierBase(char32_t c);

// `label` with the tone applied: `default_` leaves it unchanged; otherwise every skin-tone
// modifier is dropped and the tone's modifier follows every modifier base, replacing the
// modifiers and U+FE0F that directly followed it. Invalid UTF-8 is read as U+FFFD. Thread-safe.
std::string applyingSkinTone(std::string_view label, EmojiSkinTone tone);

} // namespace vkl
