#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Strict readers of the fields of a JSON object, for records read from model files and requests.
// A value of another JSON type is refused: `true` or 1.5 is no integer, a string is no number,
// 1 is no Boolean. Each throws nlohmann::json::out_of_range (403) for a missing key and
// nlohmann::json::type_error (302) naming the key for a wrong type (also when `object` is not an
// object). The `optional…` forms read a missing key or null as absent. All are thread-safe.
namespace vkl::json {

std::int64_t integerField(const nlohmann::json &object, std::string_view key);
double numberField(const nlohmann::json &object, std::string_view key);
bool booleanField(const nlohmann::json &object, std::string_view key);
std::string stringField(const nlohmann::json &object, std::string_view key);
// The field itself, which must be an array (or an object).
const nlohmann::json &arrayField(const nlohmann::json &object, std::string_view key);
const nlohmann::json &objectField(const nlohmann::json &object, std::string_view key);
std::vector<std::int64_t> integerArrayField(const nlohmann::json &object, std::string_view key);
std::vector<double> numberArrayField(const nlohmann::json &object, std::string_view key);
std::vector<std::string> stringArrayField(const nlohmann::json &object, std::string_view key);

std::optional<std::int64_t> optionalIntegerField(const nlohmann::json &object,
                                                 std::string_view key);
std::optional<double> optionalNumberField(const nlohmann::json &object, std::string_view key);
std::optional<bool> optionalBooleanField(const nlohmann::json &object, std::string_view key);
std::optional<std::string> optionalStringField(const nlohmann::json &object,
                                               std::string_view key);

// One value (an array element) read the same strict way; `what` names it in the error.
std::int64_t integerValue(const nlohmann::json &value, std::string_view what);
double numberValue(const nlohmann::json &value, std::string_view what);
std::string stringValue(const nlohmann::json &value, std::string_view what);

} // namespace vkl::json
