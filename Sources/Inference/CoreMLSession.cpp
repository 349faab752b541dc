/*
 * Runs a loaded model on named tensors and turns its named results back into tensors. A run leases
 * a set of input arrays that matches its tensors, fills it, predicts, reads the outputs and hands
 * the set back, whether or not something threw. One lock covers the idle sets, the count of
 * running concurrent predictions and the flag that ends concurrency. A failed concurrent
 * prediction raises that flag, after which runs queue on a second mutex and wait for the count to
 * reach zero.
 */
#include "Inference/CoreMLSession.hpp"

#include "Inference/InferenceError.hpp"
#include "Inference/NeuralEngineCompile.hpp"
#include "MLRuntime/Float16.hpp"
#include "PlatformSupport/Environment.hpp"
#include "PlatformSupport/SystemInformation.hpp"

#include <chrono>
#include <cstring>
#include <span>
#include <thread>

namespace vkl {
namespace {

constexpr SystemVersion kMultifunctionFloor{15, 0, 0};
// The pause between two looks at the in-flight count, so a waiting run may notice the last
// concurrent prediction's end about a millisecond late.
constexpr auto kDrainPoll = std::chrono::microseconds(1000);

// Picks the storage type of an input array from the tensor's element type, and asks the model only
// about float32 tensors: they get a float16 array when the model declares that input as float16. A
// name the model does not know falls through to float32.
mlrt::MultiArrayDataType arrayTypeFor(const Tensor &tensor, const mlrt::ModelDescription &model,
                                      const std::string &name) {
  switch (tensor.element()) {
  case Tensor::Element::int32:
    return mlrt::MultiArrayDataType::int32;
  case Tensor::Element::int64:
    throw InferenceError::invalidTensor(
        "Core ML takes int32, not int64; export the model accordingly");
  case Tensor::Element::float32:
    break;
  }
  const auto *input = model.input(name);
  if (input != nullptr && input->multiArrayConstraint.dataType == mlrt::MultiArrayDataType::float16)
    return mlrt::MultiArrayDataType::float16;
  return mlrt::MultiArrayDataType::float32;
}

} // namespace

CoreMLSession::CoreMLSession(const std::string &modelPath, ComputeUnits computeUnits,
                             const std::optional<std::string> &functionName) {
  auto config = configuration(computeUnits);
  if (functionName) {
    // Checked before the load, so an older system gets this error without the model being opened.
    if (!SystemInformation::current()->meetsFloor(kMultifunctionFloor))
      throw InferenceError::sessionUnavailable("multifunction models need iOS 18 / macOS 15; '" +
                                               *functionName + "' is unreachable here");
    config.functionName = *functionName;
  }
  model_ = mlrt::Model::load(modelPath, config);
}

CoreMLSession::~CoreMLSession() = default;

mlrt::ComputeUnits CoreMLSession::runtimeUnits(ComputeUnits computeUnits) {
  switch (computeUnits) {
  case ComputeUnits::all:
    return mlrt::ComputeUnits::all;
  case ComputeUnits::cpuAndNeuralEngine:
    return mlrt::ComputeUnits::cpuAndNeuralEngine;
  case ComputeUnits::cpuOnly:
    return mlrt::ComputeUnits::cpuOnly;
  }
  // Reached only by a value outside the enumerators; with no default case, a compiler can still
  // warn when a new one is left unhandled.
  return mlrt::ComputeUnits::all;
}

mlrt::ModelConfiguration CoreMLSession::configuration(ComputeUnits computeUnits) {
  mlrt::ModelConfiguration config;
  const auto setting = environmentVariable("VKL_COREML_COMPUTE_UNITS");
  // The variable wins over the argument, and the match is exact: "cpuonly" or an unset variable
  // falls back to the caller's units. The CPU-and-GPU choice can be reached only from here, as
  // runtimeUnits has no case for it.
  if (setting == "cpu" || setting == "cpuOnly")
    config.computeUnits = mlrt::ComputeUnits::cpuOnly;
  else if (setting == "cpuAndGPU")
    config.computeUnits = mlrt::ComputeUnits::cpuAndGPU;
  else if (setting == "cpuAndNeuralEngine")
    config.computeUnits = mlrt::ComputeUnits::cpuAndNeuralEngine;
  else if (setting == "all")
    config.computeUnits = mlrt::ComputeUnits::all;
  else
    config.computeUnits = runtimeUnits(computeUnits);
  NeuralEngineCompile::apply(config);
  return config;
}

std::optional<int64_t> CoreMLSession::inputWidth(const std::string &name) const {
  const auto *input = model_->modelDescription().input(name);
  if (input == nullptr || input->multiArrayConstraint.shape.empty())
    return std::nullopt;
  // A shape of {1, 3, 48, 320} gives 320; a last dimension of 0 or below counts as unknown.
  const int64_t last = input->multiArrayConstraint.shape.back();
  if (last <= 0)
    return std::nullopt;
  return last;
}

size_t CoreMLSession::idleBindingCount() const {
  const std::lock_guard guard(lock_);
  return idle_.size();
}

bool CoreMLSession::refusedConcurrency() const {
  const std::lock_guard guard(lock_);
  return refusedConcurrency_;
}

// Takes a matching idle binding out of the list, so no other run can write to its arrays, or
// builds a new one. The new arrays are made outside the lock, so other runs are not held up
// meanwhile. An int64 tensor makes this throw.
CoreMLSession::Binding CoreMLSession::lease(const TensorMap &inputs) {
  {
    const std::lock_guard guard(lock_);
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      // Equal sizes plus every input name found below mean the two name sets are identical, with
      // no leftover array from another run's inputs.
      if (it->arrays.size() != inputs.size())
        continue;
      bool fits = true;
      for (const auto &[name, tensor] : inputs) {
        const auto array = it->arrays.find(name);
        // The tensor's element type is compared, not the array's: a float32 tensor may be held in
        // a float16 array.
        const auto element = it->elements.find(name);
        if (array == it->arrays.end() || array->second.shape() != tensor.shape() ||
            element == it->elements.end() || element->second != tensor.element()) {
          fits = false;
          break;
        }
      }
      if (fits) {
        Binding binding = std::move(*it);
        idle_.erase(it);
        return binding;
      }
    }
  }
  Binding binding;
  const auto &description = model_->modelDescription();
  for (const auto &[name, tensor] : inputs) {
    const auto type = arrayTypeFor(tensor, description, name);
    binding.arrays.emplace(name, mlrt::MultiArray(tensor.shape(), type));
    binding.elements.emplace(name, tensor.element());
  }
  return binding;
}

