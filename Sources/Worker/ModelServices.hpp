#pragma once

#include "Inference/Tensor.hpp"
#include "Namora/Card.hpp"
#include "Sayla/Sayla.hpp"
#include "Transcript/Clip.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vkl::worker {

// The seams between the request loop and the models, so the loop can also run over stand-ins.
// The loop calls each object from one request at a time; only a transcription's progress
// callback arrives on other threads.

// A loaded speech model.
class SpeechModel {
public:
  virtual ~SpeechModel() = default;
  // The words of the recording at `path`; reports fractions done, the last one 1. Throws the
  // model's errors.
  virtual Sayla::Result transcribe(const std::string &path,
                                   const std::vector<std::string> &vocabulary,
                                   const Sayla::ProgressCallback &progress) = 0;
};

// A loaded title model.
class TitleModel {
public:
  virtual ~TitleModel() = default;
  // The card of `text` (possibly empty). Throws the generation's errors.
  virtual Card describe(const std::string &text) = 0;
};

// The clip-selection model object: created at start, loaded on first need.
class ClipSelector {
public:
  virtual ~ClipSelector() = default;
  // Whether its files are present. Reads the file system only; never throws.
  virtual bool isDownloaded() = 0;
  // Fetches missing files and prepares the model once. Throws the load's error; a failed load
  // is tried again by the next call.
  virtual void download(const std::function<void(double)> &progress) = 0;
  // The clips of the sentence texts, their ids positions in `texts`. Throws the selection's or
  // the load's error.
  virtual std::vector<Clip> clips(const std::vector<std::string> &texts,
                                  std::optional<std::int64_t> limit) = 0;
};

// Where the models come from.
class ModelServices {
public:
  virtual ~ModelServices() = default;
  // Whether the speech model's snapshot is complete in the cache. Never downloads or throws.
  virtual bool speechModelAvailable(const std::optional<std::string> &cacheRoot) = 0;
  // The speech model, downloaded first when missing. Throws the store's and the model's errors.
  virtual std::unique_ptr<SpeechModel>
  openSpeechModel(const std::optional<std::string> &cacheRoot) = 0;
  // The same two for the title model.
  virtual bool titleModelAvailable(const std::optional<std::string> &cacheRoot) = 0;
  virtual std::unique_ptr<TitleModel> openTitleModel(const std::optional<std::string> &cacheRoot,
                                                     int maxTokens) = 0;
  // The clip-selection model object; loads nothing and never throws.
  virtual std::unique_ptr<ClipSelector>
  makeClipSelector(const std::optional<std::string> &cacheRoot, ComputeUnits computeUnits) = 0;
};

// The models of the released worker: Sayla, Namoras and Snippa over the shared model cache.
std::unique_ptr<ModelServices> releasedModelServices();

} // namespace vkl::worker
