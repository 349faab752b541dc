/*
 * Turns the caption options typed by the user into a checked CaptionStyle, and converts the
 * caption enums to and from their texts. CaptionStyle::parse starts from the default style and
 * passes each given text to a small reader, which returns a value or leads to a RunError quoting
 * the text as typed. Word options share one path: a table of texts is searched and the index found
 * becomes the enum case. The same tables serve the textValue functions and the error messages, so
 * accepted, printed and advertised words stay the same.
 */
#include "VelkorClipping/CaptionStyle.hpp"

#include "TextNormalization/TextNormalization.hpp"
#include "VelkorCLI/RunError.hpp"
#include "VelkorCLI/Terminal/TextLayout.hpp"
#include "VelkorClipping/Internal/TextUnits.hpp"

#include "PlatformSupport/Integers.hpp"

#include <cstdint>

namespace vkl {
namespace {

// Each table must list its texts in enumerator order, because caseOf casts an index to a case and
// textValue casts a case to an index. The asserts below compare only the table's length with the
// last enumerator named, not the order.
constexpr std::array<std::string_view, 3> kModeTexts = {"burn", "srt", "off"};
constexpr std::array<std::string_view, 3> kPositionTexts = {"bottom", "center", "top"};
constexpr std::array<std::string_view, 3> kAlignTexts = {"left", "center", "right"};
constexpr std::array<std::string_view, 3> kLookTexts = {"outline", "box", "shadow"};
constexpr std::array<std::string_view, 3> kQualityTexts = {"low", "medium", "high"};
static_assert(kModeTexts.size() == static_cast<size_t>(CaptionMode::off) + 1);
static_assert(kPositionTexts.size() == static_cast<size_t>(CaptionStyle::Position::top) + 1);
static_assert(kAlignTexts.size() == static_cast<size_t>(CaptionStyle::Align::right) + 1);
static_assert(kLookTexts.size() == static_cast<size_t>(CaptionStyle::Look::shadow) + 1);
static_assert(kQualityTexts.size() == static_cast<size_t>(CaptionStyle::Quality::high) + 1);

constexpr double kMaximumSize = 0.3;
constexpr int kLightestWeight = 100;
constexpr int kHeaviestWeight = 900;
constexpr int kMostLines = 2;
constexpr int kMostWords = 20;

// The comparison is exact, so callers must pass lower-case text to match these tables.
template <class E, size_t N>
std::optional<E> caseOf(const std::array<std::string_view, N> &texts, std::string_view text) {
  for (size_t i = 0; i < N; ++i)
    if (texts[i] == text)
      return static_cast<E>(i);
  return std::nullopt;
}

// "a, b, or c"
template <size_t N> std::string alternatives(const std::array<std::string_view, N> &texts) {
  std::string joined;
  for (size_t i = 0; i < N; ++i) {
    // The last item gets ", or ", so the position table gives "bottom, center, or top".
    if (i > 0)
      joined += i + 1 == N ? ", or " : ", ";
    joined += texts[i];
  }
  return joined;
}

// One of the four word options: its text lower-cased must be a case name.
template <class E, size_t N>
void readWord(const std::optional<std::string> &text, const char *option,
              const std::array<std::string_view, N> &texts, E &field) {
  if (!text)
    return;
  const auto value = caseOf<E>(texts, lowercased(*text));
  if (!value)
    throw RunError(std::string(option) + " is " + alternatives(texts) + ", not " + *text + ".");
  field = *value;
}

// The range is tested on the parsed value before the cast to int, so the narrowing cannot change
// it. Text that is not an integer and a number out of range both come back absent, and the caller
// words the error.
std::optional<int> integerIn(const std::string &text, int lowest, int highest) {
  const auto value = parseInteger(text);
  if (!value || *value < lowest || *value > highest)
    return std::nullopt;
  return static_cast<int>(*value);
}

// Names are tried first, then numbers, so "Bold" gives 700 and "550" gives 550 although no name
// stands for it.
int weightOf(const std::string &text) {
  const std::string lower = lowercased(text);
  for (const auto &[name, weight] : CaptionStyle::weights())
    if (name == lower)
      return weight;
  if (auto weight = integerIn(text, kLightestWeight, kHeaviestWeight))
    return *weight;
  throw RunError("caption-weight is regular, medium, semibold, bold, black, or 100 to 900, not " +
                 text + ".");
}

double sizeOf(const std::string &text) {
  const auto value = clipping::readDouble(text);
  // Written as a negated "in range" test so that a NaN, for which every comparison is false, is
  // refused as well.
  if (!value || !(*value > 0 && *value <= kMaximumSize))
    throw RunError("caption-size is the text's height as a share of the frame's, above 0 and at "
                   "most 0.3, as 0.06, not " +
                   text + ".");
  return *value;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

} // namespace

std::string_view textValue(CaptionMode mode) { return kModeTexts[static_cast<size_t>(mode)]; }

std::optional<CaptionMode> captionMode(std::string_view text) {
  return caseOf<CaptionMode>(kModeTexts, text);
}

std::string_view textValue(CaptionStyle::Position value) {
  return kPositionTexts[static_cast<size_t>(value)];
}
std::string_view textValue(CaptionStyle::Align value) {
  return kAlignTexts[static_cast<size_t>(value)];
}
std::string_view textValue(CaptionStyle::Look value) {
  return kLookTexts[static_cast<size_t>(value)];
}
std::string_view textValue(CaptionStyle::Quality value) {
  return kQualityTexts[static_cast<size_t>(value)];
}

// Built once on first use and kept until the program ends, so the returned reference stays valid.
const std::array<std::pair<std::string_view, CaptionStyle::RGBA>, 8> &CaptionStyle::RGBA::named() {
  static const std::array<std::pair<std::string_view, RGBA>, 8> named = {{
      {"white", {1, 1, 1, 1}},
      {"black", {0, 0, 0, 1}},
      {"yellow", {1, 0.86, 0, 1}},
      {"red", {0.94, 0.2, 0.2, 1}},
      {"green", {0.2, 0.8, 0.3, 1}},
      {"blue", {0.2, 0.5, 1, 1}},
      {"cyan", {0, 0.85, 0.9, 1}},
      {"magenta", {0.9, 0.2, 0.8, 1}},
  }};
  return named;
}

const std::array<std::pair<std::string_view, int>, 5> &CaptionStyle::weights() {
  static const std::array<std::pair<std::string_view, int>, 5> weights = {{
      {"regular", 400},
      {"medium", 500},
      {"semibold", 600},
      {"bold", 700},
      {"black", 900},
  }};
  return weights;
}

std::optional<CaptionStyle::RGBA> CaptionStyle::RGBA::parse(std::string_view text) {
  const std::string lower = lowercased(trimWhitespace(text));
  for (const auto &[name, color] : named())
    if (name == lower)
      return color;
  std::string_view digits = lower;
  if (!digits.empty() && digits.front() == '#')
    digits.remove_prefix(1);
  // The length test comes after the "#" is dropped, so a lone "#" is refused here. An unlisted
  // six-letter word such as "orange" passes it and is refused at the "o" below.
  if (digits.size() != 6 && digits.size() != 8)
    return std::nullopt;
  std::uint32_t value = 0;
  for (char c : digits) {
    const int digit = hexDigit(c);
    // The test must precede the cast, since -1 as an unsigned number would set every bit of the
    // value.
    if (digit < 0)
      return std::nullopt;
    value = value << 4 | static_cast<std::uint32_t>(digit);
  }
  // Six digits get an opaque alpha, so both forms share the layout RRGGBBAA. For "#ffcc00" the
  // value becomes 0xffcc00ff, and the channels are 1, 204 / 255 = 0.8, 0 and 1.
  if (digits.size() == 6)
    value = value << 8 | 0xFF;
  const auto channel = [value](int shift) { return ((value >> shift) & 0xFF) / 255.0; };
  return RGBA{channel(24), channel(16), channel(8), channel(0)};
}

CaptionStyle CaptionStyle::parse(const Options &options) {
  CaptionStyle style;
  readWord(options.position, "caption-position", kPositionTexts, style.position);
  readWord(options.align, "caption-align", kAlignTexts, style.align);
  readWord(options.look, "caption-style", kLookTexts, style.look);
  readWord(options.quality, "quality", kQualityTexts, style.quality);
  // A blank font text counts as not given and leaves the font absent. Trimming serves the test
  // alone; the stored text keeps its spaces.
  if (options.font && !trimWhitespace(*options.font).empty())
    style.font = *options.font;
  if (options.size)
    style.size = sizeOf(*options.size);
  if (options.weight)
    style.weight = weightOf(*options.weight);
  if (options.color) {
    const auto color = RGBA::parse(*options.color);
    if (!color)
      throw RunError("caption-color is a name such as white or yellow, or a hex color such as "
                     "#ffcc00, not " +
                     *options.color + ".");
    style.color = *color;
  }
  if (options.lines) {
    // An absent result here means a refused text, as the option is known to be given. The throw
    // then discards the half-filled style, so callers see an absent count only when the option was
    // left out.
    style.lines = integerIn(*options.lines, 1, kMostLines);
    if (!style.lines)
      throw RunError("caption-lines is 1 or 2, not " + *options.lines + ".");
  }
  if (options.words) {
    style.words = integerIn(*options.words, 1, kMostWords);
    if (!style.words)
      throw RunError("caption-words is a whole number from 1 to 20, not " + *options.words + ".");
  }
  return style;
}

} // namespace vkl
