#pragma once

// Compiles an uncompiled model file (".mlmodel", the protocol-buffer model format) into a
// compiled folder that Model::load opens like any other:
//   MLModel.compileModel(at:)        compileModel (the folder lives in a private temporary
//                                    directory, removed when its owner is released)
//
// The forms understood are those of a sound classifier: a pipeline (classifier) of the sound
// analysis preprocessing stage (the VGGish front end), neural networks of the layer kinds a
// convolutional classifier uses (float32 or float16 weights), and a neural-network classifier
// stage with string labels. Anything else is an error naming it.
//
// Besides model.mil and weights/weight.bin the folder holds "classifier.json": the class
// labels, the input and probability output names of the program, the input's sample rate and
// the file's metadata, for the sound-classification layer that reads it.

#include "MLRuntime/ModelError.hpp"
#include "PlatformSupport/RemovedOnSignal.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vkl::mlrt {

// What the file's description declares.
struct SourceFeature {
  enum class Kind { multiArray, int64, double_, string, dictionary, image, sequence, other };
  std::string name;
  Kind kind = Kind::other;
  std::vector<int64_t> shape; // multi-arrays only
  int64_t dataType = 0;       // ArrayDataType code (65568 is float32), multi-arrays only
  bool operator==(const SourceFeature &) const = default;
};

struct SourceDescription {
  int64_t specificationVersion = 0;
  std::vector<SourceFeature> inputs;
  std::vector<SourceFeature> outputs;
  std::string predictedFeatureName;
  std::string predictedProbabilitiesName;
  std::vector<std::string> classLabels;
  // shortDescription, versionString, author, license, then the user-defined entries.
  std::map<std::string, std::string> metadata;
  std::map<std::string, std::string> userDefined;
};

// The names in the compiled program and the classifier's facts.
struct ClassifierInterface {
  std::string inputName;         // fp32 [windowSamples]
  std::string probabilitiesName; // fp32 [labels]
  int64_t windowSamples = 0;
  double sampleRate = 0;
  std::vector<std::string> classLabels;
};

// A compiled folder in a private temporary directory; the directory goes with this object.
class CompiledModel {
public:
  ~CompiledModel();
  CompiledModel(const CompiledModel &) = delete;
  CompiledModel &operator=(const CompiledModel &) = delete;

  // The ".mlmodelc" folder inside the private directory.
  const std::filesystem::path &folder() const { return folder_; }
  const SourceDescription &description() const { return description_; }
  const ClassifierInterface &classifier() const { return classifier_; }

private:
  friend std::shared_ptr<const CompiledModel> compileModel(std::span<const std::uint8_t>);
  CompiledModel(std::filesystem::path directory, std::filesystem::path folder,
                SourceDescription description, ClassifierInterface classifier,
                RemovedOnSignal listed)
      : directory_(std::move(directory)), folder_(std::move(folder)),
        description_(std::move(description)), classifier_(std::move(classifier)),
        listed_(std::move(listed)) {}
  std::filesystem::path directory_;
  std::filesystem::path folder_;
  SourceDescription description_;
  ClassifierInterface classifier_;
  RemovedOnSignal listed_; // the private directory, for a signal that ends the process
};

// Reads and compiles the file at `path`. Throws ModelError: io (the file or the temporary
// directory cannot be read or written), invalidModel (the bytes do not parse: a length, count or
// weight size beyond the file, nesting too deep, inconsistent shapes), unsupported (a model kind,
// layer or parameter outside the forms above; the message names it). Nothing is left on disk
// when it throws. Thread-safe.
std::shared_ptr<const CompiledModel> compileModel(const std::filesystem::path &path);
// The same over the file's bytes.
std::shared_ptr<const CompiledModel> compileModel(std::span<const std::uint8_t> bytes);

// The name of the interface file in a compiled classifier folder.
inline constexpr const char *classifierFileName = "classifier.json";

} // namespace vkl::mlrt
