#pragma once

#include "PlatformSupport/MessageError.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vkl {

// How `writeJSON` lays out its text.
struct JSONWriteOptions {
  // false: compact, no spaces or line breaks. true: two spaces of indentation per level, one
  // member or element per line, `"key" : value`; an empty array is `[]` and an empty object `{}`.
  bool pretty = false;
  // true writes "/" as "\/"; false leaves it as "/".
  bool escapeSlashes = true;
};

// A value that has no JSON text: a non-finite number, a string or key that is not valid UTF-8,
// or a binary value.
class JSONEncodingError : public MessageError {
public:
  using MessageError::MessageError;
};

// The JSON text of `value`, with the keys of every object sorted by Unicode code point.
// Numbers: integers in decimal; floating-point numbers in their shortest round-trip form, an
// integral value without a fraction (1.0 is written 1, -0.0 is -0), exponent form ("1e-05",
// "1.5e+20") below 1e-4 and above 2^53 in magnitude. Strings: `"` `\` and control characters
// escaped (\b \f \n \r \t, else \u00xx), everything else written as is (UTF-8).
// The text never ends with a newline, pretty or not; a caller that prints it adds its own.
// Throws JSONEncodingError. Thread-safe.
std::string writeJSON(const nlohmann::json &value, const JSONWriteOptions &options = {});

// Appends the JSON text of one string, as `writeJSON` writes a string or a key, so that a large
// document can be written member by member without a JSON value. Throws JSONEncodingError for a
// text that is not valid UTF-8 (`out` then holds a part of it). Thread-safe.
void writeJSONString(std::string &out, std::string_view text, const JSONWriteOptions &options = {});

// The double whose shortest form is the shortest form of the 32-bit `value`, so that a 32-bit
// field is written as its own digits (0.1f as 0.1, not 0.10000000149011612). Store this in the
// JSON value of a 32-bit float field. Never throws. Thread-safe.
double jsonNumber(float value);

// `value` as a signed 64-bit integer: an integer number that fits (nlohmann keeps the large
// ones unsigned), else nothing. A number written with a fraction is not one. Never throws.
std::optional<std::int64_t> signed64(const nlohmann::json &value);

// Reads one JSON document into a record through its nlohmann `from_json` (which must read
// fields with `at`, so that a missing field fails).
class JSONDecoder {
public:
  JSONDecoder() = default;

  // The record read from `text` (UTF-8). Throws nlohmann::json::exception on malformed JSON
  // (including invalid UTF-8 in a string), a missing field or a wrong type. Thread-safe.
  template <class T> T decode(std::string_view text) const {
    return nlohmann::json::parse(text.begin(), text.end()).template get<T>();
  }

  // The record read from `bytes`, unchanged. Throws as above. Thread-safe.
  template <class T> T decode(std::span<const std::uint8_t> bytes) const {
    return nlohmann::json::parse(bytes.begin(), bytes.end()).template get<T>();
  }
  template <class T> T decode(const std::vector<std::uint8_t> &bytes) const {
    return decode<T>(std::span<const std::uint8_t>(bytes));
  }
};

// Writes a record (through its nlohmann `to_json`) compactly, keys sorted, "/" as "\/".
class JSONEncoder {
public:
  JSONEncoder() = default;

  // The record as JSON bytes. Throws JSONEncodingError (see writeJSON) or whatever the
  // record's `to_json` throws. Thread-safe.
  template <class T> std::vector<std::uint8_t> encode(const T &value) const {
    const std::string text = encodeToString(value);
    return std::vector<std::uint8_t>(text.begin(), text.end());
  }

  // The same bytes as text; it is always valid UTF-8. Throws as `encode`. Thread-safe.
  template <class T> std::string encodeToString(const T &value) const {
    const nlohmann::json document = value;
    return writeJSON(document);
  }
};

} // namespace vkl
