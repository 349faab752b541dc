#pragma once

// A seven-file title-model snapshot for tests: the chain decoder (zero layers, one-hot
// embedding, a permutation head) over byte-level tokenizer files, arranged so that its greedy
// reply to any chat prompt is a known text.

#include <filesystem>
#include <string>

namespace vkl::test {

struct NamoraSnapshot {
  // What the model answers, and the card it makes.
  std::string reply;
  std::string title;
  std::string description;
};

// Writes the snapshot into `folder`; without `withTemplate` the chat template file is left
// out. Throws std::runtime_error when the reply's tokens are not distinct (a chain visits each
// token once).
NamoraSnapshot writeNamoraSnapshot(const std::filesystem::path &folder, bool withTemplate = true);

} // namespace vkl::test
