// Text as the Python that chat templates are written for sees it: code points, its white space,
// its case changes and line boundaries.

#include "LanguageModel/Internal/TemplateText.hpp"

#include "PlatformSupport/UTF8.hpp"

#include <unicode/casemap.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace vkl::lm::detail {
namespace {

bool isCased(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASED); }
bool isCaseIgnorable(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASE_IGNORABLE);
}

// Python's per-character case changes (title, capitalize): the full mappings, with its rule for
// a final capital sigma, which looks at the whole text.
class CaseMapper {
public:
  explicit CaseMapper(const std::vector<char32_t> &codes) : codes_(codes) {
    const std::size_t n = codes.size();
    casedBefore_.assign(n, false);
    casedAfter_.assign(n, false);
    bool cased = false;
    for (std::size_t i = 0; i < n; ++i) {
      casedBefore_[i] = cased;
      if (!isCaseIgnorable(codes[i]))
        cased = isCased(codes[i]);
    }
    cased = false;
    for (std::size_t i = n; i-- > 0;) {
      casedAfter_[i] = cased;
      if (!isCaseIgnorable(codes[i]))
        cased = isCased(codes[i]);
    }
  }

  void title(std::size_t i, std::string &out) const {
    map(i, out,
        [](const UChar *source, int32_t length, UChar *target, int32_t capacity,
           UErrorCode &status) {
          return icu::CaseMap::toTitle("",
                                       U_TITLECASE_WHOLE_STRING | U_TITLECASE_NO_BREAK_ADJUSTMENT |
                                           U_TITLECASE_NO_LOWERCASE,
                                       nullptr, source, length, target, capacity, nullptr, status);
        });
  }

  void lower(std::size_t i, std::string &out) const {
    if (codes_[i] == 0x03A3) {
      appendUTF8(out, casedBefore_[i] && !casedAfter_[i] ? char32_t{0x03C2} : char32_t{0x03C3});
      return;
    }
    map(i, out,
        [](const UChar *source, int32_t length, UChar *target, int32_t capacity,
           UErrorCode &status) {
          return icu::CaseMap::toLower("", 0, source, length, target, capacity, nullptr, status);
        });
  }

private:
  template <class Mapping> void map(std::size_t i, std::string &out, Mapping mapping) const {
    UChar source[2];
    int32_t length = 0;
    U16_APPEND_UNSAFE(source, length, static_cast<UChar32>(codes_[i]));
    UChar target[16];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t written = mapping(source, length, target, 16, status);
    if (U_FAILURE(status) || written > 16) {
      appendUTF8(out, codes_[i]);
      return;
    }
    icu::UnicodeString(false, target, written).toUTF8String(out);
  }

  const std::vector<char32_t> &codes_;
  std::vector<bool> casedBefore_;
  std::vector<bool> casedAfter_;
};

} // namespace

std::vector<char32_t> scalars(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  const auto *p = reinterpret_cast<const unsigned char *>(text.data());
  const auto *end = p + text.size();
  while (p < end)
    out.push_back(nextScalar(p));
  return out;
}

std::string fromScalars(const std::vector<char32_t> &codes, std::size_t begin, std::size_t end) {
  std::string out;
  for (std::size_t i = begin; i < end; ++i)
    appendUTF8(out, codes[i]);
  return out;
}

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
// Every text of a context is checked before anything decodes it, so runs of ASCII are skipped
// eight bytes at a time.
bool isWellFormedUTF8(std::string_view text) {
  const auto *p = reinterpret_cast<const unsigned char *>(text.data());
  const auto *end = p + text.size();
  while (p < end) {
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, sizeof word);
      if (word & 0x8080808080808080ULL)
        break;
      p += 8;
    }
    if (p >= end)
      break;
    const unsigned char lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    int length;
    unsigned char low = 0x80, high = 0xBF; // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      low = lead == 0xE0 ? 0xA0 : 0x80;
      high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      low = lead == 0xF0 ? 0x90 : 0x80;
      high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
      return false;
    }
    if (end - p < length || p[1] < low || p[1] > high)
      return false;
    for (int i = 2; i < length; ++i)
      if ((p[i] & 0xC0) != 0x80)
        return false;
    p += length;
  }
  return true;
}

std::size_t scalarCount(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text)
    count += !isContinuation(c);
  return count;
}

// The byte offset of every code point, and the byte count last.
std::vector<std::size_t> scalarOffsets(std::string_view text) {
  std::vector<std::size_t> offsets;
  offsets.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!isContinuation(text[i]))
      offsets.push_back(i);
  offsets.push_back(text.size());
  return offsets;
}

