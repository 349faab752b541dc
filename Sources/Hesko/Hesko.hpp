#pragma once

#include "Hesko/FillerDetector.hpp"
#include "Inference/Tensor.hpp"
#include "ModelCatalog/BoundModel.hpp"
#include "ModelCatalog/LoadedModel.hpp"
#include "ModelStore/ModelDistribution.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vkl {
class InferenceSession;
} // namespace vkl

namespace vkl::hesko {

// What loading produces: the frame classifier's session, the label model's path when the
// snapshot holds it, and the runtime of the files when known.
struct ModelAssets {
  std::shared_ptr<InferenceSession> session;
  std::optional<std::string> labelerModelPath;
  std::optional<ModelRuntime> runtime;

  ModelAssets() = default;
  explicit ModelAssets(std::shared_ptr<InferenceSession> session) : session(std::move(session)) {}
  ModelAssets(std::shared_ptr<InferenceSession> session,
              std::optional<std::string> labelerModelPath, std::optional<ModelRuntime> runtime)
      : session(std::move(session)), labelerModelPath(std::move(labelerModelPath)),
        runtime(runtime) {}
};

// How far an analysis leans towards precision or recall: its minimum confidence.
enum class Bias { precision, balanced, recall };

// What an analysis reports; the default is {balanced, types on, no minimum confidence, 0.12 s}.
struct Options {
  Bias bias = Bias::balanced;
  bool includeTypes = true;
  // Replaces the bias's minimum confidence when present.
  std::optional<double> minConfidence;
  double minDurationSec = 0.12;
  bool operator==(const Options &) const = default;
};

// A timed word of a transcript.
struct WordRange {
  double start = 0; // seconds
  double end = 0;
  std::string word;

  WordRange() = default;
  WordRange(double start, double end, std::string word)
      : start(start), end(end), word(std::move(word)) {}
  double duration() const { return end - start; }
  bool operator==(const WordRange &) const = default;
};

// How fillers cut words.
struct ReconcileOptions {
  // The share of a word a filler covering one of its ends must overlap before the word is
  // trimmed.
  double minOverlapFraction = 0.5;
  // Whether a filler strictly inside a word splits it in two instead of keeping the longer side.
  bool splitContainedWords = false;
  bool operator==(const ReconcileOptions &) const = default;
};

} // namespace vkl::hesko

namespace vkl {

// The filler model: the spans of a recording where a filler sound ("uh", "um", "hmm" …) is
// spoken, with confidence and, when asked, type. Holds only a load-once handle and immutable
// fields, so one object may serve several analyses at once.
class Hesko final : public BoundModel {
public:
  using ModelAssets = hesko::ModelAssets;

  // `automatic` is the catalog's "auto": it resolves to `high`.
  enum class Quality { high, automatic };
  static constexpr std::array<Quality, 2> allQualities = {Quality::high, Quality::automatic};
  static constexpr Quality defaultQuality = Quality::automatic;

  using Bias = hesko::Bias;
  using Options = hesko::Options;
  using WordRange = hesko::WordRange;
  using ReconcileOptions = hesko::ReconcileOptions;

  enum class FillerType { uh, um, hmm, and_, other };
  static constexpr std::array<FillerType, 5> allFillerTypes = {
      FillerType::uh, FillerType::um, FillerType::hmm, FillerType::and_, FillerType::other};

  // One reported filler.
  struct Detection {
    double start = 0;
    double end = 0;
    double confidence = 0;
    std::optional<FillerType> type;
    double duration() const { return end - start; }
    bool operator==(const Detection &) const = default;
  };

  struct PhaseTimings {
    double decodeSec = 0;
    double inferenceSec = 0;
    double prepSec = 0;
    double groupSec = 0;
    double labelingSec = 0;
    bool operator==(const PhaseTimings &) const = default;
  };

  struct Result {
    std::vector<Detection> fillers; // in time order
    double audioDuration = 0;       // 16 kHz samples analysed / 16000
    PhaseTimings phaseTimings;
    std::optional<ModelRuntime> modelRuntime;
    bool operator==(const Result &) const = default;
  };

  using Progress = std::function<void(double)>;

  // The rate every analysis runs at.
  static constexpr int analysisRate = 16000;

