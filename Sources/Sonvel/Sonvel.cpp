/*
 * Runs the in-memory enhancement and sets up the load-once handle that supplies the model. The
 * constructors build that handle either from callbacks that resolve, check and open stored files
 * on demand, or around finished assets. The path and byte overloads decode at 48 kHz and pass on
 * to the multi-channel enhance(), except that a given output path goes to the streaming route.
 * That function validates, loads, enhances one channel after another, masters them together and
 * converts to the delivery rate. Its enhancer and workspace are locals, so parallel calls meet
 * only in the handle and what it hands out.
 */
#include "Sonvel/Sonvel.hpp"

#include "AudioDSP/Limiter.hpp"
#include "AudioDSP/Loudness.hpp"
#include "AudioIO/AudioIO.hpp"
#include "AudioIO/Resample.hpp"
#include "AudioIO/WAV.hpp"
#include "Inference/SessionFactories.hpp"
#include "ModelCatalog/StoredSessions.hpp"
#include "Sonvel/Internal/Checks.hpp"
#include "Sonvel/SonvelEnhancer.hpp"
#include "Sonvel/SonvelError.hpp"
#include "Sonvel/SonvelModel.hpp"

#include <chrono>
#include <cmath>
#include <span>

namespace vkl {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Testing the first channel for emptiness is enough: the length comparison then rejects an empty
// channel at any later position.
void checkInput(const std::vector<std::vector<float>> &channels) {
  if (channels.empty() || channels.front().empty())
    throw SonvelError::inferenceFailed("no input samples");
  for (const auto &channel : channels) {
    if (channel.size() != channels.front().size())
      throw SonvelError::inferenceFailed("every channel must be the same length");
  }
}

// The enhanced channel y blended with its input x, into x: y·s + (1 − s)·x.
void blendInto(std::vector<float> &x, std::span<const float> y, float s) {
  // Samples of x beyond the end of y stay as the unprocessed input. At s = 0.7, y = 0.5 and x =
  // 1.0 give 0.35 + 0.3 = 0.65.
  const size_t n = std::min(y.size(), x.size());
  for (size_t k = 0; k < n; ++k)
    x[k] = y[k] * s + (1.0f - s) * x[k];
}

sonvel::ModelAssets buildAssets(const StoredModel &stored, const ModelDistribution &distribution,
                                sonvel::ModelVariant variant, ComputeUnits computeUnits) {
  // The runtime comes from the stored files and has to be known first, because it selects the
  // artifact the session opens.
  const ModelRuntime runtime = distribution.runtime(stored);
  sonvel::ModelAssets assets(
      inferenceSession(stored, sonvel::artifactFor(variant, runtime), computeUnits), variant);
  assets.revision = distribution.revision;
  assets.runtime = runtime;
  return assets;
}

} // namespace

Sonvel::Sonvel(std::shared_ptr<Handle> model, std::optional<ModelVariant> variant,
               std::optional<RevisionRequirement> requirement)
    : model_(std::move(model)), variant_(variant), revisionRequirement_(std::move(requirement)) {}

Sonvel::Sonvel(std::optional<std::string> directory, std::optional<std::string> cacheRoot,
               ModelVariant variant, RevisionRequirement revision, ComputeUnits computeUnits)
    : variant_(variant), revisionRequirement_(revision) {
  const ModelDistribution base = sonvel::distributionOf(variant);
  auto resolve = [base, revision, cacheRoot] { return base.resolving(revision, cacheRoot); };
  auto isAvailable = [base, variant, revision, directory, cacheRoot] {
    // An exact revision is its own single candidate and needs no cache listing. A lowest version
    // can be met by several cached revisions, and the first one with its files present settles the
    // answer; an empty list means false.
    const std::vector<std::string> candidates = revision.kind() == RevisionRequirement::Kind::exact
                                                    ? std::vector<std::string>{revision.text()}
                                                    : base.downloadedRevisions(revision, cacheRoot);
    for (const std::string &candidate : candidates) {
      if (sonvel::distributionOf(variant, candidate).isAvailable(directory, cacheRoot))
        return true;
    }
    return false;
  };
  // The distribution arrives as an argument, so the assets record the revision it carries, not the
  // requirement the caller stated.
  auto build = [variant, computeUnits](const StoredModel &stored,
                                       const ModelDistribution &distribution) {
    return buildAssets(stored, distribution, variant, computeUnits);
  };
  // The moves must come after the lambdas above, which took their own copies of directory and
  // cacheRoot.
  model_ = Handle::fromResolver(std::move(resolve), std::move(isAvailable), std::move(directory),
                                std::move(cacheRoot), std::move(build));
}

Sonvel::Sonvel(std::optional<std::string> directory, ModelVariant variant,
               RevisionRequirement revision, ComputeUnits computeUnits)
    : Sonvel(std::move(directory), std::nullopt, variant, std::move(revision), computeUnits) {}

Sonvel::Sonvel(std::optional<std::string> directory, ModelVariant variant,
               std::optional<std::string> revision, ComputeUnits computeUnits)
    : Sonvel(std::move(directory), std::nullopt, variant,
             RevisionRequirement::exact(revision.value_or(sonvel::kModelRevision)), computeUnits) {}

