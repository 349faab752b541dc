/*
 * Evaluates the check of an `if` step against an optional value. `test` reads the value as text or
 * as a number, as the condition asks, and the text comparisons run both sides through `folded`
 * first. `textValue` and `conditionFrom` translate between cases and names through one table, so a
 * name survives the round trip.
 */
#include "VelkorFlows/Condition.hpp"

#include "TextNormalization/TextNormalization.hpp"
#include "VelkorCLI/Terminal/TextLayout.hpp"
#include "VelkorFlows/Internal/NumberText.hpp"
#include "VelkorFlows/Internal/WhiteSpace.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <string>

namespace vkl::flows {

namespace {

// Indexed by the enum's value, so the order must match `Condition`. The assertion below compares
// the count and does not notice two swapped names.
constexpr std::array<std::string_view, 9> kConditionTexts{
    "equals", "notEquals", "oneOf", "contains", "above", "below", "truthy", "falsy", "empty"};
static_assert(kConditionTexts.size() == static_cast<std::size_t>(Condition::empty) + 1);

// Lower-cased, then composed, so canonically equal texts compare equal byte for byte.
std::string folded(std::string_view text) { return nfc(lowercased(text)); }

// `text` must already be folded, since the pieces are folded here and compared byte for byte. With
// `red, Blue,` the second piece matches `blue`, and the empty last piece is passed over, so an
// empty text never matches.
bool oneOf(const std::string &text, std::string_view operand) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = operand.find(',', start);
    const std::string_view piece = internal::trimBlanks(operand.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty() && folded(piece) == text)
      return true;
    if (comma == std::string_view::npos)
      return false;
    start = comma + 1;
  }
}

// Not the opposite of `truthy`: a text of blanks is empty here and still truthy there.
bool isEmpty(const std::optional<Value> &value) {
  if (!value)
    return true;
  if (const auto number = value->ifNumber(); number && *number == 0)
    return true;
  return internal::trimWhiteSpace(value->asText()).empty();
}

} // namespace

std::string_view textValue(Condition condition) noexcept {
  return kConditionTexts[static_cast<std::size_t>(condition)];
}

std::optional<Condition> conditionFrom(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kConditionTexts.size(); ++i)
    if (kConditionTexts[i] == text)
      return static_cast<Condition>(i);
  return std::nullopt;
}

bool truthy(const std::optional<Value> &value) {
  if (!value)
    return false;
  switch (value->which()) {
  case Value::Case::text:
    return !value->ifText()->empty() && *value->ifText() != "false";
  case Value::Case::number:
    return *value->ifNumber() != 0; // a not-a-number is truthy
  case Value::Case::boolean:
    return *value->ifBoolean();
  default:
    return true;
  }
}

bool test(Condition condition, const std::optional<Value> &value, std::string_view operand) {
  const auto text = [&] { return value ? value->asText() : std::string(); };
  // A missing or unreadable number becomes NaN, which fails both comparisons, so `above` and
  // `below` are then both false.
  const auto number = [&] {
    const auto read = value ? value->asNumber() : std::nullopt;
    return read.value_or(std::numeric_limits<double>::quiet_NaN());
  };
  const auto operandNumber = [&] {
    return internal::readCNumber(operand).value_or(std::numeric_limits<double>::quiet_NaN());
  };
  switch (condition) {
  case Condition::equals:
    return folded(text()) == folded(operand);
  case Condition::notEquals:
    return folded(text()) != folded(operand);
  case Condition::oneOf:
    return oneOf(folded(text()), operand);
  case Condition::contains:
    return folded(text()).find(folded(operand)) != std::string::npos;
  case Condition::above:
    return number() > operandNumber();
  case Condition::below:
    return number() < operandNumber();
  case Condition::truthy:
    return truthy(value);
  case Condition::falsy:
    return !truthy(value);
  case Condition::empty:
    return isEmpty(value);
  }
  return false;
}

} // namespace vkl::flows
