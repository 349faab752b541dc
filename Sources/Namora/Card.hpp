#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace vkl {

// The result of one description: a title and a description of a passage.
struct Card {
  std::string title;
  std::string description;

  // True when both texts are empty (the reply held neither).
  bool isEmpty() const { return title.empty() && description.empty(); }
  bool operator==(const Card &) const = default;
};

// {"title", "description"}; reading needs both keys as strings (nlohmann::json::exception
// otherwise).
void to_json(nlohmann::json &json, const Card &card);
void from_json(const nlohmann::json &json, Card &card);

} // namespace vkl