// The closure keeps the assets and returns a copy per call, so it can be asked more than once.
Sonvel::Sonvel(ModelAssets assets)
    : Sonvel(Handle::inMemory([assets = std::move(assets)] { return assets; }), std::nullopt,
             std::nullopt) {}

Sonvel Sonvel::atModelPath(const std::string &modelPath, std::optional<std::string> revision,
                           ComputeUnits computeUnits) {
  ModelAssets assets(inferenceSession(modelPath, computeUnits),
                     sonvel::inferredModelVariant(modelPath));
  assets.revision = revision;
  assets.runtime = inferredModelRuntime(modelPath);
  std::optional<RevisionRequirement> requirement;
  if (revision)
    requirement = RevisionRequirement::exact(*revision);
  // Copied out before the assets move into the closure: arguments are evaluated in no fixed order,
  // so reading assets.variant inside the call could find a moved-from object.
  const std::optional<ModelVariant> variant = assets.variant;
  return Sonvel(Handle::inMemory([assets = std::move(assets)] { return assets; }), variant,
                std::move(requirement));
}

std::string Sonvel::modelRepo() { return SonvelModel::shared().repo(); }
std::string Sonvel::pinnedRevision() { return sonvel::kModelRevision; }

std::vector<std::string> Sonvel::models(const std::optional<std::string> &cacheRoot) {
  return sonvel::distributionOf(sonvel::kDefaultModelVariant).installedModels(cacheRoot);
}

bool Sonvel::isDownloaded(ModelVariant variant, const std::optional<std::string> &revision,
                          const std::optional<std::string> &directory,
                          const std::optional<std::string> &cacheRoot) {
  return sonvel::distributionOf(variant, revision.value_or(sonvel::kModelRevision))
      .isAvailable(directory, cacheRoot);
}

std::optional<std::string> Sonvel::modelRevision() const {
  if (!revisionRequirement_)
    return std::nullopt;
  return revisionRequirement_->exactRevision();
}

bool Sonvel::isDownloaded() { return model_->isDownloaded(); }

void Sonvel::download(const std::function<void(double)> &progress) {
  // Calling an empty std::function throws, so a missing callback is replaced by one that does
  // nothing.
  model_->download(progress ? progress : [](double) {});
}

void Sonvel::load(const std::function<void(const ModelLoadProgress &)> &progress) {
  model_->load(progress ? progress : [](const ModelLoadProgress &) {});
}

void Sonvel::waitUntilLoaded() { model_->value(); }

Sonvel::ModelAssets Sonvel::loadedAssets(const ProgressCallback &progress) {
  // Only a caller with a callback needs the separate download step, whose fractions become
  // loadingModel reports. Otherwise value() alone supplies the assets.
  if (progress) {
    progress({Phase::loadingModel, 0});
    model_->download([&progress](double f) { progress({Phase::loadingModel, f}); });
  }
  return model_->value();
}

std::vector<float> Sonvel::downmix(const std::vector<std::vector<float>> &channels) {
  if (channels.empty())
    return {};
  std::vector<float> out(channels.front().size(), 0.0f);
  const float weight = 1.0f / static_cast<float>(channels.size());
  for (const auto &channel : channels) {
    // A shorter channel adds nothing past its end and a longer one is cut to the first. For two
    // channels, 1.0 and 0.5 average to 0.75.
    const size_t n = std::min(out.size(), channel.size());
    for (size_t k = 0; k < n; ++k)
      out[k] += weight * channel[k];
  }
  return out;
}

