#pragma once

// Writes tiny clip models for tests: "snippa.mlmodelc" with the two functions "select" (inputs
// "ids" and "mask" int32 [16, W], "disc" fp32 [16, 5]; outputs "saliency", "start_p", "end_p"
// fp32 [16]) and "score" (inputs "ids" and "mask"; output "score" fp32 [16]), and
// "snippa_tokenizer.bin". Their outputs follow the input, so a test knows which clips come out:
//   saliency = the hot pieces of the row + the row's hook count (disc column 1)
//   score    = the hot pieces of the row - penalty × the row's tokens
// (start_p and end_p are the saliency halved.)
//
//   vkl::testsupport::TinySnippa tiny;                   // "▁hot" is the hot piece
//   vkl::testsupport::writeTinySnippa(folder, tiny);

#include "VocabWriter/VocabWriter.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace vkl::testsupport {

struct TinySnippa {
  // Ids are positions ("<unk>" 0, "<s>" 1, "</s>" 2 by default).
  VocabFile vocabulary = tinySnippaVocabulary();
  // The piece that makes a row salient and a span score.
  std::string hotPiece = "\xE2\x96\x81hot";
  // The fixed last dimension W of "ids" and "mask".
  std::int64_t width = 32;
  // What each token of a span costs its score.
  float tokenPenalty = 0.01f;

  // The small vocabulary with "▁hot", "▁cold", "▁so" and "▁why" added.
  static VocabFile tinySnippaVocabulary();
};

// Writes "snippa.mlmodelc" and "snippa_tokenizer.bin" into `folder` (created when needed).
// Throws std::runtime_error when a file cannot be written.
void writeTinySnippa(const std::filesystem::path &folder, const TinySnippa &model = {});

// Writes only the two-function compiled model at `modelFolder`.
void writeTinyClipModel(const std::filesystem::path &modelFolder, const TinySnippa &model);

} // namespace vkl::testsupport
