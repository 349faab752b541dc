#pragma once

#include "VelkorFlows/Value.hpp"

#include <optional>
#include <string_view>

namespace vkl::flows {

// The check of an `if` step.
enum class Condition { equals, notEquals, oneOf, contains, above, below, truthy, falsy, empty };

// The name of each case, which is also what the `op` setting holds.
std::string_view textValue(Condition condition) noexcept;
// The case with exactly this name, letter case included; none for any other text.
std::optional<Condition> conditionFrom(std::string_view text) noexcept;

// Whether `value` (none: no value) passes the check against `operand`. Texts are compared
// lower-cased by the full Unicode mapping and canonically (in NFC); nothing but the pieces of a
// `oneOf` operand is trimmed, and the operand's number is read whole, untrimmed, in the C
// locale. Thread-safe.
bool test(Condition condition, const std::optional<Value> &value, std::string_view operand);

// Truthiness by case: no value, an empty text, the text "false" exactly, a number equal to 0
// and the bool false are not truthy; everything else is, an empty list included.
bool truthy(const std::optional<Value> &value);

} // namespace vkl::flows
