/*
 * Implements the public filler analysis on top of the detector and the type labelling. The
 * constructors differ in where the model comes from, but all end in a handle that yields one set
 * of assets: session, optional labeler path and runtime. The analysis entry points decode if
 * needed and meet in `analyzeSamples`, which checks the rate, obtains the assets, resamples,
 * detects, filters and, on request, labels. `run` wraps the same path for callers that exchange
 * byte buffers, and reports every exception as no result.
 */
#include "Hesko/Hesko.hpp"

#include "AudioIO/AudioIO.hpp"
#include "AudioIO/Limits.hpp"
#include "AudioIO/Resample.hpp"
#include "FFIBuffer/FFIBuffer.hpp"
#include "Hesko/HeskoError.hpp"
#include "Hesko/HeskoModel.hpp"
#include "Hesko/Labeling.hpp"
#include "Inference/SessionFactories.hpp"
#include "ModelCatalog/StoredSessions.hpp"

#include <chrono>
#include <cmath>
#include <iterator>

namespace vkl {
namespace {

using AssetsPointer = std::shared_ptr<const Hesko::ModelAssets>;

// Indexed by the enum's numeric value, so the order must follow the enumerators; the assertion
// below checks the number of entries, not their order.
constexpr std::string_view kQualityTexts[] = {"high", "auto"};
static_assert(std::size(kQualityTexts) == Hesko::allQualities.size());

struct BiasRow {
  Hesko::Bias bias;
  double minConfidence;
};
// The least mean confidence a span needs when the options give none: a span at 0.7 passes for
// balanced and recall but not for precision.
constexpr BiasRow kBiasRows[] = {
    {Hesko::Bias::precision, 0.75},
    {Hesko::Bias::balanced, 0.65},
    {Hesko::Bias::recall, 0.5},
};
static_assert(std::size(kBiasRows) == 3, "every bias needs its minimum confidence");

// Used in both directions, by enum value and by position in `allFillerTypes`, so all three must
// keep the same order.
constexpr std::string_view kFillerTypeTexts[] = {"uh", "um", "hmm", "and", "other"};
static_assert(std::size(kFillerTypeTexts) == Hesko::allFillerTypes.size());

// The minimum duration of the C options when they give none.
constexpr double defaultMinDurationSec = 0.12;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Whether samples at `rate` are resampled to 16 kHz; refuses a rate whose result would be
// allocated from an unchecked number.
bool needsResampling(int rate, std::size_t count) {
  // A rate of 0 or below also means no resampling: the samples are then taken as they are, at the
  // analysis rate.
  if (rate == Hesko::analysisRate || rate <= 0)
    return false;
  // Worked out in floating point, before anything is allocated: 1000000 samples at a rate of 1
  // would become 16000000000, which an int could not hold.
  const double resampled =
      std::round(Hesko::analysisRate / static_cast<double>(rate) * static_cast<double>(count));
  // Written as a negated comparison so that NaN would be refused too.
  if (!(resampled <= Resample::maxOutputSamples))
    throw HeskoError::inferenceFailed("sample rate out of range");
  return true;
}

AssetsPointer buildAssets(const StoredModel &stored, const ModelDistribution &distribution,
                          ComputeUnits computeUnits) {
  const ModelRuntime runtime = distribution.runtime(stored);
  const char *classifier =
      runtime == ModelRuntime::coreAI ? HeskoModel::coreAI : HeskoModel::coreML;
  auto session = inferenceSession(stored, classifier, computeUnits);
  // The labeler is optional: without its file the assets are still built, with an empty path.
  std::optional<std::string> labeler;
  if (stored.exists(HeskoModel::labeler))
    labeler = stored.path(HeskoModel::labeler);
  return std::make_shared<const Hesko::ModelAssets>(std::move(session), std::move(labeler),
                                                    runtime);
}

} // namespace

std::string_view Hesko::textValue(Quality quality) {
  return kQualityTexts[static_cast<std::size_t>(quality)];
}

// Whatever quality is asked for, high is used.
Hesko::Quality Hesko::resolved(Quality) { return Quality::high; }

// Looks at the last non-empty path component, so trailing slashes do not matter:
// "models/hesko.mlmodelc/" is judged by "hesko.mlmodelc" and gives high. Any other beginning gives
// no quality.
std::optional<Hesko::Quality> Hesko::inferredQuality(std::string_view path) {
  std::string_view last = path;
  std::size_t end = path.size();
  // Walks back from the end: a slash directly before `end` leaves an empty component, so `end`
  // moves onto that slash and the search goes on.
  while (end > 0) {
    const std::size_t slash = path.rfind('/', end - 1);
    const std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
    if (begin < end) {
      last = path.substr(begin, end - begin);
      break;
    }
    if (slash == std::string_view::npos)
      break;
    end = slash;
  }
  if (last.starts_with("hesko."))
    return Quality::high;
  return std::nullopt;
}

std::string Hesko::artifactFor(Quality, ModelRuntime runtime) {
  return runtime == ModelRuntime::coreAI ? HeskoModel::coreAI : HeskoModel::coreML;
}

ModelDistribution Hesko::distribution(Quality) { return HeskoModel::shared().distribution(); }

double Hesko::minConfidence(Bias bias) {
  for (const BiasRow &row : kBiasRows)
    if (row.bias == bias)
      return row.minConfidence;
  // A bias value outside the table is treated as balanced.
  return kBiasRows[1].minConfidence;
}

std::string_view Hesko::rawValue(FillerType type) {
  return kFillerTypeTexts[static_cast<std::size_t>(type)];
}

// The inverse of `rawValue`, matching whole text and case; an unknown text such as "ah" gives
// none.
std::optional<Hesko::FillerType> Hesko::fillerType(std::string_view text) {
  for (std::size_t i = 0; i < allFillerTypes.size(); ++i)
    if (kFillerTypeTexts[i] == text)
      return allFillerTypes[i];
  return std::nullopt;
}

hesko::FillerDetector::Config Hesko::detectorConfig() {
  // Filled by position, so the values must follow the field order of `Config`. The 0.5 is a
  // default that the detector's constructor may replace from the environment.
  return hesko::FillerDetector::Config{16000.0, 30.0, 25.0, 320, 400, 0.5, 0.1, 0.1};
}

Hesko::Hesko(std::shared_ptr<Handle> model, std::optional<Quality> resolvedQuality)
    : model_(std::move(model)), resolvedQuality_(resolvedQuality) {}

// The build function keeps its own copy of the compute units, so it does not depend on this
// constructor's parameter when the handle calls it.
Hesko::Hesko(std::optional<std::string> directory, std::optional<std::string> cacheRoot,
             Quality quality, ComputeUnits computeUnits)
    : Hesko(Handle::fromDistribution(
                distribution(quality), std::move(directory), std::move(cacheRoot),
                Handle::AwareBuild(
                    [computeUnits](const StoredModel &stored, const ModelDistribution &files) {
                      return buildAssets(stored, files, computeUnits);
                    })),
            resolved(quality)) {}

Hesko::Hesko(std::optional<std::string> directory, Quality quality, ComputeUnits computeUnits)
    : Hesko(std::move(directory), std::nullopt, quality, computeUnits) {}

// The assets move into one shared object, and each call of the function hands out that same
// object. No quality is known for them.
Hesko::Hesko(ModelAssets assets)
    : Hesko(Handle::inMemory(
                [ready = std::make_shared<const ModelAssets>(std::move(assets))] { return ready; }),
            std::nullopt) {}

Hesko Hesko::atModelPath(const std::string &modelPath, ComputeUnits computeUnits) {
  // The session is requested here rather than on first use, and there is no labeler for a bare
  // model path.
  auto ready = std::make_shared<const ModelAssets>(inferenceSession(modelPath, computeUnits),
                                                   std::nullopt, inferredModelRuntime(modelPath));
  return Hesko(Handle::inMemory([ready] { return ready; }), inferredQuality(modelPath));
}

std::string Hesko::modelRepo() { return HeskoModel::shared().repo(); }
std::string Hesko::modelRevision() { return HeskoModel::shared().revision(); }

bool Hesko::isDownloaded() { return model_->isDownloaded(); }

bool Hesko::isDownloaded(Quality quality, const std::optional<std::string> &directory,
                         const std::optional<std::string> &cacheRoot) {
  return distribution(quality).isAvailable(directory, cacheRoot);
}

void Hesko::download(const std::function<void(double)> &progress) { model_->download(progress); }

// Asks for the assets and discards them; the request itself is what brings about the load.
void Hesko::waitUntilLoaded() { (void)model_->value(); }

Hesko::Result Hesko::analyze(const std::vector<float> &samples, int sampleRate,
                             const Options &options, const Progress &progress) {
  return analyzeSamples(samples, sampleRate, options, progress, PhaseTimings{});
}

Hesko::Result Hesko::analyze(const std::vector<std::uint8_t> &bytes, const Options &options,
                             const Progress &progress) {
  const auto start = std::chrono::steady_clock::now();
  // Decoding straight to the analysis rate means `analyzeSamples` has nothing left to resample.
  const std::vector<float> samples = AudioIO::decode(bytes, analysisRate);
  PhaseTimings timings;
  timings.decodeSec = secondsSince(start);
  return analyzeSamples(samples, analysisRate, options, progress, timings);
}

Hesko::Result Hesko::analyze(const std::string &audioPath, const Options &options,
                             const Progress &progress) {
  const auto start = std::chrono::steady_clock::now();
  const std::vector<float> samples = AudioIO::decode(audioPath, analysisRate);
  PhaseTimings timings;
  timings.decodeSec = secondsSince(start);
  return analyzeSamples(samples, analysisRate, options, progress, timings);
}

Hesko::Result Hesko::analyzeFile(const std::filesystem::path &audioFile, const Options &options,
                                 const Progress &progress) {
  return analyze(audioFile.string(), options, progress);
}

Hesko::Result Hesko::analyzeSamples(const std::vector<float> &input, int sampleRate,
                                    const Options &options, const Progress &progress,
                                    PhaseTimings timings) {
  // Checked before the load: a request that cannot be resampled needs no model.
  const bool resample = needsResampling(sampleRate, input.size());
  // This pointer keeps the session and labeler path alive until the analysis ends.
  const AssetsPointer assets = model_->value();
  // A view of either the input or `converted`. The latter is declared at function level because
  // detection and labelling still read through the view after the block below.
  std::span<const float> samples = input;
  std::vector<float> converted;
  if (resample) {
    converted = Resample::linear(input, sampleRate, analysisRate);
    samples = converted;
  }
  // A confidence given in the options wins over the one the bias implies.
  const double least = options.minConfidence.value_or(minConfidence(options.bias));

  // Built anew for each analysis, so the threshold variable is read again every time.
  const hesko::FillerDetector detector(assets->session, detectorConfig());
  hesko::FillerDetector::Timings detected;
  const std::vector<hesko::Filler> spans = detector.detect(
      samples, progress, [&](const hesko::FillerDetector::Timings &t) { detected = t; });
  std::vector<Detection> fillers;
  // A second filter over spans the detector has already limited to its own 0.1 s minimum; a
  // smaller `minDurationSec` brings nothing shorter back.
  for (const hesko::Filler &span : spans)
    if (span.confidence >= least && span.end - span.start >= options.minDurationSec)
      fillers.push_back(Detection{span.start, span.end, span.confidence, std::nullopt});
  if (options.includeTypes) {
    const auto start = std::chrono::steady_clock::now();
    fillers = hesko::labelDetections(std::move(fillers), samples, *assets);
    timings.labelingSec = secondsSince(start);
  }
  // These are added to the caller's timings, which may already hold the decoding time.
  timings.inferenceSec = detected.inferenceSec;
  timings.prepSec = detected.prepSec;
  timings.groupSec = detected.groupSec;
  // The duration counts samples after resampling: 8000 samples at 8000 Hz become 16000, which is 1
  // s.
  return Result{std::move(fillers),
                static_cast<double>(samples.size()) / static_cast<double>(analysisRate), timings,
                assets->runtime};
}

std::optional<std::vector<std::uint8_t>> Hesko::run(FFIReader input, FFIReader options) {
  try {
    // The samples must be read before the rate, as the reader takes values in sequence.
    const std::vector<float> samples = input.f32Array();
    const double rate = input.f64();
    if (samples.empty() || !std::isfinite(rate) || !(rate > 0))
      return std::nullopt;
    // Beyond the accepted range the rounded rate would be 0 or resample without bound.
    if (!isAcceptedSampleRate(rate))
      return std::nullopt;
    Options chosen;
    if (!options.isEmpty()) {
      // The order is fixed: minimum confidence, minimum duration, then the type flag. NaN in
      // either number means not given, so confidence falls back to the balanced 0.65 and duration
      // to 0.12 s. An empty buffer skips all this and keeps the defaults of `Options`.
      const double least = options.f64();
      const double shortest = options.f64();
      chosen.bias = Bias::balanced;
      chosen.minConfidence = std::isnan(least) ? std::nullopt : std::optional<double>(least);
      chosen.minDurationSec = std::isnan(shortest) ? defaultMinDurationSec : shortest;
      chosen.includeTypes = options.u32() != 0;
    }
    const Result result =
        analyze(samples, static_cast<int>(std::llround(rate)), chosen, Progress{});
    FFIWriter writer;
    // The result is the duration and the number of fillers, then start, end, confidence and type
    // text for each. A filler without a type has an empty text, so every record has the same
    // fields.
    writer.f64(result.audioDuration);
    writer.u32(static_cast<std::int64_t>(result.fillers.size()));
    for (const Detection &filler : result.fillers) {
      writer.f64(filler.start);
      writer.f64(filler.end);
      writer.f64(filler.confidence);
      writer.string(filler.type ? rawValue(*filler.type) : std::string_view());
    }
    return std::move(writer.bytes);
  } catch (...) {
    // Failures to read, load or analyse all end here, so no exception leaves this function and the
    // caller cannot tell them from refused input.
    return std::nullopt;
  }
}

} // namespace vkl