Sonvel::Result Sonvel::enhance(const std::vector<std::vector<float>> &input, double sampleRate,
                               const Options &options, const ProgressCallback &progress) {
  // Has to run first: the rate check reads input.front(), which is undefined for an empty list.
  checkInput(input);
  sonvel::internal::requireUsableRates(sampleRate, options.sampleRate, input.front().size());
  sonvel::internal::requireUsableMastering(options.mastering);
  const auto report = [&progress](Phase phase, double fraction) {
    if (progress)
      progress({phase, fraction});
  };

  const ModelAssets assets = loadedAssets(progress);
  const auto processingStart = Clock::now();
  report(Phase::analyzing, 0);
  PhaseTimings timings;

  auto started = Clock::now();
  // The input is const, so the work happens on a copy that later steps overwrite. A single channel
  // is copied unmixed in either mode.
  std::vector<std::vector<float>> channels =
      input.size() > 1 && options.channelMode == ChannelMode::mono
          ? std::vector<std::vector<float>>{downmix(input)}
          : input;
  if (sampleRate != workingSampleRate) {
    for (auto &channel : channels)
      channel = Resample::linear(channel, sampleRate, workingSampleRate);
  }
  timings.decodeResampleSec = secondsSince(started);

  SonvelEnhancer enhancer;
  enhancer.sessions = assets.sessions;
  enhancer.stft = std::make_shared<SonvelSTFT>();
  SonvelEnhancer::StageTimings stages;
  SonvelEnhancer::Workspace workspace;
  const float strength = static_cast<float>(options.strength.value());
  const double n = static_cast<double>(channels.size());
  for (size_t c = 0; c < channels.size(); ++c) {
    // Each channel owns an equal slice of the progress range. With two channels, the second starts
    // at 0.5, and f = 0.5 there reports 0.75.
    const double base = static_cast<double>(c) / n;
    const auto onAnalysis = [&, c, base](double f) {
      report(Phase::analyzing, base + f / n);
      // The enhancing phase is announced when the first channel's analysis is done. Later channels
      // report analyzing again after enhancing has begun, so a listener must accept the phase
      // switching back.
      if (f >= 1 && c == 0)
        report(Phase::enhancing, 0);
    };
    const auto onChunk = [&, base](double f) { report(Phase::enhancing, base + f / n); };
    const std::function<void(double)> analysisReport =
        progress ? std::function<void(double)>(onAnalysis) : std::function<void(double)>();
    const std::function<void(double)> chunkReport =
        progress ? std::function<void(double)>(onChunk) : std::function<void(double)>();
    // The enhanced channel takes the place of its input, in the input's own storage.
    std::vector<float> &channel = channels[c];
    // Blending needs the original samples, so the channel is passed as const and the result comes
    // back as a separate span, which is used up before the next channel reuses the workspace.
    if (strength < 1.0f) {
      const std::span<const float> enhanced = enhancer.enhance(
          std::span<const float>(channel), workspace, &stages, analysisReport, chunkReport);
      started = Clock::now();
      blendInto(channel, enhanced, strength);
      timings.blendSec += secondsSince(started);
    } else {
      // At full strength the blend would return y unchanged, so the output goes straight over the
      // input and blendSec stays 0. A strength that rounds to 1.0f also lands here.
      enhancer.enhance(std::span<const float>(channel), std::span<float>(channel), workspace,
                       &stages, analysisReport, chunkReport);
    }
  }
  timings.stftForwardSec = stages.stftForwardSec;
  timings.computeFeaturesSec = stages.computeFeaturesSec;
  timings.modelPredictSec = stages.modelPredictSec;
  timings.stftInverseSec = stages.stftInverseSec;

  Result result;
  if (options.mastering.enabled) {
    started = Clock::now();
    const Mastering &m = options.mastering;
    result.measuredLUFS =
        Loudness::normalizeInPlace(channels, workingSampleRate, m.integratedLUFS,
                                   m.maxLoudnessGainDB, m.truePeakDBTP, m.balanceChannelsLUFS);
    // Taken after the gain, unlike measuredLUFS, and before the delivery resampling, so it
    // describes the 48 kHz audio.
    result.measuredTruePeakDBFS = Limiter::truePeakDBFS(channels);
    timings.masteringSec = secondsSince(started);
  }
  if (options.sampleRate != workingSampleRate) {
    started = Clock::now();
    for (auto &channel : channels)
      channel = Resample::linear(channel, workingSampleRate, options.sampleRate);
    timings.deliverySec = secondsSince(started);
  }
  report(Phase::enhancing, 1);

  result.sampleRate = options.sampleRate;
  // Must be computed before the channels are moved into the result. For example, 96000 delivered
  // frames at 48000 Hz give 2 s.
  result.durationSec =
      channels.empty() ? 0 : static_cast<double>(channels.front().size()) / options.sampleRate;
  result.channels = std::move(channels);
  result.processingSec = secondsSince(processingStart);
  result.modelVariant = assets.variant;
  result.modelRevision = assets.revision;
  result.modelRuntime = assets.runtime;
  result.phaseTimings = timings;
  return result;
}

Sonvel::Result Sonvel::enhance(const std::vector<float> &samples, double sampleRate,
                               const Options &options, const ProgressCallback &progress) {
  return enhance(std::vector<std::vector<float>>{samples}, sampleRate, options, progress);
}

Sonvel::Result Sonvel::enhance(const std::string &path,
                               const std::optional<std::string> &outputPath, const Options &options,
                               const ProgressCallback &progress, std::stop_token stop) {
  if (outputPath)
    return enhanceStreaming(path, *outputPath, options, progress, std::move(stop));
  // Decoding precedes the option checks, so a file that fails to decode is reported ahead of an
  // unusable mastering value.
  return enhance(AudioIO::decodeChannels(path, workingSampleRate), workingSampleRate, options,
                 progress);
}

Sonvel::BytesResult Sonvel::enhance(const std::vector<std::uint8_t> &bytes, const Options &options,
                                    const ProgressCallback &progress) {
  BytesResult out;
  // The WAV below takes its rate and channel count from this result, not from the source: a stereo
  // source in mono mode yields one channel.
  out.result = enhance(AudioIO::decodeChannels(bytes, workingSampleRate), workingSampleRate,
                       options, progress);
  // The rate was checked to lie within 1 Hz … 1 MHz, so it converts to a whole number safely.
  out.wav = WAV::encode(Resample::interleave(out.result.channels),
                        static_cast<std::int64_t>(out.result.sampleRate),
                        static_cast<std::int64_t>(out.result.channelCount()));
  return out;
}

} // namespace vkl
