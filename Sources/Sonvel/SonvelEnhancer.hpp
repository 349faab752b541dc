#pragma once

#include "Inference/InferenceSession.hpp"
#include "Sonvel/SonvelSTFT.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace vkl {

// Enhances one channel of 48 kHz samples: pads it, analyses it, runs the model over chunks of
// 200 frames (four chunks per prediction, spread over the session pool) and synthesises the
// enhanced spectrum. Built per call; `enhance` may run on several threads at once as long as
// each call has its own timings.
struct SonvelEnhancer {
  static constexpr int64_t kChunkFrames = 200;
  static constexpr int64_t kBatchChunks = 4;
  // The features lead the spectrum by this many frames.
  static constexpr int64_t kFeatureLookahead = 2;

  // Summed over every call that is handed the same record.
  struct StageTimings {
    double stftForwardSec = 0;
    double computeFeaturesSec = 0;
    double modelPredictSec = 0;
    double stftInverseSec = 0;
  };

  std::vector<std::shared_ptr<InferenceSession>> sessions;
  int64_t chunkFrames = kChunkFrames;
  std::shared_ptr<const SonvelSTFT> stft;

  // The enhanced samples, as many as `samples`. Empty samples or no sessions give the samples
  // back untouched with nothing called back. `onAnalysis` hears 0.5 and 1.0, `onChunk` the
  // share of chunks done (from several threads, outside any lock). NaN and infinite samples are
  // read as 0. Throws SonvelError.inferenceFailed("spec_enhanced missing or wrong size") for a
  // bad model output and the session's own error for a failed prediction; no partial result.
  std::vector<float> enhance(const std::vector<float> &samples, StageTimings *timings = nullptr,
                             const std::function<void(double)> &onAnalysis = {},
                             const std::function<void(double)> &onChunk = {}) const;
};

} // namespace vkl
