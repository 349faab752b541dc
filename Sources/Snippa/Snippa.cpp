/*
 * Binds clip selection to a load-once handle. The constructors only hand that handle a recipe for
 * building the model; `download`, `waitUntilLoaded` and `clips` make it run when the model is
 * needed. Typed callers get clips or an exception from `clips`, while `run` decodes a byte
 * request, goes through the same `clips` and encodes the result.
 */
#include "Snippa/Snippa.hpp"

#include "FFIBuffer/FFIBuffer.hpp"
#include "Snippa/SnippaModel.hpp"

namespace vkl {

namespace {
using ModelPointer = std::shared_ptr<const Snippa::Model>;
} // namespace

// The recipe runs after this constructor has returned, so it must hold `computeUnits` by value.
Snippa::Snippa(std::optional<std::string> directory, std::optional<std::string> cacheRoot,
               ComputeUnits computeUnits)
    : model_(LoadedModel<ModelPointer>::fromDistribution(
          SnippaModel::shared().distribution(), std::move(directory), std::move(cacheRoot),
          LoadedModel<ModelPointer>::PlainBuild(
              [computeUnits](const StoredModel &stored) -> ModelPointer {
                return std::make_shared<const Model>(ModelAssets::clip(stored, computeUnits),
                                                     ModelPlatform::apple);
              }))) {}

Snippa::Snippa(std::optional<std::string> directory, ComputeUnits computeUnits)
    : Snippa(std::move(directory), std::nullopt, computeUnits) {}

// The captured assets are passed on without being moved out, so the recipe can run again after a
// failed load.
Snippa::Snippa(ModelAssets assets)
    : model_(LoadedModel<ModelPointer>::inMemory([assets = std::move(assets)]() -> ModelPointer {
        return std::make_shared<const Model>(assets, ModelPlatform::apple);
      })) {}

std::string Snippa::modelRepo() { return SnippaModel::shared().repo(); }
std::string Snippa::modelRevision() { return SnippaModel::shared().revision(); }

bool Snippa::isDownloaded() { return model_->isDownloaded(); }

void Snippa::download(const std::function<void(double)> &progress) { model_->download(progress); }

void Snippa::waitUntilLoaded() { (void)model_->value(); }

std::vector<Clip> Snippa::clips(const std::vector<std::string> &sentences,
                                std::optional<std::int64_t> limit) {
  // This copy of the shared pointer keeps the model alive until the selection ends.
  const ModelPointer model = model_->value();
  return model->clips(sentences, limit);
}

std::optional<std::vector<std::uint8_t>> Snippa::run(FFIReader input, FFIReader options) {
  try {
    const std::vector<std::string> sentences = input.strings();
    std::optional<std::int64_t> limit;
    if (!options.isEmpty())
      if (const std::int64_t given = options.u32(); given != 0)
        limit = given;
    // Checked before `clips`, so a request without sentences never triggers a load.
    if (sentences.empty())
      return std::nullopt;
    const std::vector<Clip> result = clips(sentences, limit);

    FFIWriter writer;
    // The order of the writes is the wire format. Two clips, the first of 3 sentences, start as 2,
    // 3, three ids, text, score, percentile and duration, then the second clip's id count.
    writer.u32(static_cast<std::int64_t>(result.size()));
    for (const Clip &clip : result) {
      writer.u32(static_cast<std::int64_t>(clip.sentenceIDs.size()));
      for (const std::int64_t id : clip.sentenceIDs)
        writer.u32(id);
      writer.string(clip.text);
      writer.f64(clip.score);
      writer.f64(clip.percentile);
      writer.f64(clip.estimatedDurationSec);
    }
    // A member of a local is not moved implicitly on return; std::move spares copying the buffer.
    return std::move(writer.bytes);
  } catch (...) {
    return std::nullopt;
  }
}

} // namespace vkl
