#pragma once

#include "MLRuntime/ModelError.hpp"
#include "MLRuntime/MultiArray.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vkl::mlrt {

// The hardware a model asks for. Recorded in the configuration; the CPU always runs.
enum class ComputeUnits { cpuOnly, cpuAndGPU, cpuAndNeuralEngine, all };

// "cpuOnly", "cpuAndGPU", "cpuAndNeuralEngine", "all".
std::string_view textValue(ComputeUnits units);

// How a model is loaded.
struct ModelConfiguration {
  ComputeUnits computeUnits = ComputeUnits::all;
  // The function of a multi-function program to open; none opens the default function.
  std::optional<std::string> functionName;
  bool operator==(const ModelConfiguration &) const = default;
};

// One axis of a flexible input: sizes from `lower` to `upper` (`upper` -1: unbounded).
struct SizeRange {
  int64_t lower = 1;
  int64_t upper = -1;
  bool operator==(const SizeRange &) const = default;
};

// What an input or output multi-array must look like.
struct MultiArrayConstraint {
  MultiArrayDataType dataType = MultiArrayDataType::float32;
  // The fixed or default shape. For outputs, a dimension the program leaves open is -1.
  std::vector<int64_t> shape;
  // Empty for a fixed shape; otherwise one range per axis.
  std::vector<SizeRange> sizeRanges;
  // The listed shapes of an input with enumerated shapes (the default among them), else empty.
  std::vector<std::vector<int64_t>> enumeratedShapes = {};
  bool operator==(const MultiArrayConstraint &) const = default;

  bool hasShapeFlexibility() const { return !sizeRanges.empty() || !enumeratedShapes.empty(); }
  // Whether an array of `candidate` shape is accepted: one of the enumerated shapes, or the rank
  // and every size in range.
  bool allows(const std::vector<int64_t> &candidate) const;
  // The accepted shapes as text: "[1, 3]", "[1, 1...64]" or "[1, 3] | [1, 5]".
  std::string allowedText() const;
};

// One named feature; every feature of an ML Program is a multi-array.
struct FeatureDescription {
  std::string name;
  MultiArrayConstraint multiArrayConstraint;
  bool operator==(const FeatureDescription &) const = default;
};

// The loaded function's interface, read from its header in model.mil.
struct ModelDescription {
  std::string functionName;
  // Every function of the program, in file order, and the one opened when none is named.
  std::vector<std::string> functionNames;
  std::string defaultFunctionName;
  std::vector<FeatureDescription> inputs;  // in header order
  std::vector<FeatureDescription> outputs; // in the order of the function's "->" list
  // Enumerated shapes that bind several inputs together: each set gives every input it names one
  // shape, and a call's inputs must match one set (or all take their default shapes).
  std::vector<std::map<std::string, std::vector<int64_t>, std::less<>>> enumeratedShapeSets = {};

  // The input / output of that name, or null.
  const FeatureDescription *input(std::string_view name) const;
  const FeatureDescription *output(std::string_view name) const;
};

// Named multi-arrays: the inputs of a prediction, and its outputs.
using FeatureDictionary = std::map<std::string, MultiArray, std::less<>>;

struct PredictionOptions {
  // Arrays the prediction writes the outputs of those names into (instead of new arrays). Each
  // must have the output's data type and exactly the shape the output takes; its strides may be
  // padded. The result holds the same array (shared storage) under that name. A contiguous
  // float32 or int32 backing of an output with a fixed shape may be computed in directly, so a
  // prediction that fails can leave such a backing partly written.
  FeatureDictionary outputBackings;
};

// A compiled model folder ("name.mlmodelc") opened on one of its functions.
//
// Loading parses and checks the whole program, maps the weight files and evaluates constants;
// afterwards the object is immutable, so every member may be called from any number of threads
// at once, and predictions run concurrently.
class Model {
public:
  // Opens `folder` (which holds model.mil and, when the program references weights, the files
  // below weights/) with `configuration`. Throws ModelError: io (a file is missing or cannot be
  // read), invalidModel (malformed text, a weight reference outside its file, a literal whose
  // element count does not match its shape, a wrong blob sentinel or type, ...), unsupported (an
  // op, type, opset or construct this runtime refuses; the message names it), parameters (the
  // configured function does not exist; the message names it). Never crashes on bad input.
  static std::shared_ptr<Model> load(const std::filesystem::path &folder,
                                     const ModelConfiguration &configuration = {});

  ~Model();
  Model(const Model &) = delete;
  Model &operator=(const Model &) = delete;

  const ModelDescription &modelDescription() const noexcept;
  const ModelConfiguration &configuration() const noexcept;
  const std::filesystem::path &folder() const noexcept;

  // Runs the function on `inputs` and returns every output of the function (outputs with a
  // backing are that backing). The first prediction of a set of input shapes plans the tensor
  // storage of the next ones, which reuse it instead of asking the system for fresh pages. Inputs
  // are matched by name (extra names are ignored); float16 and float32 arrays convert into each
  // other, int32 must stay int32. Throws ModelError: featureType (a missing input, a wrong type or
  // a shape outside the constraint, a backing of the wrong type or shape or for an output the
  // function lacks; the message names the feature), prediction (an op failed; the message names the
  // op). Thread-safe.
  FeatureDictionary prediction(const FeatureDictionary &inputs,
                               const PredictionOptions &options = {}) const;

  // The asynchronous prediction awaited at once: the same prediction, run on the calling thread
  // (the blocking form of awaiting it, so no worker is involved), seen by the test hook as
  // asynchronous. Returns and throws as prediction() does. Thread-safe.
  FeatureDictionary predictionAwaited(const FeatureDictionary &inputs,
                                      const PredictionOptions &options = {}) const;

  // Starts the same prediction on a worker of the runtime's pool (about one worker per core,
  // reused from one prediction to the next) and calls `completion` there with the outputs, or
  // with the error (outputs then empty). The arrays of `inputs` and `options` are shared with
  // the caller: do not change them before the completion runs. A completion may wait on other
  // predictions: the pool starts another worker rather than leave them queued behind it. Throws
  // only std::system_error when no thread can be started; an exception thrown by the completion
  // is dropped. Thread-safe.
  using Completion = std::function<void(FeatureDictionary outputs, std::exception_ptr error)>;
  void prediction(FeatureDictionary inputs, PredictionOptions options, Completion completion) const;

  // As above, delivering the outcome through a future. Thread-safe.
  std::future<FeatureDictionary> predictionAsync(FeatureDictionary inputs,
                                                 PredictionOptions options = {}) const;

  struct Implementation;

private:
  explicit Model(std::shared_ptr<Implementation> implementation);
  std::shared_ptr<Implementation> implementation_;
};

} // namespace vkl::mlrt
