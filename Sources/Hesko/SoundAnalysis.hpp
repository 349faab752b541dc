#pragma once

// A small sound-classification layer over compiled sound classifiers:
//   SNClassifySoundRequest(mlModel:)        ClassifySoundRequest (over a SoundClassifierModel)
//   SNClassifySoundRequest.overlapFactor    ClassifySoundRequest::setOverlapFactor
//   SNAudioStreamAnalyzer(format:)          AudioStreamAnalyzer (float32 mono at a rate)
//   add(_:withObserver:)                    AudioStreamAnalyzer::add
//   analyze(_:atAudioFramePosition:)        AudioStreamAnalyzer::analyze
//   completeAnalysis()                      AudioStreamAnalyzer::completeAnalysis
//   SNResultsObserving                      ResultsObserver
//   SNClassificationResult                  ClassificationResult
//
// The window, rate and labels come from the model. Each full window is classified as soon as
// the stream fills it, windows `hop` apart (hop = window × (1 − overlap), at least one sample).
// A stream too short for any full window gets, at completion, one window of what it holds
// padded with zeros, so that a short clip is still classified.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace vkl::mlrt {
class Model;
} // namespace vkl::mlrt

namespace vkl::sound {

// A model that cannot be opened, a request or stream used wrongly.
class SoundAnalysisError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A loaded sound classifier: a compiled program taking `windowSamples` samples at `sampleRate`
// and giving one probability per label. Immutable; thread-safe.
class SoundClassifierModel {
public:
  // Opens a compiled classifier folder holding the interface file beside its program; `owner` is
  // kept alive with the model (the temporary folder of a compiled copy). Throws
  // SoundAnalysisError for a missing or malformed interface file and the runtime's ModelError
  // for the program.
  static std::shared_ptr<const SoundClassifierModel> load(const std::filesystem::path &folder,
                                                          std::shared_ptr<const void> owner = {});

  std::int64_t windowSamples() const { return windowSamples_; }
  double sampleRate() const { return sampleRate_; }
  const std::vector<std::string> &labels() const { return labels_; }

  // One probability per label for exactly `windowSamples` samples. Throws the runtime's errors.
  std::vector<float> probabilities(std::span<const float> window) const;

private:
  SoundClassifierModel() = default;
  std::shared_ptr<const void> owner_;
  std::shared_ptr<mlrt::Model> model_;
  std::string inputName_, outputName_;
  std::int64_t windowSamples_ = 0;
  double sampleRate_ = 0;
  std::vector<std::string> labels_;
};

struct Classification {
  std::string identifier;
  double confidence = 0;
  bool operator==(const Classification &) const = default;
};

struct TimeRange {
  double start = 0; // seconds from the start of the stream
  double duration = 0;
  bool operator==(const TimeRange &) const = default;
};

// One classified window: every label, most confident first (equal ones in label order).
struct ClassificationResult {
  TimeRange timeRange;
  std::vector<Classification> classifications;
};

class ClassifySoundRequest {
public:
  // Throws SoundAnalysisError for no model.
  explicit ClassifySoundRequest(std::shared_ptr<const SoundClassifierModel> model);

  const SoundClassifierModel &model() const { return *model_; }
  double overlapFactor() const { return overlapFactor_; }
  // In [0, 1); throws SoundAnalysisError otherwise.
  void setOverlapFactor(double factor);
  // Samples between window starts, at the model's rate: window × (1 − overlap), at least 1.
  std::int64_t hopSamples() const;

private:
  std::shared_ptr<const SoundClassifierModel> model_;
  double overlapFactor_ = 0.5;
};

// Receives a request's results in time order, then its completion; a failed classification
// ends that request's results.
class ResultsObserver {
public:
  virtual ~ResultsObserver() = default;
  virtual void didProduce(const ClassifySoundRequest &request,
                          const ClassificationResult &result) = 0;
  virtual void didFail(const ClassifySoundRequest &, std::exception_ptr) {}
  virtual void didComplete(const ClassifySoundRequest &) {}
};

// Classifies a stream of float32 mono samples at `sampleRate`, resampled to each model's rate
// when they differ. Used from one thread at a time.
class AudioStreamAnalyzer {
public:
  // Throws SoundAnalysisError for a rate that is not a finite number above 0.
  explicit AudioStreamAnalyzer(double sampleRate);
  ~AudioStreamAnalyzer();
  AudioStreamAnalyzer(const AudioStreamAnalyzer &) = delete;
  AudioStreamAnalyzer &operator=(const AudioStreamAnalyzer &) = delete;

  // Throws SoundAnalysisError for no request or observer, or once analysis has begun.
  void add(std::shared_ptr<const ClassifySoundRequest> request,
           std::shared_ptr<ResultsObserver> observer);
  // Appends `samples`, which start at frame `framePosition` of the stream (the frames received
  // so far: gaps and overlaps are refused with SoundAnalysisError), and classifies every window
  // they complete.
  void analyze(std::span<const float> samples, std::int64_t framePosition);
  // Classifies what is left (the padded window of a short stream) and tells every observer.
  // Later calls do nothing.
  void completeAnalysis();

private:
  struct Stream;
  void classifyReady(Stream &stream, bool final);

  double sampleRate_;
  std::vector<float> received_;
  bool started_ = false;
  bool completed_ = false;
  std::vector<std::unique_ptr<Stream>> streams_;
};

} // namespace vkl::sound