void CoreMLSession::release(Binding binding) {
  // Once the idle list is full the binding is dropped instead of kept.
  const std::lock_guard guard(lock_);
  if (idle_.size() < maxIdleBindings)
    idle_.push_back(std::move(binding));
}

// Relies on a binding leased for these same inputs, since a name without an array makes the lookup
// throw. Copies are bounded by the smaller of source and array.
void CoreMLSession::fill(Binding &binding, const TensorMap &inputs) const {
  for (const auto &[name, tensor] : inputs) {
    auto &array = binding.arrays.at(name);
    const auto &bytes = tensor.bytes();
    if (array.dataType() == mlrt::MultiArrayDataType::float16) {
      // Counted in elements because the two sides differ in width: 24 bytes of float32 are 6
      // values, which fill 12 bytes of float16.
      const size_t count = std::min<size_t>(bytes.size() / sizeof(float), array.count());
      std::vector<float> values(count);
      std::memcpy(values.data(), bytes.data(), count * sizeof(float));
      mlrt::convertFloatToHalf(values.data(), static_cast<uint16_t *>(array.dataPointer()), count);
    } else {
      const size_t capacity =
          static_cast<size_t>(array.count()) * mlrt::elementSize(array.dataType());
      std::memcpy(array.dataPointer(), bytes.data(), std::min(bytes.size(), capacity));
    }
  }
}

// Call it only with refusedConcurrency_ set and the caller's own run already taken off inFlight_.
// The flag stops new increments, so the count can only fall; a caller still counted would wait for
// itself forever.
mlrt::FeatureDictionary CoreMLSession::predictAlone(const Binding &binding) {
  const std::lock_guard aloneGuard(alone_);
  for (;;) {
    int running;
    {
      // Held just for the read, because finishing runs need this lock to lower the count.
      const std::lock_guard guard(lock_);
      running = inFlight_;
    }
    if (running < 1)
      break;
    std::this_thread::sleep_for(kDrainPoll);
  }
  return model_->prediction(binding.arrays);
}

