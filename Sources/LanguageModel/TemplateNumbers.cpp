// Python's number rules where the template language keeps them: float // and %, round(), and
// int() and float() of a text.

#include "LanguageModel/Internal/TemplateValue.hpp"

#include "LanguageModel/Internal/TemplateText.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace vkl::lm::detail {
namespace {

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

} // namespace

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

} // namespace vkl::lm::detail
