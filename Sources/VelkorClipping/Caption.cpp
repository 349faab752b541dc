/*
 * Turns a caption into a JSON object, with times kept as numbers.
 */
#include "VelkorClipping/Caption.hpp"

#include <nlohmann/json.hpp>

namespace vkl {

void to_json(nlohmann::json &json, const Caption &caption) {
  json = nlohmann::json{{"start", caption.start}, {"end", caption.end}, {"text", caption.text}};
}

} // namespace vkl
