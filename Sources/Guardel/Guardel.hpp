#pragma once

#include "Guardel/GuardelError.hpp"
#include "Guardel/ImagePixels.hpp"
#include "Guardel/Model.hpp"
#include "Guardel/Moderation.hpp"
#include "Guardel/Preprocess.hpp"
#include "ModelCatalog/BoundModel.hpp"
#include "ModelCatalog/LoadedModel.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace vkl {

// The image moderation model: an image becomes a nudity score per region and a verdict. Holds
// only a load-once handle, so one object may be shared: loading is serialised there, and once
// loaded any number of analyses may run at once on the one session.
class Guardel final : public BoundModel {
public:
  using Options = guardel::Options;
  using Policy = guardel::Policy;
  using Quality = guardel::Quality;
  using Regions = guardel::Regions;
  using Moderation = guardel::Moderation;
  using ImagePixels = guardel::ImagePixels;
  using Model = guardel::Model;
  using ModelAssets = guardel::ModelAssets;

  // A handle on the model's snapshot (revision "v1.0.0") in `directory` when given, else in the
  // cache under `cacheRoot` (the default cache root when absent). Loads nothing.
  explicit Guardel(std::optional<std::string> directory = std::nullopt,
                   std::optional<std::string> cacheRoot = std::nullopt);
  // A handle whose load only builds the model over `assets`' session; never downloads.
  explicit Guardel(ModelAssets assets);

  // "velkor-labs/guardel" and "v1.0.0".
  static std::string modelRepo();
  static std::string modelRevision();

  // Whether the model's files are present. Never downloads.
  bool isDownloaded() override;
  // Fetches and loads the model, reporting fractions from 0 to 1. Throws the load's error.
  void download(const std::function<void(double)> &progress) override;
  // Loads the model when needed. Throws the load's error; a failed load is tried again.
  void waitUntilLoaded();

  // The moderation of upright pixels. Loads the model on first use; throws the load's errors,
  // GuardelError.predictionFailed, the session's errors and guardel::Cancelled (checked before
  // and after loading and per crop). Thread-safe.
  Moderation analyze(const ImagePixels &pixels, const Options &options, std::stop_token stop = {});
  // The same for an image file or encoded bytes, turned upright by their EXIF orientation; an
  // unreadable image throws GuardelError.invalidImage before anything loads.
  Moderation analyzeFile(const std::string &path, const Options &options,
                         std::stop_token stop = {});
  Moderation analyzeData(std::span<const std::uint8_t> bytes, const Options &options,
                         std::stop_token stop = {});

  // The C interface: the request is width, height, channels and the pixel blob; the options
  // are threshold, policy and quality. The 52-byte result, or nothing on any failure.
  std::optional<std::vector<std::uint8_t>> run(FFIReader input, FFIReader options) override;

private:
  std::shared_ptr<LoadedModel<std::shared_ptr<const Model>>> model_;
};

} // namespace vkl
