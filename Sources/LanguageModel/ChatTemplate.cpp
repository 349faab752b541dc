// Rendering a parsed chat template: values with the semantics of the template language (and of
// the Python it is written for), scopes, statements, expressions, filters, tests and methods,
// and the limits that keep an untrusted template from running away.

#include "LanguageModel/ChatTemplate.hpp"

#include "LanguageModel/Internal/StackRoom.hpp"
#include "LanguageModel/Internal/TemplateSyntax.hpp"
#include "PlatformSupport/UTF8.hpp"

#include <unicode/casemap.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <sys/time.h>

namespace vkl::lm {

struct ChatTemplate::Program {
  detail::Body body;
};

namespace detail {

const Value *findKey(const Map &map, const std::string &key) {
  for (const auto &entry : map)
    if (entry.first == key)
      return &entry.second;
  return nullptr;
}

namespace {

[[noreturn]] void fail(int line, const std::string &message) {
  throw ChatTemplateError("chat template line " + std::to_string(line) + ": " + message);
}

// ======== Text: code points, Python's white space and case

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
std::size_t findBytes(std::string_view text, std::string_view pattern, std::size_t from = 0) {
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

enum class StripSide { both, left, right };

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

// ======== Limits

// Work a text costs, in steps: reading it, making it (fresh memory costs more than reading),
// and work through the Unicode tables.
constexpr std::size_t bytesPerStep = 64;
constexpr std::size_t builtBytesPerStep = 16;
constexpr std::size_t unicodeBytesPerStep = 8;
// An item the template makes costs more than a step of reading: the fresh memory it takes
// (its value, often its text) is the larger part of the time. A loop's pass allocates nothing
// but does more than one step's work.
constexpr std::uint64_t stepsPerItem = 4;
constexpr std::uint64_t stepsPerPass = 2;
// Python's sandbox refuses ranges longer than this.
constexpr std::int64_t maxRangeLength = 100'000;
constexpr std::int64_t maxJSONIndent = 1024;

// What one render may spend: steps for the work it does, bytes for any text it builds, levels
// for how deeply anything nests. Shared by every walk of the render.
class Budget {
public:
  explicit Budget(const ChatTemplate::Limits &limits) : limits(limits) {}

  void step(int line, std::uint64_t count = 1) {
    steps_ += count;
    if (steps_ > limits.steps)
      fail(line, "the template ran more than " + std::to_string(limits.steps) + " steps");
  }
  void scan(int line, std::size_t bytes) { step(line, bytes / bytesPerStep); }
  void scanUnicode(int line, std::size_t bytes) { step(line, bytes / unicodeBytesPerStep); }

  void checkText(int line, std::size_t bytes) const {
    if (bytes > limits.outputBytes)
      fail(line, "the template built a text larger than " + std::to_string(limits.outputBytes) +
                     " bytes");
  }

  // One container further into a value: the level of the container being entered.
  void enter(int line, std::size_t level) const {
    if (level > static_cast<std::size_t>(limits.depth) || stackRunsLow())
      tooDeep(line);
  }
  [[noreturn]] void tooDeep(int line) const {
    fail(line, "a value nests too deep (more than " + std::to_string(limits.depth) + " levels)");
  }

  const ChatTemplate::Limits &limits;

private:
  std::uint64_t steps_ = 0;
};

// ======== Types, truth and numbers

std::string typeName(const Value &v) {
  switch (v.kind) {
  case Value::Kind::undefined:
    return "Undefined";
  case Value::Kind::none:
    return "NoneType";
  case Value::Kind::boolean:
    return "bool";
  case Value::Kind::integer:
    return "int";
  case Value::Kind::number:
    return "float";
  case Value::Kind::string:
    return "str";
  case Value::Kind::list:
    switch (v.form) {
    case Value::Form::list:
      return "list";
    case Value::Form::tuple:
      return "tuple";
    case Value::Form::range:
      return "range";
    case Value::Form::generator:
      return "generator";
    case Value::Form::keys:
      return "dict_keys";
    case Value::Form::values:
      return "dict_values";
    case Value::Form::items:
      return "dict_items";
    }
    return "list";
  case Value::Kind::map:
    return "dict";
  case Value::Kind::nameSpace:
    return "Namespace";
  case Value::Kind::macro:
    return "Macro";
  case Value::Kind::function:
    return "function";
  case Value::Kind::method:
    return "builtin_function_or_method";
  case Value::Kind::loop:
    return "LoopContext";
  }
  return "value";
}

// The items a list value has left: all of them, but a generator's unread ones.
std::size_t firstUnread(const Value &v) {
  return v.form == Value::Form::generator ? std::min(v.consumed(), v.list->size()) : 0;
}

bool truthy(const Value &v) {
  switch (v.kind) {
  case Value::Kind::undefined:
  case Value::Kind::none:
    return false;
  case Value::Kind::boolean:
    return v.boolean;
  case Value::Kind::integer:
    return v.integer != 0;
  case Value::Kind::number:
    return v.number != 0;
  case Value::Kind::string:
    return !v.str().empty();
  case Value::Kind::list:
    // A generator is an object, true whatever it holds.
    return v.form == Value::Form::generator || !v.list->empty();
  case Value::Kind::map:
    return !v.map->empty();
  default:
    return true;
  }
}

double asDouble(const Value &v) {
  return v.kind == Value::Kind::number    ? v.number
         : v.kind == Value::Kind::integer ? static_cast<double>(v.integer)
                                          : (v.boolean ? 1.0 : 0.0);
}

std::int64_t asInteger(const Value &v) {
  return v.kind == Value::Kind::integer ? v.integer : (v.boolean ? 1 : 0);
}

bool isIntegral(const Value &v) {
  return v.kind == Value::Kind::integer || v.kind == Value::Kind::boolean;
}

// Python's float // and %: from fmod, so that 1 // 0.1 is 9.0 as there.
std::pair<double, double> floatDivMod(double x, double y) {
  double mod = std::fmod(x, y);
  double div = (x - mod) / y;
  if (mod != 0) {
    if ((y < 0) != (mod < 0)) {
      mod += y;
      div -= 1.0;
    }
  } else {
    mod = std::copysign(0.0, y);
  }
  double floorDiv;
  if (div != 0) {
    floorDiv = std::floor(div);
    if (div - floorDiv > 0.5)
      floorDiv += 1.0;
  } else {
    floorDiv = std::copysign(0.0, x / y);
  }
  return {floorDiv, mod};
}

// Rounds `x` to `digits` decimals (negative: tens, hundreds …), halves to even, as Python's
// round() does: on the exact decimal value of the double.
double roundDecimal(double x, std::int64_t digits) {
  if (!std::isfinite(x) || digits > 323)
    return x;
  if (digits < -308)
    return std::copysign(0.0, x);
  // glibc prints the exact binary value; 1100 decimals hold every double's expansion.
  char exact[1500];
  std::snprintf(exact, sizeof exact, "%.1100f", std::fabs(x));
  std::string text = exact;
  const std::size_t point = text.find('.');
  std::string whole = text.substr(0, point), fraction = text.substr(point + 1);
  // Digits kept: the whole part and `digits` decimals (or fewer whole digits when negative).
  std::string number = whole + fraction;
  const std::int64_t keep = static_cast<std::int64_t>(whole.size()) + digits;
  if (keep < 0)
    return std::copysign(0.0, x);
  std::string kept = number.substr(0, static_cast<std::size_t>(keep));
  const std::string rest = number.substr(static_cast<std::size_t>(keep));
  bool up = false;
  if (!rest.empty() && rest[0] > '5')
    up = true;
  else if (!rest.empty() && rest[0] == '5')
    up = rest.find_first_not_of('0', 1) != std::string::npos ||
         (!kept.empty() && (kept.back() - '0') % 2 == 1);
  if (up) {
    std::size_t i = kept.size();
    while (i > 0 && kept[i - 1] == '9')
      kept[--i] = '0';
    if (i == 0)
      kept.insert(kept.begin(), '1');
    else
      ++kept[i - 1];
  }
  if (kept.empty())
    kept = "0";
  const std::string scientific = (x < 0 ? "-" : "") + kept + "e" + std::to_string(-digits);
  return std::strtod(scientific.c_str(), nullptr);
}

// ---- Python's int() and float() of a text

std::string_view trimPythonSpace(std::string_view text) {
  const auto codes = scalars(text);
  std::size_t begin = 0, end = codes.size();
  while (begin < end && isPythonSpace(codes[begin]))
    ++begin;
  while (end > begin && isPythonSpace(codes[end - 1]))
    --end;
  const auto offsets = scalarOffsets(text);
  return text.substr(offsets[begin], offsets[end] - offsets[begin]);
}

// Digits with single underscores between them; `digit` says which characters are digits.
template <class IsDigit>
std::optional<std::string> underscoredDigits(std::string_view text, IsDigit digit) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '_') {
      if (i == 0 || i + 1 >= text.size() || !digit(text[i - 1]) || !digit(text[i + 1]))
        return std::nullopt;
      continue;
    }
    if (!digit(text[i]))
      return std::nullopt;
    out.push_back(text[i]);
  }
  if (out.empty())
    return std::nullopt;
  return out;
}

int digitValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z')
    return c - 'A' + 10;
  return 99;
}

// int(text, base): none when Python raises ValueError; `overflow` when the value passes 64 bits.
std::optional<std::int64_t> parsePythonInt(std::string_view text, std::int64_t base,
                                           bool &overflow) {
  overflow = false;
  if (base != 0 && (base < 2 || base > 36))
    return std::nullopt;
  std::string_view s = trimPythonSpace(text);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  const auto prefixBase = [&](char letter) -> std::int64_t {
    return letter == 'x' || letter == 'X'   ? 16
           : letter == 'o' || letter == 'O' ? 8
           : letter == 'b' || letter == 'B' ? 2
                                            : 0;
  };
  if (s.size() > 2 && s[0] == '0' && prefixBase(s[1]) != 0 &&
      (base == 0 || base == prefixBase(s[1]))) {
    base = prefixBase(s[1]);
    s.remove_prefix(2);
    // "0x_1f": an underscore may follow the prefix.
    if (!s.empty() && s[0] == '_')
      s.remove_prefix(1);
  } else if (base == 0) {
    // Base 0 takes no leading zeros but for zero itself.
    const auto digits = underscoredDigits(s, [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || (digits->size() > 1 && (*digits)[0] == '0' &&
                    digits->find_first_not_of('0') != std::string::npos))
      return std::nullopt;
    base = 10;
  }
  const auto digits = underscoredDigits(s, [&](char c) { return digitValue(c) < base; });
  if (!digits)
    return std::nullopt;
  std::int64_t value = 0;
  for (const char c : *digits) {
    if (__builtin_mul_overflow(value, base, &value) ||
        __builtin_add_overflow(value, digitValue(c), &value)) {
      overflow = true;
      return std::nullopt;
    }
  }
  return negative ? -value : value;
}

// float(text): none when Python raises ValueError.
std::optional<double> parsePythonFloat(std::string_view text) {
  std::string_view s = trimPythonSpace(text);
  std::string sign;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    sign = s.substr(0, 1);
    s.remove_prefix(1);
  }
  std::string lower;
  for (const char c : s)
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "inf" || lower == "infinity")
    return sign == "-" ? -HUGE_VAL : HUGE_VAL;
  if (lower == "nan")
    return sign == "-" ? -std::nan("") : std::nan("");
  // Digits [. digits] [e [sign] digits], with underscores only between digits.
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = 0;
  const auto digitRun = [&](std::string &out) {
    const std::size_t start = i;
    while (i < s.size() && (isDigit(s[i]) || s[i] == '_'))
      ++i;
    if (i == start)
      return true;
    const auto digits = underscoredDigits(s.substr(start, i - start), isDigit);
    if (!digits)
      return false;
    out += *digits;
    return true;
  };
  std::string whole, fraction, exponent;
  if (!digitRun(whole))
    return std::nullopt;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digitRun(fraction))
      return std::nullopt;
  }
  if (whole.empty() && fraction.empty())
    return std::nullopt;
  std::string exponentSign;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
      exponentSign = s[i++];
    if (!digitRun(exponent) || exponent.empty())
      return std::nullopt;
  }
  if (i != s.size())
    return std::nullopt;
  const std::string number = sign + (whole.empty() ? "0" : whole) + "." + fraction +
                             (exponent.empty() ? "" : "e" + exponentSign + exponent);
  return std::strtod(number.c_str(), nullptr);
}

// ======== Printing as Python does

std::string pythonFloat(double d) {
  if (std::isnan(d))
    return "nan";
  if (std::isinf(d))
    return d > 0 ? "inf" : "-inf";
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::scientific);
  std::string scientific(buffer, result.ptr);
  // "d.ddde±XX": the shortest digits and the exponent.
  const auto e = scientific.find('e');
  std::string mantissa = scientific.substr(0, e);
  const int exponent = std::stoi(scientific.substr(e + 1));
  const bool negative = mantissa[0] == '-';
  if (negative)
    mantissa.erase(0, 1);
  std::string digits;
  for (const char c : mantissa)
    if (c != '.')
      digits.push_back(c);
  std::string out = negative ? "-" : "";
  if (exponent >= -4 && exponent < 16) {
    const int point = exponent + 1; // digits before the point
    if (point <= 0) {
      out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
      out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
             digits.substr(static_cast<std::size_t>(point));
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1)
    out += "." + digits.substr(1);
  char exponentText[16];
  std::snprintf(exponentText, sizeof exponentText, "e%c%02d", exponent < 0 ? '-' : '+',
                std::abs(exponent));
  return out + exponentText;
}

// Whether repr() shows the character as it is (str.isprintable()).
bool isPrintable(char32_t c) {
  if (c < 0x80)
    return c >= 0x20 && c != 0x7F;
  switch (u_charType(static_cast<UChar32>(c))) {
  case U_CONTROL_CHAR:
  case U_FORMAT_CHAR:
  case U_SURROGATE:
  case U_PRIVATE_USE_CHAR:
  case U_UNASSIGNED:
  case U_LINE_SEPARATOR:
  case U_PARAGRAPH_SEPARATOR:
  case U_SPACE_SEPARATOR:
    return false;
  default:
    return true;
  }
}

