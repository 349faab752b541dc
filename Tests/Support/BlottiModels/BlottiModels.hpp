#pragma once

// Writes tiny redaction model folders for tests: "blotti.mlmodelc" (the classifier's four int32
// [1, 256] inputs and a "logits" output), "blotti_tokenizer.bin" and "labels.json". The
// classifier looks each input id up in a table, so its tag for a piece is decided by the test:
// a piece listed in `tags` scores its class, every other piece scores class 0.
//
//   vkl::testsupport::TinyBlotti tiny;               // "▁Jane" is a given name
//   vkl::testsupport::writeTinyBlotti(folder, tiny);

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "VocabWriter/VocabWriter.hpp"

namespace vkl::testsupport {

struct TinyBlotti {
  // The pieces of the vocabulary; ids are positions ("<unk>" 0, "<s>" 1, "</s>" 2 by default).
  VocabFile vocabulary = tinyBlottiVocabulary();
  // The class count L of the output.
  int classCount = 5;
  // Piece text → the class its rows score; others score class 0.
  std::map<std::string, int> tags = {{"\xE2\x96\x81Jane", 4}};
  // The logit of the winning class (the others are 0): the probability is
  // e^strength / (e^strength + L - 1).
  float strength = 8.0f;
  // The "labels.json" text.
  std::string labelsJSON = defaultLabelsJSON();
  // Writes a rank-2 [1, 256] "logits" output instead of [1, 256, L].
  bool rank2Output = false;

  // "<unk>", "<s>", "</s>", "▁", letters, digits and a few words ("▁Jane", "▁wrote", "▁to",
  // "▁and", "▁Anna"), longer pieces scoring higher.
  static VocabFile tinyBlottiVocabulary();
  // {"id2label": {"0": "O", "1": "B-GIVEN_NAME", "2": "I-GIVEN_NAME", "3": "E-GIVEN_NAME",
  //  "4": "S-GIVEN_NAME"}}.
  static std::string defaultLabelsJSON();
};

// The id of a piece in the vocabulary; throws std::runtime_error when it has none.
int pieceID(const VocabFile &vocabulary, const std::string &piece);

// Writes the three files into `folder` (created when needed). Throws std::runtime_error when a
// file cannot be written.
void writeTinyBlotti(const std::filesystem::path &folder, const TinyBlotti &model = {});

// Writes only the compiled classifier, as "blotti.mlmodelc" would hold it, at `modelFolder`.
void writeTinyClassifier(const std::filesystem::path &modelFolder, const TinyBlotti &model);

} // namespace vkl::testsupport
