#pragma once

#include "Hesko/FillerDetector.hpp"
#include "Hesko/SoundAnalysis.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vkl::hesko {

// The sound classifier that names a filler's type from a clip of audio around it. Built once
// per labelling step; immutable afterwards, so one object serves concurrent clips.
class FillerTypeClassifier {
public:
  struct Config {
    double minConfidence = 0.6; // classifications below this are ignored
    double mergeGap = 0.2;      // same-label results at most this far apart (s) are merged
    double minDuration = 0.18;  // merged groups shorter than this (s) are dropped
    double overlapFactor = 0.5; // of the classifier's analysis windows
    std::string fillerLabel = "filler";
    bool operator==(const Config &) const = default;
  };

  // One accepted classification, in seconds from the start of the clip.
  struct Hit {
    double start = 0;
    double end = 0;
    double confidence = 0;
    std::string label;
    bool operator==(const Hit &) const = default;
  };

  // Collects one clip's accepted classifications: the most confident classification of each
  // result when its label is the filler label, begins with "filler_" or is one of the accepted
  // labels, and its confidence reaches the minimum. Errors reported to it are ignored.
  class ResultsObserver : public sound::ResultsObserver {
  public:
    ResultsObserver(std::string fillerLabel, double minConfidence)
        : fillerLabel_(std::move(fillerLabel)), minConfidence_(minConfidence) {}
    void didProduce(const sound::ClassifySoundRequest &request,
                    const sound::ClassificationResult &result) override;
    const std::vector<Hit> &hits() const { return hits_; }

  private:
    std::string fillerLabel_;
    double minConfidence_;
    std::vector<Hit> hits_;
  };

  // Opens the label model at `modelURL`: a compiled folder as it is when its extension is
  // "mlmodelc", otherwise a compiled copy in a private temporary folder that lives as long as this
  // object. Throws the compiler's and loader's errors.
  FillerTypeClassifier(const std::filesystem::path &modelURL, Config config);
  FillerTypeClassifier() = delete;

  const Config &config() const { return config_; }
  const sound::SoundClassifierModel &model() const { return *model_; }

  // The chosen label of a clip of mono samples at `sampleRate`, or none (also for no samples or
  // a rate not above 0). Throws SoundAnalysisError when the request cannot be made or added.
  // Thread-safe.
  std::optional<std::string> bestLabel(std::span<const float> samples, int sampleRate) const;

  // The steps of bestLabel, each a pure function.

  // "uh", "um", "hmm", "other", "ah", "eh", "er" and "mm".
  static bool isAcceptedLabel(std::string_view label);
  // Hits merged by label across gaps of at most `mergeGap`, groups shorter than `minDuration`
  // dropped, labels without a leading "filler_", confidence the mean of the group's.
  static std::vector<Filler> mergeAdjacent(std::vector<Hit> hits, const Config &config);
  // The label of the most confident entry (the earlier on a tie), or none.
  static std::optional<std::string> best(const std::vector<Filler> &fillers);

private:
  Config config_;
  std::shared_ptr<const sound::SoundClassifierModel> model_;
};

} // namespace vkl::hesko
