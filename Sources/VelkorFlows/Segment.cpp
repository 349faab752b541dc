#include "VelkorFlows/Segment.hpp"

#include "Regex/Regex.hpp"
#include "VelkorFlows/Internal/WhiteSpace.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

namespace vkl::flows {

namespace {

// Every line break, a CR LF pair as one.
const Pattern &lineBreak() {
  static const Pattern pattern = builtInPattern(R"(\R)");
  return pattern;
}

// End marks, closing quotes or brackets, then white space before what can open a sentence, or
// line feeds.
const Pattern &sentenceEnd() {
  static const Pattern pattern =
      builtInPattern("[.!?]+[\"'\u201D\u2019)]*(\\s+(?=[\\p{Lu}\\d\"'\u201C\u2018(])|\\s*\\n+)");
  return pattern;
}

// A blank line, or a run of them.
const Pattern &blankLine() {
  static const Pattern pattern = builtInPattern(R"(\n\s*\n)");
  return pattern;
}

// The text is searched in windows of about this many bytes, so that its UTF-16 form is made one
// small piece at a time and stays in the cache.
constexpr std::size_t kWindowBytes = std::size_t{1} << 16;

bool isWordByte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (byte >= '0' && byte <= '9') || ((byte | 0x20) >= 'a' && (byte | 0x20) <= 'z');
}

// Where the window that starts at `from` ends: between two ASCII letters or digits, where none
// of the patterns can match, end a match or look ahead; the whole rest when there is no such
// place.
std::size_t windowEnd(std::string_view text, std::size_t from) {
  if (text.size() - from <= kWindowBytes)
    return text.size();
  for (std::size_t i = from + kWindowBytes; i < text.size(); ++i)
    if (isWordByte(text[i - 1]) && isWordByte(text[i]))
      return i;
  return text.size();
}

// A window as UTF-16, each invalid UTF-8 sequence one U+FFFD (its maximal ill-formed part, as
// U8_NEXT reads it, so that ByteOffsets walks the same units back). Never more units than bytes.
void convert(std::string_view window, std::vector<UChar> &units, std::int32_t &length) {
  if (units.size() < window.size() + 1)
    units.resize(window.size() + 1);
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(units.data(), static_cast<std::int32_t>(units.size()), &length,
                       window.data(), static_cast<std::int32_t>(window.size()), 0xFFFD, nullptr,
                       &status);
  if (U_FAILURE(status))
    throw std::runtime_error(std::string("could not read the text: ") + u_errorName(status));
}

// Turns rising UTF-16 offsets of a text into its UTF-8 byte offsets, walking forward once.
class ByteOffsets {
public:
  explicit ByteOffsets(std::string_view text)
      : bytes_(reinterpret_cast<const std::uint8_t *>(text.data())),
        length_(static_cast<std::int32_t>(text.size())) {}

  std::size_t at(std::size_t unit) {
    while (unit_ < unit && byte_ < length_) {
      if (bytes_[byte_] < 0x80) {
        ++byte_;
        ++unit_;
        continue;
      }
      UChar32 c;
      U8_NEXT(bytes_, byte_, length_, c);
      unit_ += c < 0 ? 1 : static_cast<std::size_t>(U16_LENGTH(c));
    }
    return static_cast<std::size_t>(byte_);
  }

private:
  const std::uint8_t *bytes_;
  std::int32_t length_;
  std::int32_t byte_ = 0;
  std::size_t unit_ = 0;
};

// Calls `found` with the byte range of every match of `pattern` in `text`, left to right,
// without overlap, window by window.
template <class Found>
void forEachMatch(const Pattern &pattern, std::string_view text, Found found) {
  if (text.size() > static_cast<std::size_t>(INT32_MAX / 2))
    throw std::length_error("text too long for regular-expression matching");
  UErrorCode status = U_ZERO_ERROR;
  const std::unique_ptr<icu::RegexMatcher> matcher(pattern.engine.regex->matcher(status));
  if (U_FAILURE(status) || !matcher)
    throw std::runtime_error(std::string("could not search the text: ") + u_errorName(status));
  std::vector<UChar> units;
  for (std::size_t from = 0, end = 0; from < text.size(); from = end) {
    end = windowEnd(text, from);
    const std::string_view window = text.substr(from, end - from);
    std::int32_t length = 0;
    convert(window, units, length);
    const icu::UnicodeString alias(false, units.data(), length);
    matcher->reset(alias);
    ByteOffsets offsets(window);
    while (matcher->find(status) && U_SUCCESS(status)) {
      const std::int32_t start = matcher->start(status);
      const std::int32_t stop = matcher->end(status);
      if (U_FAILURE(status))
        return;
      const std::size_t startByte = from + offsets.at(static_cast<std::size_t>(start));
      found(OffsetRange{startByte, from + offsets.at(static_cast<std::size_t>(stop))});
    }
    if (U_FAILURE(status))
      return;
  }
}

// Calls `piece` with each piece of the text, untrimmed: the text between two cuts for lines and
// paragraphs, the text up to the end of each end's match (and the rest) for sentences.
template <class Piece> void forEachPiece(Segment::Mode mode, std::string_view text, Piece piece) {
  std::size_t from = 0;
  switch (mode) {
  case Segment::Mode::lines:
  case Segment::Mode::paragraphs:
    forEachMatch(mode == Segment::Mode::lines ? lineBreak() : blankLine(), text,
                 [&](OffsetRange range) {
                   piece(text.substr(from, range.start - from));
                   from = range.end;
                 });
    piece(text.substr(from));
    return;
  case Segment::Mode::sentences: {
    bool any = false;
    forEachMatch(sentenceEnd(), text, [&](OffsetRange range) {
      piece(text.substr(from, range.end - from));
      from = range.end;
      any = true;
    });
    if (from < text.size() || !any)
      piece(text.substr(from));
    return;
  }
  }
}

// At least the number of pieces the mode can give: every cut holds one of these bytes (a line
// break's, or an end mark's), so reserving this many spares the result its regrowth.
std::size_t pieceBound(Segment::Mode mode, std::string_view text) {
  const auto counted = [text](auto isCut) {
    std::size_t count = 1;
    for (const char c : text)
      count += isCut(static_cast<unsigned char>(c)) ? 1 : 0;
    return count;
  };
  switch (mode) {
  case Segment::Mode::lines:
    return counted([](unsigned char c) {
      return (c >= '\n' && c <= '\r') || c == 0x85 || c == 0xA8 || c == 0xA9;
    });
  case Segment::Mode::sentences:
    return counted([](unsigned char c) { return c == '.' || c == '!' || c == '?' || c == '\n'; });
  case Segment::Mode::paragraphs:
    return counted([](unsigned char c) { return c == '\n'; });
  }
  return 1;
}

} // namespace

std::vector<std::string> Segment::sentences(std::string_view text) {
  std::vector<std::string> sentences;
  sentences.reserve(pieceBound(Mode::sentences, text));
  forEachPiece(Mode::sentences, text,
               [&](std::string_view sentence) { sentences.emplace_back(sentence); });
  return sentences;
}

std::vector<std::string> Segment::split(Mode mode, std::string_view text) {
  std::vector<std::string> pieces;
  pieces.reserve(pieceBound(mode, text));
  forEachPiece(mode, text, [&](std::string_view piece) {
    if (const std::string_view trimmed = internal::trimWhiteSpace(piece); !trimmed.empty())
      pieces.emplace_back(trimmed);
  });
  return pieces;
}

} // namespace vkl::flows
