#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What CoreAISession needs of Core AI, the inference runtime of macOS 27 and later, as an
// interface: one loaded copy of an asset, its functions and their descriptors, arrays, a run.
// Linux has no Core AI, so `systemRuntime()` is null here; tests implement the interface.
namespace vkl::coreai {

enum class ScalarType { float16, float32, float64, int8, int16, int32, int64, uint8, boolean };

// "float16", "float32", "float64", "int8", "int16", "int32", "int64", "uint8", "bool".
std::string_view textValue(ScalarType type);

struct NDArrayDescriptor {
  std::vector<int64_t> shape;
  ScalarType scalarType;
  bool operator==(const NDArrayDescriptor &) const = default;
};

// One input of a function: a tensor (an n-dimensional array) or an input of another kind, which
// has no array descriptor.
struct InputDescriptor {
  std::optional<NDArrayDescriptor> ndArray;
  bool operator==(const InputDescriptor &) const = default;
};

// The inputs of one function by name.
struct FunctionDescriptor {
  std::map<std::string, InputDescriptor, std::less<>> inputs;

  // The named input's descriptor, or null.
  const InputDescriptor *inputDescriptor(std::string_view name) const;
};

// An n-dimensional array in the runtime's storage. Strides count elements; every element the
// shape and strides reach lies within `storageCount()` elements from `data()`.
class NDArray {
public:
  virtual ~NDArray() = default;
  virtual const std::vector<int64_t> &shape() const = 0;
  virtual const std::vector<int64_t> &strides() const = 0;
  virtual ScalarType scalarType() const = 0;
  virtual std::size_t storageCount() const = 0;
  virtual const void *data() const = 0;
  virtual void *mutableData() = 0;
};

using ArrayMap = std::map<std::string, std::shared_ptr<NDArray>, std::less<>>;

// A value a run returned: an array, or (null) a value of another kind.
struct InferenceValue {
  std::shared_ptr<const NDArray> ndArray;
};
using Outputs = std::map<std::string, InferenceValue, std::less<>>;

// One loaded function of one copy of an asset. Used by one run at a time.
class InferenceFunction {
public:
  virtual ~InferenceFunction() = default;
  // Runs on exactly these inputs (no states, no output views). Throws the runtime's errors.
  virtual Outputs run(const ArrayMap &inputs) = 0;
};

// One separately loaded copy of an asset.
class AIModel {
public:
  virtual ~AIModel() = default;
  // The asset's function names, in order.
  virtual std::vector<std::string> functionNames() const = 0;
  virtual std::optional<FunctionDescriptor> functionDescriptor(const std::string &name) const = 0;
  // The loaded function, or null when the copy has none of that name. Throws the runtime's
  // errors.
  virtual std::unique_ptr<InferenceFunction> loadFunction(const std::string &name) = 0;
};

// The specialisation a copy is loaded with.
enum class SpecializationOptions { standard, cpuOnly, preferNeuralEngine };

class Runtime {
public:
  virtual ~Runtime() = default;
  // Loads one copy of the asset at `path`; never null. Throws the runtime's errors.
  virtual std::unique_ptr<AIModel> load(const std::string &path, SpecializationOptions options) = 0;
  // A new array of that shape and scalar type; never null. Throws the runtime's errors.
  virtual std::shared_ptr<NDArray> makeArray(const std::vector<int64_t> &shape,
                                             ScalarType type) = 0;
};

// The system's Core AI, or null where the system has none: always null on Linux.
std::shared_ptr<Runtime> systemRuntime();

} // namespace vkl::coreai
