/*
 * Counts and cuts UTF-8 text by grapheme cluster, and parses numbers without regard to the process
 * locale. Pure ASCII takes a byte-only route; other text is set on one ICU break iterator per
 * thread through a scope object, and characters of TextLayout steps in when ICU fails. Since that
 * iterator is shared, two scope objects must not be in use at once on one thread.
 */
#include "VelkorClipping/Internal/TextUnits.hpp"

#include "VelkorCLI/Terminal/TextLayout.hpp"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <locale.h>
#include <memory>
#include <string>

namespace vkl::clipping {
namespace {

bool isASCII(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Creating a break iterator costs far more than counting a caption line, so each thread keeps
// one. Absent when ICU cannot make one; the callers then fall back to TextLayout.
icu::BreakIterator *sharedIterator() {
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> made(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    return U_FAILURE(status) ? nullptr : std::move(made);
  }();
  return iterator.get();
}

// The UTF-8 text set on the thread's iterator for the length of a scope.
class IteratedText {
public:
  explicit IteratedText(std::string_view text) : iterator_(sharedIterator()) {
    if (!iterator_)
      return;
    UErrorCode status = U_ZERO_ERROR;
    // The length is passed explicitly, so the text needs no terminating NUL.
    utext_openUTF8(&utext_, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_SUCCESS(status))
      iterator_->setText(&utext_, status);
    if (U_FAILURE(status))
      iterator_ = nullptr;
  }
  // The iterator outlives this object and may still refer to the caller's bytes, so it must not be
  // used again before another text is set.
  ~IteratedText() { utext_close(&utext_); }
  IteratedText(const IteratedText &) = delete;
  IteratedText &operator=(const IteratedText &) = delete;

  icu::BreakIterator *iterator() const { return iterator_; }

private:
  UText utext_ = UTEXT_INITIALIZER;
  icu::BreakIterator *iterator_;
};

} // namespace

std::size_t characterCount(std::string_view text) {
  if (isASCII(text)) {
    // Among ASCII characters only a carriage return before a line feed joins another one.
    std::size_t joined = 0;
    // For example "a\r\nb" has 4 bytes and one joined pair, so it counts 3.
    for (std::size_t i = 1; i < text.size(); ++i)
      joined += text[i - 1] == '\r' && text[i] == '\n';
    return text.size() - joined;
  }
  IteratedText iterated(text);
  icu::BreakIterator *iterator = iterated.iterator();
  if (!iterator)
    return characters(text).size();
  std::size_t count = 0;
  iterator->first();
  // Each step lands on the boundary after one cluster, so the steps are the count; "e" with a
  // combining accent takes one.
  while (iterator->next() != icu::BreakIterator::DONE)
    ++count;
  return count;
}

std::string_view lastCharacter(std::string_view text) {
  if (text.empty())
    return text;
  if (isASCII(text)) {
    const bool crlf = text.size() >= 2 && text.substr(text.size() - 2) == "\r\n";
    return text.substr(text.size() - (crlf ? 2 : 1));
  }
  IteratedText iterated(text);
  icu::BreakIterator *iterator = iterated.iterator();
  if (!iterator) {
    const auto all = characters(text);
    return all.back();
  }
  // The last boundary before the end starts the last cluster. Boundaries in a UTF-8 UText are byte
  // offsets, so the result can go straight into substr.
  const int32_t start = iterator->preceding(static_cast<int32_t>(text.size()));
  if (start == icu::BreakIterator::DONE)
    return text;
  return text.substr(static_cast<std::size_t>(start));
}

bool endsWithOneOf(std::string_view text, std::string_view set) {
  if (text.empty() || set.find(text.back()) == std::string_view::npos)
    return false;
  // The byte may be the tail of a longer cluster: "\r\n" ends in "\n", but its last character has
  // two bytes and does not match.
  return lastCharacter(text).size() == 1;
}

std::optional<double> readDouble(std::string_view text) {
  // strtod skips leading white space by itself, so it must be refused here; trailing white space
  // fails the end check below.
  if (text.empty() || text.front() == ' ' || (text.front() >= '\t' && text.front() <= '\r'))
    return std::nullopt;
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t{});
  if (cLocale == locale_t{})
    return std::nullopt;
  const std::string copy(text);
  char *end = nullptr;
  const double value = strtod_l(copy.c_str(), &end, cLocale);
  // Parsing must consume the whole copy: "1.5x" stops at the "x" and is refused.
  if (end != copy.c_str() + copy.size())
    return std::nullopt;
  return value;
}

} // namespace vkl::clipping
