/*
 * Decides which YAML 1.1 type a scalar has and reads its value from the text. The helpers match
 * whole texts: words by lookup, numbers by sign, prefix and digit runs, timestamps by consuming a
 * view from the front. plainType tries these patterns in a fixed order, and readAs turns the
 * chosen type into a value, falling back to text when the value cannot be read. readScalar joins
 * the two: an explicit tag outranks the style, and the style outranks the pattern. No state is
 * kept between calls.
 */
#include "VelkorFlows/YAMLTypes.hpp"

#include "VelkorFlows/Internal/NumberText.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace vkl::flows::yaml {
namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// Words are compared letter for letter, so only the listed spellings count: "tRUE" and "y" stay
// text.
constexpr std::string_view kTrueWords[] = {"yes",  "Yes", "YES", "true", "True",
                                           "TRUE", "on",  "On",  "ON"};
constexpr std::string_view kFalseWords[] = {"no",    "No",  "NO",  "false", "False",
                                            "FALSE", "off", "Off", "OFF"};
constexpr std::string_view kNullWords[] = {"~", "null", "Null", "NULL", ""};
constexpr std::string_view kInfinityWords[] = {".inf", ".Inf", ".INF"};
constexpr std::string_view kNaNWords[] = {".nan", ".NaN", ".NAN"};

template <std::size_t N> bool isOneOf(std::string_view text, const std::string_view (&words)[N]) {
  for (const std::string_view word : words)
    if (text == word)
      return true;
  return false;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The 99 lies above every base used here, so a character that is no digit fails the base test in
// isDigitRun.
int digitValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return 99;
}

// Whether a number text starts with a minus sign, and the text after its sign.
struct Sign {
  bool negative = false;
  std::string_view rest;
};

Sign splitSign(std::string_view text) {
  if (!text.empty() && (text.front() == '-' || text.front() == '+'))
    return Sign{text.front() == '-', text.substr(1)};
  return Sign{false, text};
}

// Digits of `base` with underscores between them: starts and ends with a digit.
bool isDigitRun(std::string_view text, int base) {
  // Refusing an outer underscore also guarantees at least one digit. Inner underscores may repeat:
  // "1__0" passes, "_10" and "10_" do not.
  if (text.empty() || text.front() == '_' || text.back() == '_')
    return false;
  for (const char c : text)
    if (c != '_' && digitValue(c) >= base)
      return false;
  return true;
}

// The magnitude of a digit run, none when it does not fit 64 bits.
std::optional<std::uint64_t> runValue(std::string_view run, int base) {
  // Expects a run that isDigitRun accepted for the same base; the digits are not checked again.
  std::uint64_t value = 0;
  const auto max = std::numeric_limits<std::uint64_t>::max();
  for (const char c : run) {
    if (c == '_')
      continue;
    const auto digit = static_cast<std::uint64_t>(digitValue(c));
    // Tested before multiplying, because unsigned overflow would wrap silently. In base 10,
    // 1844674407370955161 may still take a 5, which gives the 64-bit maximum, but not a 6.
    if (value > (max - digit) / static_cast<std::uint64_t>(base))
      return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + digit;
  }
  return value;
}

// One base-60 part after a colon: one digit, or two with the first from 0 to 5.
bool isSexagesimalPart(std::string_view part) {
  if (part.size() == 1)
    return isDigit(part[0]);
  // A part stays below 60, so "1:75" is not a base-60 number and ends up as text.
  return part.size() == 2 && part[0] >= '0' && part[0] <= '5' && isDigit(part[1]);
}

// "1:30:15" as its first part (unchecked) and the checked parts after each colon.
struct Sexagesimal {
  std::string_view head;
  std::vector<std::string_view> tail;
};

std::optional<Sexagesimal> splitSexagesimal(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos)
    return std::nullopt;
  Sexagesimal parts{text.substr(0, colon), {}};
  std::string_view rest = text.substr(colon + 1);
  // Runs at least once, so a colon with nothing after it, as in "1:", yields an empty part and is
  // refused.
  for (;;) {
    const std::size_t next = rest.find(':');
    const std::string_view part = rest.substr(0, next);
    if (!isSexagesimalPart(part))
      return std::nullopt;
    parts.tail.push_back(part);
    if (next == std::string_view::npos)
      break;
    rest = rest.substr(next + 1);
  }
  return parts;
}

// What an integer text holds: whether it matches the pattern at all, and its value if it fits.
struct IntegerMatch {
  bool matches = false;
  std::optional<std::int64_t> value;
};

