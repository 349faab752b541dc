/*
 * Serialises a JSON tree to text that depends only on the values and the options: members are
 * sorted by code point and doubles take their shortest digits. Writer walks the tree recursively,
 * appending to one shared string, and hands strings and doubles to free helpers. Input that JSON
 * cannot hold, such as a non-finite number, invalid UTF-8 or a binary value, ends in
 * JSONEncodingError. Separate number helpers read a value as a signed integer and widen a float by
 * way of its decimal text.
 */
#include "JSON/JSON.hpp"

#include "PlatformSupport/UTF8.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace vkl {
namespace {

// Above this magnitude a double is written in exponent form: past 2^53 not every integer is
// representable, so spelling out all digits would suggest a precision the value lacks.
constexpr double kLargestPlainMagnitude = 9007199254740992.0;
// Below this magnitude a double is written in exponent form.
constexpr double kSmallestPlainMagnitude = 1e-4;

// A whole double gets no fraction, so 3.0 is written as 3 and a reader cannot tell it from an
// integer. Zero is handled first and keeps its sign.
void writeDouble(std::string &out, double value) {
  if (!std::isfinite(value))
    throw JSONEncodingError("cannot encode the non-finite number " + std::to_string(value));
  if (value == 0) {
    out += std::signbit(value) ? "-0" : "0";
    return;
  }
  // The shortest digits that read back as the same double, as d.ddde±x.
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<size_t>(result.ptr - buffer));
  const size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  const bool negative = mantissa.front() == '-';
  if (negative)
    mantissa.remove_prefix(1);
  std::string digits;
  for (char c : mantissa)
    if (c != '.')
      digits += c;
  int exponent = 0;
  const std::string_view exponentText = text.substr(e + 1);
  // from_chars accepts a minus sign but not a plus, so the plus of "e+22" has to be skipped.
  std::from_chars(exponentText.data() + (exponentText.front() == '+' ? 1 : 0),
                  exponentText.data() + exponentText.size(), exponent);

  if (negative)
    out += '-';
  const double magnitude = std::fabs(value);
  // The limits themselves stay plain: 1e-4 and 2^53 are written without an exponent.
  if (magnitude < kSmallestPlainMagnitude || magnitude > kLargestPlainMagnitude) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    const int absExponent = std::abs(exponent);
    // The exponent has at least two digits, so 1.5e-7 becomes 1.5e-07.
    if (absExponent < 10)
      out += '0';
    out += std::to_string(absExponent);
    return;
  }
  // For 0.00025 the digits are 25 and the exponent is -4, so three zeros follow the point.
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
    return;
  }
  const size_t integerDigits = static_cast<size_t>(exponent) + 1;
  // 1200 has digits 12 and exponent 3, so two zeros fill its four places; 12.5 has digits 125 and
  // exponent 1, so the point goes after the second digit.
  if (digits.size() <= integerDigits) {
    out += digits;
    out.append(integerDigits - digits.size(), '0');
  } else {
    out.append(digits, 0, integerDigits);
    out += '.';
    out.append(digits, integerDigits);
  }
}

// The escape of a byte that a JSON string cannot hold as is, or null when it can.
const char *escapeOf(unsigned char byte, const JSONWriteOptions &options) {
  switch (byte) {
  case '"':
    return "\\\"";
  case '\\':
    return "\\\\";
  case '/':
    // JSON allows a bare slash, so escaping it is left to the option.
    return options.escapeSlashes ? "\\/" : nullptr;
  case '\b':
    return "\\b";
  case '\f':
    return "\\f";
  case '\n':
    return "\\n";
  case '\r':
    return "\\r";
  case '\t':
    return "\\t";
  default:
    return nullptr;
  }
}