// The code point at `index` (negative: from the end), found without decoding the whole text.
std::optional<std::string> scalarAt(const std::string &text, std::int64_t index) {
  if (index >= 0) {
    std::size_t at = 0;
    for (std::int64_t seen = 0; at < text.size(); ++at)
      if (!isContinuation(text[at]) && seen++ == index)
        break;
    if (at >= text.size())
      return std::nullopt;
    std::size_t end = at + 1;
    while (end < text.size() && isContinuation(text[end]))
      ++end;
    return text.substr(at, end - at);
  }
  std::size_t end = text.size();
  for (std::int64_t remaining = -index; end > 0;) {
    std::size_t start = end - 1;
    while (start > 0 && isContinuation(text[start]))
      --start;
    if (--remaining == 0)
      return text.substr(start, end - start);
    end = start;
  }
  return std::nullopt;
}

// The first `pattern` in `text` at or after `from`; linear time even for repetitive input.
std::size_t findBytes(std::string_view text, std::string_view pattern, std::size_t from) {
  if (from > text.size())
    return std::string::npos;
  if (pattern.empty())
    return from;
  const void *found =
      ::memmem(text.data() + from, text.size() - from, pattern.data(), pattern.size());
  return found ? static_cast<std::size_t>(static_cast<const char *>(found) - text.data())
               : std::string::npos;
}

bool isPythonSpace(char32_t c) {
  return u_isUWhiteSpace(static_cast<UChar32>(c)) || (c >= 0x1C && c <= 0x1F);
}

// Python's str.splitlines() boundaries.
bool isLineBoundary(char32_t c) {
  return c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E ||
         c == 0x85 || c == 0x2028 || c == 0x2029;
}

std::string stripText(std::string_view text, const std::optional<std::string> &chars,
                      StripSide side) {
  const auto codes = scalars(text);
  std::vector<char32_t> set = chars ? scalars(*chars) : std::vector<char32_t>{};
  std::sort(set.begin(), set.end());
  const auto strip = [&](char32_t c) {
    return chars ? std::binary_search(set.begin(), set.end(), c) : isPythonSpace(c);
  };
  std::size_t begin = 0, end = codes.size();
  if (side != StripSide::right)
    while (begin < end && strip(codes[begin]))
      ++begin;
  if (side != StripSide::left)
    while (end > begin && strip(codes[end - 1]))
      --end;
  return fromScalars(codes, begin, end);
}

std::string changeCase(std::string_view text, bool upper) {
  icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
  if (upper)
    unicode.toUpper(icu::Locale::getRoot());
  else
    unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

// str.title(): a cased character after an uncased one starts a word.
std::string pythonTitle(std::string_view text) {
  const auto codes = scalars(text);
  const CaseMapper mapper(codes);
  std::string out;
  bool previousCased = false;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (previousCased)
      mapper.lower(i, out);
    else
      mapper.title(i, out);
    previousCased = isCased(codes[i]);
  }
  return out;
}

// str.capitalize(): the first character in title case, the rest lower case.
std::string pythonCapitalize(std::string_view text) {
  const auto codes = scalars(text);
  const CaseMapper mapper(codes);
  std::string out;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (i == 0)
      mapper.title(i, out);
    else
      mapper.lower(i, out);
  }
  return out;
}

// The `title` filter: each piece between runs of white space and `-({[<` gets its first
// character upper-cased and the rest lower-cased.
std::string filterTitle(std::string_view text) {
  const auto codes = scalars(text);
  const auto separator = [](char32_t c) {
    return isPythonSpace(c) || c == '-' || c == '(' || c == '{' || c == '[' || c == '<';
  };
  std::string out;
  std::size_t i = 0;
  while (i < codes.size()) {
    std::size_t j = i;
    const bool separators = separator(codes[i]);
    while (j < codes.size() && separator(codes[j]) == separators)
      ++j;
    if (separators) {
      out += fromScalars(codes, i, j);
    } else {
      out += changeCase(fromScalars(codes, i, i + 1), true);
      out += changeCase(fromScalars(codes, i + 1, j), false);
    }
    i = j;
  }
  return out;
}

// str.islower() / str.isupper(): some cased character, and every cased one in that case.
bool hasOnlyCase(std::string_view text, bool upper) {
  bool cased = false;
  for (const char32_t c : scalars(text)) {
    if (!isCased(c))
      continue;
    cased = true;
    const bool inCase =
        u_hasBinaryProperty(static_cast<UChar32>(c), upper ? UCHAR_UPPERCASE : UCHAR_LOWERCASE);
    if (!inCase)
      return false;
  }
  return cased;
}

// str.splitlines(): the lines without their boundaries ("\r\n" is one).
std::vector<std::string> splitLines(std::string_view text) {
  const auto codes = scalars(text);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (!isLineBoundary(codes[i]))
      continue;
    lines.push_back(fromScalars(codes, start, i));
    if (codes[i] == '\r' && i + 1 < codes.size() && codes[i + 1] == '\n')
      ++i;
    start = i + 1;
  }
  if (start < codes.size())
    lines.push_back(fromScalars(codes, start, codes.size()));
  return lines;
}

} // namespace vkl::lm::detail
