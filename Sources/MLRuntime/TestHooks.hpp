#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace vkl::mlrt::testing {

// What a prediction looks like when it starts, for a test's failure hook.
struct PredictionAttempt {
  std::filesystem::path folder;
  std::string functionName;
  // Predictions of the same Model object already under way when this one started.
  int othersInFlight = 0;
  bool asynchronous = false;
};

// Decides whether a starting prediction fails (true) with ModelError(prediction)
// "prediction failed on demand". The hook runs on the predicting thread after the prediction
// counts as under way, so a hook may also block to make predictions overlap.
using PredictionFailureHook = std::function<bool(const PredictionAttempt &)>;

// Installs a process-wide hook (an empty one removes it). Meant for tests only. Thread-safe;
// predictions that already started keep the hook they saw.
void setPredictionFailureHook(PredictionFailureHook hook);

// A hook that fails every prediction starting while another one of the same model runs.
bool failWhenConcurrent(const PredictionAttempt &attempt);

// Installs a hook for the lifetime of the object.
class ScopedPredictionFailureHook {
public:
  explicit ScopedPredictionFailureHook(PredictionFailureHook hook) {
    setPredictionFailureHook(std::move(hook));
  }
  ~ScopedPredictionFailureHook() { setPredictionFailureHook({}); }
  ScopedPredictionFailureHook(const ScopedPredictionFailureHook &) = delete;
  ScopedPredictionFailureHook &operator=(const ScopedPredictionFailureHook &) = delete;
};

} // namespace vkl::mlrt::testing