// Keeps "matches the pattern" apart from "has a value": a magnitude out of range still matches,
// but carries no value.
IntegerMatch withSign(bool negative, std::optional<std::uint64_t> magnitude) {
  if (!magnitude)
    return IntegerMatch{true, std::nullopt};
  const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative)
    return *magnitude <= limit ? IntegerMatch{true, static_cast<std::int64_t>(*magnitude)}
                               : IntegerMatch{true, std::nullopt};
  if (*magnitude <= limit)
    return IntegerMatch{true, -static_cast<std::int64_t>(*magnitude)};
  // The magnitude 9223372036854775808 exists only as a negative number. It cannot be cast to the
  // signed type and then negated, so the minimum is returned directly.
  if (*magnitude == limit + 1)
    return IntegerMatch{true, std::numeric_limits<std::int64_t>::min()};
  return IntegerMatch{true, std::nullopt};
}

IntegerMatch matchInteger(std::string_view text) {
  const auto [negative, body] = splitSign(text);
  if (body.empty())
    return {};
  struct Prefixed {
    std::string_view prefix;
    int base;
  };
  // Prefixes are tested before the leading-zero rule, which would otherwise refuse "0x1F" as bad
  // octal.
  constexpr Prefixed kPrefixes[] = {{"0b", 2}, {"0x", 16}, {"0o", 8}};
  for (const auto &[prefix, base] : kPrefixes) {
    if (body.starts_with(prefix)) {
      const std::string_view run = body.substr(prefix.size());
      if (!isDigitRun(run, base))
        return {};
      return withSign(negative, runValue(run, base));
    }
  }
  if (body == "0")
    return IntegerMatch{true, 0};
  // A leading zero means octal and nothing else: "017" is 15. "08" is no integer, though
  // matchFloat accepts it as 8, and "0:30" is refused here before the base-60 step.
  if (body.front() == '0') {
    if (!isDigitRun(body, 8))
      return {};
    return withSign(negative, runValue(body, 8));
  }
  if (!isDigit(body.front()))
    return {};
  // Each part multiplies the total so far by 60: "1:30:15" goes from 1 to 90 to 5415.
  if (const auto parts = splitSexagesimal(body)) {
    if (!isDigitRun(parts->head, 10))
      return {};
    std::optional<std::uint64_t> total = runValue(parts->head, 10);
    for (const std::string_view part : parts->tail) {
      // The bound leaves room for the largest part, 59. A total beyond it would exceed the signed
      // range in the next step anyway, so no representable value is lost.
      if (!total || *total > (std::numeric_limits<std::uint64_t>::max() - 59) / 60)
        return IntegerMatch{true, std::nullopt};
      total = *total * 60 + *runValue(part, 10);
    }
    return withSign(negative, total);
  }
  if (!isDigitRun(body, 10))
    return {};
  return withSign(negative, runValue(body, 10));
}

// Decimal floating point: digits with an optional fraction, or a fraction alone, then an
// optional exponent.
bool isDecimalFloat(std::string_view body) {
  std::string_view mantissa = body;
  // The exponent is split off first, so the dot is looked for in the mantissa alone. Exponent
  // digits take no underscores: "1e1_0" is refused.
  const std::size_t e = body.find_first_of("eE");
  if (e != std::string_view::npos) {
    mantissa = body.substr(0, e);
    std::string_view exponent = body.substr(e + 1);
    if (!exponent.empty() && (exponent.front() == '-' || exponent.front() == '+'))
      exponent.remove_prefix(1);
    if (exponent.empty())
      return false;
    for (const char c : exponent)
      if (!isDigit(c))
        return false;
  }
  const std::size_t dot = mantissa.find('.');
  // A fraction is not required, so "12" passes as well; plainType therefore has to try integers
  // first.
  if (dot == std::string_view::npos)
    return isDigitRun(mantissa, 10);
  const std::string_view whole = mantissa.substr(0, dot);
  const std::string_view fraction = mantissa.substr(dot + 1);
  // Without a whole part the fraction needs digits, so a lone "." fails while ".5" and "5." pass.
  if (whole.empty())
    return isDigitRun(fraction, 10);
  return isDigitRun(whole, 10) && (fraction.empty() || isDigitRun(fraction, 10));
}

std::string withoutUnderscores(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text)
    if (c != '_')
      out += c;
  return out;
}

