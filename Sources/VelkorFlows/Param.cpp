/*
 * Holds one setting as a typed value, built from YAML and read back in whichever form a step asks
 * for. `from` converts a parsed node and everything below it, and `parse` uses it for a single
 * typed text, falling back to the text itself. The readers convert between kinds where they can
 * and give no value otherwise; `integer` builds on `number`, and `strings` on `string`. `encoded`
 * and `hash` walk nested arrays and objects recursively.
 */
#include "VelkorFlows/Param.hpp"

#include "VelkorFlows/Internal/NumberText.hpp"
#include "VelkorFlows/Value.hpp"
#include "VelkorFlows/YAMLTypes.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

namespace vkl::flows {
namespace {

// `int` keeps integer readings within this magnitude.
constexpr double kIntegerLimit = 1e15;

// The words a string setting reads as true, compared lower-cased.
constexpr std::string_view kTrueWords[] = {"true", "yes", "1"};

// Changes only A to Z, whatever the locale; other bytes pass through untouched.
std::string asciiLower(std::string_view text) {
  std::string lower(text);
  for (char &c : lower)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

// The running seed is shifted into the result, so the order of the calls matters and [1, 2] and
// [2, 1] generally hash apart.
std::size_t combine(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

} // namespace

Param Param::from(const yaml::Document &document, yaml::NodeId id) {
  // Aliases are followed first, so the switch sees the node an alias points to.
  const yaml::NodeId node = document.resolved(id);
  switch (document.kind(node)) {
  case yaml::NodeKind::sequence: {
    Array array;
    for (const yaml::NodeId item : document.items(node))
      array.push_back(from(document, item));
    return array;
  }
  case yaml::NodeKind::mapping: {
    Object object;
    // When a key occurs twice, the later value replaces the earlier one. Keys are kept as text, so
    // a key written 1 becomes "1".
    for (const yaml::Pair &pair : document.pairs(node))
      object.insert_or_assign(std::string(document.text(document.resolved(pair.key))),
                              from(document, pair.value));
    return object;
  }
  case yaml::NodeKind::scalar: {
    const yaml::ScalarReading reading = yaml::readScalar(document, node);
    switch (reading.type) {
    case yaml::ScalarType::boolean:
      return reading.boolean;
    case yaml::ScalarType::integer:
    case yaml::ScalarType::floating:
      return reading.number;
    case yaml::ScalarType::null:
      return Null{};
    default:
      return std::string(document.text(node));
    }
  }
  // Reached only if a node is still an alias after resolving; it then reads as null.
  case yaml::NodeKind::alias:
    break;
  }
  return Null{};
}

Param Param::parse(std::string_view text) {
  // The fallback for everything that does not read as one plain scalar, so the caller always gets
  // a Param and no ParseError.
  const Param asWritten{std::string(text)};
  try {
    const yaml::Stream stream = yaml::parse(text);
    if (stream.documents.size() != 1)
      return asWritten;
    const yaml::Document &document = stream.documents.front();
    // "[1, 2]" and "a: b" are valid YAML but stay the text that was typed; only scalars such as 12
    // or true change type.
    if (document.kind(document.resolved(document.root())) != yaml::NodeKind::scalar)
      return asWritten;
    Param param = from(document, document.root());
    // A text that YAML reads as null, such as "null", is kept as text, so this never returns a
    // null Param.
    return param.which() == Case::null ? asWritten : param;
  } catch (const yaml::ParseError &) {
    return asWritten;
  }
}

std::optional<std::string> Param::string() const {
  switch (which()) {
  case Case::boolean:
    return std::get<bool>(payload_) ? "true" : "false";
  case Case::number: {
    const double number = std::get<double>(payload_);
    // Whole numbers go through an integer because std::to_string of the double 3 would give
    // "3.000000".
    if (const auto integer = whole(number))
      return std::to_string(*integer);
    return internal::shortestText(number);
  }
  case Case::string:
    return std::get<std::string>(payload_);
  default:
    return std::nullopt;
  }
}

// Elements without a text form are skipped, so positions may shift: [1, null, "x"] gives "1" and
// "x". Anything but an array gives an empty list, a lone string included.
std::vector<std::string> Param::strings() const {
  std::vector<std::string> texts;
  if (const Array *array = ifArray())
    for (const Param &element : *array)
      if (auto text = element.string())
        texts.push_back(std::move(*text));
  return texts;
}

std::optional<double> Param::number() const {
  switch (which()) {
  case Case::boolean:
    return std::get<bool>(payload_) ? 1.0 : 0.0;
  case Case::number:
    return std::get<double>(payload_);
  case Case::string:
    // Blanks around the text are removed first, so " 12 " is read like "12".
    return internal::readCNumber(internal::trimBlanks(std::get<std::string>(payload_)));
  default:
    return std::nullopt;
  }
}

std::optional<std::int64_t> Param::integer() const {
  const auto value = number();
  if (!value || !std::isfinite(*value))
    return std::nullopt;
  // Clamping comes before the cast, since casting a double outside the range of int64 is
  // undefined. 1e20 gives 1000000000000000, and -2.7 gives -2 because the fraction is cut off, not
  // rounded.
  return static_cast<std::int64_t>(std::trunc(std::clamp(*value, -kIntegerLimit, kIntegerLimit)));
}

std::optional<bool> Param::boolean() const {
  switch (which()) {
  case Case::boolean:
    return std::get<bool>(payload_);
  case Case::number:
    return std::get<double>(payload_) != 0;
  case Case::string: {
    const std::string lower = asciiLower(std::get<std::string>(payload_));
    // A text always gives an answer: "YES" is true, and any word not listed, such as "on", is
    // false instead of no value.
    return std::find(std::begin(kTrueWords), std::end(kTrueWords), lower) != std::end(kTrueWords);
  }
  default:
    return std::nullopt;
  }
}

nlohmann::json Param::encoded() const {
  switch (which()) {
  case Case::boolean:
    return std::get<bool>(payload_);
  case Case::number: {
    const double number = std::get<double>(payload_);
    // Stored as an integer so that the JSON says 3 and not 3.0.
    if (const auto integer = whole(number))
      return *integer;
    return number;
  }
  case Case::string:
    return std::get<std::string>(payload_);
  case Case::array: {
    // Made explicitly as an array, since a default json is null and an empty array would otherwise
    // come out as null; the object below needs the same.
    nlohmann::json array = nlohmann::json::array();
    for (const Param &element : std::get<Array>(payload_))
      array.push_back(element.encoded());
    return array;
  }
  case Case::object: {
    nlohmann::json object = nlohmann::json::object();
    for (const auto &[key, member] : std::get<Object>(payload_))
      object[key] = member.encoded();
    return object;
  }
  case Case::null:
    break;
  }
  return nullptr;
}

std::size_t Param::hash() const noexcept {
  // Starting from the kind keeps values such as true and 1 apart, though both mix in 1-like
  // payloads; null and empty containers hash to this index alone.
  std::size_t seed = payload_.index();
  switch (which()) {
  case Case::boolean:
    return combine(seed, std::get<bool>(payload_) ? 1 : 0);
  case Case::number: {
    // 0 and -0 are equal, so they must hash alike.
    const double number = std::get<double>(payload_);
    return combine(seed, std::hash<double>{}(number == 0 ? 0.0 : number));
  }
  case Case::string:
    return combine(seed, std::hash<std::string>{}(std::get<std::string>(payload_)));
  case Case::array:
    for (const Param &element : std::get<Array>(payload_))
      seed = combine(seed, element.hash());
    return seed;
  case Case::object:
    // Keys and members are mixed in iteration order, so equal objects must iterate alike to hash
    // alike.
    for (const auto &[key, member] : std::get<Object>(payload_))
      seed = combine(combine(seed, std::hash<std::string>{}(key)), member.hash());
    return seed;
  case Case::null:
    break;
  }
  return seed;
}

// nlohmann::json finds this by argument-dependent lookup, which lets a Param be assigned to a json
// value directly.
void to_json(nlohmann::json &json, const Param &param) { json = param.encoded(); }

} // namespace vkl::flows
