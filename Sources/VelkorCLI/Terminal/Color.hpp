#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vkl {

// A 24-bit colour.
struct Color {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;

  // "#RRGGBB" with any "#" at either end removed; a leading "+" is accepted. Empty, another
  // character or an overflow of 32 bits gives black. Never throws.
  static Color hex(std::string_view text);

  static const Color cream;    // brand text on a dark theme
  static const Color ink;      // brand text on a light theme, mark background on a dark one
  static const Color sage;     // the spinner glyph and success words
  static const Color teal;     // model names on a dark theme
  static const Color darkTeal; // model names on a light theme

  bool operator==(const Color &) const = default;
};

enum class Theme { dark, light };

// Whether colour escapes are written, and for which terminal background.
struct Palette {
  bool enabled = false;
  Theme theme = Theme::dark;

  // Off (and dark) under --no-color, --json or when NO_COLOR is present, even empty; else on
  // exactly when stdout is a terminal, with the detected theme. Any thread.
  static Palette resolve(bool noColor, bool json);

  // The text in 24-bit foreground colour, or unchanged when off.
  std::string paint(const Color &color, std::string_view text) const;
  // The glyph bold on the brand background with a space each side, or unchanged when off.
  std::string mark(std::string_view glyph) const;
  // A model name, bold in the theme's teal, or unchanged when off.
  std::string model(std::string_view name) const;
  // The text wrapped in bold, or unchanged when off.
  std::string bold(std::string_view text) const;
  // The dim colour of labels, notes and slogans for the theme.
  Color dim() const;

  bool operator==(const Palette &) const = default;
};

// VELKOR_THEME ("light"/"dark", any case), else the last field of COLORFGB (7 or 15 is light),
// else dark. Reads the environment now. Never throws.
Theme detectTheme();

} // namespace vkl
