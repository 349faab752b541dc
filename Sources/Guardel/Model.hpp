#pragma once

#include "Guardel/ImagePixels.hpp"
#include "Guardel/Moderation.hpp"
#include "Inference/InferenceSession.hpp"
#include "ModelStore/StoredModel.hpp"

#include <memory>
#include <stop_token>
#include <vector>

namespace vkl::guardel {

// What a loaded moderation model is built from.
struct ModelAssets {
  std::shared_ptr<InferenceSession> session;

  // A session over "guardel.mlmodelc" of the snapshot with every compute unit. The session's
  // errors pass through unchanged.
  static ModelAssets guardel(const StoredModel &files);
};

// The loaded network: one session, shared by every analysis; holds no mutable state, so any
// number of `regions` calls may run at once.
class Model {
public:
  static constexpr int regionCount = 5;

  explicit Model(std::shared_ptr<InferenceSession> session);

  // Each region's highest value over the crops of `quality`, predictions running through
  // ParallelRuns on the one session. Throws GuardelError.predictionFailed for a "scores" output
  // that is not five finite float32 values, the session's errors unchanged, Cancelled when
  // `stop` is set. No partial result.
  Regions regions(const ImagePixels &pixels, Quality quality, std::stop_token stop = {}) const;

  // The five values the network gives one crop, in region order.
  static std::vector<double> score(const std::vector<std::uint8_t> &crop,
                                   InferenceSession &session);

private:
  std::shared_ptr<InferenceSession> session_;
};

} // namespace vkl::guardel