void quoteString(std::string_view text, std::string &out) {
  const bool single = text.find('\'') == std::string::npos || text.find('"') != std::string::npos;
  const char quote = single ? '\'' : '"';
  out += quote;
  for (const char32_t c : scalars(text)) {
    switch (c) {
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      if (c == static_cast<char32_t>(quote)) {
        out += '\\';
        out += quote;
      } else if (isPrintable(c)) {
        appendUTF8(out, c);
      } else {
        char buffer[16];
        if (c < 0x100)
          std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned>(c));
        else if (c < 0x10000)
          std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
        else
          std::snprintf(buffer, sizeof buffer, "\\U%08x", static_cast<unsigned>(c));
        out += buffer;
      }
    }
  }
  out += quote;
}

std::string rangeText(const Value &v) {
  const auto &[start, stop, step] = v.bounds();
  return "range(" + std::to_string(start) + ", " + std::to_string(stop) +
         (step != 1 ? ", " + std::to_string(step) : std::string()) + ")";
}

// str() and repr() of any value; `level` counts the containers around it.
class Printer {
public:
  Printer(Budget &budget, int line, std::string &out) : budget_(budget), line_(line), out_(out) {}

  void str(const Value &v, std::size_t level = 0) {
    switch (v.kind) {
    case Value::Kind::undefined:
      return;
    case Value::Kind::string:
      out_ += v.str();
      check();
      return;
    default:
      repr(v, level);
    }
  }

  void repr(const Value &v, std::size_t level) {
    budget_.step(line_);
    switch (v.kind) {
    case Value::Kind::undefined:
      out_ += level == 0 ? "" : "Undefined";
      return;
    case Value::Kind::none:
      out_ += "None";
      return;
    case Value::Kind::boolean:
      out_ += v.boolean ? "True" : "False";
      return;
    case Value::Kind::integer:
      out_ += std::to_string(v.integer);
      return;
    case Value::Kind::number:
      out_ += pythonFloat(v.number);
      return;
    case Value::Kind::string:
      budget_.scan(line_, v.str().size());
      quoteString(v.str(), out_);
      check();
      return;
    case Value::Kind::list:
      list(v, level + 1);
      return;
    case Value::Kind::map:
      budget_.enter(line_, level + 1);
      mapping(*v.map, level + 1);
      return;
    case Value::Kind::nameSpace:
      budget_.enter(line_, level + 1);
      out_ += "<Namespace ";
      mapping(*v.map, level + 1);
      out_ += ">";
      return;
    case Value::Kind::macro:
      out_ += "<Macro '" + v.macro()->name + "'>";
      return;
    case Value::Kind::function:
    case Value::Kind::method:
      out_ += "<function " + v.name() + ">";
      return;
    case Value::Kind::loop:
      out_ += "<LoopContext " + std::to_string(v.bounds()[0] + 1) + "/" +
              std::to_string(v.bounds()[1]) + ">";
      return;
    }
  }

private:
  void check() const { budget_.checkText(line_, out_.size()); }

  void items(const Value &v, std::size_t level) {
    for (std::size_t i = 0; i < v.list->size(); ++i) {
      if (i)
        out_ += ", ";
      repr((*v.list)[i], level);
      check();
    }
  }

  void list(const Value &v, std::size_t level) {
    budget_.enter(line_, level);
    switch (v.form) {
    case Value::Form::list:
      out_ += "[";
      items(v, level);
      out_ += "]";
      return;
    case Value::Form::tuple:
      out_ += "(";
      items(v, level);
      out_ += v.list->size() == 1 ? ",)" : ")";
      return;
    case Value::Form::range:
      out_ += rangeText(v);
      return;
    case Value::Form::generator:
      // Python shows the object's address: nothing a prompt could hold.
      fail(line_, "a generator cannot be printed; pass it through '| list' first");
    case Value::Form::keys:
    case Value::Form::values:
    case Value::Form::items:
      out_ += typeName(v) + "([";
      items(v, level);
      out_ += "])";
      return;
    }
  }

  void mapping(const Map &map, std::size_t level) {
    out_ += "{";
    for (std::size_t i = 0; i < map.size(); ++i) {
      if (i)
        out_ += ", ";
      quoteString(map[i].first, out_);
      out_ += ": ";
      repr(map[i].second, level);
      check();
    }
    out_ += "}";
  }

  Budget &budget_;
  int line_;
  std::string &out_;
};

// JSON as `tojson` writes it for chat templates: non-ASCII text kept, keys in their order.
void writeJSONString(std::string_view text, std::string &out) {
  out += '"';
  for (const char c : text) {
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    default:
      if (static_cast<unsigned char>(c) < 0x20) {
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned char>(c));
        out += buffer;
      } else {
        out += c;
      }
    }
  }
  out += '"';
}

class JSONWriter {
public:
  JSONWriter(Budget &budget, int line, std::optional<std::int64_t> indent, std::string &out)
      : budget_(budget), line_(line), indent_(indent), out_(out) {}

  void write(const Value &v, std::size_t level) {
    budget_.step(line_);
    switch (v.kind) {
    case Value::Kind::none:
      out_ += "null";
      return;
    case Value::Kind::boolean:
      out_ += v.boolean ? "true" : "false";
      return;
    case Value::Kind::integer:
      out_ += std::to_string(v.integer);
      return;
    case Value::Kind::number:
      out_ += std::isnan(v.number)   ? "NaN"
              : std::isinf(v.number) ? (v.number > 0 ? "Infinity" : "-Infinity")
                                     : pythonFloat(v.number);
      return;
    case Value::Kind::string:
      budget_.scan(line_, v.str().size());
      writeJSONString(v.str(), out_);
      check();
      return;
    case Value::Kind::list:
      if (v.form == Value::Form::list || v.form == Value::Form::tuple) {
        budget_.enter(line_, level + 1);
        container('[', ']', v.list->size(), level,
                  [&](std::size_t i) { write((*v.list)[i], level + 1); });
        return;
      }
      break;
    case Value::Kind::map:
      budget_.enter(line_, level + 1);
      container('{', '}', v.map->size(), level, [&](std::size_t i) {
        writeJSONString((*v.map)[i].first, out_);
        out_ += ": ";
        write((*v.map)[i].second, level + 1);
      });
      return;
    default:
      break;
    }
    fail(line_, "tojson: a value of type '" + typeName(v) + "' has no JSON form");
  }

private:
  void check() const { budget_.checkText(line_, out_.size()); }

  template <class Item>
  void container(char open, char close, std::size_t count, std::size_t level, Item item) {
    if (count == 0) {
      out_ += open;
      out_ += close;
      return;
    }
    out_ += open;
    for (std::size_t i = 0; i < count; ++i) {
      if (i)
        out_ += indent_ ? "," : ", ";
      newline(level + 1);
      item(i);
      check();
    }
    newline(level);
    out_ += close;
  }

  void newline(std::size_t level) {
    if (!indent_)
      return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(*indent_) * level, ' ');
  }

  Budget &budget_;
  int line_;
  std::optional<std::int64_t> indent_;
  std::string &out_;
};

// ======== Comparing

class Comparer {
public:
  Comparer(Budget &budget, int line) : budget_(budget), line_(line) {}

  bool equal(const Value &a, const Value &b, std::size_t level = 0) {
    budget_.step(line_);
    if (a.isNumber() && b.isNumber()) {
      if (a.kind != Value::Kind::number && b.kind != Value::Kind::number)
        return asInteger(a) == asInteger(b);
      return asDouble(a) == asDouble(b);
    }
    if (a.kind != b.kind)
      return false;
    switch (a.kind) {
    case Value::Kind::undefined:
    case Value::Kind::none:
      return true;
    case Value::Kind::string:
      budget_.scan(line_, std::min(a.str().size(), b.str().size()));
      return a.str() == b.str();
    case Value::Kind::list:
      if (a.form != b.form)
        return false;
      if (a.form == Value::Form::generator)
        return a.extra == b.extra;
      return sequencesEqual(*a.list, *b.list, level + 1);
    case Value::Kind::map:
      return mapsEqual(*a.map, *b.map, level + 1);
    case Value::Kind::nameSpace:
      return a.map == b.map;
    case Value::Kind::macro:
      return a.macro() == b.macro() && a.scope() == b.scope();
    case Value::Kind::loop:
      return a.extra == b.extra;
    default:
      return a.name() == b.name() && a.text == b.text && a.map == b.map;
    }
  }

  // <0, 0, >0 for values that have an order; an error for others, as Python's `<`.
  int order(const Value &a, const Value &b, std::size_t level = 0) {
    budget_.step(line_);
    if (a.isNumber() && b.isNumber()) {
      if (a.kind != Value::Kind::number && b.kind != Value::Kind::number)
        return asInteger(a) < asInteger(b) ? -1 : asInteger(a) > asInteger(b);
      const double x = asDouble(a), y = asDouble(b);
      return x < y ? -1 : x > y;
    }
    if (a.kind == Value::Kind::string && b.kind == Value::Kind::string) {
      budget_.scan(line_, std::min(a.str().size(), b.str().size()));
      // UTF-8 bytes sort as code points do.
      const int c = a.str().compare(b.str());
      return c < 0 ? -1 : c > 0;
    }
    if (a.kind == Value::Kind::list && b.kind == Value::Kind::list && a.form == b.form &&
        (a.form == Value::Form::list || a.form == Value::Form::tuple)) {
      budget_.enter(line_, level + 1);
      const List &x = *a.list, &y = *b.list;
      for (std::size_t i = 0; i < std::min(x.size(), y.size()); ++i)
        if (!equal(x[i], y[i], level + 1))
          return order(x[i], y[i], level + 1);
      return x.size() < y.size() ? -1 : x.size() > y.size();
    }
    fail(line_, "'<' is not supported between '" + typeName(a) + "' and '" + typeName(b) + "'");
  }

private:
  bool sequencesEqual(const List &a, const List &b, std::size_t level) {
    budget_.enter(line_, level);
    if (a.size() != b.size())
      return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!equal(a[i], b[i], level))
        return false;
    return true;
  }

  bool mapsEqual(const Map &a, const Map &b, std::size_t level) {
    budget_.enter(line_, level);
    if (a.size() != b.size())
      return false;
    std::unordered_map<std::string_view, const Value *> index;
    for (const auto &[key, value] : b)
      index.emplace(key, &value);
    budget_.step(line_, b.size());
    for (const auto &[key, value] : a) {
      const auto found = index.find(key);
      if (found == index.end() || !equal(value, *found->second, level))
        return false;
    }
    return true;
  }

  Budget &budget_;
  int line_;
};

// ======== Calls: arguments bound as Python binds them

struct Arguments {
  std::vector<Value> positional;
  std::vector<std::pair<std::string, Value>> keywords;
};

// The arguments of the callable `what` bound to its parameters `names`, by position and then
// by name. Too many arguments, an unknown name, a name given twice, or a name where the
// callable takes none (most of Python's string methods) is an error.
class Parameters {
public:
  Parameters(const Arguments &args, std::initializer_list<const char *> names,
             const std::string &what, int line, bool keywords = true)
      : names_(names), values_(names.size()) {
    if (args.positional.size() > names_.size())
      fail(line, what + " takes at most " + std::to_string(names_.size()) + " argument" +
                     (names_.size() == 1 ? "" : "s"));
    for (std::size_t i = 0; i < args.positional.size(); ++i)
      values_[i] = args.positional[i];
    if (!keywords && !args.keywords.empty())
      fail(line, what + " takes no keyword arguments");
    for (const auto &[key, value] : args.keywords) {
      const auto found =
          std::find_if(names_.begin(), names_.end(), [&](const char *name) { return key == name; });
      if (found == names_.end())
        fail(line, what + " has no parameter '" + key + "'");
      auto &slot = values_[static_cast<std::size_t>(found - names_.begin())];
      if (slot)
        fail(line, what + " got '" + key + "' twice");
      slot = value;
    }
  }

  // The argument, or none when it was not given.
  const std::optional<Value> &operator[](std::size_t i) const { return values_[i]; }
  // The argument, or `fallback`; a given `none` counts as not given where Python's default is
  // None.
  Value orDefault(std::size_t i, Value fallback) const {
    return values_[i] ? *values_[i] : std::move(fallback);
  }
  bool given(std::size_t i) const { return values_[i] && values_[i]->kind != Value::Kind::none; }

private:
  std::vector<const char *> names_;
  std::vector<std::optional<Value>> values_;
};

// ======== The renderer

struct Frame {
  std::unordered_map<std::string, Value> names;
  // Where a lookup goes on: the frame below, or for a macro's frame the frame it was defined
  // in, so that a macro sees what it was written beside and not its caller's names.
  std::size_t parent = std::string::npos;
  std::uint64_t serial = 0;
};

enum class LoopControl { none, breaking, continuing };

// The items iterating over a value gives: a shared list and where reading starts, so that
// looping over a long list copies none of it.
struct Items {
  std::shared_ptr<const List> list;
  std::size_t from = 0;

  std::size_t size() const { return list->size() - from; }
  bool empty() const { return size() == 0; }
  const Value &operator[](std::size_t i) const { return (*list)[from + i]; }
  List::const_iterator begin() const { return list->begin() + static_cast<std::ptrdiff_t>(from); }
  List::const_iterator end() const { return list->end(); }
  List copy() const { return List(begin(), end()); }
};

class Renderer {
public:
  explicit Renderer(const ChatTemplate::Limits &limits) : budget(limits) {}

  std::string run(const Body &body, const nlohmann::json &context);

  // ---- What filters, tests and methods use
  Budget budget;

  // A value from the JSON context; `level` counts the containers around it.
  Value fromJSON(const nlohmann::json &value, std::size_t level);
  // New containers, checked: within the depth limit and holding no namespace.
  Value makeList(List items, Value::Form form, int line);
  Value makeMap(Map entries, Value::Kind kind, int line);
  // A text the template built: bounded as the output is, and paid for by its length.
  Value builtText(std::string text, int line);
  std::string str(const Value &v, int line);
  // The items iterating over `v` gives (a generator's unread ones, which it then has read).
  Items iterate(const Value &v, int line);
  bool equal(const Value &a, const Value &b, int line) {
    return Comparer(budget, line).equal(a, b);
  }
  int order(const Value &a, const Value &b, int line) { return Comparer(budget, line).order(a, b); }
  bool contains(const Value &container, const Value &item, int line);
  [[noreturn]] void undefinedUse(const Value &v, int line) const;

  // `object.name` and `object[key]` with the sandbox's rules.
  Value attribute(const Value &object, const std::string &name, int line);
  Value item(const Value &object, const Value &key, int line);
  // An attribute path of the filters' `attribute=` ("a.b.0", or an index).
  Value attributePath(const Value &object, const Value &path, int line);

