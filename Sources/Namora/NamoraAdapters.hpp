#pragma once

// What Namoras hands the generation layer when it loads: a tokenizer loader that reads the
// folder's tokenizer strictly, and a downloader that is never reached.

#include "LanguageModel/ModelContainer.hpp"

namespace vkl::namora {

// Reads the folder's tokenizer in strict mode and forwards every call to it; a snapshot without
// a chat template is reported as the layer's missing-chat-template error.
class StrictTokenizerLoader final : public lm::TokenizerLoader {
public:
  std::unique_ptr<lm::TextTokenizer> load(const std::filesystem::path &folder) override;
};

// The model store places the snapshot before Namoras is made, so the layer is configured with
// the folder and never downloads; a call would write a second cache, so every call is refused.
class StoreOnlyDownloader final : public lm::SnapshotDownloader {
public:
  std::filesystem::path download(const std::string &repository, const std::string &revision,
                                 const std::vector<std::string> &patterns,
                                 const std::function<void(double)> &progress) override;
};

} // namespace vkl::namora