void writeString(std::string &out, std::string_view text, const JSONWriteOptions &options) {
  // Checked before anything is appended, so a refused string leaves `out` as it was.
  if (!isValidUTF8(text))
    throw JSONEncodingError("cannot encode a string that is not valid UTF-8");
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  // Runs of bytes that need no escape are appended whole: most strings are one such run.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const char *escape = escapeOf(byte, options);
    if (!escape && byte >= 0x20)
      continue;
    out.append(text, run, i - run);
    run = i + 1;
    if (escape) {
      out += escape;
    } else {
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  out.append(text, run, text.size() - run);
  out += '"';
}

// Byte order of valid UTF-8 is code-point order, provided bytes compare unsigned.
bool codePointLess(const std::string *a, const std::string *b) {
  // Where char is signed, a plain comparison would sort a non-ASCII key before "a", because its
  // bytes would count as negative.
  return std::lexicographical_compare(
      a->begin(), a->end(), b->begin(), b->end(),
      [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
}

// Keeps references to the output and the options, so both must outlive it. The depth passed along
// counts the enclosing containers and serves only the indentation.
class Writer {
public:
  Writer(std::string &out, const JSONWriteOptions &options) : out_(out), options_(options) {}

  void write(const nlohmann::json &value, int depth) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
    case Type::null:
      out_ += "null";
      return;
    case Type::boolean:
      out_ += value.get<bool>() ? "true" : "false";
      return;
    case Type::number_integer:
      out_ += std::to_string(value.get<std::int64_t>());
      return;
    case Type::number_unsigned:
      out_ += std::to_string(value.get<std::uint64_t>());
      return;
    case Type::number_float:
      writeDouble(out_, value.get<double>());
      return;
    case Type::string:
      writeString(out_, value.get_ref<const std::string &>(), options_);
      return;
    case Type::array:
      writeArray(value, depth);
      return;
    case Type::object:
      writeObject(value, depth);
      return;
    case Type::binary:
      throw JSONEncodingError("cannot encode a binary value");
    case Type::discarded:
      throw JSONEncodingError("cannot encode a discarded value");
    }
    throw JSONEncodingError("cannot encode a value of unknown type");
  }

private:
  void newline(int depth) {
    if (!options_.pretty)
      return;
    out_ += '\n';
    out_.append(static_cast<size_t>(depth) * 2, ' ');
  }

  void writeArray(const nlohmann::json &array, int depth) {
    // Without this case, pretty output would split an empty array over two lines.
    if (array.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    bool first = true;
    for (const auto &element : array) {
      if (!first)
        out_ += ',';
      first = false;
      newline(depth + 1);
      write(element, depth + 1);
    }
    newline(depth);
    out_ += ']';
  }

  void writeObject(const nlohmann::json &object, int depth) {
    if (object.empty()) {
      out_ += "{}";
      return;
    }
    // Pointers into the object let the members be sorted without copying keys or subtrees.
    std::vector<std::pair<const std::string *, const nlohmann::json *>> members;
    members.reserve(object.size());
    for (auto it = object.begin(); it != object.end(); ++it) {
      const std::string &key = it.key();
      // Keys are checked before the sort, because codePointLess gives code-point order only for
      // valid UTF-8.
      if (!isValidUTF8(key))
        throw JSONEncodingError("cannot encode a key that is not valid UTF-8");
      members.emplace_back(&key, &*it);
    }
    std::sort(members.begin(), members.end(),
              [](const auto &a, const auto &b) { return codePointLess(a.first, b.first); });
    out_ += '{';
    bool first = true;
    for (const auto &[key, member] : members) {
      if (!first)
        out_ += ',';
      first = false;
      newline(depth + 1);
      writeString(out_, *key, options_);
      out_ += options_.pretty ? " : " : ":";
      write(*member, depth + 1);
    }
    newline(depth);
    out_ += '}';
  }

  std::string &out_;
  const JSONWriteOptions &options_;
};

} // namespace

std::optional<std::int64_t> signed64(const nlohmann::json &value) {
  // Unsigned values are tested first because is_number_integer is true for them as well, and
  // reading one above the int64 maximum as signed would change it. Floats give an absent result,
  // even a whole one such as 3.0.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (!value.is_number_integer())
    return std::nullopt;
  return value.get<std::int64_t>();
}

// A direct cast would expose the float's rounding: 0.1f would widen to 0.10000000149011612. Going
// through the shortest float text "0.1" gives the double 0.1, which is then written as 0.1.
double jsonNumber(float value) {
  if (!std::isfinite(value))
    return static_cast<double>(value);
  char buffer[64];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
  double widened = 0;
  std::from_chars(buffer, written.ptr, widened);
  return widened;
}

void writeJSONString(std::string &out, std::string_view text, const JSONWriteOptions &options) {
  writeString(out, text, options);
}

std::string writeJSON(const nlohmann::json &value, const JSONWriteOptions &options) {
  std::string out;
  // If the writer throws, the partial text is dropped with `out` and the caller gets only the
  // exception.
  Writer(out, options).write(value, 0);
  return out;
}

} // namespace vkl