  Value applyFilter(const std::string &name, const Value &input, const Arguments &args, int line);
  bool applyTest(const std::string &name, const Value &input, const Arguments &args, int line);

private:
  // ---- Names and scopes
  Value lookup(const std::string &name) const;
  void assign(const std::string &name, Value value);
  void pushFrame(std::size_t parent);
  std::size_t frameOf(std::uint64_t serial, const std::string &macro, int line) const;
  void checkStack(int line) const;
  [[noreturn]] void tooDeep(int line) const;

  // ---- Statements
  void render(const Body &body, std::string &out);
  void execute(const Statement &s, std::string &out);
  void append(std::string &out, const std::string &text, int line);
  void setValue(const Statement &s, Value value);
  void bindTargets(const Statement &s, const Value &item);
  void runLoop(const Statement &s, std::string &out);
  void callBlock(const Statement &s, std::string &out);
  Value filterChain(const std::vector<ExpressionPtr> &filters, Value value);
  Value callMacro(const Value &callee, const Arguments &args, int line, const Value *caller);

  // ---- Expressions
  Value evaluate(const Expression &e);
  Arguments arguments(const Expression &e, std::size_t first);
  Value slice(const Expression &e);
  Value call(const Expression &e);
  Value callFunction(const Value &function, const Arguments &args, int line);
  Value negate(const Value &v, int line);
  Value binary(const Expression &e);
  Value arithmetic(const std::string &op, const Value &a, const Value &b, int line);
  Value power(const Value &a, const Value &b, int line);
  Value comparison(const Expression &e);

  // A deque, so that a loop may keep the places of its names while blocks inside it push
  // frames of their own.
  std::deque<Frame> frames_;
  std::uint64_t nextSerial_ = 1;
  int calls_ = 0;
  LoopControl control_ = LoopControl::none;
};

Value callMethod(Renderer &r, const Value &method, const Arguments &args, int line);
bool isMappingMethod(const std::string &name);
bool isStringMethod(const std::string &name);
// Whether Python's type of `v` has an attribute `name` that the sandbox does not give out.
bool isWithheldAttribute(const Value &v, const std::string &name);
// `loop.index` and the other attributes of a for block's loop.
Value loopAttribute(const Value &loop, const std::string &name, int line);

// ---- Values

std::string Renderer::run(const Body &body, const nlohmann::json &context) {
  if (!context.is_object())
    throw ChatTemplateError("chat template context: not an object");
  Frame globals;
  globals.serial = nextSerial_++;
  for (const char *name : {"raise_exception", "namespace", "range", "strftime_now"})
    globals.names[name] = Value::function(name);
  for (const auto &[key, value] : context.items())
    globals.names[key] = fromJSON(value, 0);
  frames_.push_back(std::move(globals));
  std::string out;
  render(body, out);
  return out;
}

Value Renderer::fromJSON(const nlohmann::json &value, std::size_t level) {
  const auto checkedText = [](const std::string &text) {
    if (!isWellFormedUTF8(text))
      throw ChatTemplateError("chat template context: a text is not valid UTF-8");
    return text;
  };
  const auto enter = [&] {
    if (level + 1 > static_cast<std::size_t>(budget.limits.depth) || stackRunsLow())
      throw ChatTemplateError("chat template context: a value nests too deep (more than " +
                              std::to_string(budget.limits.depth) + " levels)");
  };
  switch (value.type()) {
  case nlohmann::json::value_t::null:
    return Value::none();
  case nlohmann::json::value_t::boolean:
    return Value::of(value.get<bool>());
  case nlohmann::json::value_t::number_integer:
    return Value::of(value.get<std::int64_t>());
  case nlohmann::json::value_t::number_unsigned:
    if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return Value::of(value.get<double>());
    return Value::of(static_cast<std::int64_t>(value.get<std::uint64_t>()));
  case nlohmann::json::value_t::number_float:
    return Value::of(value.get<double>());
  case nlohmann::json::value_t::string:
    return Value::of(checkedText(value.get_ref<const std::string &>()));
  case nlohmann::json::value_t::array: {
    enter();
    List items;
    items.reserve(value.size());
    for (const auto &item : value)
      items.push_back(fromJSON(item, level + 1));
    return Value::of(std::move(items));
  }
  case nlohmann::json::value_t::object: {
    enter();
    Map entries;
    entries.reserve(value.size());
    for (const auto &[key, item] : value.items())
      entries.emplace_back(checkedText(key), fromJSON(item, level + 1));
    return Value::of(std::move(entries));
  }
  default:
    throw ChatTemplateError("chat template context: a value has no template form");
  }
}

// A namespace is the one value a template can change after making it. Kept out of every
// container, no value can come to hold itself or grow deeper than its depth says.
void checkStorable(const Value &v, int line) {
  if (v.kind == Value::Kind::nameSpace)
    fail(line, "a namespace cannot be put inside a list, a mapping or another namespace");
}

Value Renderer::makeList(List items, Value::Form form, int line) {
  budget.step(line, items.size() * stepsPerItem);
  for (const auto &item : items)
    checkStorable(item, line);
  Value v = Value::of(std::move(items), form);
  if (v.depth > budget.limits.depth)
    budget.tooDeep(line);
  return v;
}

Value Renderer::makeMap(Map entries, Value::Kind kind, int line) {
  budget.step(line, entries.size() * stepsPerItem);
  for (const auto &entry : entries)
    checkStorable(entry.second, line);
  Value v = Value::of(std::move(entries), kind);
  if (v.depth > budget.limits.depth)
    budget.tooDeep(line);
  return v;
}

Value Renderer::builtText(std::string text, int line) {
  budget.checkText(line, text.size());
  budget.step(line, text.size() / builtBytesPerStep);
  return Value::of(std::move(text));
}

std::string Renderer::str(const Value &v, int line) {
  std::string out;
  Printer(budget, line, out).str(v);
  return out;
}

// One character as a value; the ASCII ones are made once and shared.
Value character(std::string_view text) {
  static const auto ascii = [] {
    std::vector<std::shared_ptr<const std::string>> table;
    for (int c = 0; c < 128; ++c)
      table.push_back(std::make_shared<const std::string>(1, static_cast<char>(c)));
    return table;
  }();
  if (text.size() == 1 && static_cast<unsigned char>(text[0]) < 128)
    return Value::of(ascii[static_cast<unsigned char>(text[0])]);
  return Value::of(std::string(text));
}

Items Renderer::iterate(const Value &v, int line) {
  switch (v.kind) {
  case Value::Kind::undefined:
    return {std::make_shared<const List>(), 0};
  case Value::Kind::list: {
    const std::size_t from = firstUnread(v);
    budget.step(line, v.list->size() - from);
    if (v.form == Value::Form::generator)
      v.consumed() = v.list->size();
    return {v.list, from};
  }
  case Value::Kind::map: {
    budget.step(line, v.map->size() * stepsPerItem);
    List keys;
    keys.reserve(v.map->size());
    for (const auto &entry : *v.map)
      keys.push_back(Value::of(entry.first));
    return {std::make_shared<const List>(std::move(keys)), 0};
  }
  case Value::Kind::string: {
    // Paid for before the characters are made.
    const std::string_view text = v.str();
    budget.step(line, scalarCount(text) * stepsPerItem);
    List characters;
    characters.reserve(scalarCount(text));
    for (std::size_t i = 0; i < text.size();) {
      std::size_t end = i + 1;
      while (end < text.size() && isContinuation(text[end]))
        ++end;
      characters.push_back(character(text.substr(i, end - i)));
      i = end;
    }
    return {std::make_shared<const List>(std::move(characters)), 0};
  }
  default:
    fail(line, "'" + typeName(v) + "' object is not iterable");
  }
}

bool isHashable(const Value &v) {
  return !(
      v.kind == Value::Kind::map || v.kind == Value::Kind::nameSpace ||
      (v.kind == Value::Kind::list && (v.form == Value::Form::list || v.form == Value::Form::keys ||
                                       v.form == Value::Form::items)));
}

bool Renderer::contains(const Value &container, const Value &item, int line) {
  switch (container.kind) {
  case Value::Kind::string:
    if (item.kind != Value::Kind::string)
      fail(line, "'in <string>' needs a string on the left, not '" + typeName(item) + "'");
    budget.scan(line, container.str().size());
    return findBytes(container.str(), item.str()) != std::string::npos;
  case Value::Kind::list: {
    const List &items = *container.list;
    for (std::size_t i = firstUnread(container); i < items.size(); ++i)
      if (equal(items[i], item, line)) {
        if (container.form == Value::Form::generator)
          container.consumed() = i + 1;
        return true;
      }
    if (container.form == Value::Form::generator)
      container.consumed() = items.size();
    return false;
  }
  case Value::Kind::map:
    if (!isHashable(item))
      fail(line, "unhashable type: '" + typeName(item) + "'");
    budget.step(line, container.map->size() / 8);
    return item.kind == Value::Kind::string && findKey(*container.map, item.str());
  case Value::Kind::undefined:
    return false;
  default:
    fail(line, "argument of type '" + typeName(container) + "' is not iterable");
  }
}

void Renderer::undefinedUse(const Value &v, int line) const {
  fail(line, "'" + (v.name().empty() ? std::string("value") : v.name()) + "' is undefined");
}

Value methodOf(const Value &object, const std::string &name) {
  Value method;
  method.kind = Value::Kind::method;
  method.extraFields().name = name;
  method.text = object.text;
  method.map = object.map;
  return method;
}

Value Renderer::attribute(const Value &object, const std::string &name, int line) {
  if (object.isUndefined())
    undefinedUse(object, line);
  const bool withheld = (!name.empty() && name[0] == '_') || isWithheldAttribute(object, name);
  switch (object.kind) {
  case Value::Kind::map:
    if (isMappingMethod(name))
      return methodOf(object, name);
    if (withheld)
      fail(line, "unsupported method '" + name + "' of a mapping");
    budget.step(line, object.map->size() / 8);
    if (const Value *found = findKey(*object.map, name))
      return *found;
    return Value::undefinedNamed(name);
  case Value::Kind::nameSpace:
    if (!name.empty() && name[0] == '_')
      fail(line, "unsupported attribute '" + name + "' of a namespace");
    budget.step(line, object.map->size() / 8);
    if (const Value *found = findKey(*object.map, name))
      return *found;
    return Value::undefinedNamed(name);
  case Value::Kind::string:
    if (isStringMethod(name))
      return methodOf(object, name);
    if (withheld)
      fail(line, "unsupported method '" + name + "' of a string");
    return Value::undefinedNamed(name);
  case Value::Kind::loop:
    return loopAttribute(object, name, line);
  default:
    if (withheld)
      fail(line, "unsupported attribute '" + name + "' of a '" + typeName(object) + "'");
    // Python has no such attribute; the template language makes that an undefined value.
    return Value::undefinedNamed(name);
  }
}

Value loopAttribute(const Value &loop, const std::string &name, int line) {
  const auto [index, length, from] = loop.bounds();
  const auto item = [&](std::int64_t i, const char *what) {
    if (i < 0 || i >= length)
      return Value::undefinedNamed(what);
    return (*loop.list)[static_cast<std::size_t>(from + i)];
  };
  if (name == "index")
    return Value::of(index + 1);
  if (name == "index0")
    return Value::of(index);
  if (name == "revindex")
    return Value::of(length - index);
  if (name == "revindex0")
    return Value::of(length - index - 1);
  if (name == "first")
    return Value::of(index == 0);
  if (name == "last")
    return Value::of(index == length - 1);
  if (name == "length")
    return Value::of(length);
  if (name == "previtem")
    return item(index - 1, "previtem");
  if (name == "nextitem")
    return item(index + 1, "nextitem");
  if (name == "cycle" || name == "changed" || name == "depth" || name == "depth0" ||
      (!name.empty() && name[0] == '_'))
    fail(line, "unsupported attribute '" + name + "' of the loop");
  return Value::undefinedNamed(name);
}

Value Renderer::item(const Value &object, const Value &key, int line) {
  if (object.isUndefined())
    undefinedUse(object, line);
  if (object.isMapping() && key.kind == Value::Kind::string) {
    budget.step(line, object.map->size() / 8);
    if (const Value *found = findKey(*object.map, key.str()))
      return *found;
  }
  if (isIntegral(key)) {
    const std::int64_t index = asInteger(key);
    if (object.kind == Value::Kind::string) {
      budget.scan(line, static_cast<std::size_t>(std::min<std::int64_t>(
                            std::abs(index), static_cast<std::int64_t>(object.str().size()))));
      if (auto character = scalarAt(object.str(), index))
        return Value::of(std::move(*character));
      return Value::undefinedNamed("");
    }
    if (object.kind == Value::Kind::list &&
        (object.form == Value::Form::list || object.form == Value::Form::tuple ||
         object.form == Value::Form::range)) {
      const auto size = static_cast<std::int64_t>(object.list->size());
      const std::int64_t at = index < 0 ? index + size : index;
      if (at < 0 || at >= size)
        return Value::undefinedNamed("");
      return (*object.list)[static_cast<std::size_t>(at)];
    }
  }
  // Python's [] failed: the template language tries the attribute of that name.
  if (key.kind == Value::Kind::string && !object.isMapping())
    return attribute(object, key.str(), line);
  if (key.kind == Value::Kind::string && object.kind == Value::Kind::map)
    return attribute(object, key.str(), line);
  return Value::undefinedNamed(key.kind == Value::Kind::string ? key.str() : "");
}

Value Renderer::attributePath(const Value &object, const Value &path, int line) {
  if (path.kind != Value::Kind::string)
    return item(object, path, line);
  Value current = object;
  std::size_t from = 0;
  for (;;) {
    const std::size_t dot = path.str().find('.', from);
    const std::string part = path.str().substr(from, dot == std::string::npos ? dot : dot - from);
    const bool digits = !part.empty() && part.find_first_not_of("0123456789") == std::string::npos;
    bool overflow = false;
    const auto index = digits ? parsePythonInt(part, 10, overflow) : std::nullopt;
    current = item(current, index ? Value::of(*index) : Value::of(part), line);
    if (dot == std::string::npos)
      return current;
    from = dot + 1;
  }
}

// ---- Names and scopes

Value Renderer::lookup(const std::string &name) const {
  for (std::size_t i = frames_.size() - 1; i != std::string::npos; i = frames_[i].parent)
    if (const auto found = frames_[i].names.find(name); found != frames_[i].names.end())
      return found->second;
  return Value::undefinedNamed(name);
}

