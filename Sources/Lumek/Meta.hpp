#pragma once

#include "Inference/InferenceSession.hpp"
#include "Lumek/Records.hpp"
#include "Lumek/TagRules.hpp"
#include "ModelStore/StoredModel.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vkl::lumek {

// The parsed sidecar "lumek_meta.json". Immutable once read.
struct Meta {
  // Label lists naming the positions of multi-valued outputs, each without repeats.
  struct Labels {
    std::vector<std::string> type;
    std::vector<std::string> reject;
    std::vector<std::string> sensitive;
    std::vector<std::string> scenes;
    std::vector<std::int64_t> rotation;
    std::vector<std::string> aesthetic; // at least one
    std::vector<std::string> focus;     // at least four
    std::vector<std::string> petAttrs;
    std::vector<std::string> peakLogits;
    std::vector<std::string> pets;
    std::vector<std::string> shot;
    std::vector<std::string> faceBlink;
    std::vector<std::string> faceMouth;
    std::vector<std::string> faceExpression;
    std::vector<std::string> faceOcclusion;
    std::vector<std::string> faceLighting;
  };

  // How one detector's candidates become boxes.
  struct BoxDecoding {
    double nmsIoU = 0;
    std::optional<double> nmsContain; // none: no containment suppression
    double threshold = 0;
    std::optional<double> sceneGatePower;
  };

  Labels labels;
  std::vector<Box> cropCandidates;
  BoxDecoding person;
  BoxDecoding pet;
  TagSpec tags;

  // Throws nlohmann::json::exception for text that is not JSON, a missing key or another type;
  // LumekError.resourceMissing for a crop candidate of other than four numbers, a label list
  // with a repeated label, too few "focus" or "aesthetic" labels, or a malformed tag rule.
  explicit Meta(std::span<const std::uint8_t> json);
  Meta() = default;
};

void from_json(const nlohmann::json &json, Meta::Labels &labels);
void from_json(const nlohmann::json &json, Meta::BoxDecoding &decoding);

// Everything a loaded photo model is built from.
struct ModelAssets {
  std::map<std::string, std::shared_ptr<InferenceSession>> sessions; // by function name
  Meta meta;

  // Parses `meta` and keeps the sessions unchanged; throws as Meta does.
  ModelAssets(std::map<std::string, std::shared_ptr<InferenceSession>> sessions,
              std::span<const std::uint8_t> meta);

  // One session per model function on the snapshot's compiled model (every compute unit), then
  // the sidecar. Session and read errors pass through unchanged; nothing is kept on failure.
  static ModelAssets lumek(const StoredModel &files);
};

} // namespace vkl::lumek
