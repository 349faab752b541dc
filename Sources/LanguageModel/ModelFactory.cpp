// Loading with our own decoder. Kept apart so that a program that brings its own decoder loader
// (the tests do) does not need ours linked in.

#include "LanguageModel/ModelContainer.hpp"

namespace vkl::lm {

std::shared_ptr<ModelContainer> loadModelContainer(const ModelConfiguration &configuration,
                                                   SnapshotDownloader &downloader,
                                                   TokenizerLoader &tokenizers,
                                                   const std::function<void(double)> &progress) {
  return loadModelContainer(
      configuration, downloader, tokenizers, progress,
      [](const std::filesystem::path &folder) { return loadDecoder(folder); });
}

} // namespace vkl::lm
