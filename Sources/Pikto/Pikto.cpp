/*
 * Ranks emoji labels for a text: the input is repaired and trimmed, the model gives the
 * probabilities, and the best labels are returned with the skin tone applied. Both constructors
 * hand a build function to the model holder, one for stored files and one for ready-made assets,
 * and later calls get the model through that holder. The byte interface decodes its arguments,
 * goes through the same ranking and encodes the result.
 */
#include "Pikto/Pikto.hpp"

#include "FFIBuffer/FFIBuffer.hpp"
#include "Pikto/Internal/TextFolding.hpp"
#include "Pikto/PiktoModel.hpp"
#include "PlatformSupport/UTF8.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>

namespace vkl {
namespace {

using ModelPointer = std::shared_ptr<const Pikto::Model>;

// Highest first, NaN last: a total order, so that the stable sort keeps the labels' order for
// every tie.
bool ranksBefore(double a, double b) {
  // With a plain a > b a NaN would tie with every number, which breaks the strict weak ordering
  // std::stable_sort requires. 0.2, NaN, 0.9 is ranked 0.9, 0.2, NaN.
  if (std::isnan(a) || std::isnan(b))
    return !std::isnan(a) && std::isnan(b);
  return a > b;
}

} // namespace

Pikto::Pikto(std::optional<std::string> directory, std::optional<std::string> cacheRoot)
    : model_(LoadedModel<ModelPointer>::fromDistribution(
          PiktoModel::shared().distribution(), std::move(directory), std::move(cacheRoot),
          LoadedModel<ModelPointer>::PlainBuild([](const StoredModel &stored) -> ModelPointer {
            return std::make_shared<const Model>(ModelAssets::pikto(stored));
          }))) {}

Pikto::Pikto(ModelAssets assets)
    : model_(LoadedModel<ModelPointer>::inMemory([assets = std::move(assets)]() -> ModelPointer {
        // Copies the captured assets instead of moving them, so the function can build again; the
        // copies share one session.
        return std::make_shared<const Model>(assets);
      })) {}

std::string Pikto::modelRepo() { return PiktoModel::shared().repo(); }
std::string Pikto::modelRevision() { return PiktoModel::shared().revision(); }

bool Pikto::isDownloaded() { return model_->isDownloaded(); }

void Pikto::download(const std::function<void(double)> &progress) { model_->download(progress); }

void Pikto::waitUntilLoaded() { (void)model_->value(); }

std::vector<PiktoSuggestion> Pikto::suggestions(std::string_view input, std::int64_t limit,
                                                EmojiSkinTone skinTone) {
  const std::string repaired = repairUTF8(input);
  // The repair comes first because trimming expects valid UTF-8. `text` points into `repaired`,
  // which must live until the prediction is done.
  const std::string_view text = pikto::trimWhiteSpace(repaired);
  // Blank input returns before the model is asked for.
  if (text.empty())
    return {};
  const ModelPointer model = model_->value();
  const std::vector<float> probabilities = model->probabilities(text);
  const std::vector<std::string> &labels = model->meta().labels;

  // Only positions with both a label and a probability are ranked: 3 labels and 5 probabilities
  // give 3. Sorting indices keeps the two lists aligned.
  const std::size_t common = std::min(labels.size(), probabilities.size());
  std::vector<std::size_t> order(common);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return ranksBefore(probabilities[a], probabilities[b]);
  });
  // Checked after the prediction, so a failing model throws even for a limit below 1.
  if (limit < 1)
    return {};
  // The limit is at least 1 here, so the unsigned cast keeps its value.
  if (static_cast<std::uint64_t>(limit) < order.size())
    order.resize(static_cast<std::size_t>(limit));

  std::vector<PiktoSuggestion> out;
  out.reserve(order.size());
  for (std::size_t i : order) {
    std::string toned = applyingSkinTone(labels[i], skinTone);
    out.push_back(PiktoSuggestion{toned, toned, static_cast<double>(probabilities[i])});
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> Pikto::run(FFIReader input, FFIReader options) {
  try {
    const std::string text = input.string();
    std::int64_t limit = defaultLimit;
    EmojiSkinTone tone = EmojiSkinTone::default_;
    // The options are read by position, first the limit, then the tone. An unknown tone number
    // such as 9 falls back to the default tone instead of failing.
    if (!options.isEmpty()) {
      limit = options.u32();
      tone = skinToneFromNumber(options.u32()).value_or(EmojiSkinTone::default_);
    }
    const std::vector<PiktoSuggestion> found = suggestions(text, limit, tone);
    FFIWriter writer;
    // The reply is the count, then the emoji and the confidence of each suggestion. The confidence
    // travels as the bits of the double, so nothing is rounded: 0.5 is 0x3FE0000000000000.
    writer.u32(static_cast<std::int64_t>(found.size()));
    for (const PiktoSuggestion &suggestion : found) {
      writer.string(suggestion.emoji);
      writer.u64(std::bit_cast<std::uint64_t>(suggestion.confidence));
    }
    return std::move(writer.bytes);
  } catch (...) {
    // No exception leaves this function; the caller sees any failure as an empty optional, while
    // an empty result list is still a reply with count 0.
    return std::nullopt;
  }
}

} // namespace vkl