void Renderer::assign(const std::string &name, Value value) {
  frames_.back().names[name] = std::move(value);
}

void Renderer::pushFrame(std::size_t parent) {
  Frame frame;
  frame.parent = parent;
  frame.serial = nextSerial_++;
  frames_.push_back(std::move(frame));
}

std::size_t Renderer::frameOf(std::uint64_t serial, const std::string &macro, int line) const {
  for (std::size_t i = frames_.size(); i-- > 0;)
    if (frames_[i].serial == serial)
      return i;
  fail(line, "macro '" + macro + "' is called after the block that defined it has ended");
}

void Renderer::tooDeep(int line) const {
  fail(line, "the template nests too deep (more than " + std::to_string(budget.limits.depth) +
                 " levels)");
}

void Renderer::checkStack(int line) const {
  if (stackRunsLow())
    fail(line, "the template nests too deep for the stack of the thread rendering it");
}

// ---- Statements

void Renderer::render(const Body &body, std::string &out) {
  for (const auto &statement : body) {
    execute(*statement, out);
    if (control_ != LoopControl::none)
      return;
  }
}

void Renderer::append(std::string &out, const std::string &text, int line) {
  if (out.size() + text.size() > budget.limits.outputBytes)
    fail(line,
         "the template's output passes " + std::to_string(budget.limits.outputBytes) + " bytes");
  out += text;
}

void Renderer::execute(const Statement &s, std::string &out) {
  budget.step(s.line);
  checkStack(s.line);
  switch (s.kind) {
  case Statement::Kind::text:
    append(out, s.text, s.line);
    return;
  case Statement::Kind::output:
    append(out, str(evaluate(*s.expression), s.line), s.line);
    return;
  case Statement::Kind::ifBlock:
    for (const auto &[condition, body] : s.branches)
      if (truthy(evaluate(*condition))) {
        render(body, out);
        return;
      }
    render(s.otherwise, out);
    return;
  case Statement::Kind::forBlock:
    runLoop(s, out);
    return;
  case Statement::Kind::set:
    setValue(s, evaluate(*s.expression));
    return;
  case Statement::Kind::setBlock:
  case Statement::Kind::filterBlock: {
    std::string text;
    render(s.body, text);
    // A loop left from inside the block takes the block's text with it.
    if (control_ != LoopControl::none)
      return;
    Value value = filterChain(s.filters, builtText(std::move(text), s.line));
    if (s.kind == Statement::Kind::setBlock)
      assign(s.targets[0], std::move(value));
    else
      append(out, str(value, s.line), s.line);
    return;
  }
  case Statement::Kind::macro:
    assign(s.macro->name, Value::macroOf(s.macro.get(), frames_.back().serial));
    return;
  case Statement::Kind::callBlock:
    callBlock(s, out);
    return;
  case Statement::Kind::breakLoop:
    control_ = LoopControl::breaking;
    return;
  case Statement::Kind::continueLoop:
    control_ = LoopControl::continuing;
    return;
  }
}

void Renderer::setValue(const Statement &s, Value value) {
  if (s.attribute.empty()) {
    assign(s.targets[0], std::move(value));
    return;
  }
  const Value target = lookup(s.targets[0]);
  if (target.kind != Value::Kind::nameSpace)
    fail(s.line, "cannot set an attribute of '" + s.targets[0] + "', which is no namespace");
  checkStorable(value, s.line);
  budget.step(s.line, target.map->size() / 8);
  for (auto &entry : *target.map)
    if (entry.first == s.attribute) {
      entry.second = std::move(value);
      return;
    }
  target.map->emplace_back(s.attribute, std::move(value));
}

void Renderer::bindTargets(const Statement &s, const Value &item) {
  if (s.targets.size() == 1) {
    assign(s.targets[0], item);
    return;
  }
  const Items parts = iterate(item, s.line);
  if (parts.size() != s.targets.size())
    fail(s.line, "cannot unpack " + std::to_string(parts.size()) + " values into " +
                     std::to_string(s.targets.size()) + " names");
  for (std::size_t i = 0; i < s.targets.size(); ++i)
    assign(s.targets[i], parts[i]);
}

void Renderer::runLoop(const Statement &s, std::string &out) {
  Items items = iterate(evaluate(*s.expression), s.line);
  if (s.condition) {
    pushFrame(frames_.size() - 1);
    List kept;
    for (const auto &item : items) {
      budget.step(s.line);
      bindTargets(s, item);
      if (truthy(evaluate(*s.condition)))
        kept.push_back(item);
    }
    frames_.pop_back();
    items = {std::make_shared<const List>(std::move(kept)), 0};
  }
  const auto length = static_cast<std::int64_t>(items.size());
  // The else branch runs unless a pass reached the end of the body (break and continue skip
  // it), as the template language has it.
  bool completed = false;
  pushFrame(frames_.size() - 1);
  // The names a pass binds keep their places from pass to pass; only the values change.
  Value &loopSlot = frames_.back().names["loop"];
  Value *targetSlot = s.targets.size() == 1 ? &frames_.back().names[s.targets[0]] : nullptr;
  for (std::int64_t i = 0; i < length; ++i) {
    budget.step(s.line, stepsPerPass);
    {
      // Each pass has a scope of its own: what one sets, the next does not see, and the
      // macros it defines end with it.
      Frame &frame = frames_.back();
      if (frame.names.size() > s.targets.size() + 1)
        std::erase_if(frame.names, [&](const auto &entry) {
          return entry.first != "loop" &&
                 std::find(s.targets.begin(), s.targets.end(), entry.first) == s.targets.end();
        });
      frame.serial = nextSerial_++;
    }
    if (targetSlot)
      *targetSlot = items[static_cast<std::size_t>(i)];
    else
      bindTargets(s, items[static_cast<std::size_t>(i)]);
    // Moved on in place unless the template kept the last pass's `loop` somewhere.
    if (loopSlot.kind == Value::Kind::loop && loopSlot.extra.use_count() == 1)
      loopSlot.extra->bounds[0] = i;
    else
      loopSlot = Value::loopOf(items.list, items.from, i, length);
    render(s.body, out);
    if (control_ == LoopControl::breaking) {
      control_ = LoopControl::none;
      break;
    }
    completed = completed || control_ == LoopControl::none;
    control_ = LoopControl::none;
  }
  frames_.pop_back();
  if (!completed)
    render(s.otherwise, out);
}

void Renderer::callBlock(const Statement &s, std::string &out) {
  const Expression &call = *s.expression;
  const Value callee = evaluate(*call.operands[0]);
  if (callee.kind != Value::Kind::macro)
    fail(s.line, "a call block calls a macro, not a '" + typeName(callee) + "'");
  if (!callee.macro()->usesCaller)
    fail(s.line,
         "macro '" + callee.macro()->name + "' takes no call block: its body never calls caller()");
  const Value caller = Value::macroOf(s.macro.get(), frames_.back().serial);
  const Value result = callMacro(callee, arguments(call, 1), s.line, &caller);
  append(out, str(result, s.line), s.line);
}

Value Renderer::filterChain(const std::vector<ExpressionPtr> &filters, Value value) {
  for (const auto &filter : filters)
    value = applyFilter(filter->name, value, arguments(*filter, 1), filter->line);
  return value;
}

Value Renderer::callMacro(const Value &callee, const Arguments &args, int line,
                          const Value *caller) {
  const MacroDefinition &macro = *callee.macro();
  if (args.positional.size() > macro.parameters.size())
    fail(line, "macro '" + macro.name + "' takes " + std::to_string(macro.parameters.size()) +
                   " arguments");
  std::vector<std::optional<Value>> given(macro.parameters.size());
  for (std::size_t i = 0; i < args.positional.size(); ++i)
    given[i] = args.positional[i];
  for (const auto &[key, value] : args.keywords) {
    std::size_t i = 0;
    while (i < macro.parameters.size() && macro.parameters[i].first != key)
      ++i;
    if (i == macro.parameters.size())
      fail(line, "macro '" + macro.name + "' has no parameter '" + key + "'");
    if (given[i])
      fail(line, "macro '" + macro.name + "' got '" + key + "' twice");
    given[i] = value;
  }
  if (++calls_ > budget.limits.depth)
    tooDeep(line);
  pushFrame(frameOf(callee.scope(), macro.name, line));
  for (std::size_t i = 0; i < macro.parameters.size(); ++i) {
    const auto &[name, fallback] = macro.parameters[i];
    if (given[i])
      assign(name, std::move(*given[i]));
    else
      assign(name, fallback ? evaluate(*fallback) : Value::undefinedNamed(name));
  }
  if (caller)
    assign("caller", *caller);
  std::string text;
  render(macro.body, text);
  frames_.pop_back();
  --calls_;
  return builtText(std::move(text), line);
}

// ---- Expressions

Value Renderer::evaluate(const Expression &e) {
  budget.step(e.line);
  checkStack(e.line);
  switch (e.kind) {
  case Expression::Kind::literal:
    return e.value;
  case Expression::Kind::variable:
    return lookup(e.name);
  case Expression::Kind::attribute:
    return attribute(evaluate(*e.operands[0]), e.name, e.line);
  case Expression::Kind::subscript: {
    const Value object = evaluate(*e.operands[0]);
    return item(object, evaluate(*e.operands[1]), e.line);
  }
  case Expression::Kind::slice:
    return slice(e);
  case Expression::Kind::call:
    return call(e);
  case Expression::Kind::filter: {
    const Value input = evaluate(*e.operands[0]);
    return applyFilter(e.name, input, arguments(e, 1), e.line);
  }
  case Expression::Kind::test: {
    const Value input = evaluate(*e.operands[0]);
    const bool result = applyTest(e.name, input, arguments(e, 1), e.line);
    return Value::of(e.negated ? !result : result);
  }
  case Expression::Kind::logicalNot:
    return Value::of(!truthy(evaluate(*e.operands[0])));
  case Expression::Kind::negate:
    return negate(evaluate(*e.operands[0]), e.line);
  case Expression::Kind::binary:
    return binary(e);
  case Expression::Kind::comparison:
    return comparison(e);
  case Expression::Kind::conditional:
    if (truthy(evaluate(*e.operands[1])))
      return evaluate(*e.operands[0]);
    return e.operands[2] ? evaluate(*e.operands[2]) : Value::undefinedNamed("");
  case Expression::Kind::list:
  case Expression::Kind::tuple: {
    List items;
    items.reserve(e.operands.size());
    for (const auto &operand : e.operands)
      items.push_back(evaluate(*operand));
    return makeList(std::move(items),
                    e.kind == Expression::Kind::tuple ? Value::Form::tuple : Value::Form::list,
                    e.line);
  }
  case Expression::Kind::dict: {
    Map entries;
    std::unordered_map<std::string, std::size_t> index;
    for (std::size_t i = 0; i + 1 < e.operands.size(); i += 2) {
      const Value key = evaluate(*e.operands[i]);
      if (key.kind != Value::Kind::string)
        fail(e.line, "a mapping key must be a string, not '" + typeName(key) + "'");
      Value value = evaluate(*e.operands[i + 1]);
      // A key given twice keeps its first place and its last value.
      if (const auto [at, fresh] = index.emplace(key.str(), entries.size()); !fresh)
        entries[at->second].second = std::move(value);
      else
        entries.emplace_back(key.str(), std::move(value));
    }
    return makeMap(std::move(entries), Value::Kind::map, e.line);
  }
  }
  fail(e.line, "an unknown expression");
}

Arguments Renderer::arguments(const Expression &e, std::size_t first) {
  Arguments args;
  for (std::size_t i = first; i < e.operands.size(); ++i)
    args.positional.push_back(evaluate(*e.operands[i]));
  for (const auto &[key, value] : e.keywords)
    args.keywords.emplace_back(key, evaluate(*value));
  return args;
}

// Python's slice.indices(): the first index, the stop and the step for `size` items, and how
// many items they pick.
struct SliceIndices {
  std::int64_t start, stop, step, count;
};

SliceIndices sliceIndices(std::optional<std::int64_t> start, std::optional<std::int64_t> stop,
                          std::int64_t step, std::int64_t size) {
  const std::int64_t lower = step > 0 ? 0 : -1, upper = step > 0 ? size : size - 1;
  const auto adjust = [&](std::optional<std::int64_t> bound, std::int64_t fallback) {
    if (!bound)
      return fallback;
    std::int64_t value = *bound;
    if (value < 0) {
      value = value < -size ? lower : value + size;
      return std::max(value, lower);
    }
    return std::min(value, upper);
  };
  const std::int64_t from = adjust(start, step > 0 ? lower : upper);
  const std::int64_t to = adjust(stop, step > 0 ? upper : lower);
  std::int64_t count = 0;
  if (step > 0 && to > from)
    count = (to - from + step - 1) / step;
  else if (step < 0 && from > to)
    count = (from - to + (-step) - 1) / (-step);
  return {from, to, step, count};
}