  // "high" and "auto".
  static std::string_view textValue(Quality quality);
  // `automatic` is `high`.
  static Quality resolved(Quality quality);
  // `high` when the last non-empty "/"-piece of `path` (the whole text when there is none)
  // begins with "hesko.", else none.
  static std::optional<Quality> inferredQuality(std::string_view path);
  // "hesko.aimodel" for coreAI, else "hesko.mlmodelc" (the same for every quality).
  static std::string artifactFor(Quality quality, ModelRuntime runtime);
  // {"velkor-labs/hesko", "v1.2.0", the declaration's files and runtime files}.
  static ModelDistribution distribution(Quality quality);

  // 0.75, 0.65 and 0.5.
  static double minConfidence(Bias bias);

  // "uh", "um", "hmm", "and", "other"; and the type of such a text, else none.
  static std::string_view rawValue(FillerType type);
  static std::optional<FillerType> fillerType(std::string_view rawValue);

  // A handle on the snapshot in `directory` when it holds every file, else in the cache under
  // `cacheRoot` (the default root when absent); the session opens with `computeUnits`. Loads
  // nothing.
  Hesko(std::optional<std::string> directory, std::optional<std::string> cacheRoot, Quality quality,
        ComputeUnits computeUnits);
  Hesko(std::optional<std::string> directory, Quality quality, ComputeUnits computeUnits);
  // A handle that always has `assets` and counts as downloaded; no resolved quality.
  explicit Hesko(ModelAssets assets);
  // Opens a session on the model file or folder at `modelPath` now (throws the session
  // factory's error); the runtime and quality are inferred from the path; no label model.
  static Hesko atModelPath(const std::string &modelPath, ComputeUnits computeUnits);

  std::optional<Quality> resolvedQuality() const { return resolvedQuality_; }

  // "velkor-labs/hesko" and "v1.2.0".
  static std::string modelRepo();
  static std::string modelRevision();

  bool isDownloaded() override;
  // Whether the files are present in that folder or cache root; the quality does not matter.
  static bool isDownloaded(Quality quality, const std::optional<std::string> &directory,
                           const std::optional<std::string> &cacheRoot);
  // Downloads and prepares the model, reporting fractions from 0 to 1. Throws the load's error.
  void download(const std::function<void(double)> &progress) override;
  // Loads the model when needed. Throws the load's error; a failed load is tried again next
  // time.
  void waitUntilLoaded();

  // The fillers of mono samples at `sampleRate` Hz (resampled to 16 kHz unless it is 16000 or
  // not above 0, which are analysed as they are). Throws HeskoError.inferenceFailed("sample rate
  // out of range") before any load when resampling would give more than 2^31 samples; then the
  // load's and the sessions' errors. `progress` may be called from any thread.
  Result analyze(const std::vector<float> &samples, int sampleRate, const Options &options = {},
                 const Progress &progress = {});
  // An encoded recording in memory or on disk, decoded to 16 kHz before any load; the
  // decoder's errors pass through.
  Result analyze(const std::vector<std::uint8_t> &bytes, const Options &options = {},
                 const Progress &progress = {});
  Result analyze(const std::string &audioPath, const Options &options = {},
                 const Progress &progress = {});
  Result analyzeFile(const std::filesystem::path &audioFile, const Options &options = {},
                     const Progress &progress = {});

  // The C interface: the request is a float array of samples and an f64 rate; the options are
  // empty or f64 minConfidence (NaN: none), f64 minDurationSec (NaN: 0.12) and u32 includeTypes.
  // The result is the f64 duration, the count and per filler its f64 start, end and confidence
  // and its type text ("" for none). Nothing for no samples, a rate not finite or outside 1 Hz to
  // 1 MHz, or any failure.
  std::optional<std::vector<std::uint8_t>> run(FFIReader input, FFIReader options) override;

  // The words with the fillers' time cut out of them (only the fillers' start and end count): a
  // word mostly covered at one end is trimmed, one covered whole disappears, one with a filler
  // inside keeps its longer side or is split; pieces of no length are dropped; sorted by start
  // (stable). A pure function.
  static std::vector<WordRange> reconcileWords(const std::vector<WordRange> &words,
                                               const std::vector<Detection> &fillers,
                                               const ReconcileOptions &options = {});

  // The configuration every analysis gives its detector.
  static hesko::FillerDetector::Config detectorConfig();

private:
  using Handle = LoadedModel<std::shared_ptr<const ModelAssets>>;
  Hesko(std::shared_ptr<Handle> model, std::optional<Quality> resolvedQuality);

  Result analyzeSamples(const std::vector<float> &input, int sampleRate, const Options &options,
                        const Progress &progress, PhaseTimings timings);

  std::shared_ptr<Handle> model_;
  std::optional<Quality> resolvedQuality_;
};

} // namespace vkl
