/*
 * Implements an immutable value that flows pass around, with its conversions to text, number and
 * JSON and the way back from JSON. The factories pair a case with a payload in a shared constant
 * box; the `if` accessors read the payload without converting it, and the `as` methods convert by
 * case. Lists and records hold further values, so text, encoding and decoding recurse through
 * them. A missing item is an empty slot in a list and becomes null in JSON. Decoding yields only
 * text, numbers, booleans, records and lists, so paths and streams do not come back as what they
 * were.
 */
#include "VelkorFlows/Value.hpp"

#include "VelkorFlows/Internal/NumberText.hpp"

#include "PlatformSupport/MessageError.hpp"
#include "JSON/JSON.hpp"

#include <charconv>
#include <cmath>
#include <variant>

namespace vkl::flows {
namespace {

// Integers of this magnitude and above are written as numbers with decimals.
constexpr double kWholeLimit = 1e15;

// The record keys that give a record's text form, tried in this order.
constexpr std::string_view kTextKeys[] = {"name", "label", "emoji", "text"};

// Writes 3.0 as "3" and 2.5 as "2.500": whole numbers below the limit lose their decimals, and
// other finite ones get exactly three. NaN is handled apart so that its sign cannot show.
std::string numberText(double number) {
  if (const auto integer = whole(number))
    return std::to_string(*integer);
  if (std::isnan(number))
    return "nan";
  // The longest result is a sign, 309 digits, a point and 3 decimals, 314 characters in all, so
  // the conversion cannot run out of room.
  char buffer[512];
  const auto written =
      std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::fixed, 3);
  return std::string(buffer, written.ptr);
}

std::string lastComponent(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

// The limit keeps the cast within the range of int64, outside which it would be undefined, and
// below 2^53, where a double holds each integer exactly. 999999999999999 passes; 1e15 does not.
std::optional<std::int64_t> whole(double value) {
  if (!std::isfinite(value) || std::fabs(value) >= kWholeLimit || std::round(value) != value)
    return std::nullopt;
  return static_cast<std::int64_t>(value);
}

// The case is stored beside the payload because four cases share Path and two share Items. Each
// factory must pair them correctly, since the conversions dereference the matching accessor
// without a null check. Path wraps its string so that `ifText` returns null for a path.
struct Value::Box {
  struct Path {
    std::string path;
  };
  struct Items {
    std::vector<Item> items;
  };
  Case which;
  std::variant<std::string, double, bool, Path, std::vector<Field>, Items> payload;
};

Value Value::text(std::string text) {
  return Value(std::make_shared<const Box>(Box{Case::text, std::move(text)}));
}
Value Value::number(double number) {
  return Value(std::make_shared<const Box>(Box{Case::number, number}));
}
Value Value::boolean(bool value) {
  return Value(std::make_shared<const Box>(Box{Case::boolean, value}));
}
Value Value::audio(std::string path) {
  return Value(std::make_shared<const Box>(Box{Case::audio, Box::Path{std::move(path)}}));
}
Value Value::video(std::string path) {
  return Value(std::make_shared<const Box>(Box{Case::video, Box::Path{std::move(path)}}));
}
Value Value::image(std::string path) {
  return Value(std::make_shared<const Box>(Box{Case::image, Box::Path{std::move(path)}}));
}
Value Value::file(std::string path) {
  return Value(std::make_shared<const Box>(Box{Case::file, Box::Path{std::move(path)}}));
}
Value Value::record(std::vector<Field> fields) {
  return Value(std::make_shared<const Box>(Box{Case::record, std::move(fields)}));
}
Value Value::list(std::vector<Item> items) {
  return Value(std::make_shared<const Box>(Box{Case::list, Box::Items{std::move(items)}}));
}
Value Value::stream(std::vector<Item> items) {
  return Value(std::make_shared<const Box>(Box{Case::stream, Box::Items{std::move(items)}}));
}

// One present item is enough to keep the whole stream, gaps included: {none, 3} stays two slots
// long. An empty list or one with only gaps gives none.
std::optional<Value> Value::sparse(std::vector<Item> items) {
  for (const Item &item : items)
    if (item)
      return stream(std::move(items));
  return std::nullopt;
}

Value::Case Value::which() const noexcept { return box_->which; }

const std::string *Value::ifText() const noexcept {
  return std::get_if<std::string>(&box_->payload);
}
std::optional<double> Value::ifNumber() const noexcept {
  if (const double *number = std::get_if<double>(&box_->payload))
    return *number;
  return std::nullopt;
}
std::optional<bool> Value::ifBoolean() const noexcept {
  if (const bool *value = std::get_if<bool>(&box_->payload))
    return *value;
  return std::nullopt;
}
const std::string *Value::ifPath() const noexcept {
  const auto *path = std::get_if<Box::Path>(&box_->payload);
  return path ? &path->path : nullptr;
}
const std::vector<Value::Field> *Value::ifRecord() const noexcept {
  return std::get_if<std::vector<Field>>(&box_->payload);
}
const std::vector<Value::Item> *Value::ifItems() const noexcept {
  const auto *items = std::get_if<Box::Items>(&box_->payload);
  return items ? &items->items : nullptr;
}

// Anything but a list or stream, a record included, counts as a single item. Gaps are dropped, so
// positions in the result may differ from those in the list.
std::vector<Value> Value::present() const {
  const std::vector<Item> *items = ifItems();
  if (!items)
    return {*this};
  std::vector<Value> values;
  values.reserve(items->size());
  for (const Item &item : *items)
    if (item)
      values.push_back(*item);
  return values;
}

std::string Value::asText() const {
  switch (which()) {
  case Case::text:
    return *ifText();
  case Case::number:
    return numberText(*ifNumber());
  case Case::boolean:
    return *ifBoolean() ? "true" : "false";
  case Case::audio:
  case Case::video:
  case Case::image:
  case Case::file:
    return lastComponent(*ifPath());
  case Case::list:
  case Case::stream: {
    std::string text;
    bool first = true;
    for (const Item &item : *ifItems()) {
      if (!item)
        continue;
      // A flag is used because the text may still be empty after the first item: "" and "a" must
      // give ", a".
      if (!first)
        text += ", ";
      first = false;
      text += item->asText();
    }
    return text;
  }
  // The order of the keys decides, not that of the fields: a record with both "text" and "label"
  // reads as its label. Without any of them the compact JSON stands in.
  case Case::record:
    for (const std::string_view key : kTextKeys)
      if (const auto field = (*this)[key])
        return field->asText();
    return json(false);
  }
  return {};
}

std::optional<double> Value::asNumber() const {
  switch (which()) {
  case Case::text:
    return internal::readCNumber(internal::trimBlanks(*ifText()));
  case Case::number:
    return ifNumber();
  case Case::boolean:
    return *ifBoolean() ? 1.0 : 0.0;
  // Goes by the text form, so a list holding just 4 is read from "4", and one holding 4 and 5 from
  // "4, 5".
  default:
    return internal::readCNumber(asText());
  }
}

// The first field wins when a key repeats, which agrees with `encoded`, where `emplace` ignores a
// key already there.
std::optional<Value> Value::operator[](std::string_view key) const {
  if (const std::vector<Field> *fields = ifRecord())
    for (const Field &field : *fields)
      if (field.first == key)
        return field.second;
  return std::nullopt;
}

std::string_view Value::kind() const noexcept {
  switch (which()) {
  case Case::text:
    return "text";
  case Case::number:
    return "number";
  case Case::boolean:
    return "bool";
  case Case::audio:
    return "audio";
  case Case::video:
    return "video";
  case Case::image:
    return "image";
  case Case::file:
    return "file";
  case Case::record:
    return "record";
  case Case::list:
  case Case::stream:
    return "list";
  }
  return "text";
}

nlohmann::json Value::encoded() const {
  switch (which()) {
  case Case::text:
    return *ifText();
  case Case::number: {
    const double number = *ifNumber();
    if (const auto integer = whole(number))
      return *integer;
    // The writer refuses non-finite numbers; a value never fails to encode on one.
    if (!std::isfinite(number))
      return nullptr;
    return number;
  }
  case Case::boolean:
    return *ifBoolean();
  case Case::audio:
  case Case::video:
  case Case::image:
  case Case::file: {
    // Keeps the full path under the kind's name, as in {"audio": "/a/b.wav"}, whereas `asText`
    // gives only "b.wav". Renaming a kind therefore changes the JSON.
    nlohmann::json object = nlohmann::json::object();
    object[std::string(kind())] = *ifPath();
    return object;
  }
  case Case::record: {
    nlohmann::json object = nlohmann::json::object();
    for (const auto &[key, value] : *ifRecord())
      object.emplace(key, value.encoded());
    return object;
  }
  case Case::list:
  case Case::stream: {
    nlohmann::json array = nlohmann::json::array();
    for (const Item &item : *ifItems())
      array.push_back(item ? item->encoded() : nlohmann::json(nullptr));
    return array;
  }
  }
  return nullptr;
}

std::string Value::json(bool pretty) const {
  return writeJSON(encoded(), JSONWriteOptions{.pretty = pretty, .escapeSlashes = false});
}

void to_json(nlohmann::json &json, const Value &value) { json = value.encoded(); }

JSONValue JSONValue::from(const nlohmann::json &document) {
  using Type = nlohmann::json::value_t;
  switch (document.type()) {
  case Type::null:
    return JSONValue{};
  case Type::object: {
    // nlohmann keeps members sorted by byte, which is code-point order for UTF-8.
    std::vector<Value::Field> fields;
    // A null member is left out of the record, while a null array element stays as an empty slot,
    // so that the later items keep their positions.
    for (auto it = document.begin(); it != document.end(); ++it)
      if (auto member = from(it.value()).value)
        fields.emplace_back(it.key(), std::move(*member));
    return JSONValue{Value::record(std::move(fields))};
  }
  case Type::array: {
    std::vector<Value::Item> items;
    items.reserve(document.size());
    for (const nlohmann::json &element : document)
      items.push_back(from(element).value);
    return JSONValue{Value::list(std::move(items))};
  }
  case Type::boolean:
    return JSONValue{Value::boolean(document.get<bool>())};
  case Type::number_integer:
  case Type::number_unsigned:
  case Type::number_float:
    return JSONValue{Value::number(document.get<double>())};
  case Type::string:
    return JSONValue{Value::text(document.get<std::string>())};
  case Type::binary:
  case Type::discarded:
    break;
  }
  throw MessageError("a JSON value of this kind has no flow value");
}

// Malformed or empty text makes the parser throw its own exception, not a MessageError. The text
// "null" is valid and gives a result without a value.
JSONValue JSONValue::decode(std::string_view text) {
  return from(nlohmann::json::parse(text.begin(), text.end()));
}

} // namespace vkl::flows