std::optional<double> matchFloat(std::string_view text) {
  // Compared before the sign is split off, so "-.nan" is not a number, whereas "-.inf" is accepted
  // below.
  if (isOneOf(text, kNaNWords))
    return std::numeric_limits<double>::quiet_NaN();
  const auto [negative, body] = splitSign(text);
  const double sign = negative ? -1.0 : 1.0;
  if (isOneOf(body, kInfinityWords))
    return sign * std::numeric_limits<double>::infinity();
  if (body.empty() || !(isDigit(body.front()) || body.front() == '.'))
    return std::nullopt;
  if (body.find(':') != std::string_view::npos) {
    // Base 60 with a fraction: the fraction belongs to the last part.
    const std::size_t dot = body.rfind('.');
    // Base 60 without a dot is left to matchInteger.
    if (dot == std::string_view::npos)
      return std::nullopt;
    const std::string_view fraction = body.substr(dot + 1);
    if (!fraction.empty() && !isDigitRun(fraction, 10))
      return std::nullopt;
    const auto parts = splitSexagesimal(body.substr(0, dot));
    if (!parts || !isDigitRun(parts->head, 10))
      return std::nullopt;
    double total = *flows::internal::readCNumber(withoutUnderscores(parts->head));
    for (const std::string_view part : parts->tail)
      total = total * 60 + static_cast<double>(*runValue(part, 10));
    // The added zero keeps the text a complete number when the fraction is empty. "1:30.5" makes a
    // total of 90 and reads "0.50", which gives 90.5.
    const auto fractionValue =
        flows::internal::readCNumber("0." + withoutUnderscores(fraction) + "0");
    return sign * (total + fractionValue.value_or(0));
  }
  if (!isDecimalFloat(body))
    return std::nullopt;
  const auto value = flows::internal::readCNumber(withoutUnderscores(body));
  if (!value)
    return std::nullopt;
  return sign * *value;
}

bool isMergeKey(std::string_view text) { return text == "<<"; }
bool isValueKey(std::string_view text) { return text == "="; }

// Reads fixed-width digits at the front of `text`: between `least` and `most` of them.
bool takeDigits(std::string_view &text, std::size_t least, std::size_t most) {
  // Takes as many digits as allowed and leaves `text` untouched on failure. A fifth digit of a
  // year stays in the view, where the following test for "-" refuses it.
  std::size_t n = 0;
  while (n < most && n < text.size() && isDigit(text[n]))
    ++n;
  if (n < least)
    return false;
  text.remove_prefix(n);
  return true;
}

// Consumes the character only when it matches, so calls can be chained in a condition and the next
// alternative still sees the same view.
bool take(std::string_view &text, char c) {
  if (text.empty() || text.front() != c)
    return false;
  text.remove_prefix(1);
  return true;
}

void skipSpaces(std::string_view &text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
}

// "2001-12-14", or a date with a time, an optional fraction and an optional zone.
bool isTimestamp(std::string_view text) {
  std::string_view rest = text;
  if (!takeDigits(rest, 4, 4) || !take(rest, '-'))
    return false;
  // A copy is tried for the date alone, so that `rest` still stands after the year for the longer
  // form. A bare date needs two-digit months and days; with a time, one digit will do. Ranges are
  // not checked: "2001-99-99" matches.
  std::string_view shortDate = rest;
  if (takeDigits(shortDate, 2, 2) && take(shortDate, '-') && takeDigits(shortDate, 2, 2) &&
      shortDate.empty())
    return true;
  if (!takeDigits(rest, 1, 2) || !take(rest, '-') || !takeDigits(rest, 1, 2))
    return false;
  if (!take(rest, 'T') && !take(rest, 't')) {
    if (rest.empty() || (rest.front() != ' ' && rest.front() != '\t'))
      return false;
    skipSpaces(rest);
  }
  if (!takeDigits(rest, 1, 2) || !take(rest, ':') || !takeDigits(rest, 2, 2) || !take(rest, ':') ||
      !takeDigits(rest, 2, 2))
    return false;
  // With a minimum of zero this cannot fail, so a dot with no digits after it is accepted.
  if (take(rest, '.'))
    takeDigits(rest, 0, rest.size());
  skipSpaces(rest);
  if (rest.empty() || (take(rest, 'Z') && rest.empty()))
    return true;
  if (!take(rest, '-') && !take(rest, '+'))
    return false;
  if (!takeDigits(rest, 1, 2))
    return false;
  // Minutes of the zone need a colon: "+5" and "+05:30" match, while "+0530" leaves "30" over and
  // fails.
  if (take(rest, ':') && !takeDigits(rest, 2, 2))
    return false;
  return rest.empty();
}

