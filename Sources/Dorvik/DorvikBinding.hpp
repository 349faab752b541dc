#pragma once

#include "Dorvik/Dorvik.hpp"
#include "ModelCatalog/BoundModel.hpp"
#include "ModelCatalog/ModelBinding.hpp"
#include "PlatformSupport/OnceComputation.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vkl {

// The C-interface binding of the diarization model: id "dorvik"; `make` gives a DorvikBound
// over the cache root and model folder.
class DorvikBinding final : public ModelBinding {
public:
  static const DorvikBinding &shared();

  std::string id() const override;
  // Loads nothing and never throws.
  std::shared_ptr<BoundModel> make(const std::optional<std::string> &cacheRoot,
                                   const std::optional<std::string> &directory) const override;
};

// The diarization model as the C interface drives it.
//
// Request (big-endian): an f32 array of mono samples (u32 count, then the values), then the
// sample rate as an f64 in Hz. Result: the speaker count and the turn count as u32, per turn
// the speaker as u32 and its start and end as f64 seconds, then the duration as an f64:
// 16 + 20 × turns bytes. The façade (fp16, cpuAndNeuralEngine) is made on the first run or
// download that needs it and kept; overlapping first calls share one creation, and a failed
// creation is tried again by the next call. Every member may be called from several threads
// at once.
class DorvikBound final : public BoundModel {
public:
  // Makes the façade of a handle; throws what the façade's creation throws.
  using FacadeFactory = std::function<std::shared_ptr<Dorvik>()>;

  DorvikBound(std::optional<std::string> directory, std::optional<std::string> cacheRoot);
  // A bound model whose façade comes from `makeFacade` (a test's stand-in).
  DorvikBound(std::optional<std::string> directory, std::optional<std::string> cacheRoot,
              FacadeFactory makeFacade);

  // Dorvik::isDownloaded with the bound folders; makes no façade.
  bool isDownloaded() override;
  // The façade's download. Throws the load's error.
  void download(const std::function<void(double)> &progress) override;
  // One diarization, or nothing: for no samples, a buffer too short, a rate that is not finite
  // or lies outside 1 Hz to 1 MHz (checked before anything loads), a failed load or a failed
  // diarization. Never throws; `options` is not read.
  std::optional<std::vector<std::uint8_t>> run(FFIReader input, FFIReader options) override;

  // The result layout of a diarization.
  static std::vector<std::uint8_t> encodeResult(const dorvik::Diarization &result);

  const std::optional<std::string> directory;
  const std::optional<std::string> cacheRoot;

private:
  std::shared_ptr<Dorvik> instance();

  const FacadeFactory makeFacade_;
  OnceComputation<std::shared_ptr<Dorvik>> dorvik_;
};

} // namespace vkl

extern "C" {
// A handle on a new, unloaded diarization model, or NULL when `modelId` is NULL or not
// "dorvik". NULL folders mean none. Used and released with the shared vkl_* exports.
void *dorvik_create(const char *modelId, const char *cacheRoot, const char *directory);
}
