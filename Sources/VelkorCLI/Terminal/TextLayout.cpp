/*
 * Splits, measures, wraps and trims UTF-8 text for a terminal. characters is the base: wrap and
 * truncate count its pieces, while displayWidth turns them into columns through isWide. A text
 * with wide characters can therefore fill more columns than the width given to wrap or truncate,
 * and a caller with a hard column limit must measure the result. Trimming works on single scalars
 * instead and needs no break iterator.
 */
#include "VelkorCLI/Terminal/TextLayout.hpp"

#include "PlatformSupport/Environment.hpp"
#include "PlatformSupport/Integers.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <sys/ioctl.h>
#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>
#include <unistd.h>

namespace vkl {

namespace {

constexpr int kDefaultColumns = 100;

// First-scalar ranges that a terminal draws two columns wide.
struct Range {
  UChar32 first;
  UChar32 last;
};
constexpr Range kWideRanges[] = {
    {0x1100, 0x115F}, {0x2E80, 0xA4CF}, {0xAC00, 0xD7A3},
    {0xF900, 0xFAFF}, {0xFF00, 0xFF60}, {0xFFE0, 0xFFE6},
};

// Expects one piece from characters, not a longer text, because the range table is applied to the
// first scalar alone.
bool isWide(std::string_view character) {
  int32_t offset = 0;
  const auto *bytes = reinterpret_cast<const uint8_t *>(character.data());
  const auto length = static_cast<int32_t>(character.size());
  bool first = true;
  while (offset < length) {
    UChar32 scalar = 0;
    // Moves offset past the sequence even when it is malformed, giving a negative scalar, so the
    // loop always advances.
    U8_NEXT(bytes, offset, length, scalar);
    if (scalar < 0) {
      first = false;
      continue;
    }
    // Checked on each scalar, since U+FE0F follows its base: a heart U+2764 plus U+FE0F is wide
    // though the heart alone is not.
    if (scalar == 0xFE0F || u_hasBinaryProperty(scalar, UCHAR_EMOJI_PRESENTATION))
      return true;
    if (first) {
      for (const Range &range : kWideRanges)
        if (scalar >= range.first && scalar <= range.last)
          return true;
    }
    first = false;
  }
  return false;
}

std::vector<std::string_view> splitWords(std::string_view text) {
  std::vector<std::string_view> words;
  size_t start = 0;
  while (start <= text.size()) {
    size_t cut = text.find(' ', start);
    // Without this replacement, start = cut + 1 would wrap from npos to 0 and the loop would never
    // end.
    if (cut == std::string_view::npos)
      cut = text.size();
    // Two spaces in a row make cut equal start, so no empty word is returned; wrap relies on that.
    if (cut > start)
      words.push_back(text.substr(start, cut - start));
    start = cut + 1;
  }
  return words;
}

bool isLineBreak(UChar32 scalar) {
  return (scalar >= 0x0A && scalar <= 0x0D) || scalar == 0x85 || scalar == 0x2028 ||
         scalar == 0x2029;
}

bool isWhitespace(UChar32 scalar) {
  // The tab is a control character, not a space separator, so it has to be named.
  return isLineBreak(scalar) || scalar == 0x09 || u_charType(scalar) == U_SPACE_SEPARATOR;
}

std::string_view trimmedBy(std::string_view text, bool (*trimmed)(UChar32)) {
  const auto *bytes = reinterpret_cast<const uint8_t *>(text.data());
  int32_t start = 0;
  // ICU's UTF-8 macros work with int32_t offsets, so the text must be shorter than 2 GiB.
  int32_t end = static_cast<int32_t>(text.size());
  while (start < end) {
    // Decoding moves a copy, and start follows once the scalar is known to be trimmed; the
    // backward loop does the same with previous. A text made up of trimmed scalars ends as an
    // empty view.
    int32_t next = start;
    UChar32 scalar = 0;
    U8_NEXT(bytes, next, end, scalar);
    if (scalar < 0 || !trimmed(scalar))
      break;
    start = next;
  }
  while (end > start) {
    int32_t previous = end;
    UChar32 scalar = 0;
    U8_PREV(bytes, start, previous, scalar);
    if (scalar < 0 || !trimmed(scalar))
      break;
    end = previous;
  }
  return text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

} // namespace

std::string_view trimLineBreaks(std::string_view text) { return trimmedBy(text, isLineBreak); }

std::string_view trimWhitespace(std::string_view text) { return trimmedBy(text, isWhitespace); }

int Terminal::columns() {
  if (isatty(STDOUT_FILENO) == 1) {
    winsize size{};
    // A terminal may report 0 columns when its size is unset; COLUMNS is then tried.
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
      return size.ws_col;
  }
  if (auto text = environmentVariable("COLUMNS")) {
    // The upper bound keeps the cast to int from changing the value.
    if (auto value = parseInteger(*text); value && *value >= 1 && *value <= INT32_MAX)
      return static_cast<int>(*value);
  }
  return kDefaultColumns;
}

std::vector<std::string_view> characters(std::string_view text) {
  std::vector<std::string_view> result;
  if (text.empty())
    return result;
  UErrorCode status = U_ZERO_ERROR;
  // The UText reads the caller's bytes in place, and its indexes are byte offsets, so the
  // boundaries found below can go straight to substr.
  UText *utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  std::unique_ptr<icu::BreakIterator> iterator(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  // ICU calls do nothing once status holds a failure, so one check covers both steps above.
  if (U_FAILURE(status) || !iterator) {
    utext_close(utext);
    // Without break rules, fall back to one character per scalar.
    int32_t offset = 0;
    const auto length = static_cast<int32_t>(text.size());
    const auto *bytes = reinterpret_cast<const uint8_t *>(text.data());
    while (offset < length) {
      int32_t start = offset;
      UChar32 scalar = 0;
      U8_NEXT(bytes, offset, length, scalar);
      result.push_back(text.substr(start, offset - start));
    }
    return result;
  }
  iterator->setText(utext, status);
  int32_t start = iterator->first();
  // Each pair of neighbouring boundaries is one character: "e", U+0301, "a" has boundaries 0, 3
  // and 4, giving pieces of 3 bytes and 1 byte.
  for (int32_t end = iterator->next(); end != icu::BreakIterator::DONE;
       start = end, end = iterator->next())
    result.push_back(text.substr(start, end - start));
  utext_close(utext);
  return result;
}

std::vector<std::string> wrap(std::string_view text, int width) {
  const size_t w = width < 2 ? 1 : static_cast<size_t>(width);
  std::vector<std::string> lines;
  std::string current;
  size_t currentCount = 0;
  for (std::string_view word : splitWords(text)) {
    const size_t count = characters(word).size();
    // Empty means that no line is open, which is unambiguous because words are never empty. At
    // width 7, "one two three" joins the first two words (3 + 1 + 3 = 7) and starts a new line for
    // "three".
    if (current.empty()) {
      current = std::string(word);
      currentCount = count;
    } else if (currentCount + 1 + count > w) {
      lines.push_back(std::move(current));
      current = std::string(word);
      currentCount = count;
    } else {
      current += ' ';
      current += word;
      currentCount += 1 + count;
    }
  }
  if (!current.empty())
    lines.push_back(std::move(current));
  // Reached with an empty text or one of spaces alone.
  if (lines.empty())
    lines.emplace_back();
  return lines;
}

int displayWidth(std::string_view text) {
  int width = 0;
  // Zero-width characters still count as one column.
  for (std::string_view character : characters(text))
    width += isWide(character) ? 2 : 1;
  return width;
}

std::string truncate(std::string_view text, int width) {
  auto parts = characters(text);
  const size_t n = width < 1 ? 1 : static_cast<size_t>(width);
  if (parts.size() <= n)
    return std::string(text);
  std::string head;
  // Leaves one place for the ellipsis; with n at 1 the head stays empty and the result is "…"
  // alone.
  for (size_t i = 0; i + 1 < n; ++i)
    head += parts[i];
  // Cuts back to a word end: "loading model" at width 9 keeps "loading ", then becomes "loading…".
  // Searching bytes is sound because a space never occurs inside a multi-byte UTF-8 sequence.
  if (auto space = head.rfind(' '); space != std::string::npos)
    head.resize(space);
  return head + "\u2026";
}

} // namespace vkl
