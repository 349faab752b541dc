#pragma once

#include "ModelCatalog/BoundModel.hpp"
#include "ModelCatalog/LoadedModel.hpp"
#include "Pikto/EmojiSkinTone.hpp"
#include "Pikto/Model.hpp"
#include "Pikto/PiktoSuggestion.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vkl {

// The emoji model: the most probable emoji for a short text in any language. Holds only a
// load-once handle, so one object may be shared: loading is serialised there, and once loaded
// any number of suggestion requests may run at once.
class Pikto final : public BoundModel {
public:
  using Model = pikto::Model;
  using ModelAssets = pikto::ModelAssets;

  // How many suggestions a C request without options asks for.
  static constexpr std::int64_t defaultLimit = 3;

  // A handle on the model's snapshot (revision "v0.7.0") in `directory` when given, else in the
  // cache under `cacheRoot` (the default cache root when absent). Loads nothing.
  explicit Pikto(std::optional<std::string> directory = std::nullopt,
                 std::optional<std::string> cacheRoot = std::nullopt);
  // A handle whose load only builds the model from `assets`; no store is involved.
  explicit Pikto(ModelAssets assets);

  // "velkor-labs/pikto" and "v0.7.0".
  static std::string modelRepo();
  static std::string modelRevision();

  // Whether the handle's files are present. Never downloads.
  bool isDownloaded() override;
  // Fetches and loads the model, reporting fractions from 0 to 1. Throws the load's error.
  void download(const std::function<void(double)> &progress) override;
  // Loads the model when needed. Throws the load's error; a failed load is tried again next
  // time.
  void waitUntilLoaded();

  // At most `limit` suggestions for `text`, highest confidence first; equal confidences keep
  // the labels' order and a NaN probability comes last. A text that is empty or only white
  // space gives none without loading the model; a limit below 1 gives none after the
  // prediction. Throws the load's or the prediction's error unchanged (store errors, JSON
  // errors, PiktoError, session errors). Thread-safe.
  std::vector<PiktoSuggestion> suggestions(std::string_view text, std::int64_t limit,
                                           EmojiSkinTone skinTone);

  // The C interface: the request is the text; the options are a u32 limit (3 when the options
  // are empty) and a u32 skin-tone number (0 when missing, `default_` when above 5). The result
  // is a u32 count, then per suggestion its emoji and its confidence as the bits of a double.
  // Nothing on any failure.
  std::optional<std::vector<std::uint8_t>> run(FFIReader input, FFIReader options) override;

private:
  std::shared_ptr<LoadedModel<std::shared_ptr<const Model>>> model_;
};

} // namespace vkl
