/*
 * Turns one image into a moderation verdict, for C++ callers and for the byte-buffer C interface.
 * Both constructors hand a load function to the shared handle, and the model is built when a
 * caller first needs it. The file and data variants decode their image and pass it to `analyze`,
 * which takes the model from the handle, has it score the crops of the chosen quality and lets
 * `Moderation` apply policy and threshold. `run` decodes a request, follows the same path and
 * encodes the result.
 */
#include "Guardel/Guardel.hpp"

#include "FFIBuffer/FFIBuffer.hpp"
#include "Guardel/GuardelModel.hpp"

#include <cmath>

namespace vkl {
namespace {

using ModelPointer = std::shared_ptr<const Guardel::Model>;

// Options of a C request: threshold (f64), policy (u32), quality (u32). An empty buffer means
// 0.5, standard, accurate; a short one reads its missing fields as 0.
guardel::Options requestOptions(FFIReader &options) {
  // Tested first because empty and short buffers differ: with the threshold alone, the missing
  // words read as 0 and give standard and fast, whereas an empty buffer gives accurate.
  if (options.isEmpty())
    return guardel::Options(guardel::Options::defaultThreshold, guardel::Policy::standard,
                            guardel::Quality::accurate);
  // The fields are read in sequence, so these three reads must keep the order of the request.
  const double threshold = options.f64();
  const std::int64_t policy = options.u32();
  const std::int64_t quality = options.u32();
  // Unknown values do not fail: policy 7 becomes standard and quality 7 becomes accurate.
  return guardel::Options(threshold,
                          policy == 1 ? guardel::Policy::allowTopless : guardel::Policy::standard,
                          quality == 0   ? guardel::Quality::fast
                          : quality == 1 ? guardel::Quality::balanced
                                         : guardel::Quality::accurate);
}

} // namespace

Guardel::Guardel(std::optional<std::string> directory, std::optional<std::string> cacheRoot)
    : model_(LoadedModel<ModelPointer>::fromDeclaration(
          GuardelModel::shared(), std::move(directory), std::move(cacheRoot),
          [](const StoredModel &stored) -> ModelPointer {
            return std::make_shared<const Model>(ModelAssets::guardel(stored).session);
          })) {}

Guardel::Guardel(ModelAssets assets)
    : model_(LoadedModel<ModelPointer>::inMemory([assets = std::move(assets)]() -> ModelPointer {
        return std::make_shared<const Model>(assets.session);
      })) {}

std::string Guardel::modelRepo() { return GuardelModel::shared().repo(); }
std::string Guardel::modelRevision() { return GuardelModel::shared().revision(); }

bool Guardel::isDownloaded() { return model_->isDownloaded(); }

void Guardel::download(const std::function<void(double)> &progress) { model_->download(progress); }

void Guardel::waitUntilLoaded() { (void)model_->value(); }

Guardel::Moderation Guardel::analyze(const ImagePixels &pixels, const Options &options,
                                     std::stop_token stop) {
  // This local pointer keeps the model alive until the analysis returns.
  const ModelPointer model = model_->valueUnlessStopped<guardel::Cancelled>(stop);
  return Moderation(model->regions(pixels, options.quality, stop), options);
}

Guardel::Moderation Guardel::analyzeFile(const std::string &path, const Options &options,
                                         std::stop_token stop) {
  return analyze(ImagePixels::contentsOf(path), options, stop);
}

Guardel::Moderation Guardel::analyzeData(std::span<const std::uint8_t> bytes,
                                         const Options &options, std::stop_token stop) {
  return analyze(ImagePixels::data(bytes), options, stop);
}

std::optional<std::vector<std::uint8_t>> Guardel::run(FFIReader input, FFIReader options) {
  try {
    const std::optional<ImagePixels> pixels = requestPixels<ImagePixels>(input);
    if (!pixels)
      return std::nullopt;
    const Moderation result = analyze(*pixels, requestOptions(options));
    FFIWriter writer;
    // The order of the writes is the result's layout: 8 bytes of score, 4 of flag and 5 × 8 of
    // regions, 52 in all.
    writer.f64(result.score);
    writer.u32(result.isNSFW ? 1 : 0);
    for (double value : {result.regions.nipples, result.regions.genitals, result.regions.buttocks,
                         result.regions.nude, result.regions.sexAct})
      writer.f64(value);
    return std::move(writer.bytes);
  } catch (...) {
    // Exceptions of decoding, loading and prediction all end here, so none unwinds into a C
    // caller.
    return std::nullopt;
  }
}

} // namespace vkl
