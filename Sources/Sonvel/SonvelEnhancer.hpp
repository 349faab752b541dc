#pragma once

#include "Inference/InferenceSession.hpp"
#include "Sonvel/SonvelSTFT.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace vkl {

// Enhances one channel of 48 kHz samples: pads it, analyses it, runs the model over chunks of
// 200 frames (four chunks per prediction, spread over the session pool) and synthesises the
// enhanced spectrum. Built per call; `enhance` may run on several threads at once as long as
// each call has its own timings and workspace.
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

  // The working arrays of a recording (spectrum, features, output), kept between the calls it
  // is handed so that the channels or chunks of one recording map their memory once; it grows
  // to the longest call's output and to one window of 16 predictions of spectrum and features,
  // however long the call. One call at a time.
  class Workspace {
  public:
    Workspace();
    ~Workspace();
    Workspace(const Workspace &) = delete;
    Workspace &operator=(const Workspace &) = delete;

  private:
    friend struct SonvelEnhancer;
    struct Buffers;
    std::unique_ptr<Buffers> buffers_;
  };

  std::vector<std::shared_ptr<InferenceSession>> sessions;
  int64_t chunkFrames = kChunkFrames;
  std::shared_ptr<const SonvelSTFT> stft;
  // Threads for the transforms and features (the predictions spread over the sessions on their
  // own); 0: one per CPU this process may run on. The result does not depend on it.
  int threads = 0;

  // The enhanced samples, as many as `samples`. Empty samples or no sessions give the samples
  // back untouched with nothing called back. `onAnalysis` hears 0.5 and 1.0 once the first
  // window is analysed (later windows are analysed between chunks), `onChunk` the share of
  // chunks done (from several threads, outside any lock). NaN and infinite samples are read as
  // 0. Throws SonvelError.inferenceFailed("spec_enhanced missing or wrong size") for a bad model
  // output and the session's own error for a failed prediction; no partial result.
  std::vector<float> enhance(const std::vector<float> &samples, StageTimings *timings = nullptr,
                             const std::function<void(double)> &onAnalysis = {},
                             const std::function<void(double)> &onChunk = {}) const;

  // The same, computed in `workspace`: the result lives there until its next call (or is
  // `samples` itself when there is nothing to do).
  std::span<const float> enhance(std::span<const float> samples, Workspace &workspace,
                                 StageTimings *timings = nullptr,
                                 const std::function<void(double)> &onAnalysis = {},
                                 const std::function<void(double)> &onChunk = {}) const;

  // The same, written to `output` (as long as `samples`; it may be `samples` itself: each
  // sample is read before it is written). Throws std::invalid_argument for another length.
  // After any other throw, `output` holds the enhanced samples of the windows before the
  // failure and the input (or what it held) after them.
  void enhance(std::span<const float> samples, std::span<float> output, Workspace &workspace,
               StageTimings *timings = nullptr, const std::function<void(double)> &onAnalysis = {},
               const std::function<void(double)> &onChunk = {}) const;

private:
  void enhanceInto(std::span<const float> samples, float *output, Workspace &workspace,
                   StageTimings *timings, const std::function<void(double)> &onAnalysis,
                   const std::function<void(double)> &onChunk) const;
};

} // namespace vkl
