#include "Blotti/Internal/TextUnits.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <memory>

namespace vkl::blotti {
namespace {

// ICU break iterators are not thread-safe; each thread keeps its own clone.
icu::BreakIterator *characterIterator() {
  static const std::unique_ptr<icu::BreakIterator> prototype = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    return U_SUCCESS(status) ? std::move(it) : nullptr;
  }();
  thread_local std::unique_ptr<icu::BreakIterator> local(prototype ? prototype->clone() : nullptr);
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
  for (std::int32_t end = it->next(); end != icu::BreakIterator::DONE; end = it->next()) {
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  utext_close(ut);
  return out;
}

std::u16string lowercased(std::u16string_view text) {
  icu::UnicodeString s(false, text.data(), static_cast<std::int32_t>(text.size()));
  icu::UnicodeString copy(s);
  copy.toLower(icu::Locale::getRoot());
  return std::u16string(copy.getBuffer(), copy.length());
}

std::u16string uppercased(std::u16string_view text) {
  icu::UnicodeString copy(text.data(), static_cast<std::int32_t>(text.size()));
  copy.toUpper(icu::Locale::getRoot());
  return std::u16string(copy.getBuffer(), copy.length());
}

char32_t firstScalar(std::u16string_view text) {
  if (text.empty()) {
    return 0xFFFD;
  }
  char16_t u = text[0];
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
