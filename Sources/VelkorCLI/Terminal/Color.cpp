/*
 * Decides whether and how output is coloured, then wraps text in terminal escapes.
 * Palette::resolve reads the environment and stdout into a plain value; the painting methods work
 * from that value alone and hand text back unescaped when it is disabled, so callers need no
 * branch of their own.
 */
#include "VelkorCLI/Terminal/Color.hpp"

#include "PlatformSupport/Environment.hpp"
#include "PlatformSupport/Integers.hpp"
#include "TextNormalization/TextNormalization.hpp"
#include "VelkorCLI/Terminal/TextLayout.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <unistd.h>

namespace vkl {

namespace {

constexpr std::string_view kEscape = "\x1b";
constexpr std::string_view kReset = "\x1b[0m";

std::string channels(const Color &c) {
  return std::to_string(c.red) + ";" + std::to_string(c.green) + ";" + std::to_string(c.blue);
}

} // namespace

Color Color::hex(std::string_view text) {
  while (!text.empty() && text.front() == '#')
    text.remove_prefix(1);
  while (!text.empty() && text.back() == '#')
    text.remove_suffix(1);
  // from_chars takes no plus sign, so one is dropped here; a second one fails the parse and gives
  // black.
  if (!text.empty() && text.front() == '+')
    text.remove_prefix(1);
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (text.empty() || error != std::errc() || end != text.data() + text.size())
    return Color{};
  // The casts keep the low eight bits of each shift: 0x1C525D gives 28, 82 and 93. Short forms are
  // not expanded, so "#FFF" is read as 0x000FFF, red 0, green 15, blue 255.
  return Color{static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 8),
               static_cast<std::uint8_t>(value)};
}

// hex is not constexpr, so static initializers in other source files must not rely on these
// constants being set yet.
const Color Color::cream = Color::hex("#FBFAF4");
const Color Color::ink = Color::hex("#0E1113");
const Color Color::sage = Color::hex("#ADB49C");
const Color Color::teal = Color::hex("#C3D3CE");
const Color Color::darkTeal = Color::hex("#1C525D");

Theme detectTheme() {
  // A value other than the two names falls through to COLORFGB instead of forcing a theme.
  if (auto theme = environmentVariable("VELKOR_THEME")) {
    std::string value = lowercased(*theme);
    if (value == "light")
      return Theme::light;
    if (value == "dark")
      return Theme::dark;
  }
  if (auto fgbg = environmentVariable("COLORFGB")) {
    std::string_view text = *fgbg;
    std::string_view last;
    while (!text.empty()) {
      auto cut = text.find(';');
      std::string_view piece = text.substr(0, cut);
      // Empty fields are skipped, so "0;15" and "0;15;" both end with "15" and give light, while
      // "15;0" gives dark.
      if (!piece.empty())
        last = piece;
      text = cut == std::string_view::npos ? std::string_view{} : text.substr(cut + 1);
    }
    if (auto number = parseInteger(last))
      return *number == 7 || *number == 15 ? Theme::light : Theme::dark;
    return Theme::dark;
  }
  return Theme::dark;
}

Palette Palette::resolve(bool noColor, bool json) {
  if (noColor || json || environmentVariable("NO_COLOR"))
    return Palette{false, Theme::dark};
  return Palette{isatty(STDOUT_FILENO) == 1, detectTheme()};
}

std::string Palette::paint(const Color &color, std::string_view text) const {
  if (!enabled)
    return std::string(text);
  // The closing reset clears bold and background as well as the colour, so text appended after a
  // painted piece inside a styled run loses that run's style.
  return std::string(kEscape) + "[38;2;" + channels(color) + "m" + std::string(text) +
         std::string(kReset);
}

std::string Palette::mark(std::string_view glyph) const {
  if (!enabled)
    return std::string(glyph);
  const Color foreground = theme == Theme::dark ? Color::cream : Color::ink;
  const Color background = theme == Theme::dark ? Color::ink : Color::hex("#E3E3DD");
  // The spaces sit before the reset so that they take the background too; an enabled mark is
  // therefore two columns wider than its glyph.
  return std::string(kEscape) + "[1;38;2;" + channels(foreground) + ";48;2;" +
         channels(background) + "m " + std::string(glyph) + " " + std::string(kReset);
}

std::string Palette::model(std::string_view name) const {
  if (!enabled)
    return std::string(name);
  // Bold goes outside: paint's opening sequence sets just the colour and leaves bold on, and its
  // reset comes after the name.
  return bold(paint(theme == Theme::dark ? Color::teal : Color::darkTeal, name));
}

std::string Palette::bold(std::string_view text) const {
  if (!enabled)
    return std::string(text);
  return std::string(kEscape) + "[1m" + std::string(text) + std::string(kReset);
}

// Does not look at enabled; passing the result to paint is what makes it harmless when colour is
// off.
Color Palette::dim() const {
  return theme == Theme::dark ? Color::hex("#9AA5A1") : Color::hex("#57606A");
}

} // namespace vkl
