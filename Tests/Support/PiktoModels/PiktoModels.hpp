#pragma once

// Writes tiny emoji model folders for tests: "pikto.mlmodelc" (the six inputs of the classifier
// and a "probabilities" output), "pikto_meta.json" and a "PKTK" "pikto_tokenizer.bin". The
// classifier is a softmax over two gathered weight tables: per bucket (signed and summed over
// the feature rows) and per piece id (masked and summed), so its ranking follows the text. A
// piece listed in `boosts` adds `boost` to its label; the bucket weights are small and fixed.
//
//   vkl::testsupport::TinyPikto tiny;                // "▁pizza" ranks "🍕" first
//   vkl::testsupport::writeTinyPikto(folder, tiny);

#include "VocabWriter/VocabWriter.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vkl::testsupport {

struct TinyPikto {
  std::vector<std::string> labels = defaultLabels();
  int nHashes = 2;
  std::int64_t nBuckets = 64;
  std::int64_t nImportance = 16;
  int fmax = 32;
  int smax = 16;
  std::int64_t semPadIndex = 0;
  VocabFile vocabulary = defaultVocabulary();
  // Piece text → index of the label it favours.
  std::map<std::string, int> boosts = defaultBoosts();
  float boost = 6.0f;
  // The largest magnitude of a bucket weight.
  float bucketScale = 0.25f;

  // "👍", "❤️", "🍕", "😂", "🎉", "🙏", "🔥", "🧑‍🤝‍🧑" (the last a zero-width-joiner
  // sequence).
  static std::vector<std::string> defaultLabels();
  // PKTK: "<unk>" 0, "▁" 1, the letters a … z, then "▁pizza", "▁love", "▁party", "▁thanks",
  // "▁fire", "▁haha", "▁great" (longer pieces score higher).
  static VocabFile defaultVocabulary();
  // "▁pizza" → 🍕, "▁love" → ❤️, "▁party" → 🎉, "▁thanks" → 🙏, "▁fire" → 🔥, "▁haha" →
  // 😂, "▁great" → 👍.
  static std::map<std::string, int> defaultBoosts();

  // The "pikto_meta.json" text of these fields.
  std::string metaJSON() const;
};

// Writes the three files into `folder` (created when needed). Throws std::runtime_error when a
// file cannot be written.
void writeTinyPikto(const std::filesystem::path &folder, const TinyPikto &model = {});

// Writes only the compiled classifier, as "pikto.mlmodelc" would hold it, at `modelFolder`.
void writeTinyPiktoClassifier(const std::filesystem::path &modelFolder, const TinyPikto &model);

} // namespace vkl::testsupport
