/*
 * Connects the C++ calls and the byte-based request interface to one model that is loaded on
 * demand. The constructors only hand a loader to `model_`; the path and byte overloads of
 * `analyze` decode first and then join the pixel overload, which obtains the model and runs it.
 * `run` takes the same route and packs the answer into bytes. The photo-set functions pass
 * straight on to the lumek namespace and need no model.
 */
#include "Lumek/Lumek.hpp"

#include "FFIBuffer/FFIBuffer.hpp"
#include "Lumek/LumekModel.hpp"
#include "JSON/JSON.hpp"

namespace vkl {
namespace {

constexpr std::int64_t kDefaultParts = 15;
constexpr std::int64_t kDefaultMaxFaces = 20;

lumek::Options requestOptions(FFIReader &options) {
  if (options.isEmpty())
    return lumek::Options(lumek::Parts(kDefaultParts), kDefaultMaxFaces);
  // Two separate statements fix the order of the reads; as arguments of one call they could be
  // evaluated in either order.
  const std::int64_t parts = options.u32();
  const std::int64_t maxFaces = options.u32();
  return lumek::Options(lumek::Parts(parts), maxFaces);
}

} // namespace

Lumek::Lumek(std::optional<std::string> directory, std::optional<std::string> cacheRoot)
    : model_(LoadedModel<ModelPointer>::fromDeclaration(
          LumekModel::shared(), std::move(directory), std::move(cacheRoot),
          [](const StoredModel &stored) -> ModelPointer {
            return std::make_shared<const Model>(ModelAssets::lumek(stored));
          })) {}

// The loader keeps its own assets and passes them on as const, so a repeated load starts from the
// same data.
Lumek::Lumek(ModelAssets assets)
    : model_(LoadedModel<ModelPointer>::inMemory([assets = std::move(assets)]() -> ModelPointer {
        return std::make_shared<const Model>(assets);
      })) {}

std::string Lumek::modelRepo() { return LumekModel::shared().repo(); }
std::string Lumek::modelRevision() { return LumekModel::shared().revision(); }

bool Lumek::isDownloaded() { return model_->isDownloaded(); }

void Lumek::download(const std::function<void(double)> &progress) { model_->download(progress); }

// The value is discarded; the call matters only for the load and its errors.
void Lumek::waitUntilLoaded() { (void)model_->value(); }

Lumek::Analysis Lumek::analyze(const ImagePixels &pixels, const Options &options,
                               std::stop_token stop) {
  // This local shared pointer keeps the model alive until the analysis returns.
  const ModelPointer model = model_->valueUnlessStopped<lumek::Cancelled>(stop);
  return model->analyze(pixels, options, stop);
}

Lumek::Analysis Lumek::analyze(const std::string &path, const Options &options,
                               std::stop_token stop) {
  return analyze(ImagePixels::contentsOf(path), options, stop);
}

Lumek::Analysis Lumek::analyze(std::span<const std::uint8_t> bytes, const Options &options,
                               std::stop_token stop) {
  return analyze(ImagePixels::data(bytes), options, stop);
}

std::vector<std::vector<std::int64_t>>
Lumek::duplicates(const std::vector<Analysis> &analyses,
                  const std::optional<std::vector<std::optional<double>>> &dates) {
  return lumek::duplicates(analyses, dates);
}

std::optional<std::int64_t> Lumek::best(const std::vector<Analysis> &analyses) {
  return lumek::best(analyses);
}

std::vector<lumek::SimilarPhoto>
Lumek::similar(const Analysis &query, const std::vector<Analysis> &analyses, std::int64_t limit) {
  return lumek::similar(query, analyses, limit);
}

std::vector<double> Lumek::rank(const Analysis &analysis) { return lumek::rank(analysis); }

std::optional<std::vector<std::uint8_t>> Lumek::run(FFIReader input, FFIReader options) {
  try {
    const std::optional<ImagePixels> pixels = requestPixels<ImagePixels>(input);
    if (!pixels)
      return std::nullopt;
    // No stop token is passed, so a request made here cannot be cancelled.
    const Analysis analysis = analyze(*pixels, requestOptions(options));
    FFIWriter writer;
    // The JSON form leaves the details out, so they follow as their own block; without them the
    // buffer ends after this string.
    writer.string(JSONEncoder().encodeToString(analysis));
    if (analysis.details)
      analysis.details->write(writer);
    // A member of a local is not moved implicitly, so without the move the buffer would be copied.
    return std::move(writer.bytes);
  } catch (...) {
    // The cause is dropped: a failed analysis looks the same to the caller as a malformed request.
    return std::nullopt;
  }
}

} // namespace vkl
