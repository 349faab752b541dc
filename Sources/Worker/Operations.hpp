#pragma once

#include "Worker/ModelServices.hpp"
#include "Worker/Output.hpp"
#include "Worker/WorkerRequest.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace vkl::worker {

using Clock = std::chrono::steady_clock;

// The model state kept from start to exit. A model once loaded stays loaded; a failed load
// leaves its entry as it was, so the next request that needs the model tries again.
struct WorkerState {
  std::optional<std::string> cacheRoot;
  bool offline = false; // no model is ever downloaded
  std::unique_ptr<ClipSelector> clipSelector;
  std::unique_ptr<SpeechModel> voice;
  std::unique_ptr<TitleModel> namoras;
  bool snippaReady = false;
};

// The four operations and their model loaders, over the state of one worker. Called from the
// request loop only, one request at a time.
class Operations {
public:
  // "warmup" without "model".
  static constexpr const char *defaultWarmupModel = "snippa";
  // The one generation after a warm-up has loaded the title model.
  static constexpr const char *warmupText = "A conversation about ideas.";
  static constexpr int titleTokenBudget = 96;
  // Characters after which a sentence without an end mark is closed.
  static constexpr std::int64_t runOnLimit = 320;

  Operations(ModelServices &services, WorkerState &state, const StageMarkers &markers)
      : services_(services), state_(state), markers_(markers) {}

  // The result object of `request`, whose line was decoded at `start`. Throws WorkerError for
  // an unknown operation, a missing model or source, and the models' errors unchanged.
  nlohmann::json handle(const Request &request, Clock::time_point start);

  // The handlers, each returning its operation's result object (`start` unused by "title").
  nlohmann::json warmup(const Request &request, Clock::time_point start);
  nlohmann::json transcribe(const Request &request, Clock::time_point start);
  nlohmann::json title(const Request &request, Clock::time_point start);
  nlohmann::json select(const Request &request, Clock::time_point start);

  // A loaded speech model; offline, WorkerError "Bundled Sayla model is missing" unless its files
  // are in the cache.
  std::unique_ptr<SpeechModel> loadVoice();
  // A loaded title model; offline, WorkerError "Bundled Namora model is missing" likewise.
  std::unique_ptr<TitleModel> loadTitle();
  // Makes the clip-selection model ready once; offline, WorkerError "Bundled Snippa models are
  // missing" unless its files are present.
  void prepareClipSelector();

private:
  ModelServices &services_;
  WorkerState &state_;
  const StageMarkers &markers_;
};

} // namespace vkl::worker
