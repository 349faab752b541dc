/*
 * Groups timed words into numbered sentences. Sentence::sentences appends each word to a pending
 * text, has CharacterScanner trim and count that text, and closes the sentence once its length
 * reaches a threshold that depends on the last character. The scanner works on ICU grapheme
 * clusters, so the limits count what a reader sees as characters rather than bytes. Words are
 * converted from UTF-8 on the way in and finished sentences back on the way out.
 */
#include "Transcript/Sentence.hpp"

#include "Transcript/Internal/RaisedEnd.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <optional>
#include <utility>

namespace vkl {
namespace {

// A sentence ends early after one of these, once it is this many characters long.
constexpr std::int64_t kPunctuatedMinimumCharacters = 2;
const char16_t *const kSentenceEnds[] = {u".", u"!", u"?", u"\u2026"};

// For a text that is all whitespace the fields keep their defaults: empty strings and a count of
// 0.
struct TrimmedText {
  icu::UnicodeString text;
  std::int64_t characters = 0; // extended grapheme clusters
  icu::UnicodeString lastCharacter;
};

// Trims texts by character (a character is whitespace when its first code point has the
// White_Space property) and counts their characters.
class CharacterScanner {
public:
  // The root locale keeps the character boundaries independent of the user's language settings.
  CharacterScanner() {
    UErrorCode status = U_ZERO_ERROR;
    iterator_.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !iterator_)
      throw std::bad_alloc();
  }

  // The substrings may share the buffer of `text`, so a result must be used before that text is
  // changed. boundaries_ is overwritten by each call, so one scanner must not serve several
  // threads.
  TrimmedText trim(const icu::UnicodeString &text) {
    boundaries_.clear();
    iterator_->setText(text);
    for (std::int32_t b = iterator_->first(); b != icu::BreakIterator::DONE; b = iterator_->next())
      boundaries_.push_back(b);
    // boundaries_ holds 0 and the length; character k spans boundaries_[k] to boundaries_[k+1].
    const std::size_t characters = boundaries_.empty() ? 0 : boundaries_.size() - 1;
    const auto whitespace = [&](std::size_t k) {
      return u_hasBinaryProperty(text.char32At(boundaries_[k]), UCHAR_WHITE_SPACE) != 0;
    };
    std::size_t first = 0;
    while (first < characters && whitespace(first))
      ++first;
    std::size_t last = characters;
    while (last > first && whitespace(last - 1))
      --last;
    TrimmedText result;
    if (first == last)
      return result;
    result.text = text.tempSubStringBetween(boundaries_[first], boundaries_[last]);
    result.characters = static_cast<std::int64_t>(last - first);
    result.lastCharacter = text.tempSubStringBetween(boundaries_[last - 1], boundaries_[last]);
    return result;
  }

private:
  std::unique_ptr<icu::BreakIterator> iterator_;
  std::vector<std::int32_t> boundaries_;
};

// Compares the whole cluster, so a full stop carrying a combining mark does not count as an end.
bool endsSentence(const icu::UnicodeString &character) {
  return std::any_of(std::begin(kSentenceEnds), std::end(kSentenceEnds),
                     [&](const char16_t *end) { return character == icu::UnicodeString(end); });
}

icu::UnicodeString fromUTF8(const std::string &text) {
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

} // namespace

Sentence::Sentence(std::int64_t id_, std::string text_, double start_, double end_)
    : id(id_), text(std::move(text_)), start(start_), end(transcript::raisedEnd(start_, end_)) {}

std::vector<Sentence> Sentence::sentences(const std::vector<TimedWord> &words,
                                          std::int64_t runOnLimit) {
  CharacterScanner scanner;
  std::vector<Sentence> result;
  icu::UnicodeString pendingText;
  std::optional<double> pendingStart;
  double pendingEnd = 0;

  // Closes the pending sentence and resets all three pending values, whether or not a sentence was
  // stored. The id is the result's size, so a dropped sentence leaves no gap in the numbering,
  // which Clip::ranges relies on to find neighbours. The text is converted before pendingText is
  // cleared, as the trimmed copy may share its buffer.
  const auto take = [&] {
    const TrimmedText trimmed = scanner.trim(pendingText);
    if (!trimmed.text.isEmpty() && pendingStart) {
      std::string text;
      trimmed.text.toUTF8String(text);
      result.emplace_back(static_cast<std::int64_t>(result.size()), std::move(text), *pendingStart,
                          std::max(*pendingStart, pendingEnd));
    }
    pendingText.remove();
    pendingStart.reset();
    pendingEnd = 0;
  };

  for (const auto &word : words) {
    const icu::UnicodeString wordText = fromUTF8(word.text);
    // While no start is set, a blank word is skipped, so its times cannot open a sentence.
    if (!pendingStart && scanner.trim(wordText).text.isEmpty())
      continue;
    pendingText.append(wordText);
    if (std::isfinite(word.start) && std::isfinite(word.end) && word.start >= 0) {
      // The first usable word fixes the start, and each usable word moves the end.
      if (!pendingStart)
        pendingStart = word.start;
      pendingEnd = word.end;
    }
    const TrimmedText trimmed = scanner.trim(pendingText);
    if (trimmed.text.isEmpty())
      continue;
    // "Hi." has three characters and ends at once; a lone "." has one and stays open for the next
    // word. With a limit of 80, unpunctuated text closes at the first word that brings it to 80 or
    // more.
    const std::int64_t threshold =
        endsSentence(trimmed.lastCharacter) ? kPunctuatedMinimumCharacters : runOnLimit;
    if (trimmed.characters >= threshold)
      take();
  }
  // Stores the words left over when the input stops before a threshold is reached.
  take();
  return result;
}

} // namespace vkl
