#pragma once

#include "MLRuntime/ModelCompiler.hpp"
#include "MLRuntime/ProgramWriter.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace vkl::mlrt::compiler {

// An uncompiled sound classifier translated into one ML Program, in memory.
struct TranslatedModel {
  programwriter::Program program;
  SourceDescription description;
  ClassifierInterface classifier;
};

// Parses the file's bytes and writes its program. Throws ModelError (invalidModel, unsupported).
std::unique_ptr<TranslatedModel> translateModel(std::span<const std::uint8_t> bytes);

// The text of the interface file ("classifier.json").
std::string interfaceJSON(const TranslatedModel &model);

// The preprocessing's constants, exposed for tests: 257 × 64 mel weights (row-major by
// spectrum bin), the periodic Hann window of 400 samples.
std::vector<float> melWeights();
std::vector<float> hannWindow();

} // namespace vkl::mlrt::compiler
