#pragma once

// Writes tiny topic model file sets for tests: "tagora.mlmodelc" (input "features" fp32
// [1, dim + ngramDim], output "topic_probs" fp32 [1, S], a sigmoid of one linear layer) and the
// five sidecar files, all under a path prefix ("" or "en/"). Keywords steer the classifier: the
// n-gram element a keyword hashes to weighs `keywordWeight` in its topic's row, so a text that
// names the keyword scores that topic higher.
//
//   vkl::testsupport::TinyTagora tiny;                    // "football" is sports
//   vkl::testsupport::writeTinyTagora(folder, tiny);      // or (folder, english(), "en/")

#include "VocabWriter/VocabWriter.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vkl::testsupport {

struct TinyTagora {
  VocabFile vocabulary = tinyTagoraVocabulary();
  int dim = 8;
  int ngramDim = 32;
  float scale = 0.05f;
  bool normalize = true;
  // The int8 rows, one per piece; empty: a fixed pattern derived from the piece ids.
  std::vector<std::int8_t> rows;
  std::vector<std::string> slugs = {"business", "music", "science", "sports", "technology"};
  // The taxonomy's names; a slug missing here is missing from "taxonomy.json".
  std::map<std::string, std::string> names = {{"business", "Business"},
                                              {"music", "Music"},
                                              {"science", "Science"},
                                              {"sports", "Sports"},
                                              {"technology", "Technology"}};
  double threshold = 0.5;
  // Word → the slug whose row it lifts.
  std::map<std::string, std::string> keywords = {{"football", "sports"},
                                                 {"guitar", "music"},
                                                 {"software", "technology"},
                                                 {"market", "business"},
                                                 {"physics", "science"}};
  float keywordWeight = 6.0f;
  float bias = -2.0f;
  // Classifier outputs beyond the slugs (negative: fewer than the slugs).
  int extraOutputs = 0;
  std::string outputName = "topic_probs";
  // Replacements for the generated texts, for broken copies.
  std::optional<std::string> configJSON;
  std::optional<std::string> embeddingMetaJSON;
  std::optional<std::string> taxonomyJSON;

  // "<unk>", "<s>", "</s>", "▁", the ASCII letters and a few "▁"-prefixed words (the keywords
  // among them), longer pieces scoring higher.
  static VocabFile tinyTagoraVocabulary();
  // Other values than the default: threshold 0.3, "(en)" names, other keywords and rows.
  static TinyTagora english();

  // The rows written (`rows`, or the pattern).
  std::vector<std::int8_t> tableRows() const;
  // The classifier's weight matrix [outputs, dim + ngramDim] row-major, and its bias.
  std::vector<float> weights() const;
  int outputCount() const { return static_cast<int>(slugs.size()) + extraOutputs; }
  std::string defaultConfigJSON() const;
  std::string defaultEmbeddingMetaJSON() const;
  std::string defaultTaxonomyJSON() const;
};

// Writes the file set into `folder` under `prefix` (created when needed). Throws
// std::runtime_error when a file cannot be written.
void writeTinyTagora(const std::filesystem::path &folder, const TinyTagora &model = {},
                     const std::string &prefix = "");

// What the tiny classifier computes for a features vector: sigmoid(W x + b) per output.
std::vector<double> tinyTagoraOutputs(const TinyTagora &model, const std::vector<float> &features);

} // namespace vkl::testsupport
