/*
 * Reads the photo model's JSON sidecar and joins it with the inference sessions. Decoding first
 * fills a private Raw through the from_json overloads, and Meta's constructor then moves the parts
 * into place. Content that breaks a rule of the model, such as a repeated label, raises
 * resourceMissing, while JSON of the wrong type raises the JSON library's own exception.
 */
#include "Lumek/Meta.hpp"

#include "Inference/SessionFactories.hpp"
#include "ModelCatalog/StoredSessions.hpp"
#include "Lumek/LumekError.hpp"
#include "Lumek/LumekModel.hpp"
#include "JSON/JSON.hpp"
#include "JSON/JSONFields.hpp"

#include <nlohmann/json.hpp>

#include <set>

namespace vkl::lumek {
namespace {

[[noreturn]] void resourceMissing() { throw LumekError(LumekError::Case::resourceMissing); }

// Labels become map keys downstream: a repeat would silently drop a value.
template <class T> std::vector<T> unique(std::vector<T> labels) {
  // The set only detects repeats. The vector goes back in its own order, because a label's
  // position is the index of its value in the model output.
  std::set<T> seen;
  for (const T &label : labels)
    if (!seen.insert(label).second)
      resourceMissing();
  return labels;
}

std::vector<std::string> strings(const nlohmann::json &object, const char *key) {
  return unique(vkl::json::stringArrayField(object, key));
}

// A staging object that can be default-constructed and then filled; the JSON library finds its
// from_json by argument-dependent lookup.
struct Raw {
  Meta::Labels labels;
  std::vector<Box> cropCandidates;
  Meta::BoxDecoding person;
  Meta::BoxDecoding pet;
  TagSpec tags;
};

void from_json(const nlohmann::json &json, Raw &raw) {
  raw.labels = vkl::json::objectField(json, "labels").get<Meta::Labels>();
  for (const auto &candidate : vkl::json::arrayField(json, "crop_candidates")) {
    if (!candidate.is_array())
      throw nlohmann::json::type_error::create(302, "a crop candidate must be an array",
                                               &candidate);
    // A candidate such as [0, 0, 1] is an array of the wrong length and ends here, while a plain
    // number has already failed the type check above.
    if (candidate.size() != 4)
      resourceMissing();
    raw.cropCandidates.push_back(Box{vkl::json::numberValue(candidate[0], "crop_candidates"),
                                     vkl::json::numberValue(candidate[1], "crop_candidates"),
                                     vkl::json::numberValue(candidate[2], "crop_candidates"),
                                     vkl::json::numberValue(candidate[3], "crop_candidates")});
  }
  const nlohmann::json &postprocess = vkl::json::objectField(json, "detection_postprocess");
  raw.person = vkl::json::objectField(postprocess, "person").get<Meta::BoxDecoding>();
  raw.pet = vkl::json::objectField(postprocess, "pet").get<Meta::BoxDecoding>();
  raw.tags = vkl::json::objectField(json, "tags").get<TagSpec>();
}

} // namespace

void from_json(const nlohmann::json &json, Meta::Labels &labels) {
  // Filled in a local first, so a missing key or repeated label leaves the caller's object
  // unchanged.
  Meta::Labels read;
  read.type = strings(json, "type");
  read.reject = strings(json, "reject");
  read.sensitive = strings(json, "sensitive");
  read.scenes = strings(json, "scenes");
  read.rotation = unique(vkl::json::integerArrayField(json, "rotation"));
  read.aesthetic = strings(json, "aesthetic");
  read.focus = strings(json, "focus");
  read.petAttrs = strings(json, "pet_attrs");
  read.peakLogits = strings(json, "peak_logits");
  read.pets = strings(json, "pets");
  read.shot = strings(json, "shot");
  read.faceBlink = strings(json, "face_blink");
  read.faceMouth = strings(json, "face_mouth");
  read.faceExpression = strings(json, "face_expression");
  read.faceOcclusion = strings(json, "face_occlusion");
  read.faceLighting = strings(json, "face_lighting");
  // The whole-photo heads read the first aesthetic label and the fourth focus label.
  if (read.aesthetic.empty() || read.focus.size() < 4)
    resourceMissing();
  labels = std::move(read);
}

void from_json(const nlohmann::json &json, Meta::BoxDecoding &decoding) {
  // The two optional fields may be absent. Without "scene_gate_power" the scene gate uses the
  // exponent 1.
  decoding = Meta::BoxDecoding{vkl::json::numberField(json, "nms_iou"),
                               vkl::json::optionalNumberField(json, "nms_contain"),
                               vkl::json::numberField(json, "threshold"),
                               vkl::json::optionalNumberField(json, "scene_gate_power")};
}

Meta::Meta(std::span<const std::uint8_t> json) {
  Raw raw = JSONDecoder().decode<Raw>(json);
  labels = std::move(raw.labels);
  cropCandidates = std::move(raw.cropCandidates);
  person = raw.person;
  pet = raw.pet;
  tags = std::move(raw.tags);
}

// The parameter hides the member of the same name: inside the parentheses the parameter is moved
// from, outside them the member is initialised.
ModelAssets::ModelAssets(std::map<std::string, std::shared_ptr<InferenceSession>> sessions,
                         std::span<const std::uint8_t> metaBytes)
    : sessions(std::move(sessions)), meta(metaBytes) {}

ModelAssets ModelAssets::lumek(const StoredModel &files) {
  auto sessions =
      inferenceSessions(files, LumekModel::coreML, LumekModel::functions(), ComputeUnits::all);
  // Read after the sessions exist, so a session error is reported before a sidecar error. The
  // bytes are parsed during the constructor call, while this local is still alive.
  const FileBytes bytes = files.fileSystem()->read(files.path(LumekModel::meta));
  return ModelAssets(std::move(sessions), bytes);
}

} // namespace vkl::lumek
