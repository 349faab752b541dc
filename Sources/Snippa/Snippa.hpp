#pragma once

#include "ModelCatalog/BoundModel.hpp"
#include "ModelCatalog/LoadedModel.hpp"
#include "Snippa/ClipModel.hpp"
#include "Transcript/Clip.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vkl {

// The clip-selection model: the best short clips of a transcript's sentences, ranked. Holds only
// a load-once handle, so one object may be shared: loading is serialised there, and once loaded
// any number of selections may run at once.
class Snippa final : public BoundModel {
public:
  using Model = snippa::Model;
  using ModelAssets = snippa::ModelAssets;

  // The clip count offered to callers; no operation applies it.
  static constexpr std::int64_t defaultClipLimit = 10;

  // A handle on the model's snapshot (revision "v0.1.0") in `directory` when it holds every
  // file, else in the cache under `cacheRoot` (the default cache root when absent). Loads
  // nothing.
  Snippa(std::optional<std::string> directory, std::optional<std::string> cacheRoot,
         ComputeUnits computeUnits);
  // The same with the default cache root.
  Snippa(std::optional<std::string> directory, ComputeUnits computeUnits);
  // A handle whose load only builds the model from `assets`; it always counts as downloaded.
  explicit Snippa(ModelAssets assets);

  // "velkor-labs/snippa" and "v0.1.0".
  static std::string modelRepo();
  static std::string modelRevision();

  // Whether the handle's files are present. Never downloads.
  bool isDownloaded() override;
  // Fetches and loads the model, reporting fractions from 0 to 1. Throws the load's error.
  void download(const std::function<void(double)> &progress) override;
  // Loads the model when needed. Throws the load's error; a failed load is tried again next
  // time.
  void waitUntilLoaded();

  // The ranked clips of the sentence texts, best first, at most `limit` when given (else the
  // length budget). Throws the load's or the selection's error unchanged (store errors,
  // SnippaError, session errors); no partial result. Thread-safe.
  std::vector<Clip> clips(const std::vector<std::string> &sentences,
                          std::optional<std::int64_t> limit);

  // The C interface: the request is a list of sentence texts; the options are empty or one u32
  // clip limit (0: none). Gives the result bytes, or nothing on any failure or for no sentence.
  std::optional<std::vector<std::uint8_t>> run(FFIReader input, FFIReader options) override;

private:
  std::shared_ptr<LoadedModel<std::shared_ptr<const Model>>> model_;
};

} // namespace vkl
