/*
 * Converts a Card to and from a JSON object; reading assigns the title before it looks for the
 * description.
 */
#include "Namora/Card.hpp"

#include "JSON/JSONFields.hpp"

namespace vkl {

void to_json(nlohmann::json &value, const Card &card) {
  value = {{"title", card.title}, {"description", card.description}};
}

void from_json(const nlohmann::json &value, Card &card) {
  card.title = json::stringField(value, "title");
  card.description = json::stringField(value, "description");
}

} // namespace vkl
