#pragma once

#include "VelkorFlows/YAMLNodes.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vkl::flows {

// A setting of a flow step: a type's default, a value under `with`, or a `--set` override.
// A plain value: copies are independent.
class Param {
public:
  enum class Case { boolean, number, string, array, object, null };

  using Array = std::vector<Param>;
  // Keys are unordered as far as equality goes; kept sorted, as they are written.
  using Object = std::map<std::string, Param>;
  struct Null {
    bool operator==(const Null &) const = default;
  };

  Param() : payload_(Null{}) {}
  Param(bool value) : payload_(value) {}
  // Integer literals are held as doubles, like every number.
  Param(double value) : payload_(value) {}
  Param(int value) : payload_(static_cast<double>(value)) {}
  Param(std::string value) : payload_(std::move(value)) {}
  Param(const char *value) : payload_(std::string(value)) {}
  Param(Array value) : payload_(std::move(value)) {}
  Param(Object value) : payload_(std::move(value)) {}
  Param(Null value) : payload_(value) {}

  // The setting a YAML node stands for: a sequence an array, a mapping an object (each key its
  // node's text, "" when that is not a scalar; a later key replaces an earlier one), a scalar
  // by its YAML type (Boolean, integer or float a number, null), any other scalar its text as
  // written. An alias converts as its anchored node. Never fails.
  static Param from(const yaml::Document &document, yaml::NodeId node);

  // The setting a `--set` text stands for: its one YAML scalar, converted as above; the whole
  // text as a string when it is not YAML, holds no document or several, has a sequence or
  // mapping at its root, or converts to null. Never fails.
  static Param parse(std::string_view text);

  Case which() const noexcept { return static_cast<Case>(payload_.index()); }
  const Array *ifArray() const noexcept { return std::get_if<Array>(&payload_); }
  const Object *ifObject() const noexcept { return std::get_if<Object>(&payload_); }

  // The readings steps use; each none (or empty) where it does not apply.
  // A Boolean "true"/"false"; a number whole as an integer, else its shortest round-trip text
  // ("inf", "-inf", "nan"); a string itself.
  std::optional<std::string> string() const;
  // An array's elements that have a `string` reading, in order.
  std::vector<std::string> strings() const;
  // A Boolean 1 or 0; a number itself; a string trimmed of Unicode spaces and tabs and read
  // whole by C's strtod in the C locale.
  std::optional<double> number() const;
  // `number`, when finite, clamped to -10^15 ... 10^15 and truncated toward zero.
  std::optional<std::int64_t> integer() const;
  // A Boolean itself; a number false only for 0 and -0; a string true for "true", "yes" and
  // "1" in any letter case (untrimmed), else false.
  std::optional<bool> boolean() const;

  // The JSON form; a whole number as an integer.
  nlohmann::json encoded() const;

  // Same case, equal payloads: numbers as doubles (3 and 3.0 alike, 0 and -0 alike).
  bool operator==(const Param &other) const = default;

  // Agrees with ==.
  std::size_t hash() const noexcept;

private:
  // In the order of Case.
  std::variant<bool, double, std::string, Array, Object, Null> payload_;
};

void to_json(nlohmann::json &json, const Param &param);

} // namespace vkl::flows

template <> struct std::hash<vkl::flows::Param> {
  std::size_t operator()(const vkl::flows::Param &param) const noexcept { return param.hash(); }
};
