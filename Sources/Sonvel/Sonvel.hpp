#pragma once

#include "Inference/Tensor.hpp"
#include "ModelCatalog/BoundModel.hpp"
#include "ModelCatalog/LoadedModel.hpp"
#include "ModelStore/Revision.hpp"
#include "PlatformSupport/MessageError.hpp"
#include "Sonvel/ModelAssets.hpp"
#include "Sonvel/ModelVariant.hpp"
#include "Sonvel/Options.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace vkl {

// The speech-enhancement model: recordings come back denoised and, when asked, mastered to a
// loudness target. Holds only a load-once handle, so one object may serve several enhancements
// at once; every member may be called from several threads.
class Sonvel final : public BoundModel {
public:
  using Strength = sonvel::Strength;
  using ChannelMode = sonvel::ChannelMode;
  using Mastering = sonvel::Mastering;
  using LoudnessPreset = sonvel::LoudnessPreset;
  using Options = sonvel::Options;
  using PhaseTimings = sonvel::PhaseTimings;
  using Result = sonvel::Result;
  using Phase = sonvel::Phase;
  using Progress = sonvel::Progress;
  using ModelAssets = sonvel::ModelAssets;
  using ModelVariant = sonvel::ModelVariant;
  // May be called from any thread, several at once.
  using ProgressCallback = std::function<void(const Progress &)>;

  // The model always works at this rate.
  static constexpr double workingSampleRate = 48000;

  // The variant's files in `directory` when it holds them, else the snapshot in the cache under
  // `cacheRoot` (the default root when absent), at the revision `revision` settles (an exact one
  // as given, a lowest version as the store resolves it). Loads nothing.
  Sonvel(std::optional<std::string> directory, std::optional<std::string> cacheRoot,
         ModelVariant variant, RevisionRequirement revision,
         ComputeUnits computeUnits = ComputeUnits::all);
  // The same in the default cache.
  Sonvel(std::optional<std::string> directory, ModelVariant variant, RevisionRequirement revision,
         ComputeUnits computeUnits = ComputeUnits::all);
  // Exactly `revision`, "v0.3.0" when none is given, in the default cache.
  explicit Sonvel(std::optional<std::string> directory = std::nullopt,
                  ModelVariant variant = sonvel::kDefaultModelVariant,
                  std::optional<std::string> revision = std::nullopt,
                  ComputeUnits computeUnits = ComputeUnits::all);
  // A ready model over the given assets; variant and revision absent.
  explicit Sonvel(ModelAssets assets);

  // Opens a session on the model file at `modelPath` at once (its errors pass through; a
  // ".aimodel" path fails with "Core AI assets need iOS 27 / macOS 27"); variant and runtime are
  // inferred from the path's name, the revision is exact when given.
  static Sonvel atModelPath(const std::string &modelPath,
                            std::optional<std::string> revision = std::nullopt,
                            ComputeUnits computeUnits = ComputeUnits::all);

  // "velkor-labs/sonvel" and "v0.3.0".
  static std::string modelRepo();
  static std::string pinnedRevision();
  // The revisions of the repository in the cache.
  static std::vector<std::string>
  models(const std::optional<std::string> &cacheRoot = std::nullopt);
  // Whether the variant's files at `revision` ("v0.3.0" when none) are present. Never downloads.
  static bool isDownloaded(ModelVariant variant, const std::optional<std::string> &revision,
                           const std::optional<std::string> &directory,
                           const std::optional<std::string> &cacheRoot);

  const std::optional<ModelVariant> &variant() const { return variant_; }
  const std::optional<RevisionRequirement> &revisionRequirement() const {
    return revisionRequirement_;
  }
  // The revision of an exact requirement; none for a lowest version and when there is none.
  std::optional<std::string> modelRevision() const;

  // Whether the model's files are present (for a lowest version: any cached revision that
  // satisfies it). Never downloads.
  bool isDownloaded() override;
  // Fetches and prepares the model, reporting 0 … 1. Throws the load's error.
  void download(const std::function<void(double)> &progress) override;
  void load(const std::function<void(const ModelLoadProgress &)> &progress);
  void waitUntilLoaded();

  // The whole recording in memory: checks, load, downmix (mono mode), resampling to 48 kHz,
  // enhancement and blend per channel, mastering, delivery at the options' rate. Throws
  // SonvelError.inferenceFailed ("no input samples", "every channel must be the same length",
  // "sample rate out of range", "mastering value out of range" — all before any load), and the
  // load's and the enhancer's errors unchanged.
  Result enhance(const std::vector<std::vector<float>> &channels, double sampleRate,
                 const Options &options = Options::defaults(),
                 const ProgressCallback &progress = {});
  Result enhance(const std::vector<float> &samples, double sampleRate,
                 const Options &options = Options::defaults(),
                 const ProgressCallback &progress = {});
  // With an output path: the streaming path into that file (the result has no channels).
  // Without: the file decoded at 48 kHz with all its channels, then the in-memory path.
  Result enhance(const std::string &path, const std::optional<std::string> &outputPath,
                 const Options &options = Options::defaults(),
                 const ProgressCallback &progress = {}, std::stop_token stop = {});

  struct BytesResult {
    Result result;
    std::vector<std::uint8_t> wav;
  };
  // Encoded audio decoded at 48 kHz, enhanced in memory, and the result as a 16-bit WAV image at
  // the result's rate. Throws the decoder's errors before any model work, and
  // AudioIOError.unsupported for data the WAV sizes cannot describe.
  BytesResult enhance(const std::vector<std::uint8_t> &bytes,
                      const Options &options = Options::defaults(),
                      const ProgressCallback &progress = {});

  // Enhances the file at `path` into `outputPath` in 20 s chunks through a scratch file, at
  // 48 kHz. The output appears only complete: it is written to a temporary file beside it and
  // moved into place at the end, never over a file with content, and never over the input.
  // Throws SonvelError.inferenceFailed ("cannot create a scratch file", "window shorter than its
  // warmup prefix", "output is the input file", "mastering value out of range"),
  // sonvel::Cancelled when `stop` is requested, and the reader's, writer's and enhancer's errors.
  Result enhanceStreaming(const std::string &path, const std::string &outputPath,
                          const Options &options = Options::defaults(),
                          const ProgressCallback &progress = {}, std::stop_token stop = {});

  // The average of the channels (weight 1/C as a float), as long as the first; none gives none.
  static std::vector<float> downmix(const std::vector<std::vector<float>> &channels);

  // The C interface: request {f32 array, f64 rate, [u32 n, n f32 arrays]}, options {f64
  // strength, target, ceiling, gain, [rate], [mono flag], [balance]}; the result payload, or
  // nothing on any failure.
  std::optional<std::vector<std::uint8_t>> run(FFIReader input, FFIReader options) override;

private:
  using Handle = LoadedModel<ModelAssets>;
  Sonvel(std::shared_ptr<Handle> model, std::optional<ModelVariant> variant,
         std::optional<RevisionRequirement> requirement);

  // The loaded assets, reporting the load through `progress` when given.
  ModelAssets loadedAssets(const ProgressCallback &progress);

  std::shared_ptr<Handle> model_;
  std::optional<ModelVariant> variant_;
  std::optional<RevisionRequirement> revisionRequirement_;
};

namespace sonvel {

// Thrown when a streaming enhancement is cancelled through its stop token.
class Cancelled : public MessageError {
public:
  Cancelled() : MessageError("speech enhancement was cancelled") {}
};

} // namespace sonvel

} // namespace vkl
