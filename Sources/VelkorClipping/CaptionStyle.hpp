#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vkl {

// What a clip run does with captions.
enum class CaptionMode { burn, srt, off };
inline constexpr std::array<CaptionMode, 3> captionModes = {CaptionMode::burn, CaptionMode::srt,
                                                            CaptionMode::off};
// "burn", "srt", "off".
std::string_view textValue(CaptionMode mode);
// The mode whose text is exactly `text` (callers lower-case first), else absent. Never throws.
std::optional<CaptionMode> captionMode(std::string_view text);

// How burned-in captions look. Built by `parse` from option texts; equal field by field.
struct CaptionStyle {
  enum class Position { bottom, center, top };
  enum class Align { left, center, right };
  enum class Look { outline, box, shadow };
  enum class Quality { low, medium, high };

  static constexpr std::array<Position, 3> positions = {Position::bottom, Position::center,
                                                        Position::top};
  static constexpr std::array<Align, 3> aligns = {Align::left, Align::center, Align::right};
  static constexpr std::array<Look, 3> looks = {Look::outline, Look::box, Look::shadow};
  static constexpr std::array<Quality, 3> qualities = {Quality::low, Quality::medium,
                                                       Quality::high};

  // A colour with straight (not premultiplied) alpha, each channel from 0 to 1.
  struct RGBA {
    double r = 1;
    double g = 1;
    double b = 1;
    double a = 1;
    bool operator==(const RGBA &) const = default;

    // The colour of a name of `named` or of 6 (RRGGBB) or 8 (RRGGBBAA) hexadecimal digits with
    // an optional "#", white space around and letter case ignored; else absent. Never throws.
    static std::optional<RGBA> parse(std::string_view text);
    // white, black, yellow, red, green, blue, cyan, magenta.
    static const std::array<std::pair<std::string_view, RGBA>, 8> &named();
  };
  // regular 400, medium 500, semibold 600, bold 700, black 900.
  static const std::array<std::pair<std::string_view, int>, 5> &weights();

  Position position = Position::bottom;
  Align align = Align::center;
  // A family name or a font file path, unchanged; absent means the typeface shipped with velkor.
  std::optional<std::string> font;
  // The text line height as a share of the picture height; absent means by the picture's shape.
  std::optional<double> size;
  int weight = 700;
  RGBA color;
  Look look = Look::shadow;
  Quality quality = Quality::high;
  std::optional<int> lines;
  std::optional<int> words;

  bool operator==(const CaptionStyle &) const = default;

  // The option texts as the user typed them; absent when not given.
  struct Options {
    std::optional<std::string> position = std::nullopt;
    std::optional<std::string> align = std::nullopt;
    std::optional<std::string> font = std::nullopt;
    std::optional<std::string> size = std::nullopt;
    std::optional<std::string> weight = std::nullopt;
    std::optional<std::string> color = std::nullopt;
    std::optional<std::string> look = std::nullopt;
    std::optional<std::string> quality = std::nullopt;
    std::optional<std::string> lines = std::nullopt;
    std::optional<std::string> words = std::nullopt;
  };

  // The style of the defaults changed by the given texts, checked in the order position,
  // align, look, quality, font, size, weight, color, lines, words. Throws RunError for the
  // first text refused, its message naming the command-line option and quoting the text as
  // given. Thread-safe.
  static CaptionStyle parse(const Options &options);
};

// The raw values: the case names.
std::string_view textValue(CaptionStyle::Position value);
std::string_view textValue(CaptionStyle::Align value);
std::string_view textValue(CaptionStyle::Look value);
std::string_view textValue(CaptionStyle::Quality value);

} // namespace vkl