Value Renderer::slice(const Expression &e) {
  const Value object = evaluate(*e.operands[0]);
  bool usable = true;
  const auto part = [&](std::size_t i) -> std::optional<std::int64_t> {
    if (!e.operands[i])
      return std::nullopt;
    const Value v = evaluate(*e.operands[i]);
    if (v.kind == Value::Kind::none)
      return std::nullopt;
    if (!isIntegral(v))
      usable = false;
    return asInteger(v);
  };
  const auto start = part(1), stop = part(2), stride = part(3);
  if (object.isUndefined())
    undefinedUse(object, e.line);
  if (stride && *stride == 0)
    fail(e.line, "a slice step cannot be zero");
  const bool sequence = object.kind == Value::Kind::string ||
                        (object.kind == Value::Kind::list &&
                         (object.form == Value::Form::list || object.form == Value::Form::tuple ||
                          object.form == Value::Form::range));
  // Python raises TypeError, which the template language turns into an undefined value.
  if (!usable || !sequence || (stride && *stride == INT64_MIN))
    return Value::undefinedNamed("");
  const std::int64_t step = stride.value_or(1);
  if (object.kind == Value::Kind::string) {
    budget.scan(e.line, object.str().size());
    const auto offsets = scalarOffsets(object.str());
    const auto picked =
        sliceIndices(start, stop, step, static_cast<std::int64_t>(offsets.size() - 1));
    std::string text;
    for (std::int64_t n = 0, i = picked.start; n < picked.count; ++n, i += step) {
      const auto at = static_cast<std::size_t>(i);
      text.append(object.str(), offsets[at], offsets[at + 1] - offsets[at]);
    }
    return builtText(std::move(text), e.line);
  }
  const List &items = *object.list;
  const auto picked = sliceIndices(start, stop, step, static_cast<std::int64_t>(items.size()));
  List result;
  result.reserve(static_cast<std::size_t>(picked.count));
  for (std::int64_t n = 0, i = picked.start; n < picked.count; ++n, i += step)
    result.push_back(items[static_cast<std::size_t>(i)]);
  Value sliced = makeList(std::move(result), object.form, e.line);
  if (object.form == Value::Form::range) {
    // A range's slice is a range, printed with the bounds Python computes.
    const auto first = object.bounds()[0], by = object.bounds()[2];
    __int128 from = static_cast<__int128>(first) + static_cast<__int128>(picked.start) * by;
    __int128 to = static_cast<__int128>(first) + static_cast<__int128>(picked.stop) * by;
    __int128 stepBy = static_cast<__int128>(by) * step;
    const auto fits = [](__int128 v) { return v >= INT64_MIN && v <= INT64_MAX; };
    if (!fits(from) || !fits(to) || !fits(stepBy))
      fail(e.line, "integer overflow in a range's slice");
    sliced.extraFields().bounds = {static_cast<std::int64_t>(from), static_cast<std::int64_t>(to),
                                   static_cast<std::int64_t>(stepBy)};
  }
  return sliced;
}

Value Renderer::call(const Expression &e) {
  const Value callee = evaluate(*e.operands[0]);
  const Arguments args = arguments(e, 1);
  switch (callee.kind) {
  case Value::Kind::macro:
    return callMacro(callee, args, e.line, nullptr);
  case Value::Kind::method:
    return callMethod(*this, callee, args, e.line);
  case Value::Kind::function:
    return callFunction(callee, args, e.line);
  case Value::Kind::undefined:
    fail(e.line, "'" + (callee.name().empty() ? std::string("value") : callee.name()) +
                     "' is undefined and cannot be called");
  default:
    fail(e.line, "a '" + typeName(callee) + "' cannot be called");
  }
}

// The local time as Python's datetime.now().strftime() gives it: %f its microseconds, %z and
// %Z empty (the time has no zone attached).
std::string strftimeNow(const std::string &format, Budget &budget, int line) {
  struct timeval now;
  ::gettimeofday(&now, nullptr);
  struct tm local;
  const time_t seconds = now.tv_sec;
  ::localtime_r(&seconds, &local);
  std::string out;
  std::string pending;
  const auto flush = [&] {
    if (pending.empty())
      return;
    // strftime gives 0 both for an empty result and for a full buffer: a marker tells them apart.
    const std::string withMarker = pending + "\x01";
    std::vector<char> buffer(withMarker.size() * 4 + 64);
    for (;;) {
      const std::size_t written =
          std::strftime(buffer.data(), buffer.size(), withMarker.c_str(), &local);
      if (written > 0) {
        out.append(buffer.data(), written - 1);
        break;
      }
      if (buffer.size() > budget.limits.outputBytes)
        budget.checkText(line, buffer.size());
      buffer.resize(buffer.size() * 2);
    }
    pending.clear();
  };
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size()) {
      const char directive = format[i + 1];
      if (directive == 'f' || directive == 'z' || directive == 'Z') {
        flush();
        if (directive == 'f') {
          char micro[8];
          std::snprintf(micro, sizeof micro, "%06ld", static_cast<long>(now.tv_usec));
          out += micro;
        }
        ++i;
        continue;
      }
      pending += format.substr(i, 2);
      ++i;
      continue;
    }
    pending += format[i];
  }
  flush();
  budget.checkText(line, out.size());
  return out;
}

Value Renderer::callFunction(const Value &function, const Arguments &args, int line) {
  const std::string &name = function.name();
  if (name == "raise_exception") {
    const Parameters p(args, {"message"}, "raise_exception()", line);
    throw ChatTemplateError(p[0] ? str(*p[0], line) : std::string("raise_exception"));
  }
  if (name == "namespace") {
    if (args.positional.size() > 1 ||
        (args.positional.size() == 1 && args.positional[0].kind != Value::Kind::map))
      fail(line, "namespace() takes one mapping and keyword arguments");
    Map entries;
    if (!args.positional.empty())
      entries = *args.positional[0].map;
    for (const auto &[key, value] : args.keywords) {
      if (auto found = std::find_if(entries.begin(), entries.end(),
                                    [&](const auto &entry) { return entry.first == key; });
          found != entries.end())
        found->second = value;
      else
        entries.emplace_back(key, value);
    }
    return makeMap(std::move(entries), Value::Kind::nameSpace, line);
  }
  if (name == "range") {
    if (!args.keywords.empty())
      fail(line, "range() takes no keyword arguments");
    if (args.positional.empty() || args.positional.size() > 3)
      fail(line, "range() takes one to three integers");
    for (const auto &v : args.positional)
      if (!isIntegral(v))
        fail(line, "range(): '" + typeName(v) + "' object cannot be interpreted as an integer");
    const auto number = [&](std::size_t i) { return asInteger(args.positional[i]); };
    const std::int64_t start = args.positional.size() > 1 ? number(0) : 0;
    const std::int64_t stop = args.positional.size() > 1 ? number(1) : number(0);
    const std::int64_t step = args.positional.size() > 2 ? number(2) : 1;
    if (step == 0)
      fail(line, "range() step cannot be zero");
    const __int128 span =
        step > 0 ? static_cast<__int128>(stop) - start : static_cast<__int128>(start) - stop;
    const __int128 by = step > 0 ? static_cast<__int128>(step) : -static_cast<__int128>(step);
    const __int128 count = span > 0 ? (span + by - 1) / by : 0;
    if (count > maxRangeLength)
      fail(line, "range() of more than " + std::to_string(maxRangeLength) + " numbers is refused");
    List items;
    items.reserve(static_cast<std::size_t>(count));
    for (__int128 i = 0; i < count; ++i)
      items.push_back(Value::of(static_cast<std::int64_t>(start + i * step)));
    Value range = makeList(std::move(items), Value::Form::range, line);
    range.extraFields().bounds = {start, stop, step};
    return range;
  }
  if (name == "strftime_now") {
    const Parameters p(args, {"format"}, "strftime_now()", line);
    if (!p[0] || p[0]->kind != Value::Kind::string)
      fail(line, "strftime_now() needs a format string");
    return Value::of(strftimeNow(p[0]->str(), budget, line));
  }
  fail(line, "a '" + typeName(function) + "' cannot be called");
}

Value Renderer::negate(const Value &v, int line) {
  if (v.kind == Value::Kind::number)
    return Value::of(-v.number);
  if (isIntegral(v) && asInteger(v) != INT64_MIN)
    return Value::of(-asInteger(v));
  if (v.isUndefined())
    undefinedUse(v, line);
  fail(line, "cannot negate a '" + typeName(v) + "'");
}

[[noreturn]] void badOperands(const std::string &op, const Value &a, const Value &b, int line) {
  fail(line,
       "unsupported operand types for " + op + ": '" + typeName(a) + "' and '" + typeName(b) + "'");
}

Value Renderer::binary(const Expression &e) {
  const std::string &op = e.name;
  if (op == "and") {
    Value left = evaluate(*e.operands[0]);
    return truthy(left) ? evaluate(*e.operands[1]) : left;
  }
  if (op == "or") {
    Value left = evaluate(*e.operands[0]);
    return truthy(left) ? left : evaluate(*e.operands[1]);
  }
  const Value a = evaluate(*e.operands[0]);
  const Value b = evaluate(*e.operands[1]);
  if (op == "~") {
    if (a.kind == Value::Kind::string && b.kind == Value::Kind::string)
      return arithmetic("+", a, b, e.line);
    std::string text = str(a, e.line);
    text += str(b, e.line);
    return builtText(std::move(text), e.line);
  }
  return arithmetic(op, a, b, e.line);
}

Value Renderer::arithmetic(const std::string &op, const Value &a, const Value &b, int line) {
  if (a.isUndefined())
    undefinedUse(a, line);
  if (b.isUndefined())
    undefinedUse(b, line);
  if (op == "+") {
    if (a.kind == Value::Kind::string && b.kind == Value::Kind::string) {
      budget.checkText(line, a.str().size() + b.str().size());
      std::string joined;
      joined.reserve(a.str().size() + b.str().size());
      joined += a.str();
      joined += b.str();
      return builtText(std::move(joined), line);
    }
    if (a.kind == Value::Kind::list && b.kind == Value::Kind::list && a.form == b.form &&
        (a.form == Value::Form::list || a.form == Value::Form::tuple)) {
      List items = *a.list;
      items.insert(items.end(), b.list->begin(), b.list->end());
      return makeList(std::move(items), a.form, line);
    }
  }
  if (op == "*" && (a.kind == Value::Kind::string) != (b.kind == Value::Kind::string)) {
    const Value &text = a.kind == Value::Kind::string ? a : b;
    const Value &times = a.kind == Value::Kind::string ? b : a;
    if (!isIntegral(times))
      badOperands(op, a, b, line);
    const std::int64_t n = std::max<std::int64_t>(0, asInteger(times));
    if (n > 0 && text.str().size() > budget.limits.outputBytes / static_cast<std::uint64_t>(n))
      budget.checkText(line, budget.limits.outputBytes + 1);
    std::string out;
    out.reserve(text.str().size() * static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i)
      out += text.str();
    return builtText(std::move(out), line);
  }
  if (op == "%" && a.kind == Value::Kind::string)
    fail(line, "formatting a string with '%' is not supported");
  if (!a.isNumber() || !b.isNumber())
    badOperands(op, a, b, line);
  if (op == "**")
    return power(a, b, line);
  if (op == "/") {
    if (asDouble(b) == 0)
      fail(line, "division by zero");
    return Value::of(asDouble(a) / asDouble(b));
  }
  if (a.kind != Value::Kind::number && b.kind != Value::Kind::number) {
    const std::int64_t x = asInteger(a), y = asInteger(b);
    std::int64_t r = 0;
    bool overflow = false;
    if (op == "+")
      overflow = __builtin_add_overflow(x, y, &r);
    else if (op == "-")
      overflow = __builtin_sub_overflow(x, y, &r);
    else if (op == "*")
      overflow = __builtin_mul_overflow(x, y, &r);
    else {
      if (y == 0)
        fail(line, op == "%" ? "modulo by zero" : "division by zero");
      if (x == INT64_MIN && y == -1) {
        overflow = op == "//";
      } else if (op == "//") {
        r = x / y;
        if ((x % y != 0) && ((x < 0) != (y < 0)))
          --r;
      } else {
        r = x % y;
        if (r != 0 && ((r < 0) != (y < 0)))
          r += y;
      }
    }
    if (overflow)
      fail(line, "integer overflow in '" + op + "'");
    return Value::of(r);
  }
  const double x = asDouble(a), y = asDouble(b);
  if (op == "+")
    return Value::of(x + y);
  if (op == "-")
    return Value::of(x - y);
  if (op == "*")
    return Value::of(x * y);
  if (y == 0)
    fail(line, op == "%" ? "modulo by zero" : "division by zero");
  const auto [quotient, remainder] = floatDivMod(x, y);
  return Value::of(op == "//" ? quotient : remainder);
}

Value Renderer::power(const Value &a, const Value &b, int line) {
  if (a.kind != Value::Kind::number && b.kind != Value::Kind::number && asInteger(b) >= 0) {
    std::int64_t result = 1, base = asInteger(a);
    for (std::int64_t e = asInteger(b); e > 0; e >>= 1) {
      if ((e & 1) && __builtin_mul_overflow(result, base, &result))
        fail(line, "integer overflow in '**'");
      if (e > 1 && __builtin_mul_overflow(base, base, &base))
        fail(line, "integer overflow in '**'");
    }
    return Value::of(result);
  }
  const double x = asDouble(a), y = asDouble(b);
  if (x == 0 && y < 0)
    fail(line, "0.0 cannot be raised to a negative power");
  if (x < 0 && std::isfinite(y) && y != std::floor(y))
    fail(line, "a negative number to a fractional power has no real value");
  const double r = std::pow(x, y);
  if (std::isinf(r) && std::isfinite(x) && std::isfinite(y))
    fail(line, "'**' overflows");
  return Value::of(r);
}

Value Renderer::comparison(const Expression &e) {
  Value left = evaluate(*e.operands[0]);
  for (std::size_t i = 0; i < e.ops.size(); ++i) {
    Value right = evaluate(*e.operands[i + 1]);
    const std::string &op = e.ops[i];
    bool result;
    if (op == "==")
      result = equal(left, right, e.line);
    else if (op == "!=")
      result = !equal(left, right, e.line);
    else if (op == "in")
      result = contains(right, left, e.line);
    else if (op == "notin")
      result = !contains(right, left, e.line);
    else {
      if (left.isUndefined())
        undefinedUse(left, e.line);
      if (right.isUndefined())
        undefinedUse(right, e.line);
      const int o = order(left, right, e.line);
      result = op == "<" ? o < 0 : op == ">" ? o > 0 : op == "<=" ? o <= 0 : o >= 0;
    }
    if (!result)
      return Value::of(false);
    left = std::move(right);
  }
  return Value::of(true);
}

// ======== Methods of strings and mappings

std::string textArgument(const Value &v, const std::string &what, int line) {
  if (v.kind != Value::Kind::string)
    fail(line, what + " must be a string, not '" + typeName(v) + "'");
  return v.str();
}

std::int64_t integerArgument(const Value &v, const std::string &what, int line) {
  if (!isIntegral(v))
    fail(line, what + " must be an integer, not '" + typeName(v) + "'");
  return asInteger(v);
}

// The code-point range [begin, end) of Python's optional start and end arguments.
std::pair<std::int64_t, std::int64_t> textBounds(const Parameters &p, std::size_t first,
                                                 std::int64_t size, const std::string &what,
                                                 int line) {
  const auto bound = [&](std::size_t i, std::int64_t fallback) {
    if (!p.given(i))
      return fallback;
    std::int64_t v = integerArgument(*p[i], what, line);
    if (v < 0)
      v = std::max<std::int64_t>(0, v + size);
    return std::min(v, size);
  };
  return {bound(first, 0), bound(first + 1, size)};
}

