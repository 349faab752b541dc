#pragma once

#include "ModelCatalog/BoundModel.hpp"
#include "ModelCatalog/ModelBinding.hpp"
#include "PlatformSupport/OnceComputation.hpp"
#include "Sayla/Sayla.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vkl {

// The C-interface binding of the speech model: id "sayla"; `make` gives a SaylaBound over the
// cache root and model folder, for the declaration of this process's build.
class SaylaBinding final : public ModelBinding {
public:
  static const SaylaBinding &shared();

  std::string id() const override;
  // Loads nothing and never throws.
  std::shared_ptr<BoundModel> make(const std::optional<std::string> &cacheRoot,
                                   const std::optional<std::string> &directory) const override;
};

// The speech model as the C interface drives it.
//
// Request (big-endian): an f32 array of mono samples (u32 count, then the values), then the
// sample rate as an f64 in Hz; later bytes are ignored. Result: the text as a string, the word
// count as a u32, per word its text and its start and end as f64 seconds, then the duration as an
// f64. The facade is made on the first run whose request passes the checks and kept; overlapping
// first runs share one creation, and a failed creation is tried again by the next run. Every
// member may be called from several threads at once.
class SaylaBound final : public BoundModel {
public:
  // Makes the facade of a handle; throws what the facade's creation throws.
  using FacadeFactory = std::function<std::shared_ptr<Sayla>()>;

  SaylaBound(std::optional<std::string> directory, std::optional<std::string> cacheRoot,
             const SaylaModel &declaration = Sayla::processDeclaration());
  // A bound model whose facade comes from `makeFacade` (a test's stand-in).
  SaylaBound(std::optional<std::string> directory, std::optional<std::string> cacheRoot,
             const SaylaModel &declaration, FacadeFactory makeFacade);

  // Sayla::isDownloaded with the bound folders.
  bool isDownloaded() override;
  // Sayla::download with the bound folders, each byte count reported as a fraction in [0, 1];
  // loads nothing. Throws the store's errors.
  void download(const std::function<void(double)> &progress) override;
  // One transcription with no phrases, or nothing: for no samples, a rate the facade refuses, a
  // failed creation or a failed transcription. Never throws; `options` is not read.
  std::optional<std::vector<std::uint8_t>> run(FFIReader input, FFIReader options) override;

  // The result layout of a transcription.
  static std::vector<std::uint8_t> encodeResult(const Sayla::Result &result);

  const std::optional<std::string> directory;
  const std::optional<std::string> cacheRoot;

private:
  const SaylaModel &declaration_;
  const FacadeFactory makeFacade_;
  OnceComputation<std::shared_ptr<Sayla>> sayla_;
};

} // namespace vkl

extern "C" {
// A handle on a new, unloaded speech model, or NULL when `modelId` is NULL or not "sayla". NULL
// folders mean none. Used and released with the shared vkl_* exports.
void *sayla_create(const char *modelId, const char *cacheRoot, const char *directory);
}
