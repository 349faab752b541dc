#pragma once

#include "VelkorFlows/YAMLNodes.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

// The YAML 1.1 types of scalars. All functions are pure and thread-safe.
namespace vkl::flows::yaml {

enum class ScalarType { text, boolean, integer, floating, merge, null, timestamp, value };

// A scalar's type with its typed value: `boolean` for a Boolean, `integer` for an integer,
// `number` for a floating-point number (and for an integer, as a double).
struct ScalarReading {
  ScalarType type = ScalarType::text;
  bool boolean = false;
  std::int64_t integer = 0;
  double number = 0;
};

// The type a plain, untagged scalar with this text would have, by the first pattern its whole
// text matches: Boolean words; integers in bases 2 ("0b"), 8 ("0" or "0o"), 10 (no leading
// zero), 16 ("0x") and 60 ("1:30"), with underscores between digits; floating point (an
// optional fraction and exponent, a leading ".", base 60 with a fraction, ".inf" and ".nan");
// the merge key "<<"; null ("~", null, Null, NULL, ""); a timestamp; the value key "=".
// By the pattern only: a 20-digit integer is an `integer` here.
ScalarType plainType(std::string_view text);

// The typed readings of a text, each none when the text does not match its pattern or its
// value does not fit (an integer beyond 64 bits).
std::optional<bool> booleanReading(std::string_view text);
std::optional<std::int64_t> integerReading(std::string_view text);
// A floating-point text; an integer text also reads, as its value.
std::optional<double> floatReading(std::string_view text);

// The type and value of a scalar written with this text, style and explicit tag ("" for none):
// quoted and block scalars and the text tag (`!!str`, or a bare `!`) are text; another tag of
// the YAML types is taken (`!!int "7"` is 7); a tag of no YAML type is text; a plain untagged
// scalar goes by `plainType`. A reading that fails (an integer too large for 64 bits, `!!int x`)
// makes the scalar text.
ScalarReading readScalar(std::string_view text, ScalarStyle style, std::string_view tag);

// The same for a node of a document (an alias read as its anchored node); text for a sequence
// or mapping.
ScalarReading readScalar(const Document &document, NodeId id);

} // namespace vkl::flows::yaml
