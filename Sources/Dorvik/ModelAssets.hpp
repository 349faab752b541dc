#pragma once

#include "Dorvik/ModelVariant.hpp"
#include "Inference/InferenceSession.hpp"
#include "Inference/Tensor.hpp"
#include "ModelStore/StoredModel.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vkl::dorvik {

using SessionMap = std::map<std::string, std::shared_ptr<InferenceSession>, std::less<>>;

// What the diarization model is built from: the sidecar text, the two bank files, the
// embedding file and one session per graph, keyed by graph name ("encoder_6000" …). Nothing
// in it is checked until the model is built.
struct ModelAssets {
  std::string metaJSON;
  std::vector<std::uint8_t> melBanks;
  std::vector<std::uint8_t> voiceBanks;
  std::vector<std::uint8_t> embedding;
  SessionMap sessions;

  // Opens the five graphs of `variant` in the snapshot, in order, with `computeUnits`, then
  // reads the sidecar (as UTF-8) and the three binary files of the variant's folder. Throws
  // DorvikError.invalidModel for a variant not published on this platform; the session
  // factory's and the store's errors pass through unchanged.
  static ModelAssets dorvik(const StoredModel &files, ModelVariant variant,
                            ComputeUnits computeUnits);
};

} // namespace vkl::dorvik
