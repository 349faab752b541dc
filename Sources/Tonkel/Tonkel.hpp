#pragma once

#include "ModelCatalog/BoundModel.hpp"
#include "ModelCatalog/LoadedModel.hpp"
#include "Tonkel/Detection.hpp"
#include "Tonkel/Model.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vkl {

// The spoken-language model: the language of a recording, with up to five candidates and a
// reliability flag. Holds only a load-once handle, so one object may be shared: concurrent first
// calls share one load, and once loaded any number of calls may run at once.
class Tonkel final : public BoundModel {
public:
  using Model = tonkel::Model;
  using ModelAssets = tonkel::ModelAssets;
  using Detection = tonkel::Detection;

  // The window count every caller of this system asks for.
  static constexpr std::int64_t defaultWindows = 3;

  // A handle on the snapshot (revision "v0.2.0") in `directory` when it holds every file, else
  // in the cache under `cacheRoot` (the default root when absent). Loads nothing.
  Tonkel(std::optional<std::string> directory, std::optional<std::string> cacheRoot);
  explicit Tonkel(std::optional<std::string> directory);
  // Builds the model from `assets` at once (throws as Model does); nothing is ever downloaded
  // and it always counts as downloaded.
  explicit Tonkel(ModelAssets assets);

  // The language of mono `samples` at `sampleRate` Hz over `windows` windows. Throws
  // TonkelError.invalidAudio "no samples" or "windows must be at least 1" before any load, then
  // the load's errors and those of Model::identify.
  Detection identify(const std::vector<float> &samples, double sampleRate,
                     std::int64_t windows = defaultWindows);
  // The same for a file, decoded at the model's own rate after the model is loaded. Throws the
  // load's and the decoder's errors, TonkelError.invalidAudio("<path> decoded to no audio"),
  // then as the sample form (so a bad window count is refused only after decoding).
  Detection identify(const std::string &path, std::int64_t windows = defaultWindows);
  Detection identifyFile(const std::filesystem::path &file, std::int64_t windows = defaultWindows);

  // The reported codes of the model's languages, in the list's order. Throws the load's error.
  std::vector<std::string> supportedLanguages();

  // Whether the file set is present. Never downloads.
  bool isDownloaded() override;
  // The same question without an object, for a folder and a cache root.
  static bool isDownloaded(const std::optional<std::string> &directory,
                           const std::optional<std::string> &cacheRoot);
  // Downloads and prepares the model, reporting fractions from 0 to 1. Throws the load's error.
  void download(const std::function<void(double)> &progress) override;

  // The C interface: the request is a float array of samples and an f64 rate; the options are
  // empty or one f64 window count (truncated; below 1, not finite or beyond 64 bits: 3). The
  // result is the candidates (count, then code and f64 probability each), the f64 window count
  // and 1.0 or 0.0 for reliability. Nothing for no samples, a rate not above 0, or any failure.
  std::optional<std::vector<std::uint8_t>> run(FFIReader input, FFIReader options) override;

  // The window count of the C options.
  static std::int64_t windowsOption(FFIReader &options);

private:
  std::shared_ptr<const Model> model();

  std::shared_ptr<LoadedModel<std::shared_ptr<const Model>>> model_;
};

} // namespace vkl
