/*
 * Checks two adapters handed to the Namora code: a downloader that refuses to fetch anything, and
 * a tokenizer loader that passes calls on to a real tokenizer. The loader test writes tokenizer
 * files into a temporary folder, first without a chat template and then with one that cannot be
 * rendered, and compares the errors.
 */
#include "Namora/NamoraAdapters.hpp"

#include "LanguageModel/ChatTemplate.hpp"
#include "TokenizerFiles/TokenizerFiles.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace vkl {
namespace {

TEST(NamoraAdaptersTests, TheDownloaderRefusesEveryCall) {
  namora::StoreOnlyDownloader downloader;
  // A valid name, a malformed one and an empty one all give the same kind of error, so the refusal
  // does not depend on the repository.
  for (const char *repository : {"velkor-labs/namora", "not a repository id", ""}) {
    SCOPED_TRACE(repository);
    try {
      downloader.download(repository, "main", {"*.json"}, {});
      ADD_FAILURE() << "downloaded";
    } catch (const lm::LanguageModelError &error) {
      EXPECT_EQ(error.kind, lm::LanguageModelError::Kind::download);
    }
  }
}

TEST(NamoraAdaptersTests, TheTokenizerLoaderForwardsAndReportsAMissingTemplate) {
  const auto folder =
      std::filesystem::temp_directory_path() / ("namora-adapters-" + std::to_string(::getpid()));
  // A process id can be used again, so remains of an earlier run are removed first.
  std::filesystem::remove_all(folder);
  test::writeTokenizerFiles(folder, {});
  namora::StrictTokenizerLoader loader;
  const auto tokenizer = loader.load(folder);
  EXPECT_EQ(tokenizer->eosToken(), "<|im_end|>");
  const auto ids = tokenizer->encode("<|im_start|>the river", false);
  EXPECT_EQ(ids.front(), tokenizer->tokenToId("<|im_start|>"));
  // Decoding with true leaves out the special token at the front, although its id is still in the
  // list.
  EXPECT_EQ(tokenizer->decode(ids, true), "the river");
  EXPECT_EQ(tokenizer->idToToken(ids.front()), "<|im_start|>");
  try {
    // Loading succeeded without a template; the lack of one is reported here, at first use.
    tokenizer->applyChatTemplate({{"user", "x"}}, true);
    ADD_FAILURE() << "rendered";
  } catch (const lm::LanguageModelError &error) {
    EXPECT_EQ(error.kind, lm::LanguageModelError::Kind::missingChatTemplate);
  }
  // Other template errors pass unchanged.
  test::TokenizerFolderOptions broken;
  broken.templateFile = "{% include 'x' %}";
  test::writeTokenizerFiles(folder, broken);
  EXPECT_THROW(loader.load(folder)->applyChatTemplate({{"user", "x"}}, true),
               lm::ChatTemplateError);
  std::filesystem::remove_all(folder);
}

} // namespace
} // namespace vkl
