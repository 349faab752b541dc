#pragma once

#include "Sayla/Assets.hpp"
#include "Sayla/Booster.hpp"
#include "Sayla/CoreMLEngine.hpp"
#include "Sayla/DecodeWorker.hpp"
#include "Sayla/PipelineBuffers.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vkl::sayla {

// The speech pipeline over one loaded model: its assets, engine, buffers, decode worker and the
// booster of the current transcription. One transcription uses it at a time.
class Pipeline {
public:
  // Windows left from which, unless the machine decodes eagerly throughout, an idle lane waits
  // for the next window instead of asking whether it is ready.
  static constexpr std::int64_t kEagerWindowThreshold = 8;
  // Zero-duration tokens in a row after which a lane is moved on by one frame.
  static constexpr std::int64_t kForcedAdvanceCount = 10;

  // Throws SaylaError.invalidModel when the configuration fails validate(), and
  // std::invalid_argument when the buffers, the engine's lanes or the embedding do not follow
  // that configuration.
  Pipeline(Assets assets, std::shared_ptr<const CoreMLEngine> engine, PipelineBuffers buffers);

  // Whether idle lanes only take windows that are already encoded (M-series machines).
  static bool eagerThroughout();

  // Greedy token-and-duration decoding of every window's encoder projections (`projections`:
  // window-major, jointHidden rows of encFrames frames each; `valids`: frames carrying audio per
  // window). Appends, per window, the piece ids (never blank), their frames within the window and
  // frame + duration. `awaitWindow(w)` returns once window w is written (default: at once);
  // `isReady(w)` tells without waiting (default: true). Runs on the calling thread, which must be
  // the only user of the decode buffers. A prediction error propagates; the lists keep what was
  // appended before it.
  void decode(const Half *projections, const std::vector<std::int64_t> &valids,
              std::vector<std::vector<std::int64_t>> &ends,
              std::vector<std::vector<std::int64_t>> &tokens,
              std::vector<std::vector<std::int64_t>> &frames,
              const std::function<void(std::int64_t)> &awaitWindow = {},
              const std::function<bool(std::int64_t)> &isReady = {});

  Assets assets;
  std::shared_ptr<const CoreMLEngine> engine;
  PipelineBuffers buffers;
  std::optional<Booster> booster;
  // Created with the pipeline; runs every decode job on the serial queue "sayla.decode".
  std::unique_ptr<DecodeWorker> decodeWorker;
};

} // namespace vkl::sayla
