#include "NamoraModels/NamoraModels.hpp"

#include "LanguageModel/Tokenizer.hpp"
#include "LanguageModels/LanguageModels.hpp"
#include "TokenizerFiles/TokenizerFiles.hpp"

#include <set>
#include <stdexcept>

namespace vkl::test {

NamoraSnapshot writeNamoraSnapshot(const std::filesystem::path &folder, bool withTemplate) {
  NamoraSnapshot snapshot;
  snapshot.title = "River at dawn";
  snapshot.description = "A fisherman rows out.";
  snapshot.reply = "TITLE: " + snapshot.title + "\nDESCRIPTION: " + snapshot.description;

  // The labels are added tokens, so that every id of the reply is a different one and the
  // line break inside the second label is not the one that ends the prompt.
  TokenizerFolderOptions files;
  files.tokenizer.addedTokens = {"TITLE:", "\nDESCRIPTION:"};
  // Merges learnt from the reply's words make each of them one token.
  for (int i = 0; i < 8; ++i)
    files.tokenizer.corpus += snapshot.title + ". " + snapshot.description + "\n";
  files.templateFile = chatMLTemplate();
  writeTokenizerFiles(folder, files);
  const auto tokenizer = lm::Tokenizer::fromFolder(folder);
  if (!withTemplate)
    std::filesystem::remove(folder / "chat_template.jinja");

  // Every chat prompt ends with the generation prompt "<|im_start|>assistant\n".
  const std::int32_t last = tokenizer->encode("<|im_start|>assistant\n", false).back();
  const std::int32_t end = *tokenizer->tokenToId("<|im_end|>");
  const auto reply = tokenizer->encode(snapshot.reply, false);
  std::vector<std::int32_t> path = {last};
  path.insert(path.end(), reply.begin(), reply.end());
  path.push_back(end);
  if (std::set<std::int32_t>(path.begin(), path.end()).size() != path.size())
    throw std::runtime_error("the reply's tokens are not distinct");

  // successor follows the path; the other tokens fill the permutation in order.
  // The chain decoder wants a vocabulary divisible by 8 (four heads of even size); the ids past the
  // tokenizer's are never reached.
  const auto vocabulary = static_cast<std::int32_t>((tokenizer->vocabularySize() + 7) / 8 * 8);
  std::vector<std::int32_t> successor(static_cast<std::size_t>(vocabulary), -1);
  std::vector<bool> taken(static_cast<std::size_t>(vocabulary), false);
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    successor[static_cast<std::size_t>(path[i])] = path[i + 1];
    taken[static_cast<std::size_t>(path[i + 1])] = true;
  }
  std::int32_t free = 0;
  for (auto &next : successor) {
    if (next >= 0)
      continue;
    while (taken[static_cast<std::size_t>(free)])
      ++free;
    next = free;
    taken[static_cast<std::size_t>(free)] = true;
  }

  lmwriter::ChainDecoderOptions chain;
  chain.vocabulary = vocabulary;
  chain.successor = successor;
  chain.endId = end;
  auto model = lmwriter::chainDecoder(chain);
  lmwriter::writeSnapshot(model, folder);
  return snapshot;
}

} // namespace vkl::test