ScalarReading textReading() { return ScalarReading{}; }

ScalarReading readAs(ScalarType type, std::string_view text) {
  // Starts out as text, and the type is set only once a value was read, so a failed reading comes
  // back as plain text.
  ScalarReading reading;
  switch (type) {
  case ScalarType::boolean:
    if (const auto value = booleanReading(text)) {
      reading.type = type;
      reading.boolean = *value;
    }
    return reading;
  case ScalarType::integer:
    if (const auto value = integerReading(text)) {
      reading.type = type;
      reading.integer = *value;
      // The double may be rounded for integers beyond 53 bits; `integer` holds the exact value.
      reading.number = static_cast<double>(*value);
    }
    return reading;
  case ScalarType::floating:
    if (const auto value = floatReading(text)) {
      reading.type = type;
      reading.number = *value;
    }
    return reading;
  // These types have no typed value, so the type is taken without looking at the text.
  default:
    reading.type = type;
    return reading;
  }
}

// The YAML types an explicit tag can name; any other tag leaves the scalar text.
std::optional<ScalarType> taggedType(std::string_view tag) {
  // The tag has to carry the full prefix; the short form "!!int" does not match here.
  if (!tag.starts_with(kTagPrefix))
    return std::nullopt;
  const std::string_view name = tag.substr(kTagPrefix.size());
  struct Named {
    std::string_view name;
    ScalarType type;
  };
  constexpr Named kTypes[] = {
      {"str", ScalarType::text},
      {"bool", ScalarType::boolean},
      {"int", ScalarType::integer},
      {"float", ScalarType::floating},
      {"merge", ScalarType::merge},
      {"null", ScalarType::null},
      {"timestamp", ScalarType::timestamp},
      {"value", ScalarType::value},
  };
  for (const auto &[typeName, type] : kTypes)
    if (name == typeName)
      return type;
  return std::nullopt;
}

} // namespace

// The first match wins, so the order of the tests is part of the result.
ScalarType plainType(std::string_view text) {
  if (isOneOf(text, kTrueWords) || isOneOf(text, kFalseWords))
    return ScalarType::boolean;
  // Asks for the pattern, not the value, so an integer too large for 64 bits does not slip through
  // to floating point.
  if (matchInteger(text).matches)
    return ScalarType::integer;
  // Tests whether a reading exists, so 0.0 and NaN count as matches too.
  if (matchFloat(text))
    return ScalarType::floating;
  if (isMergeKey(text))
    return ScalarType::merge;
  if (isOneOf(text, kNullWords))
    return ScalarType::null;
  if (isTimestamp(text))
    return ScalarType::timestamp;
  if (isValueKey(text))
    return ScalarType::value;
  return ScalarType::text;
}

std::optional<bool> booleanReading(std::string_view text) {
  if (isOneOf(text, kTrueWords))
    return true;
  if (isOneOf(text, kFalseWords))
    return false;
  return std::nullopt;
}

// None stands both for a text that is no integer and for one that does not fit.
std::optional<std::int64_t> integerReading(std::string_view text) {
  return matchInteger(text).value;
}

std::optional<double> floatReading(std::string_view text) {
  if (const auto value = matchFloat(text))
    return value;
  // Reached by integer forms that matchFloat refuses, such as "0x10", read as 16, and "1:30", read
  // as 90.
  if (const auto integer = integerReading(text))
    return static_cast<double>(*integer);
  return std::nullopt;
}

ScalarReading readScalar(std::string_view text, ScalarStyle style, std::string_view tag) {
  // Comes before the style test, so a quoted "7" tagged as an integer is still read as 7.
  if (!tag.empty()) {
    const auto type = taggedType(tag);
    return type ? readAs(*type, text) : textReading();
  }
  if (style != ScalarStyle::plain && style != ScalarStyle::any)
    return textReading();
  // The text is matched a second time for its value. 9223372036854775808 is an integer by pattern
  // but has no reading, and so becomes text.
  return readAs(plainType(text), text);
}

ScalarReading readScalar(const Document &document, NodeId id) {
  // The alias is resolved first, so kind, text, style and tag all come from the same anchored
  // node.
  const NodeId node = document.resolved(id);
  if (document.kind(node) != NodeKind::scalar)
    return textReading();
  return readScalar(document.text(node), document.style(node), document.tag(node));
}

} // namespace vkl::flows::yaml
