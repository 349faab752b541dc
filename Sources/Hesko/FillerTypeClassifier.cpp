/*
 * Names the type of a filler from a short clip. Each `bestLabel` call sets up its own analyzer,
 * request and observer around the shared model, so calls have no changing state in common. The
 * observer filters results into hits as the analysis runs; afterwards the hits are merged into
 * groups by label, and the label of the group with the highest mean confidence is returned.
 */
#include "Hesko/FillerTypeClassifier.hpp"

#include "MLRuntime/ModelCompiler.hpp"

#include <algorithm>
#include <array>

namespace vkl::hesko {
namespace {

constexpr std::string_view kFillerPrefix = "filler_";
constexpr std::array<std::string_view, 8> kAcceptedLabels = {"uh", "um", "hmm", "other",
                                                             "ah", "eh", "er",  "mm"};

} // namespace

// An exact, case-sensitive match against the whole label.
bool FillerTypeClassifier::isAcceptedLabel(std::string_view label) {
  return std::find(kAcceptedLabels.begin(), kAcceptedLabels.end(), label) != kAcceptedLabels.end();
}

void FillerTypeClassifier::ResultsObserver::didProduce(const sound::ClassifySoundRequest &,
                                                       const sound::ClassificationResult &result) {
  if (result.classifications.empty())
    return;
  // Only the first classification counts: if its label is not accepted, the result is skipped even
  // when a later entry would be.
  const sound::Classification &top = result.classifications.front();
  const std::string &label = top.identifier;
  if (label != fillerLabel_ && !label.starts_with(kFillerPrefix) && !isAcceptedLabel(label))
    return;
  if (top.confidence < minConfidence_)
    return;
  const double start = result.timeRange.start;
  hits_.push_back(Hit{start, start + result.timeRange.duration, top.confidence, label});
}

FillerTypeClassifier::FillerTypeClassifier(const std::filesystem::path &modelURL, Config config)
    : config_(std::move(config)) {
  if (modelURL.extension() == ".mlmodelc") {
    model_ = sound::SoundClassifierModel::load(modelURL);
  } else {
    // The compiled folder's owner is handed to the model along with the path, since the folder is
    // temporary and must last as long as the model uses it.
    const auto compiled = mlrt::compileModel(modelURL);
    model_ = sound::SoundClassifierModel::load(compiled->folder(), compiled);
  }
}

std::optional<std::string> FillerTypeClassifier::bestLabel(std::span<const float> samples,
                                                           int sampleRate) const {
  // No format for a rate of 0 or below, no buffer for no samples.
  if (sampleRate <= 0 || samples.empty())
    return std::nullopt;
  sound::AudioStreamAnalyzer analyzer(static_cast<double>(sampleRate));
  auto request = std::make_shared<sound::ClassifySoundRequest>(model_);
  request->setOverlapFactor(config_.overlapFactor);
  auto observer = std::make_shared<ResultsObserver>(config_.fillerLabel, config_.minConfidence);
  analyzer.add(request, observer);
  analyzer.analyze(samples, 0);
  analyzer.completeAnalysis();
  // Hits are read only after `completeAnalysis` returns, so results delivered while it runs are
  // included.
  return best(mergeAdjacent(observer->hits(), config_));
}

std::vector<Filler> FillerTypeClassifier::mergeAdjacent(std::vector<Hit> hits,
                                                        const Config &config) {
  struct Group {
    double start, end, conf;
    int n;
    std::string label;
  };
  std::stable_sort(hits.begin(), hits.end(),
                   [](const Hit &a, const Hit &b) { return a.start < b.start; });
  std::vector<Group> groups;
  for (Hit &hit : hits) {
    if (!groups.empty()) {
      Group &last = groups.back();
      // Only the latest group is compared, so "um", "uh", "um" stay three groups however close
      // they are. Overlapping hits give a negative gap and merge. Labels are compared with their
      // prefix still on, so "filler_um" and "um" do not merge.
      if (hit.start - last.end <= config.mergeGap && hit.label == last.label) {
        last.end = std::max(last.end, hit.end);
        last.conf += hit.confidence;
        last.n += 1;
        continue;
      }
    }
    groups.push_back(Group{hit.start, hit.end, hit.confidence, 1, std::move(hit.label)});
  }
  std::vector<Filler> out;
  for (Group &group : groups) {
    if (group.end - group.start < config.minDuration)
      continue;
    std::string label = std::move(group.label);
    if (label.starts_with(kFillerPrefix))
      label.erase(0, kFillerPrefix.size());
    // `conf` holds a sum until here: hits of 0.7 and 0.9 give 0.8.
    out.push_back(Filler{std::move(label), group.start, group.end, group.conf / group.n});
  }
  return out;
}

std::optional<std::string> FillerTypeClassifier::best(const std::vector<Filler> &fillers) {
  const Filler *chosen = nullptr;
  // The strict comparison keeps the earlier entry on a tie.
  for (const Filler &filler : fillers)
    if (!chosen || filler.confidence > chosen->confidence)
      chosen = &filler;
  if (!chosen)
    return std::nullopt;
  return chosen->label;
}

} // namespace vkl::hesko