List splitText(Renderer &r, const std::string &text, const std::optional<std::string> &separator,
               std::int64_t limit, int line) {
  r.budget.scan(line, text.size());
  List parts;
  const auto add = [&](std::string part) {
    r.budget.step(line);
    parts.push_back(Value::of(std::move(part)));
  };
  if (separator) {
    if (separator->empty())
      fail(line, "split(): empty separator");
    std::size_t from = 0;
    for (;;) {
      const std::size_t at = limit < 0 || static_cast<std::int64_t>(parts.size()) < limit
                                 ? findBytes(text, *separator, from)
                                 : std::string::npos;
      if (at == std::string::npos) {
        add(text.substr(from));
        return parts;
      }
      add(text.substr(from, at - from));
      from = at + separator->size();
    }
  }
  // Runs of white space, none empty.
  const auto codes = scalars(text);
  std::size_t i = 0;
  while (i < codes.size()) {
    while (i < codes.size() && isPythonSpace(codes[i]))
      ++i;
    if (i >= codes.size())
      break;
    // Past the last split the rest is one piece, its trailing white space kept.
    if (limit >= 0 && static_cast<std::int64_t>(parts.size()) >= limit) {
      add(fromScalars(codes, i, codes.size()));
      break;
    }
    std::size_t j = i;
    while (j < codes.size() && !isPythonSpace(codes[j]))
      ++j;
    add(fromScalars(codes, i, j));
    i = j;
  }
  return parts;
}

std::string replaceText(Renderer &r, const std::string &text, const std::string &old,
                        const std::string &with, std::int64_t count, int line) {
  r.budget.scan(line, text.size());
  std::string out;
  if (old.empty()) {
    // Python puts the replacement before every character and after the last.
    const auto offsets = scalarOffsets(text);
    std::int64_t done = 0;
    for (std::size_t i = 0; i < offsets.size(); ++i) {
      if (count < 0 || done < count) {
        out += with;
        ++done;
      }
      if (i + 1 < offsets.size())
        out.append(text, offsets[i], offsets[i + 1] - offsets[i]);
      r.budget.checkText(line, out.size());
    }
    return out;
  }
  std::size_t from = 0;
  std::int64_t done = 0;
  for (std::size_t at = findBytes(text, old);
       at != std::string::npos && (count < 0 || done < count); at = findBytes(text, old, from)) {
    out.append(text, from, at - from);
    out += with;
    from = at + old.size();
    ++done;
    r.budget.checkText(line, out.size());
  }
  out.append(text, from);
  return out;
}

using MethodFunction = Value (*)(Renderer &r, const Value &self, const Arguments &args,
                                 const std::string &name, int line);

Value stripMethod(Renderer &r, const Value &self, const Arguments &args, const std::string &name,
                  int line) {
  const Parameters p(args, {"chars"}, "str." + name + "()", line, false);
  const StripSide side = name == "strip"    ? StripSide::both
                         : name == "lstrip" ? StripSide::left
                                            : StripSide::right;
  r.budget.scan(line, self.str().size());
  const auto chars =
      p.given(0)
          ? std::optional<std::string>(textArgument(*p[0], name + "(): the characters", line))
          : std::nullopt;
  return r.builtText(stripText(self.str(), chars, side), line);
}

Value splitMethod(Renderer &r, const Value &self, const Arguments &args, const std::string &,
                  int line) {
  const Parameters p(args, {"sep", "maxsplit"}, "str.split()", line);
  const auto separator =
      p.given(0) ? std::optional<std::string>(textArgument(*p[0], "split(): the separator", line))
                 : std::nullopt;
  const std::int64_t limit = p[1] ? integerArgument(*p[1], "split(): maxsplit", line) : -1;
  return r.makeList(splitText(r, self.str(), separator, limit, line), Value::Form::list, line);
}

Value affixMethod(Renderer &r, const Value &self, const Arguments &args, const std::string &name,
                  int line) {
  const std::string what = "str." + name + "()";
  const Parameters p(args, {"prefix", "start", "end"}, what, line, false);
  if (!p[0])
    fail(line, what + " needs an argument");
  List choices;
  if (p[0]->isList(Value::Form::tuple))
    choices = *p[0]->list;
  else if (p[0]->kind == Value::Kind::string)
    choices.push_back(*p[0]);
  else
    fail(line, what + " takes a string or a tuple of strings, not '" + typeName(*p[0]) + "'");
  std::string_view text = self.str();
  if (p[1] || p[2]) {
    r.budget.scan(line, text.size());
    const auto offsets = scalarOffsets(text);
    const auto [begin, end] =
        textBounds(p, 1, static_cast<std::int64_t>(offsets.size() - 1), what, line);
    if (begin > end)
      return Value::of(false);
    text = text.substr(offsets[static_cast<std::size_t>(begin)],
                       offsets[static_cast<std::size_t>(end)] -
                           offsets[static_cast<std::size_t>(begin)]);
  }
  for (const auto &choice : choices) {
    const std::string part = textArgument(choice, what, line);
    r.budget.scan(line, part.size());
    const bool found = name == "startswith" ? text.substr(0, part.size()) == part
                                            : text.size() >= part.size() &&
                                                  text.substr(text.size() - part.size()) == part;
    if (found)
      return Value::of(true);
  }
  return Value::of(false);
}

Value caseMethod(Renderer &r, const Value &self, const Arguments &args, const std::string &name,
                 int line) {
  const Parameters p(args, {}, "str." + name + "()", line);
  if (name == "title") {
    r.budget.step(line, self.str().size());
    return r.builtText(pythonTitle(self.str()), line);
  }
  r.budget.scanUnicode(line, self.str().size());
  return r.builtText(changeCase(self.str(), name == "upper"), line);
}

Value replaceMethod(Renderer &r, const Value &self, const Arguments &args, const std::string &,
                    int line) {
  const Parameters p(args, {"old", "new", "count"}, "str.replace()", line, false);
  if (!p[0] || !p[1])
    fail(line, "str.replace() needs two arguments");
  const std::string old = textArgument(*p[0], "replace(): the old text", line);
  const std::string with = textArgument(*p[1], "replace(): the new text", line);
  const std::int64_t count = p[2] ? integerArgument(*p[2], "replace(): count", line) : -1;
  return r.builtText(replaceText(r, self.str(), old, with, count, line), line);
}

// str.count() and str.find(), in code points.
Value searchMethod(Renderer &r, const Value &self, const Arguments &args, const std::string &name,
                   int line) {
  const std::string what = "str." + name + "()";
  const Parameters p(args, {"sub", "start", "end"}, what, line, false);
  if (!p[0])
    fail(line, what + " needs an argument");
  const std::string sub = textArgument(*p[0], what, line);
  const std::string &text = self.str();
  r.budget.scan(line, text.size());
  const auto offsets = scalarOffsets(text);
  const auto size = static_cast<std::int64_t>(offsets.size() - 1);
  std::int64_t begin = 0, end = size;
  if (p[1] || p[2]) {
    std::tie(begin, end) = textBounds(p, 1, size, what, line);
    // A start past the end finds nothing, not even the empty text.
    if (p.given(1)) {
      const std::int64_t raw = asInteger(*p[1]);
      if (raw > size)
        return Value::of(name == "find" ? std::int64_t{-1} : std::int64_t{0});
    }
  }
  if (begin > end)
    return Value::of(name == "find" ? std::int64_t{-1} : std::int64_t{0});
  const std::size_t from = offsets[static_cast<std::size_t>(begin)];
  const std::string_view range(text.data() + from, offsets[static_cast<std::size_t>(end)] - from);
  const auto codeIndex = [&](std::size_t byte) {
    return static_cast<std::int64_t>(std::lower_bound(offsets.begin(), offsets.end(), from + byte) -
                                     offsets.begin());
  };
  if (name == "find") {
    const std::size_t at = findBytes(range, sub);
    return Value::of(at == std::string::npos ? std::int64_t{-1} : codeIndex(at));
  }
  if (sub.empty())
    return Value::of(end - begin + 1);
  std::int64_t count = 0;
  for (std::size_t at = findBytes(range, sub); at != std::string::npos;
       at = findBytes(range, sub, at + sub.size()))
    ++count;
  return Value::of(count);
}

Value mappingMethod(Renderer &r, const Value &self, const Arguments &args, const std::string &name,
                    int line) {
  const Map &map = *self.map;
  if (name == "get") {
    const Parameters p(args, {"key", "default"}, "dict.get()", line, false);
    if (!p[0])
      fail(line, "dict.get() needs a key");
    r.budget.step(line, map.size() / 8);
    if (p[0]->kind == Value::Kind::string)
      if (const Value *found = findKey(map, p[0]->str()))
        return *found;
    return p.orDefault(1, Value::none());
  }
  const Parameters p(args, {}, "dict." + name + "()", line);
  List items;
  items.reserve(map.size());
  for (const auto &[key, value] : map) {
    if (name == "keys")
      items.push_back(Value::of(key));
    else if (name == "values")
      items.push_back(value);
    else
      items.push_back(Value::of(List{Value::of(key), value}, Value::Form::tuple));
  }
  const Value::Form form = name == "keys"     ? Value::Form::keys
                           : name == "values" ? Value::Form::values
                                              : Value::Form::items;
  return r.makeList(std::move(items), form, line);
}

struct MethodRow {
  const char *name;
  MethodFunction call;
};

const MethodRow stringMethods[] = {
    {"strip", stripMethod},     {"lstrip", stripMethod},     {"rstrip", stripMethod},
    {"split", splitMethod},     {"startswith", affixMethod}, {"endswith", affixMethod},
    {"upper", caseMethod},      {"lower", caseMethod},       {"title", caseMethod},
    {"replace", replaceMethod}, {"count", searchMethod},     {"find", searchMethod},
};

const MethodRow mappingMethods[] = {
    {"items", mappingMethod},
    {"keys", mappingMethod},
    {"values", mappingMethod},
    {"get", mappingMethod},
};

template <std::size_t N>
const MethodRow *findRow(const MethodRow (&rows)[N], const std::string &name) {
  for (const auto &row : rows)
    if (name == row.name)
      return &row;
  return nullptr;
}

bool isStringMethod(const std::string &name) { return findRow(stringMethods, name); }
bool isMappingMethod(const std::string &name) { return findRow(mappingMethods, name); }

Value callMethod(Renderer &r, const Value &method, const Arguments &args, int line) {
  const MethodRow *row =
      method.text ? findRow(stringMethods, method.name()) : findRow(mappingMethods, method.name());
  Value self;
  self.text = method.text;
  self.map = method.map;
  return row->call(r, self, args, method.name(), line);
}

// Attributes Python's types have that a template may not reach: the sandbox gives none of
// their methods out but those above.
bool isWithheldAttribute(const Value &v, const std::string &name) {
  static const std::unordered_set<std::string> strings = {
      "capitalize",   "casefold",     "center",   "encode",    "expandtabs",  "format",
      "format_map",   "index",        "isalnum",  "isalpha",   "isascii",     "isdecimal",
      "isdigit",      "isidentifier", "islower",  "isnumeric", "isprintable", "isspace",
      "istitle",      "isupper",      "join",     "ljust",     "maketrans",   "partition",
      "removeprefix", "removesuffix", "rfind",    "rindex",    "rjust",       "rpartition",
      "rsplit",       "splitlines",   "swapcase", "translate", "zfill"};
  static const std::unordered_set<std::string> lists = {
      "append",     "clear",   "copy",    "count", "extend", "index", "insert",
      "pop",        "remove",  "reverse", "sort",  "start",  "stop",  "step",
      "isdisjoint", "mapping", "send",    "throw", "close"};
  static const std::unordered_set<std::string> mappings = {
      "clear", "copy", "fromkeys", "pop", "popitem", "setdefault", "update"};
  static const std::unordered_set<std::string> numbers = {
      "as_integer_ratio", "bit_count", "bit_length", "conjugate", "denominator",
      "from_bytes",       "imag",      "numerator",  "real",      "to_bytes",
      "fromhex",          "hex",       "is_integer"};
  switch (v.kind) {
  case Value::Kind::string:
    return strings.count(name) > 0;
  case Value::Kind::list:
    return lists.count(name) > 0;
  case Value::Kind::map:
    return mappings.count(name) > 0;
  case Value::Kind::boolean:
  case Value::Kind::integer:
  case Value::Kind::number:
    return numbers.count(name) > 0;
  default:
    return false;
  }
}

// ======== Filters

using FilterFunction = Value (*)(Renderer &r, const Value &input, const Arguments &args, int line);

// The text of `v` as the template language's filters take it.
std::string textOf(Renderer &r, const Value &v, int line) { return r.str(v, line); }

Value filterAbs(Renderer &r, const Value &v, const Arguments &args, int line) {
  const Parameters p(args, {}, "abs", line);
  if (v.kind == Value::Kind::number)
    return Value::of(std::fabs(v.number));
  if (isIntegral(v) && asInteger(v) != INT64_MIN)
    return Value::of(std::abs(asInteger(v)));
  if (v.isUndefined())
    r.undefinedUse(v, line);
  fail(line, "abs: a '" + typeName(v) + "' has no absolute value");
}

Value filterBatch(Renderer &r, const Value &v, const Arguments &args, int line) {
  const Parameters p(args, {"linecount", "fill_with"}, "batch", line);
  if (!p[0])
    fail(line, "batch needs a line count");
  const std::int64_t size = integerArgument(*p[0], "batch: the line count", line);
  const Items items = r.iterate(v, line);
  List groups, group;
  for (const auto &item : items) {
    if (static_cast<std::int64_t>(group.size()) == size) {
      groups.push_back(r.makeList(std::move(group), Value::Form::list, line));
      group.clear();
    }
    group.push_back(item);
  }
  if (!group.empty()) {
    if (p.given(1) && static_cast<std::int64_t>(group.size()) < size) {
      r.budget.step(line, static_cast<std::uint64_t>(size) - group.size());
      group.resize(static_cast<std::size_t>(size), *p[1]);
    }
    groups.push_back(r.makeList(std::move(group), Value::Form::list, line));
  }
  return r.makeList(std::move(groups), Value::Form::generator, line);
}

Value filterCapitalize(Renderer &r, const Value &v, const Arguments &args, int line) {
  const Parameters p(args, {}, "capitalize", line);
  const std::string text = textOf(r, v, line);
  r.budget.step(line, text.size());
  return r.builtText(pythonCapitalize(text), line);
}

