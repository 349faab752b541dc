#pragma once

#include "Lumek/Analysis.hpp"
#include "Lumek/ImagePixels.hpp"
#include "Lumek/LumekError.hpp"
#include "Lumek/Meta.hpp"
#include "Lumek/Model.hpp"
#include "Lumek/PhotoSet.hpp"
#include "Lumek/Records.hpp"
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

// The photo model: a photo becomes its analysis (kind, scores, tags, faces, people, pets, crops
// and the details). Holds only a load-once handle, so one object may be shared: loading is
// serialised there, and once loaded any number of analyses may run at once on the one model.
class Lumek : public BoundModel {
public:
  using ImagePixels = lumek::ImagePixels;
  using Options = lumek::Options;
  using Analysis = lumek::Analysis;
  using Model = lumek::Model;
  using ModelAssets = lumek::ModelAssets;

  // A handle on the model's snapshot (revision "v1.0.0") in `directory` when given, else in the
  // cache under `cacheRoot` (the default cache root when absent). Reads and loads nothing.
  explicit Lumek(std::optional<std::string> directory = std::nullopt,
                 std::optional<std::string> cacheRoot = std::nullopt);
  // A handle whose load only builds the model over a copy of `assets`; never downloads, and is
  // always downloaded.
  explicit Lumek(ModelAssets assets);

  // "velkor-labs/lumek" and "v1.0.0".
  static std::string modelRepo();
  static std::string modelRevision();

  // Whether the model's files are present. Never downloads.
  bool isDownloaded() override;
  // Fetches and loads the model, reporting fractions from 0 to 1. Throws the load's error.
  void download(const std::function<void(double)> &progress) override;
  // Loads the model when needed. Throws the load's error; a failed load is tried again.
  void waitUntilLoaded();

  // The analysis of upright pixels. Loads the model on first use (concurrent first callers
  // share one load); throws lumek::Cancelled when `stop` is set before or after the load, the
  // load's errors and the pipeline's. Thread-safe.
  Analysis analyze(const ImagePixels &pixels, const Options &options, std::stop_token stop = {});
  // The same for an image file or encoded bytes, turned upright by their EXIF orientation; an
  // unreadable image throws LumekError.invalidImage before anything loads.
  Analysis analyze(const std::string &path, const Options &options, std::stop_token stop = {});
  Analysis analyze(std::span<const std::uint8_t> bytes, const Options &options,
                   std::stop_token stop = {});

  // The photo-set questions (see Lumek/PhotoSet.hpp).
  static std::vector<std::vector<std::int64_t>>
  duplicates(const std::vector<Analysis> &analyses,
             const std::optional<std::vector<std::optional<double>>> &dates = std::nullopt);
  static std::optional<std::int64_t> best(const std::vector<Analysis> &analyses);
  static std::vector<lumek::SimilarPhoto>
  similar(const Analysis &query, const std::vector<Analysis> &analyses, std::int64_t limit);
  static std::vector<double> rank(const Analysis &analysis);

  // The C interface. Request: width, height, channels (u32 each) and the pixel blob; options:
  // parts and maxFaces (u32 each; no bytes at all: 15 and 20). Result: the summary as compact
  // JSON with sorted keys (a string), then the details block. Nothing for a request whose sizes
  // do not describe its blob, any failure of the analysis or a summary JSON cannot carry.
  std::optional<std::vector<std::uint8_t>> run(FFIReader input, FFIReader options) override;

private:
  using ModelPointer = std::shared_ptr<const Model>;
  std::shared_ptr<LoadedModel<ModelPointer>> model_;
};

} // namespace vkl
