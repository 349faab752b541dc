/*
 * Connects the request loop's model interfaces to the real Sayla, Namoras and Snippa classes.
 * releasedModelServices returns a factory, whose open and make methods build thin wrappers that
 * own one model object each and forward calls to it. Errors pass through unchanged, since nothing
 * here catches them. The cache root travels with each call, so the factory itself keeps no state.
 */
#include "Worker/ModelServices.hpp"

#include "Namora/NamoraModel.hpp"
#include "Namora/Namoras.hpp"
#include "Snippa/Snippa.hpp"

namespace vkl::worker {
namespace {

// The worker reports no download progress to its parent.
void ignoreDownloadProgress(const DownloadProgress &) {}

class ReleasedSpeechModel final : public SpeechModel {
public:
  // Takes the cache root rather than a folder: unlike for the title model, no snapshot is resolved
  // here first, so finding the files is left to Sayla.
  explicit ReleasedSpeechModel(const std::optional<std::string> &cacheRoot)
      : sayla_(std::optional<std::string>(), cacheRoot, &ignoreDownloadProgress) {}
  Sayla::Result transcribe(const std::string &path, const std::vector<std::string> &vocabulary,
                           const Sayla::ProgressCallback &progress) override {
    return sayla_.transcribe(path, vocabulary, progress);
  }

private:
  Sayla sayla_;
};

class ReleasedTitleModel final : public TitleModel {
public:
  ReleasedTitleModel(const std::filesystem::path &folder, int maxTokens)
      : namoras_(folder, maxTokens) {}
  Card describe(const std::string &text) override { return namoras_.describe(text); }

private:
  Namoras namoras_;
};

class ReleasedClipSelector final : public ClipSelector {
public:
  // Built at worker start, before any request, so an error thrown here would escape Worker::main
  // instead of becoming an answer.
  ReleasedClipSelector(const std::optional<std::string> &cacheRoot, ComputeUnits computeUnits)
      : snippa_(std::nullopt, cacheRoot, computeUnits) {}
  bool isDownloaded() override { return snippa_.isDownloaded(); }
  void download(const std::function<void(double)> &progress) override {
    snippa_.download(progress);
  }
  std::vector<Clip> clips(const std::vector<std::string> &texts,
                          std::optional<std::int64_t> limit) override {
    return snippa_.clips(texts, limit);
  }

private:
  Snippa snippa_;
};

class ReleasedModelServices final : public ModelServices {
public:
  bool speechModelAvailable(const std::optional<std::string> &cacheRoot) override {
    // Must be asked with the same cache root as openSpeechModel, or the offline check would vouch
    // for another cache.
    return Sayla::distribution().isAvailable(std::nullopt, cacheRoot);
  }
  std::unique_ptr<SpeechModel>
  openSpeechModel(const std::optional<std::string> &cacheRoot) override {
    return std::make_unique<ReleasedSpeechModel>(cacheRoot);
  }
  bool titleModelAvailable(const std::optional<std::string> &cacheRoot) override {
    return NamoraModel::shared().distribution().isAvailable(std::nullopt, cacheRoot);
  }
  std::unique_ptr<TitleModel> openTitleModel(const std::optional<std::string> &cacheRoot,
                                             int maxTokens) override {
    // Resolving fetches a missing snapshot, so an offline caller must ask titleModelAvailable
    // first, as loadTitle does.
    const StoredModel snapshot = NamoraModel::shared().distribution().resolve(
        std::nullopt, cacheRoot, &ignoreDownloadProgress);
    return std::make_unique<ReleasedTitleModel>(snapshot.rootPath(), maxTokens);
  }
  std::unique_ptr<ClipSelector> makeClipSelector(const std::optional<std::string> &cacheRoot,
                                                 ComputeUnits computeUnits) override {
    return std::make_unique<ReleasedClipSelector>(cacheRoot, computeUnits);
  }
};

} // namespace

std::unique_ptr<ModelServices> releasedModelServices() {
  return std::make_unique<ReleasedModelServices>();
}

} // namespace vkl::worker