std::vector<Tensor> CoreMLSession::run(const TensorMap &inputs,
                                       const std::vector<std::string> &outputs,
                                       const std::optional<std::string> &) {
  // Outside the try: if the lease throws, there is no binding to give back.
  Binding binding = lease(inputs);
  mlrt::FeatureDictionary results;
  try {
    fill(binding, inputs);
    bool alone;
    {
      // Reading the flag and raising the count must share one hold of the lock. Otherwise a run
      // could see the flag unset, another could set it and find the count at zero, and both would
      // then predict at once.
      const std::lock_guard guard(lock_);
      alone = refusedConcurrency_;
      if (!alone)
        ++inFlight_;
    }
    if (alone) {
      results = predictAlone(binding);
    } else {
      std::exception_ptr concurrentFailure;
      try {
        // Awaited at once, so it runs on this thread: no thread per prediction.
        results = model_->predictionAwaited(binding.arrays);
      } catch (...) {
        // Kept rather than handled here, so that the count is lowered on success and failure alike
        // before any retry begins.
        concurrentFailure = std::current_exception();
      }
      {
        const std::lock_guard guard(lock_);
        --inFlight_;
      }
      if (concurrentFailure) {
        {
          const std::lock_guard guard(lock_);
          refusedConcurrency_ = true;
        }
        // If the retry succeeds the caller sees no error, yet the session stays one at a time.
        try {
          results = predictAlone(binding);
        } catch (...) {
          // The retry's own error is dropped: the concurrent failure is the one to report.
          std::rethrow_exception(concurrentFailure);
        }
      }
    }
  } catch (...) {
    release(std::move(binding));
    throw;
  }
  // Past the prediction, a missing output is reported to the caller without a retry and without
  // ending concurrency.
  try {
    auto tensors = readOutputs(results, outputs);
    release(std::move(binding));
    return tensors;
  } catch (...) {
    release(std::move(binding));
    throw;
  }
}

std::vector<Tensor> CoreMLSession::readOutputs(const mlrt::FeatureDictionary &results,
                                               const std::vector<std::string> &outputs) const {
  std::vector<Tensor> tensors;
  tensors.reserve(outputs.size());
  for (const auto &name : outputs) {
    const auto found = results.find(name);
    if (found == results.end())
      throw InferenceError::runFailed("the model returned no '" + name + "'");
    tensors.push_back(readTensor(found->second));
  }
  return tensors;
}

std::optional<CoreMLSession::Layout>
CoreMLSession::rowContiguousLayout(const mlrt::MultiArray &array) {
  const auto &shape = array.shape();
  const auto &strides = array.strides();
  const size_t rank = shape.size();
  // Only the innermost rows may be padded: elements within a row must be adjacent and a row's
  // stride at least its length. Ranks 0 and 1 get no layout.
  if (rank < 2 || strides.size() != rank || strides[rank - 1] != 1 ||
      strides[rank - 2] < shape[rank - 1])
    return std::nullopt;
  // Outer dimensions must follow without gaps. Shape {2, 3, 5} with strides {24, 8, 1} passes, as
  // 3 * 8 = 24, and yields 6 rows of length 5, stride 8.
  for (size_t i = 0; i + 2 < rank; ++i)
    if (shape[i + 1] * strides[i + 1] != strides[i])
      return std::nullopt;
  int64_t rows = 1;
  for (size_t i = 0; i + 1 < rank; ++i)
    rows *= shape[i];
  return Layout{rows, shape[rank - 1], strides[rank - 2]};
}

Tensor CoreMLSession::readTensor(const mlrt::MultiArray &array) {
  const auto &shape = array.shape();
  const int64_t count = array.count();
  const auto layout = rowContiguousLayout(array);
  const auto type = array.dataType();
  // Length equal to stride means no padding, so the storage can be taken as one run of count
  // elements.
  if (type == mlrt::MultiArrayDataType::int32 && layout && layout->length == layout->stride) {
    // Not the validating constructor: an output with an empty dimension is a tensor, not an error.
    const std::span storage(static_cast<const int32_t *>(array.dataPointer()),
                            static_cast<size_t>(count));
    return Tensor::int32(storage, shape);
  }
  std::vector<float> values(static_cast<size_t>(count), 0.0f);
  if (layout && type == mlrt::MultiArrayDataType::float16) {
    const auto *storage = static_cast<const uint16_t *>(array.dataPointer());
    // Source steps by stride, target by length: with length 5 and stride 8, row 1 is read from
    // element 8 and written at 5.
    for (int64_t row = 0; row < layout->rows; ++row)
      mlrt::convertHalfToFloat(storage + row * layout->stride, values.data() + row * layout->length,
                               static_cast<size_t>(layout->length));
  } else if (layout && type == mlrt::MultiArrayDataType::float32) {
    const auto *storage = static_cast<const float *>(array.dataPointer());
    for (int64_t row = 0; row < layout->rows; ++row)
      std::memcpy(values.data() + row * layout->length, storage + row * layout->stride,
                  static_cast<size_t>(layout->length) * sizeof(float));
  } else {
    // The fallback for irregular layouts and remaining types, padded int32 among them, goes
    // element by element and leaves the strides to the array.
    for (int64_t i = 0; i < count; ++i)
      values[static_cast<size_t>(i)] = array.floatValue(i);
  }
  return Tensor::float32(values, shape);
}

} // namespace vkl
