/*
 * Converts the photo records to and from JSON objects and hashes doubles for the record hashes.
 * Detection and Crop hand their nested box to the Box converters, so the box format is defined in
 * one place. Each reader builds a complete value before assigning it, so a field that throws
 * leaves the caller's record as it was.
 */
#include "Lumek/Records.hpp"

#include "JSON/JSON.hpp"
#include "JSON/JSONFields.hpp"

#include <nlohmann/json.hpp>

namespace vkl::lumek {

// The test value == 0 also holds for -0.0, so both zeros reach std::hash as 0.0. Records that
// compare equal therefore hash equally, as unordered containers require.
std::size_t hashDouble(double value) noexcept {
  return std::hash<double>{}(value == 0 ? 0.0 : value);
}

void to_json(nlohmann::json &json, const Box &box) {
  json = {{"x0", box.x0}, {"y0", box.y0}, {"x1", box.x1}, {"y1", box.y1}};
}
void from_json(const nlohmann::json &json, Box &box) {
  box = Box{vkl::json::numberField(json, "x0"), vkl::json::numberField(json, "y0"),
            vkl::json::numberField(json, "x1"), vkl::json::numberField(json, "y1")};
}

void to_json(nlohmann::json &json, const Point &point) { json = {{"x", point.x}, {"y", point.y}}; }
void from_json(const nlohmann::json &json, Point &point) {
  point = Point{vkl::json::numberField(json, "x"), vkl::json::numberField(json, "y")};
}

void to_json(nlohmann::json &json, const Pose &pose) {
  json = {{"yaw", pose.yaw}, {"pitch", pose.pitch}, {"roll", pose.roll}};
}
void from_json(const nlohmann::json &json, Pose &pose) {
  pose = Pose{vkl::json::numberField(json, "yaw"), vkl::json::numberField(json, "pitch"),
              vkl::json::numberField(json, "roll")};
}

void to_json(nlohmann::json &json, const Detection &detection) {
  json = {{"label", detection.label},
          {"confidence", detection.confidence},
          {"box", nlohmann::json(detection.box)}};
}
// The fields go into a local that is moved out last, so a bad box cannot leave a new label beside
// an old box.
void from_json(const nlohmann::json &json, Detection &detection) {
  Detection read;
  read.label = vkl::json::stringField(json, "label");
  read.confidence = vkl::json::numberField(json, "confidence");
  read.box = vkl::json::objectField(json, "box").get<Box>();
  detection = std::move(read);
}

void to_json(nlohmann::json &json, const Crop &crop) {
  json = {{"box", nlohmann::json(crop.box)}, {"score", crop.score}};
}
void from_json(const nlohmann::json &json, Crop &crop) {
  Crop read;
  read.box = vkl::json::objectField(json, "box").get<Box>();
  read.score = vkl::json::numberField(json, "score");
  crop = read;
}

} // namespace vkl::lumek
