/*
 * Wraps ICU to split UTF-16 text into graphemes, change its case and classify scalars. Splitting
 * works either all at once or step by step through `GraphemeWalk`; both clone one prototype
 * iterator and fall back to single scalars without it. The pieces are views into the caller's
 * text, which must outlive them.
 */
#include "Blotti/Internal/TextUnits.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <memory>

namespace vkl::blotti {
namespace {

// The prototype is only cloned, never moved over a text, so threads can share it. A failed
// creation leaves null for the life of the process.
const icu::BreakIterator *characterPrototype() {
  static const std::unique_ptr<icu::BreakIterator> prototype = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    return U_SUCCESS(status) ? std::move(it) : nullptr;
  }();
  return prototype.get();
}

// ICU break iterators are not thread-safe; each thread keeps its own clone.
icu::BreakIterator *characterIterator() {
  thread_local std::unique_ptr<icu::BreakIterator> local(
      characterPrototype() ? characterPrototype()->clone() : nullptr);
  return local.get();
}

} // namespace

std::vector<std::u16string_view> graphemes(std::u16string_view text) {
  std::vector<std::u16string_view> out;
  if (text.empty()) {
    return out;
  }
  icu::BreakIterator *it = characterIterator();
  if (it == nullptr) {
    // Without break data every scalar stands alone.
    for (std::size_t i = 0; i < text.size();) {
      std::size_t len =
          (U16_IS_LEAD(text[i]) && i + 1 < text.size() && U16_IS_TRAIL(text[i + 1])) ? 2 : 1;
      out.push_back(text.substr(i, len));
      i += len;
    }
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  UText *ut = utext_openUChars(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  it->setText(ut, status);
  std::int32_t start = it->first();
  // Each boundary closes one grapheme and opens the next.
  for (std::int32_t end = it->next(); end != icu::BreakIterator::DONE; end = it->next()) {
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  utext_close(ut);
  return out;
}

// A walk's own iterator, so that `graphemes` may run during a walk.
struct GraphemeWalk::ICUState {
  UText *text = nullptr;
  std::unique_ptr<icu::BreakIterator> iterator;
  ~ICUState() {
    // The iterator reads through `text`, so it has to go before the text is closed; members would
    // be destroyed only after this body.
    iterator.reset();
    if (text)
      utext_close(text);
  }
};

GraphemeWalk::GraphemeWalk(std::u16string_view text) : text_(text) {}

// Defined here because destroying the state needs the complete `ICUState`.
GraphemeWalk::~GraphemeWalk() = default;

std::u16string_view GraphemeWalk::next() {
  if (at_ >= text_.size()) {
    return {};
  }
  const std::size_t start = at_;
  const char16_t unit = text_[start];
  // A following unit outside ASCII may be a combining mark that belongs to this character, so that
  // case is left to ICU. The end of the text counts as a boundary.
  const bool nextIsASCII = start + 1 >= text_.size() || text_[start + 1] < 0x80;
  if (unit < 0x80 && nextIsASCII) {
    // Between two ASCII units there is always a boundary, but inside CR LF.
    at_ = start + 1 < text_.size() && unit == u'\r' && text_[start + 1] == u'\n' ? start + 2
                                                                                 : start + 1;
    return text_.substr(start, at_ - start);
  }
  // The iterator is created on first need, so a purely ASCII text never pays for it.
  if (!icu_) {
    icu_ = std::make_unique<ICUState>();
    if (characterPrototype())
      icu_->iterator.reset(characterPrototype()->clone());
    if (icu_->iterator) {
      UErrorCode status = U_ZERO_ERROR;
      icu_->text =
          utext_openUChars(nullptr, text_.data(), static_cast<int64_t>(text_.size()), &status);
      icu_->iterator->setText(icu_->text, status);
      // ICU calls do nothing once the status holds a failure, so one check covers both opening and
      // setting the text.
      if (U_FAILURE(status)) {
        icu_->iterator = nullptr;
      }
    }
  }
  std::size_t end = 0;
  if (icu_->iterator) {
    // Asking from `start` works even though the ASCII path moves on without the iterator.
    const std::int32_t following = icu_->iterator->following(static_cast<std::int32_t>(start));
    end =
        following == icu::BreakIterator::DONE ? text_.size() : static_cast<std::size_t>(following);
  } else {
    // Without break data every scalar stands alone, as in `graphemes`.
    end =
        start +
        ((U16_IS_LEAD(unit) && start + 1 < text_.size() && U16_IS_TRAIL(text_[start + 1])) ? 2 : 1);
  }
  // Guarantees progress by at least one unit.
  at_ = std::max(end, start + 1);
  return text_.substr(start, at_ - start);
}

std::u16string lowercased(std::u16string_view text) {
  icu::UnicodeString s(false, text.data(), static_cast<std::int32_t>(text.size()));
  icu::UnicodeString copy(s);
  // The root locale keeps the result independent of the user's language: "I" becomes "i" even on a
  // Turkish system.
  copy.toLower(icu::Locale::getRoot());
  return std::u16string(copy.getBuffer(), copy.length());
}

std::u16string uppercased(std::u16string_view text) {
  icu::UnicodeString copy(text.data(), static_cast<std::int32_t>(text.size()));
  // The result can be longer than the input: "ß" becomes "SS".
  copy.toUpper(icu::Locale::getRoot());
  return std::u16string(copy.getBuffer(), copy.length());
}

char32_t firstScalar(std::u16string_view text) {
  if (text.empty()) {
    return 0xFFFD;
  }
  char16_t u = text[0];
  // A valid pair is joined into one scalar: 0xD83D and 0xDE00 give 0x1F600. An empty text or a
  // lone surrogate gives 0xFFFD, which is not a letter.
  if (U16_IS_LEAD(u) && text.size() > 1 && U16_IS_TRAIL(text[1])) {
    return U16_GET_SUPPLEMENTARY(u, text[1]);
  }
  if (U16_IS_SURROGATE(u)) {
    return 0xFFFD;
  }
  return u;
}

bool isLetterScalar(char32_t scalar) {
  return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_ALPHABETIC);
}

} // namespace vkl::blotti