Value filterDefault(Renderer &, const Value &v, const Arguments &args, int line) {
  const Parameters p(args, {"default_value", "boolean"}, "default", line);
  const bool useFallback = v.isUndefined() || (p[1] && truthy(*p[1]) && !truthy(v));
  return useFallback ? p.orDefault(0, Value::of(std::string())) : v;
}

// The sort key of `v` with `case_sensitive` false: strings lower-cased.
Value caseFolded(Renderer &r, const Value &v, bool caseSensitive, int line) {
  if (caseSensitive || v.kind != Value::Kind::string)
    return v;
  r.budget.scanUnicode(line, v.str().size());
  return Value::of(changeCase(v.str(), false));
}

// Python's sorted(): stable, `reverse` keeping equal items in their order. A merge sort of our
// own, since a comparison may fail (mixed types) and must not leave the standard sorts in an
// undefined state.
void sortByKeys(Renderer &r, List &items, const List &keys, bool reverse, int line) {
  std::vector<std::size_t> order(items.size()), scratch(items.size());
  for (std::size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  const auto less = [&](std::size_t a, std::size_t b) {
    return reverse ? r.order(keys[b], keys[a], line) < 0 : r.order(keys[a], keys[b], line) < 0;
  };
  for (std::size_t width = 1; width < order.size(); width *= 2) {
    for (std::size_t low = 0; low < order.size(); low += 2 * width) {
      const std::size_t middle = std::min(low + width, order.size());
      const std::size_t high = std::min(low + 2 * width, order.size());
      std::size_t i = low, j = middle, k = low;
      while (i < middle && j < high)
        scratch[k++] = less(order[j], order[i]) ? order[j++] : order[i++];
      while (i < middle)
        scratch[k++] = order[i++];
      while (j < high)
        scratch[k++] = order[j++];
    }
    std::swap(order, scratch);
  }
  List sorted;
  sorted.reserve(items.size());
  for (const std::size_t i : order)
    sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}

Value filterDictsort(Renderer &r, const Value &v, const Arguments &args, int line) {
  const Parameters p(args, {"case_sensitive", "by", "reverse"}, "dictsort", line);
  if (v.isUndefined())
    r.undefinedUse(v, line);
  if (v.kind != Value::Kind::map)
    fail(line, "dictsort needs a mapping, not '" + typeName(v) + "'");
  const bool caseSensitive = p[0] && truthy(*p[0]);
  const std::string by = p[1] ? textArgument(*p[1], "dictsort: by", line) : "key";
  if (by != "key" && by != "value")
    fail(line, "dictsort can only sort by \"key\" or \"value\"");
  List pairs, keys;
  for (const auto &[key, value] : *v.map) {
    pairs.push_back(Value::of(List{Value::of(key), value}, Value::Form::tuple));
    keys.push_back(caseFolded(r, by == "key" ? Value::of(key) : value, caseSensitive, line));
  }
  sortByKeys(r, pairs, keys, p[2] && truthy(*p[2]), line);
  return r.makeList(std::move(pairs), Value::Form::list, line);
}

Value filterFirst(Renderer &r, const Value &v, const Arguments &args, int line) {
  const Parameters p(args, {}, "first", line);
  const Value empty = Value::undefinedNamed("first");
  switch (v.kind) {
  case Value::Kind::undefined:
    return empty;
  case Value::Kind::list: {
    const std::size_t at = firstUnread(v);
    if (at >= v.list->size())
      return empty;
    if (v.form == Value::Form::generator)
      v.consumed() = at + 1;
    return (*v.list)[at];
  }
  case Value::Kind::string:
    if (auto character = scalarAt(v.str(), 0))
      return Value::of(std::move(*character));
    return empty;
  case Value::Kind::map:
    return v.map->empty() ? empty : Value::of(v.map->front().first);
  default:
    r.iterate(v, line);
    return empty;
  }
}

Value filterLast(Renderer &, const Value &v, const Arguments &args, int line) {
  const Parameters p(args, {}, "last", line);
  const Value empty = Value::undefinedNamed("last");
  switch (v.kind) {
  case Value::Kind::undefined:
    return empty;
  case Value::Kind::list:
    if (v.form == Value::Form::generator)
      fail(line, "last: a generator cannot be read backwards; pass it through '| list' first");
    return v.list->empty() ? empty : v.list->back();
  case Value::Kind::string:
    if (auto character = scalarAt(v.str(), -1))
      return Value::of(std::move(*character));
    return empty;
  case Value::Kind::map:
    return v.map->empty() ? empty : Value::of(v.map->back().first);
  default:
    fail(line, "last: '" + typeName(v) + "' object is not reversible");
  }
}

Value filterFloat(Renderer &r, const Value &v, const Arguments &args, int line) {
  const Parameters p(args, {"default"}, "float", line);
  const Value fallback = p.orDefault(0, Value::of(0.0));
  switch (v.kind) {
  case Value::Kind::undefined:
    r.undefinedUse(v, line);
  case Value::Kind::boolean:
  case Value::Kind::integer:
  case Value::Kind::number:
    return Value::of(asDouble(v));
  case Value::Kind::string:
    if (const auto parsed = parsePythonFloat(v.str()))
      return Value::of(*parsed);
    return fallback;
  default:
    return fallback;
  }
}

Value filterIndent(Renderer &r, const Value &v, const Arguments &args, int line) {
  const Parameters p(args, {"width", "first", "blank"}, "indent", line);
  if (v.isUndefined())
    r.undefinedUse(v, line);
  if (v.kind != Value::Kind::string)
    fail(line, "indent needs a string, not '" + typeName(v) + "'");
  std::string indentation = "    ";
  if (p[0]) {
    if (p[0]->kind == Value::Kind::string)
      indentation = p[0]->str();
    else
      indentation.assign(static_cast<std::size_t>(std::clamp<std::int64_t>(
                             integerArgument(*p[0], "indent: the width", line), 0,
                             static_cast<std::int64_t>(r.budget.limits.outputBytes))),
                         ' ');
  }
  const bool first = p[1] && truthy(*p[1]);
  const bool blank = p[2] && truthy(*p[2]);
  r.budget.scanUnicode(line, v.str().size());
  const std::vector<std::string> lines = splitLines(v.str() + "\n");
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) {
      out += '\n';
      if (blank || !lines[i].empty())
        out += indentation;
    }
    out += lines[i];
    r.budget.checkText(line, out.size());
  }
  if (first)
    out = indentation + out;
  return r.builtText(std::move(out), line);
}

Value filterInt(Renderer &r, const Value &v, const Arguments &args, int line) {
  const Parameters p(args, {"default", "base"}, "int", line);
  const Value fallback = p.orDefault(0, Value::of(std::int64_t{0}));
  const auto fromFloat = [&](double d) {
    if (std::isnan(d))
      return fallback;
    if (std::isinf(d))
      fail(line, "int: cannot convert an infinite number to an integer");
    const double truncated = std::trunc(d);
    if (truncated < -9223372036854775808.0 || truncated >= 9223372036854775808.0)
      fail(line, "int: the number passes 64 bits");
    return Value::of(static_cast<std::int64_t>(truncated));
  };
  switch (v.kind) {
  case Value::Kind::undefined:
    r.undefinedUse(v, line);
  case Value::Kind::boolean:
  case Value::Kind::integer:
    return Value::of(asInteger(v));
  case Value::Kind::number:
    return fromFloat(v.number);
  case Value::Kind::string: {
    const std::int64_t base = p[1] ? (isIntegral(*p[1]) ? asInteger(*p[1]) : -1) : std::int64_t{10};
    bool overflow = false;
    if (const auto parsed = parsePythonInt(v.str(), base, overflow))
      return Value::of(*parsed);
    if (overflow)
      fail(line, "int: the number passes 64 bits");
    // "42.23" | int is 42: the text is read as a number first.
    if (const auto number = parsePythonFloat(v.str()))
      return fromFloat(*number);
    return fallback;
  }
  default:
    return fallback;
  }
}

Value generatorOfPairs(Renderer &r, const Map &map, int line) {
  List pairs;
  pairs.reserve(map.size());
  for (const auto &[key, value] : map)
    pairs.push_back(Value::of(List{Value::of(key), value}, Value::Form::tuple));
  return r.makeList(std::move(pairs), Value::Form::generator, line);
}

Value filterItems(Renderer &r, const Value &v, const Arguments &args, int line) {
  const Parameters p(args, {}, "items", line);
  if (v.isUndefined())
    return r.makeList({}, Value::Form::generator, line);
  if (v.kind != Value::Kind::map)
    fail(line, "items: can only get item pairs from a mapping");
  return generatorOfPairs(r, *v.map, line);
}

Value filterJoin(Renderer &r, const Value &v, const Arguments &args, int line) {
  const Parameters p(args, {"d", "attribute"}, "join", line);
  const std::string separator = p[0] ? textOf(r, *p[0], line) : std::string();
  std::string out;
  const Items items = r.iterate(v, line);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i)
      out += separator;
    out += textOf(r, p.given(1) ? r.attributePath(items[i], *p[1], line) : items[i], line);
    r.budget.checkText(line, out.size());
  }
  return r.builtText(std::move(out), line);
}

Value filterLength(Renderer &r, const Value &v, const Arguments &args, int line) {
  const Parameters p(args, {}, "length", line);
  switch (v.kind) {
  case Value::Kind::undefined:
    return Value::of(std::int64_t{0});
  case Value::Kind::string:
    r.budget.scan(line, v.str().size());
    return Value::of(static_cast<std::int64_t>(scalarCount(v.str())));
  case Value::Kind::list:
    if (v.form == Value::Form::generator)
      fail(line, "length: a generator has no length; pass it through '| list' first");
    return Value::of(static_cast<std::int64_t>(v.list->size()));
  case Value::Kind::map:
    return Value::of(static_cast<std::int64_t>(v.map->size()));
  default:
    fail(line, "length: a '" + typeName(v) + "' has no length");
  }
}

Value filterList(Renderer &r, const Value &v, const Arguments &args, int line) {
  const Parameters p(args, {}, "list", line);
  return r.makeList(r.iterate(v, line).copy(), Value::Form::list, line);
}

Value filterLower(Renderer &r, const Value &v, const Arguments &args, int line) {
  const Parameters p(args, {}, "lower", line);
  const std::string text = textOf(r, v, line);
  r.budget.scanUnicode(line, text.size());
  return r.builtText(changeCase(text, false), line);
}

Value filterUpper(Renderer &r, const Value &v, const Arguments &args, int line) {
  const Parameters p(args, {}, "upper", line);
  const std::string text = textOf(r, v, line);
  r.budget.scanUnicode(line, text.size());
  return r.builtText(changeCase(text, true), line);
}

// map('filter', arguments…) or map(attribute='path', default=value).
Value filterMap(Renderer &r, const Value &v, const Arguments &args, int line) {
  List results;
  if (args.positional.empty()) {
    const Parameters p(args, {"attribute", "default"}, "map", line);
    if (!p[0])
      fail(line, "map needs a filter name or attribute=");
    for (const auto &item : r.iterate(v, line)) {
      Value found = r.attributePath(item, *p[0], line);
      if (found.isUndefined() && p.given(1))
        found = *p[1];
      results.push_back(std::move(found));
    }
  } else {
    const std::string name = textArgument(args.positional[0], "map: the filter name", line);
    Arguments rest;
    rest.positional.assign(args.positional.begin() + 1, args.positional.end());
    rest.keywords = args.keywords;
    for (const auto &item : r.iterate(v, line))
      results.push_back(r.applyFilter(name, item, rest, line));
  }
  return r.makeList(std::move(results), Value::Form::generator, line);
}

// select/reject and selectattr/rejectattr: `attributes` takes the path first.
Value selectOrReject(Renderer &r, const Value &v, const Arguments &args, int line, bool keep,
                     bool attributes) {
  std::size_t next = 0;
  std::optional<Value> path;
  if (attributes) {
    if (args.positional.empty())
      fail(line, std::string(keep ? "selectattr" : "rejectattr") + " needs an attribute name");
    path = args.positional[next++];
  }
  std::optional<std::string> test;
  if (next < args.positional.size())
    test = textArgument(args.positional[next++], "the test name", line);
  Arguments rest;
  rest.positional.assign(args.positional.begin() + static_cast<std::ptrdiff_t>(next),
                         args.positional.end());
  rest.keywords = args.keywords;
  List kept;
  for (const auto &item : r.iterate(v, line)) {
    const Value subject = path ? r.attributePath(item, *path, line) : item;
    const bool passes = test ? r.applyTest(*test, subject, rest, line) : truthy(subject);
    if (passes == keep)
      kept.push_back(item);
  }
  return r.makeList(std::move(kept), Value::Form::generator, line);
}

Value filterSelect(Renderer &r, const Value &v, const Arguments &args, int line) {
  return selectOrReject(r, v, args, line, true, false);
}
Value filterReject(Renderer &r, const Value &v, const Arguments &args, int line) {
  return selectOrReject(r, v, args, line, false, false);
}
Value filterSelectattr(Renderer &r, const Value &v, const Arguments &args, int line) {
  return selectOrReject(r, v, args, line, true, true);
}
Value filterRejectattr(Renderer &r, const Value &v, const Arguments &args, int line) {
  return selectOrReject(r, v, args, line, false, true);
}

Value filterReplace(Renderer &r, const Value &v, const Arguments &args, int line) {
  const Parameters p(args, {"old", "new", "count"}, "replace", line);
  if (!p[0] || !p[1])
    fail(line, "replace needs the old and the new text");
  const std::int64_t count = p.given(2) ? integerArgument(*p[2], "replace: count", line) : -1;
  return r.builtText(replaceText(r, textOf(r, v, line), textOf(r, *p[0], line),
                                 textOf(r, *p[1], line), count, line),
                     line);
}

