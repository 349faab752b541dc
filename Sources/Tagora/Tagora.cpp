/*
 * Puts the topic model behind a handle that loads it on demand, and offers ranked, raw and
 * serialized results. The constructors only describe how to build the model; each scoring call
 * goes through `model()`, which gets the shared instance from the handle. `classify` ranks and
 * filters the scores, while `run` writes what `tagged` returns into a byte buffer.
 */
#include "Tagora/Tagora.hpp"

#include "FFIBuffer/FFIBuffer.hpp"
#include "Tagora/TagoraModel.hpp"

#include <algorithm>
#include <cmath>

namespace vkl {
namespace {

using ModelPointer = std::shared_ptr<const Tagora::Model>;

// Highest first, equal scores by slug; NaN after every number, so the order is total.
bool ranksBefore(const std::pair<std::string, double> &a, const std::pair<std::string, double> &b) {
  // NaN needs its own rule because it compares false with everything: it would look equal to 0.9
  // and to 0.1 alike, which breaks the consistent ordering std::sort requires. Two NaN scores fall
  // through to the slug comparison.
  const bool aIsNaN = std::isnan(a.second);
  const bool bIsNaN = std::isnan(b.second);
  if (aIsNaN != bIsNaN)
    return bIsNaN;
  if (!aIsNaN && a.second != b.second)
    return a.second > b.second;
  return a.first < b.first;
}

std::string nameOf(const std::map<std::string, std::string> &names, const std::string &slug) {
  const auto found = names.find(slug);
  return found == names.end() ? slug : found->second;
}

} // namespace

Tagora::Tagora(TagoraVariant variant, std::optional<std::string> directory,
               std::optional<std::string> cacheRoot)
    : model_(LoadedModel<ModelPointer>::fromDistribution(
          variant.distribution(), std::move(directory), std::move(cacheRoot),
          LoadedModel<ModelPointer>::PlainBuild([variant](const StoredModel &stored) {
            // The variant is captured by value because the build runs after the constructor has
            // returned.
            return std::make_shared<const Model>(ModelAssets::tagora(stored, variant));
          }))) {}

Tagora::Tagora(TagoraVariant variant, std::optional<std::string> directory)
    : Tagora(variant, std::move(directory), std::nullopt) {}

Tagora::Tagora(ModelAssets assets)
    : model_(LoadedModel<ModelPointer>::inMemory([assets = std::move(assets)]() -> ModelPointer {
        // Passes a copy of the captured assets, so they remain whole if the build runs again; the
        // copies share one session.
        return std::make_shared<const Model>(assets);
      })) {}

std::string Tagora::modelRepo() { return TagoraModel::shared().repo(); }
std::string Tagora::modelRevision() { return TagoraModel::shared().revision(); }

std::shared_ptr<const Tagora::Model> Tagora::model() { return model_->value(); }

bool Tagora::isDownloaded() { return model_->isDownloaded(); }

void Tagora::download(const std::function<void(double)> &progress) { model_->download(progress); }

// Only the load matters here, so the model itself is discarded.
void Tagora::waitUntilLoaded() { (void)model(); }

std::map<std::string, double> Tagora::scores(std::string_view text) {
  return model()->scores(text);
}

Tagora::Tagged Tagora::tagged(std::string_view text) {
  // Holding the pointer keeps one model alive for the whole call, so threshold, names and scores
  // come from the same instance.
  const ModelPointer loaded = model();
  return Tagged{loaded->threshold(), loaded->names(), loaded->scores(text)};
}

std::vector<Topic> Tagora::classify(std::string_view text, int topK,
                                    std::optional<double> threshold) {
  const ModelPointer loaded = model();
  const double cut = threshold.value_or(loaded->threshold());
  const std::map<std::string, double> scored = loaded->scores(text);
  std::vector<std::pair<std::string, double>> ranked(scored.begin(), scored.end());
  std::sort(ranked.begin(), ranked.end(), ranksBefore);
  // The cut to `topK` comes before the threshold test. Scores 0.3 and 0.2 with a threshold of 0.5
  // and a `topK` of 2 give just the 0.3 topic; a `topK` of 0 gives none, not even the best.
  ranked.resize(std::min(ranked.size(), static_cast<std::size_t>(std::max(topK, 0))));
  std::vector<Topic> topics;
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    const auto &[slug, score] = ranked[i];
    // The best topic stays even below the threshold; NaN is below every threshold.
    if (i == 0 || score >= cut)
      topics.push_back(Topic{slug, nameOf(loaded->names(), slug), score});
  }
  return topics;
}

std::optional<std::vector<std::uint8_t>> Tagora::run(FFIReader input, FFIReader) {
  try {
    const std::string text = input.string();
    const Tagged result = tagged(text);
    FFIWriter writer;
    writer.f64(result.threshold);
    // The count is of the entries written: a slug listed twice in the configuration is one.
    writer.u32(static_cast<std::int64_t>(result.scores.size()));
    // The map iterates in ascending slug order, which fixes the order of the written entries.
    for (const auto &[slug, score] : result.scores) {
      writer.string(slug);
      writer.string(nameOf(result.names, slug));
      writer.f64(score);
    }
    // A member of a local is not moved implicitly, so without std::move the buffer would be
    // copied.
    return std::move(writer.bytes);
  } catch (...) {
    // Load and scoring errors end here too, so a C caller gets an absent result instead of an
    // exception.
    return std::nullopt;
  }
}

} // namespace vkl
