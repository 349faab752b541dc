/*
 * Reads typed values out of parsed JSON without converting between JSON types. A required reader
 * finds its member through `fieldOf`, an optional one through `presentField`, and the type is then
 * checked before nlohmann's `get` is called. Scalar checks shared with array elements sit in the
 * `…Value` functions, so a field and an element are judged alike, and `arrayOf` applies one of
 * them to each element. Failures are thrown as nlohmann exceptions, so a caller can handle them
 * together with parse errors. No state is kept between calls.
 */
#include "JSON/JSONFields.hpp"

#include "JSON/JSON.hpp"

namespace vkl::json {
namespace {

// Being `[[noreturn]]`, it lets callers use the value right after the check without an else. For
// 1.5 under the key `n` the text reads `"n" must be a signed 64-bit integer, not number`.
[[noreturn]] void wrongType(const nlohmann::json &value, std::string_view what,
                            const char *expected) {
  throw nlohmann::json::type_error::create(
      302, "\"" + std::string(what) + "\" must be " + expected + ", not " + value.type_name(),
      &value);
}

// The reference points into `object` and is valid as long as that member is. A member holding null
// counts as found, so the caller's type check refuses it.
const nlohmann::json &fieldOf(const nlohmann::json &object, std::string_view key) {
  if (!object.is_object())
    wrongType(object, key, "a member of an object");
  const auto found = object.find(key);
  if (found == object.end())
    throw nlohmann::json::out_of_range::create(403, "key '" + std::string(key) + "' not found",
                                               &object);
  return *found;
}

// The field, or null when the key is missing or null.
const nlohmann::json *presentField(const nlohmann::json &object, std::string_view key) {
  if (!object.is_object())
    wrongType(object, key, "a member of an object");
  // Missing and null are folded together here, while a non-object still throws: absence is
  // accepted, a wrong container is not.
  const auto found = object.find(key);
  if (found == object.end() || found->is_null())
    return nullptr;
  return &*found;
}

// Elements keep their order and duplicates, and an empty array gives an empty vector. The first
// bad element ends the read by throwing.
template <class T, class Read>
std::vector<T> arrayOf(const nlohmann::json &object, std::string_view key, Read read) {
  const nlohmann::json &array = arrayField(object, key);
  std::vector<T> values;
  values.reserve(array.size());
  // An error in an element of `sizes` names `sizes[]`, without its index.
  const std::string element = std::string(key) + "[]";
  for (const nlohmann::json &value : array)
    values.push_back(read(value, element));
  return values;
}

} // namespace

std::int64_t integerValue(const nlohmann::json &value, std::string_view what) {
  // `signed64` gives nothing for 9223372036854775808, one past the largest signed value, so it is
  // refused instead of wrapping to a negative number.
  const auto integer = signed64(value);
  if (!integer)
    wrongType(value, what, "a signed 64-bit integer");
  return *integer;
}

double numberValue(const nlohmann::json &value, std::string_view what) {
  // Integers pass too: 3 becomes 3.0, and one beyond 2^53 may be rounded, as 9007199254740993 is
  // to 9007199254740992.
  if (!value.is_number())
    wrongType(value, what, "a number");
  return value.get<double>();
}

std::string stringValue(const nlohmann::json &value, std::string_view what) {
  if (!value.is_string())
    wrongType(value, what, "a string");
  return value.get<std::string>();
}

std::int64_t integerField(const nlohmann::json &object, std::string_view key) {
  return integerValue(fieldOf(object, key), key);
}

double numberField(const nlohmann::json &object, std::string_view key) {
  return numberValue(fieldOf(object, key), key);
}

bool booleanField(const nlohmann::json &object, std::string_view key) {
  const nlohmann::json &value = fieldOf(object, key);
  if (!value.is_boolean())
    wrongType(value, key, "a Boolean");
  return value.get<bool>();
}

std::string stringField(const nlohmann::json &object, std::string_view key) {
  return stringValue(fieldOf(object, key), key);
}

const nlohmann::json &arrayField(const nlohmann::json &object, std::string_view key) {
  const nlohmann::json &value = fieldOf(object, key);
  if (!value.is_array())
    wrongType(value, key, "an array");
  // Not a copy: the result must not be used after `object` is gone.
  return value;
}

const nlohmann::json &objectField(const nlohmann::json &object, std::string_view key) {
  const nlohmann::json &value = fieldOf(object, key);
  if (!value.is_object())
    wrongType(value, key, "an object");
  return value;
}

std::vector<std::int64_t> integerArrayField(const nlohmann::json &object, std::string_view key) {
  return arrayOf<std::int64_t>(object, key, integerValue);
}

std::vector<double> numberArrayField(const nlohmann::json &object, std::string_view key) {
  return arrayOf<double>(object, key, numberValue);
}

std::vector<std::string> stringArrayField(const nlohmann::json &object, std::string_view key) {
  return arrayOf<std::string>(object, key, stringValue);
}

std::optional<std::int64_t> optionalIntegerField(const nlohmann::json &object,
                                                 std::string_view key) {
  const nlohmann::json *value = presentField(object, key);
  if (!value)
    return std::nullopt;
  return integerValue(*value, key);
}

std::optional<double> optionalNumberField(const nlohmann::json &object, std::string_view key) {
  const nlohmann::json *value = presentField(object, key);
  if (!value)
    return std::nullopt;
  return numberValue(*value, key);
}

std::optional<bool> optionalBooleanField(const nlohmann::json &object, std::string_view key) {
  const nlohmann::json *value = presentField(object, key);
  if (!value)
    return std::nullopt;
  // Reached only for a value that is present and not null, so a wrong type throws instead of
  // reading as absent.
  if (!value->is_boolean())
    wrongType(*value, key, "a Boolean");
  return value->get<bool>();
}

std::optional<std::string> optionalStringField(const nlohmann::json &object,
                                               std::string_view key) {
  const nlohmann::json *value = presentField(object, key);
  if (!value)
    return std::nullopt;
  return stringValue(*value, key);
}

} // namespace vkl::json