Value filterRound(Renderer &r, const Value &v, const Arguments &args, int line) {
  const Parameters p(args, {"precision", "method"}, "round", line);
  const std::int64_t precision = p[0] ? integerArgument(*p[0], "round: the precision", line) : 0;
  const std::string method = p[1] ? textArgument(*p[1], "round: the method", line) : "common";
  if (method != "common" && method != "ceil" && method != "floor")
    fail(line, "round: the method must be common, ceil or floor");
  if (v.isUndefined())
    r.undefinedUse(v, line);
  if (!v.isNumber())
    fail(line, "round: a '" + typeName(v) + "' cannot be rounded");
  if (method == "common") {
    if (v.kind == Value::Kind::number)
      return Value::of(roundDecimal(v.number, precision));
    // An integer stays one, rounded to tens, hundreds … with halves to even.
    const std::int64_t x = asInteger(v);
    if (precision >= 0)
      return Value::of(x);
    if (precision < -18)
      return Value::of(std::int64_t{0});
    std::int64_t unit = 1;
    for (std::int64_t i = 0; i < -precision; ++i)
      unit *= 10;
    std::int64_t quotient = x / unit, remainder = x % unit;
    if (remainder < 0) {
      remainder += unit;
      --quotient;
    }
    if (2 * remainder > unit || (2 * remainder == unit && quotient % 2 != 0))
      ++quotient;
    std::int64_t result = 0;
    if (__builtin_mul_overflow(quotient, unit, &result))
      fail(line, "round: integer overflow");
    return Value::of(result);
  }
  const double scale = std::pow(10.0, static_cast<double>(precision));
  const double scaled = asDouble(v) * scale;
  return Value::of((method == "ceil" ? std::ceil(scaled) : std::floor(scaled)) / scale);
}

Value filterSort(Renderer &r, const Value &v, const Arguments &args, int line) {
  const Parameters p(args, {"reverse", "case_sensitive", "attribute"}, "sort", line);
  List items = r.iterate(v, line).copy();
  const bool caseSensitive = p[1] && truthy(*p[1]);
  // "a,b" sorts by a, then b.
  std::vector<Value> paths;
  if (p.given(2)) {
    if (p[2]->kind == Value::Kind::string) {
      for (const auto &part : splitText(r, p[2]->str(), std::string(","), -1, line))
        paths.push_back(part);
    } else {
      paths.push_back(*p[2]);
    }
  }
  List keys;
  keys.reserve(items.size());
  for (const auto &item : items) {
    if (paths.empty()) {
      keys.push_back(caseFolded(r, item, caseSensitive, line));
      continue;
    }
    List parts;
    for (const auto &path : paths)
      parts.push_back(caseFolded(r, r.attributePath(item, path, line), caseSensitive, line));
    keys.push_back(paths.size() == 1 ? parts[0] : Value::of(std::move(parts), Value::Form::tuple));
  }
  r.budget.step(line, items.size() * static_cast<std::size_t>(std::log2(items.size() + 1)));
  sortByKeys(r, items, keys, p[0] && truthy(*p[0]), line);
  return r.makeList(std::move(items), Value::Form::list, line);
}

Value filterString(Renderer &r, const Value &v, const Arguments &args, int line) {
  const Parameters p(args, {}, "string", line);
  return r.builtText(textOf(r, v, line), line);
}

Value filterTitleCase(Renderer &r, const Value &v, const Arguments &args, int line) {
  const Parameters p(args, {}, "title", line);
  const std::string text = textOf(r, v, line);
  r.budget.step(line, text.size());
  return r.builtText(filterTitle(text), line);
}

Value filterTojson(Renderer &r, const Value &v, const Arguments &args, int line) {
  if (!args.positional.empty())
    fail(line, "tojson takes its indent by name, as tojson(indent=2)");
  const Parameters p(args, {"indent"}, "tojson", line);
  std::optional<std::int64_t> indent;
  if (p.given(0))
    indent =
        std::clamp<std::int64_t>(integerArgument(*p[0], "tojson: indent", line), 0, maxJSONIndent);
  std::string out;
  JSONWriter(r.budget, line, indent, out).write(v, 0);
  return r.builtText(std::move(out), line);
}

Value filterTrim(Renderer &r, const Value &v, const Arguments &args, int line) {
  const Parameters p(args, {"chars"}, "trim", line);
  const std::string text = textOf(r, v, line);
  r.budget.scan(line, text.size());
  const auto chars = p.given(0)
                         ? std::optional<std::string>(textArgument(*p[0], "trim: chars", line))
                         : std::nullopt;
  return r.builtText(stripText(text, chars, StripSide::both), line);
}

// What Python's set would take as the same item: equal numbers one key, strings their text,
// tuples their items. Lists and mappings cannot be keys.
std::string hashKey(const Value &v, int line, std::size_t level = 0) {
  switch (v.kind) {
  case Value::Kind::undefined:
    return "U";
  case Value::Kind::none:
    return "N";
  case Value::Kind::boolean:
  case Value::Kind::integer:
    return "I" + std::to_string(asInteger(v));
  case Value::Kind::number:
    if (std::isfinite(v.number) && v.number == std::trunc(v.number) && std::fabs(v.number) < 9.2e18)
      return "I" + std::to_string(static_cast<std::int64_t>(v.number));
    if (std::isnan(v.number))
      return "n" + std::to_string(reinterpret_cast<std::uintptr_t>(&v));
    return "F" + pythonFloat(v.number);
  case Value::Kind::string:
    return "S" + v.str();
  case Value::Kind::list:
    if (v.form == Value::Form::tuple) {
      if (level >= 64)
        fail(line, "a value nests too deep");
      std::string key = "T" + std::to_string(v.list->size()) + "(";
      for (const auto &item : *v.list) {
        const std::string part = hashKey(item, line, level + 1);
        key += std::to_string(part.size()) + ":" + part;
      }
      return key + ")";
    }
    if (v.form == Value::Form::range)
      return "R" + std::to_string(v.list->size()) + ":" +
             (v.list->empty() ? "" : std::to_string((*v.list)[0].integer)) + ":" +
             (v.list->size() > 1 ? std::to_string(v.bounds()[2]) : "");
    if (v.form == Value::Form::generator || v.form == Value::Form::values)
      return "O" + std::to_string(reinterpret_cast<std::uintptr_t>(v.list.get()));
    break;
  case Value::Kind::macro:
  case Value::Kind::function:
  case Value::Kind::method:
    return "O" + std::to_string(reinterpret_cast<std::uintptr_t>(v.extra.get())) + v.name();
  default:
    break;
  }
  fail(line, "unique: unhashable type '" + typeName(v) + "'");
}

Value filterUnique(Renderer &r, const Value &v, const Arguments &args, int line) {
  const Parameters p(args, {"case_sensitive", "attribute"}, "unique", line);
  const bool caseSensitive = p[0] && truthy(*p[0]);
  std::unordered_set<std::string> seen;
  List kept;
  for (const auto &item : r.iterate(v, line)) {
    const Value key =
        caseFolded(r, p.given(1) ? r.attributePath(item, *p[1], line) : item, caseSensitive, line);
    const std::string hashed = hashKey(key, line);
    r.budget.scan(line, hashed.size());
    if (seen.insert(hashed).second)
      kept.push_back(item);
  }
  return r.makeList(std::move(kept), Value::Form::generator, line);
}

struct FilterRow {
  const char *name;
  FilterFunction apply;
};

const FilterRow filters[] = {
    {"abs", filterAbs},
    {"batch", filterBatch},
    {"capitalize", filterCapitalize},
    {"count", filterLength},
    {"d", filterDefault},
    {"default", filterDefault},
    {"dictsort", filterDictsort},
    {"first", filterFirst},
    {"float", filterFloat},
    {"indent", filterIndent},
    {"int", filterInt},
    {"items", filterItems},
    {"join", filterJoin},
    {"last", filterLast},
    {"length", filterLength},
    {"list", filterList},
    {"lower", filterLower},
    {"map", filterMap},
    {"reject", filterReject},
    {"rejectattr", filterRejectattr},
    {"replace", filterReplace},
    {"round", filterRound},
    {"select", filterSelect},
    {"selectattr", filterSelectattr},
    {"sort", filterSort},
    {"string", filterString},
    {"title", filterTitleCase},
    {"tojson", filterTojson},
    {"trim", filterTrim},
    {"unique", filterUnique},
    {"upper", filterUpper},
};

Value Renderer::applyFilter(const std::string &name, const Value &input, const Arguments &args,
                            int line) {
  budget.step(line);
  for (const auto &row : filters)
    if (name == row.name)
      return row.apply(*this, input, args, line);
  fail(line, "unsupported filter '" + name + "'");
}

// ======== Tests

using TestFunction = bool (*)(Renderer &r, const Value &v, const Parameters &p, int line);

// Python's `value % divisor == 0` for the number tests.
bool remainderIs(Renderer &r, const Value &v, const Value &divisor, std::int64_t expected,
                 int line) {
  if (v.isUndefined())
    r.undefinedUse(v, line);
  if (!v.isNumber() || !divisor.isNumber())
    fail(line, "the test needs numbers, not '" + typeName(v) + "'");
  if (asDouble(divisor) == 0)
    fail(line, "modulo by zero");
  if (v.kind != Value::Kind::number && divisor.kind != Value::Kind::number) {
    std::int64_t remainder = asInteger(divisor) == -1 ? 0 : asInteger(v) % asInteger(divisor);
    if (remainder != 0 && ((remainder < 0) != (asInteger(divisor) < 0)))
      remainder += asInteger(divisor);
    return remainder == expected;
  }
  return floatDivMod(asDouble(v), asDouble(divisor)).second == static_cast<double>(expected);
}

const Value &argument(const Parameters &p, const char *test, int line) {
  if (!p[0])
    fail(line, std::string("the test '") + test + "' needs an argument");
  return *p[0];
}

struct TestRow {
  const char *name;
  bool takesArgument;
  TestFunction apply;
};

const TestRow tests[] = {
    {"defined", false,
     [](Renderer &, const Value &v, const Parameters &, int) { return !v.isUndefined(); }},
    {"undefined", false,
     [](Renderer &, const Value &v, const Parameters &, int) { return v.isUndefined(); }},
    {"none", false,
     [](Renderer &, const Value &v, const Parameters &, int) {
       return v.kind == Value::Kind::none;
     }},
    {"boolean", false,
     [](Renderer &, const Value &v, const Parameters &, int) {
       return v.kind == Value::Kind::boolean;
     }},
    {"true", false,
     [](Renderer &, const Value &v, const Parameters &, int) {
       return v.kind == Value::Kind::boolean && v.boolean;
     }},
    {"false", false,
     [](Renderer &, const Value &v, const Parameters &, int) {
       return v.kind == Value::Kind::boolean && !v.boolean;
     }},
    {"integer", false,
     [](Renderer &, const Value &v, const Parameters &, int) {
       return v.kind == Value::Kind::integer;
     }},
    {"float", false,
     [](Renderer &, const Value &v, const Parameters &, int) {
       return v.kind == Value::Kind::number;
     }},
    {"number", false,
     [](Renderer &, const Value &v, const Parameters &, int) { return v.isNumber(); }},
    {"string", false,
     [](Renderer &, const Value &v, const Parameters &, int) {
       return v.kind == Value::Kind::string;
     }},
    {"mapping", false,
     [](Renderer &, const Value &v, const Parameters &, int) {
       return v.kind == Value::Kind::map;
     }},
    // What has a length and items by index; an undefined value passes, as there.
    {"sequence", false,
     [](Renderer &, const Value &v, const Parameters &, int) {
       return v.isUndefined() || v.kind == Value::Kind::string || v.kind == Value::Kind::map ||
              v.isList(Value::Form::list) || v.isList(Value::Form::tuple) ||
              v.isList(Value::Form::range);
     }},
    {"iterable", false,
     [](Renderer &, const Value &v, const Parameters &, int) {
       return v.isUndefined() || v.kind == Value::Kind::string || v.kind == Value::Kind::list ||
              v.kind == Value::Kind::map;
     }},
    {"callable", false,
     [](Renderer &, const Value &v, const Parameters &, int) {
       return v.isUndefined() || v.kind == Value::Kind::macro || v.kind == Value::Kind::function ||
              v.kind == Value::Kind::method;
     }},
    {"odd", false,
     [](Renderer &r, const Value &v, const Parameters &, int line) {
       return remainderIs(r, v, Value::of(std::int64_t{2}), 1, line);
     }},
    {"even", false,
     [](Renderer &r, const Value &v, const Parameters &, int line) {
       return remainderIs(r, v, Value::of(std::int64_t{2}), 0, line);
     }},
    {"divisibleby", true,
     [](Renderer &r, const Value &v, const Parameters &p, int line) {
       return remainderIs(r, v, argument(p, "divisibleby", line), 0, line);
     }},
    {"eq", true,
     [](Renderer &r, const Value &v, const Parameters &p, int line) {
       return r.equal(v, argument(p, "eq", line), line);
     }},
    {"equalto", true,
     [](Renderer &r, const Value &v, const Parameters &p, int line) {
       return r.equal(v, argument(p, "equalto", line), line);
     }},
    {"ne", true,
     [](Renderer &r, const Value &v, const Parameters &p, int line) {
       return !r.equal(v, argument(p, "ne", line), line);
     }},
    {"in", true,
     [](Renderer &r, const Value &v, const Parameters &p, int line) {
       return r.contains(argument(p, "in", line), v, line);
     }},
    {"lower", false,
     [](Renderer &r, const Value &v, const Parameters &, int line) {
       return hasOnlyCase(r.str(v, line), false);
     }},
    {"upper", false,
     [](Renderer &r, const Value &v, const Parameters &, int line) {
       return hasOnlyCase(r.str(v, line), true);
     }},
};

bool Renderer::applyTest(const std::string &name, const Value &input, const Arguments &args,
                         int line) {
  budget.step(line);
  for (const auto &row : tests)
    if (name == row.name) {
      const std::string what = "the test '" + name + "'";
      const Parameters p = row.takesArgument ? Parameters(args, {"value"}, what, line)
                                             : Parameters(args, {}, what, line);
      return row.apply(*this, input, p, line);
    }
  fail(line, "unsupported test '" + name + "'");
}

} // namespace
} // namespace detail

ChatTemplate::ChatTemplate(const std::string &source, Limits limits) : limits_(limits) {
  if (source.size() > limits.templateBytes)
    throw ChatTemplateError("the chat template is larger than " +
                            std::to_string(limits.templateBytes) + " bytes");
  if (!isValidUTF8(source))
    throw ChatTemplateError("the chat template is not valid UTF-8");
  program_ = std::make_unique<Program>();
  program_->body = detail::parseTemplate(source, limits.depth);
}

ChatTemplate::~ChatTemplate() = default;
ChatTemplate::ChatTemplate(ChatTemplate &&) noexcept = default;
ChatTemplate &ChatTemplate::operator=(ChatTemplate &&) noexcept = default;

std::string ChatTemplate::render(const nlohmann::json &context) const {
  return detail::Renderer(limits_).run(program_->body, context);
}

} // namespace vkl::lm
