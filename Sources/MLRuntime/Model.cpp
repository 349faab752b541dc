/*
 * Loads one function of a compiled model folder and runs predictions on it. Model::load reads and
 * parses model.mil, picks a function, compiles it with its weights and fills an Implementation,
 * which the Model and its pool tasks share. The synchronous, awaited and pooled entry points end
 * in Implementation::predict, which checks the output backings, copies the inputs into tensors,
 * runs the function and writes the results to backings or new arrays. Inputs and outputs are
 * matched by position between the description and the compiled function, so both must keep the
 * same order.
 */
#include "MLRuntime/Model.hpp"

#include "MLRuntime/Float16.hpp"
#include "MLRuntime/Internal/Description.hpp"
#include "MLRuntime/Internal/Interpreter.hpp"
#include "MLRuntime/Internal/Mil.hpp"
#include "MLRuntime/Internal/PredictionHook.hpp"
#include "MLRuntime/Internal/PredictionPool.hpp"
#include "MLRuntime/Internal/StoragePlan.hpp"
#include "MLRuntime/Internal/WeightFile.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <fstream>

namespace vkl::mlrt {

namespace {

using mil::DType;

// Indexed by the enum's numeric value, so the texts must stand in the order of the enumerators.
// The assertion below catches a missing text but not two swapped ones.
constexpr std::array<std::string_view, 4> kComputeUnitTexts = {"cpuOnly", "cpuAndGPU",
                                                               "cpuAndNeuralEngine", "all"};
static_assert(kComputeUnitTexts.size() == static_cast<size_t>(ComputeUnits::all) + 1);

// model.mil files larger than this are refused before reading (weights live elsewhere).
constexpr std::uintmax_t kMaxProgramBytes = std::uintmax_t(1) << 31;
// Opsets whose op definitions this interpreter follows.
// ios26 runs with the newest definitions known here (ios18's).
constexpr std::array<std::string_view, 5> kOpsets = {"ios15", "ios16", "ios17", "ios18", "ios26"};

ModelError error(ModelError::Kind kind, const std::string &message) {
  return ModelError(kind, message);
}

// Uses the error_code overloads, so that a file system failure reaches the caller as a ModelError
// and not as a filesystem_error.
std::string readProgramText(const std::filesystem::path &folder) {
  const std::filesystem::path path = folder / "model.mil";
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec))
    throw error(ModelError::Kind::io, "model folder " + folder.string() + " does not exist");
  if (!std::filesystem::is_regular_file(path, ec))
    throw error(ModelError::Kind::io, "model.mil is missing in " + folder.string());
  const auto size = std::filesystem::file_size(path, ec);
  // `ec` is tested first because the size means nothing when the query failed.
  if (ec || size > kMaxProgramBytes)
    throw error(ModelError::Kind::io, "model.mil in " + folder.string() + " cannot be read");
  std::ifstream in(path, std::ios::binary);
  std::string text(static_cast<size_t>(size), '\0');
  // Asks for exactly `size` bytes; a file that has shrunk since the query sets the fail bit and is
  // refused, so a half-read program is not parsed.
  if (!in.read(text.data(), static_cast<std::streamsize>(size)))
    throw error(ModelError::Kind::io, "model.mil in " + folder.string() + " cannot be read");
  return text;
}

// Copies a caller's array into a new tensor of the function's declared dtype, so the run does not
// work on the caller's memory. Any layout is accepted: storageOffset turns the element's index
// into its place when the array has gaps or unusual strides.
Tensor readInput(const FeatureDescription &fd, DType declared, const MultiArray &array) {
  const auto &c = fd.multiArrayConstraint;
  const std::string what = "input '" + fd.name + "'";
  const bool wantInt = c.dataType == MultiArrayDataType::int32;
  // Only a mix of integer and float is refused. A float16 array given for a float32 input passes
  // here and is widened below, and a float32 array may feed a float16 input.
  if (wantInt != (array.dataType() == MultiArrayDataType::int32))
    throw error(ModelError::Kind::featureType,
                what + " must be a " + std::string(textValue(c.dataType)) + " multi-array, got " +
                    std::string(textValue(array.dataType())));
  if (!c.allows(array.shape()))
    throw error(ModelError::Kind::featureType, what + " has shape " + shapeText(array.shape()) +
                                                   ", the model expects " + c.allowedText());
  const int64_t n = array.count();
  const bool contiguous = array.isContiguous();
  if (wantInt) {
    IntBuffer b = newInt(DType::int32, array.shape());
    const auto *src = static_cast<const int32_t *>(array.dataPointer());
    for (int64_t e = 0; e < n; ++e)
      b.data[e] = src[contiguous ? e : array.storageOffset(e)];
    return b.tensor;
  }
  // The elements are 32-bit floats whatever `declared` says; the dtype only travels with the
  // tensor.
  FloatBuffer b = newFloat(declared, array.shape());
  if (array.dataType() == MultiArrayDataType::float16) {
    const auto *src = static_cast<const uint16_t *>(array.dataPointer());
    if (contiguous)
      convertHalfToFloat(src, b.data, static_cast<size_t>(n));
    else
      for (int64_t e = 0; e < n; ++e)
        b.data[e] = halfToFloat(src[array.storageOffset(e)]);
  } else {
    const auto *src = static_cast<const float *>(array.dataPointer());
    if (contiguous)
      std::memcpy(b.data, src, static_cast<size_t>(n) * 4);
    else
      for (int64_t e = 0; e < n; ++e)
        b.data[e] = src[array.storageOffset(e)];
    // Float32 data can carry more precision than a declared fp16 input has. The float16 branch
    // needs no such step, since its values were halves already.
    roundIfHalf(declared, b.data, n);
  }
  return b.tensor;
}

// The address serves to tell whether two storages are the same; a tensor keeps its elements in
// either `f` or `i`.
const void *storageOf(const Tensor &t) {
  return t.f ? static_cast<const void *>(t.f.get()) : static_cast<const void *>(t.i.get());
}

// Writes `t` into `array` (same shape; the array's type), row by row when the last stride is 1.
// Nothing to do when the output was computed in the array itself.
void writeOutput(const Tensor &t, MultiArray &array) {
  const int64_t n = t.count();
  // Returning on zero elements also guarantees that rowLength is at least 1 below, without which
  // the loop would not advance.
  if (n == 0 || storageOf(t) == array.dataPointer())
    return;
  const size_t r = t.shape.size();
  // A contiguous array takes the whole tensor as one row.
  const bool whole = array.isContiguous();
  // Shape {2, 3} with strides {4, 1} is not contiguous but has whole rows: the loop runs with
  // start 0 and 3 and writes three elements at offsets 0 and 4. With strides {1, 2} the last
  // stride is not 1, so it goes element by element.
  const int64_t rowLength = whole ? n : r ? t.shape[r - 1] : 1;
  const bool rows = whole || r == 0 || array.strides()[r - 1] == 1;
  void *base = array.dataPointer();
  for (int64_t start = 0; start < n; start += rows ? rowLength : 1) {
    const int64_t at = array.storageOffset(start);
    const int64_t len = rows ? rowLength : 1;
    // The array's type alone decides whether `f` or `i` is read, so it has to agree with the
    // tensor's kind. predict() sees to that by comparing a backing's type with the description and
    // creating other arrays from the description's type.
    switch (array.dataType()) {
    case MultiArrayDataType::float16:
      convertFloatToHalf(t.f.get() + start, static_cast<uint16_t *>(base) + at,
                         static_cast<size_t>(len));
      break;
    case MultiArrayDataType::float32:
      std::memcpy(static_cast<float *>(base) + at, t.f.get() + start, static_cast<size_t>(len) * 4);
      break;
    case MultiArrayDataType::int32:
      std::memcpy(static_cast<int32_t *>(base) + at, t.i.get() + start,
                  static_cast<size_t>(len) * 4);
      break;
    }
  }
}

} // namespace

std::string_view textValue(ComputeUnits units) {
  return kComputeUnitTexts[static_cast<size_t>(units)];
}

// What a Model and its running predictions share. load() fills it before the Model exists;
// afterwards predictions may overlap, so they go through const methods and leave the description
// and the function unchanged.
struct Model::Implementation {
  std::filesystem::path folder;
  ModelConfiguration configuration;
  ModelDescription description;
  CompiledFunction function;
  std::shared_ptr<StoragePlans> plans;
  // Predictions now inside predict(). It is atomic because they may run on several threads, and
  // mutable because predict() is const.
  mutable std::atomic<int> inFlight{0};

  // Backings an output can be computed in: the output's storage type, contiguous, of the
  // declared static shape (checked before running), and sharing memory with no other backing.
  std::vector<OutputTarget> inPlaceTargets(const PredictionOptions &options) const {
    // One entry per output, in description order. An entry whose data stays null means that the
    // output is computed elsewhere and copied by writeOutput afterwards.
    std::vector<OutputTarget> targets(description.outputs.size());
    for (size_t k = 0; k < targets.size(); ++k) {
      auto it = options.outputBackings.find(description.outputs[k].name);
      if (it == options.outputBackings.end())
        continue;
      const MultiArray &array = it->second;
      const mil::DType declared = function.outputs[k].type.dtype;
      // Float tensors are stored as 32-bit floats even when declared fp16, so a float32 backing
      // suits any float output. A float16 backing needs a conversion and is turned down by the
      // next test.
      const bool fits = array.dataType() == MultiArrayDataType::float32 ? mil::isFloat(declared)
                                                                        : !mil::isFloat(declared);
      // A -1 marks an open dimension, whose size is known only after the run, so such a backing
      // cannot be promised as storage in advance.
      const auto &shape = description.outputs[k].multiArrayConstraint.shape;
      if (!fits || array.dataType() == MultiArrayDataType::float16 || !array.isContiguous() ||
          std::find(shape.begin(), shape.end(), -1) != shape.end() || array.count() == 0)
        continue;
      // A backing's storage is shared with the caller for the prediction to write.
      targets[k] = {const_cast<void *>(array.dataPointer()), array.count()};
    }
    for (size_t a = 0; a < targets.size(); ++a)
      for (size_t b = 0; b < targets.size(); ++b) {
        auto *pa = static_cast<const char *>(targets[a].data);
        auto *pb = static_cast<const char *>(targets[b].data);
        // Two ranges overlap when each starts before the other ends, at 4 bytes an element. Ten
        // elements at byte 0 and ten at byte 20 overlap (0 to 40, 20 to 60); ten at byte 40 merely
        // touch the first and pass.
        if (a != b && pa && pb && pa < pb + targets[b].count * 4 && pb < pa + targets[a].count * 4)
          targets[a].data = nullptr;
      }
    return targets;
  }

  // An output that landed in another output's backing (a prediction that left its plan) is copied
  // out first, so writing the outputs cannot overwrite one with another.
  void keepOutputsApart(std::vector<Tensor> &results, const PredictionOptions &options) const {
    if (options.outputBackings.empty())
      return;
    auto backingOf = [&](size_t k) -> const void * {
      auto it = options.outputBackings.find(description.outputs[k].name);
      return it == options.outputBackings.end() ? nullptr : it->second.dataPointer();
    };
    for (size_t k = 0; k < results.size(); ++k) {
      const void *data = storageOf(results[k]);
      bool inAnother = false;
      // The last condition spares an output that sits in its own backing, even when the caller
      // gave the same array for two outputs.
      for (size_t m = 0; m < results.size() && !inAnother; ++m)
        inAnother = m != k && backingOf(m) == data && backingOf(k) != data;
      if (!inAnother)
        continue;
      Tensor &t = results[k];
      if (t.isFloat()) {
        FloatBuffer b = newFloat(t.dtype, t.shape);
        std::copy(t.f.get(), t.f.get() + t.count(), b.data);
        t = b.tensor;
      } else {
        IntBuffer b = newInt(t.dtype, t.shape);
        std::copy(t.i.get(), t.i.get() + t.count(), b.data);
        t = b.tensor;
      }
    }
  }

  FeatureDictionary predict(const FeatureDictionary &inputs, const PredictionOptions &options,
                            bool asynchronous) const {
    // fetch_add returns the count before the increment, so a prediction running alone sees 0.
    const int others = inFlight.fetch_add(1);
    // Lowers the count on every way out, including the throws below.
    struct Leave {
      std::atomic<int> &count;
      ~Leave() { count.fetch_sub(1); }
    } leave{inFlight};
    const testing::PredictionFailureHook hook = testing::currentPredictionFailureHook();
    if (hook) {
      // A hook may block until other predictions start.
      const PredictionPool::MayWait mayWait;
      // A hook that returns true fails the prediction before its backings and inputs are looked
      // at.
      if (hook({folder, description.functionName, others, asynchronous}))
        throw error(ModelError::Kind::prediction, "prediction failed on demand");
    }

    // These checks need no results, so a wrong name, type or fixed shape is refused before the
    // function runs.
    for (const auto &[name, backing] : options.outputBackings) {
      const FeatureDescription *out = description.output(name);
      if (!out)
        throw error(ModelError::Kind::featureType, "output backing '" + name +
                                                       "' names no output of function '" +
                                                       description.functionName + "'");
      // Unlike inputs, backings are not converted between float types: a float32 array for a
      // float16 output is refused.
      if (backing.dataType() != out->multiArrayConstraint.dataType)
        throw error(ModelError::Kind::featureType,
                    "output backing '" + name + "' is " +
                        std::string(textValue(backing.dataType())) + ", the output is " +
                        std::string(textValue(out->multiArrayConstraint.dataType)));
      const auto &declared = out->multiArrayConstraint.shape;
      // With an open dimension the comparison has to wait until the results exist; it is made
      // again for each backing before writing.
      if (std::find(declared.begin(), declared.end(), -1) == declared.end() &&
          backing.shape() != declared)
        throw error(ModelError::Kind::featureType, "output backing '" + name + "' has shape " +
                                                       shapeText(backing.shape()) +
                                                       ", the output is " + shapeText(declared));
    }

    std::vector<Shape> inputShapes;
    // The shapes are gathered before any tensor is made because `storage` takes them when it is
    // constructed, ahead of readInput.
    for (const FeatureDescription &fd : description.inputs) {
      auto it = inputs.find(fd.name);
      if (it == inputs.end())
        throw error(ModelError::Kind::featureType, "input '" + fd.name + "' is missing");
      inputShapes.push_back(it->second.shape());
    }
    // Every tensor of the prediction, inputs included, dies before this scope ends.
    PlannedPrediction storage(plans, std::move(inputShapes), inPlaceTargets(options));
    // Declared after `storage`, as `results` is, so that both are destroyed before it, also when
    // something below throws.
    std::vector<Tensor> values;
    // The same index is used for the description and the compiled function, and the values reach
    // runFunction in that order.
    for (size_t k = 0; k < description.inputs.size(); ++k)
      values.push_back(readInput(description.inputs[k], function.inputs[k].type.dtype,
                                 inputs.find(description.inputs[k].name)->second));
    checkShapeSet(description, inputs);
    std::vector<Tensor> results = runFunction(function, std::move(values));
    storage.finish(results);
    keepOutputsApart(results, options);

    // Every backing is checked before any is written, so a refusal leaves them all untouched.
    for (size_t k = 0; k < results.size(); ++k) {
      auto backing = options.outputBackings.find(description.outputs[k].name);
      if (backing != options.outputBackings.end() && backing->second.shape() != results[k].shape)
        throw error(ModelError::Kind::featureType,
                    "output backing '" + backing->first + "' has shape " +
                        shapeText(backing->second.shape()) + ", the output is " +
                        shapeText(results[k].shape));
    }
    FeatureDictionary out;
    for (size_t k = 0; k < results.size(); ++k) {
      const FeatureDescription &fd = description.outputs[k];
      const Tensor &t = results[k];
      auto backing = options.outputBackings.find(fd.name);
      if (backing != options.outputBackings.end()) {
        // The copy is a handle to the caller's storage, so writing through it fills the backing
        // itself, and the returned dictionary refers to the same memory.
        MultiArray array = backing->second;
        writeOutput(t, array);
        out.insert_or_assign(fd.name, array);
      } else if (out.find(fd.name) == out.end()) {
        // Reached only when no output of this name has been stored yet, so of two outputs with one
        // name and no backing the first is kept.
        MultiArray array(t.shape, fd.multiArrayConstraint.dataType);
        writeOutput(t, array);
        out.insert_or_assign(fd.name, array);
      }
    }
    return out;
  }
};

// Throws at the first step that fails, so a Model is handed out only when its function was found,
// compiled and described.
std::shared_ptr<Model> Model::load(const std::filesystem::path &folder,
                                   const ModelConfiguration &configuration) {
  auto impl = std::make_shared<Implementation>();
  impl->folder = folder;
  impl->configuration = configuration;
  const std::string text = readProgramText(folder);
  const mil::Program program = mil::parseProgram(text);
  if (program.functions.empty())
    throw error(ModelError::Kind::invalidModel, "model.mil defines no function");

  // The default is "main" if there is one, otherwise the only function. A lone "encode" is chosen
  // without configuration; with "a" and "b" the default stays empty and the caller has to name
  // one.
  std::string defaultName;
  for (const auto &f : program.functions)
    if (f.name == "main")
      defaultName = "main";
  if (defaultName.empty() && program.functions.size() == 1)
    defaultName = program.functions[0].name;
  const std::string wanted = configuration.functionName.value_or(defaultName);
  if (wanted.empty())
    throw error(ModelError::Kind::parameters,
                "the program has several functions and none is called 'main'; name one in the "
                "configuration");
  const mil::Function *chosen = nullptr;
  // The loop goes on after a match so that a second function of the same name is noticed. A
  // repeated name that was not asked for is not reported.
  for (const auto &f : program.functions) {
    if (f.name == wanted) {
      if (chosen)
        throw error(ModelError::Kind::invalidModel,
                    "model.mil defines function '" + wanted + "' twice");
      // Points into `program`, which therefore has to stay alive and unchanged until the function
      // is compiled.
      chosen = &f;
    }
  }
  if (!chosen)
    throw error(ModelError::Kind::parameters, "the model has no function named '" + wanted + "'");
  // Only the chosen function's opset counts; others in the same program may use unsupported ones.
  if (std::find(kOpsets.begin(), kOpsets.end(), chosen->opset) == kOpsets.end())
    throw error(ModelError::Kind::unsupported, "function '" + chosen->name + "' uses opset '" +
                                                   chosen->opset + "', which is not supported");
  impl->description = describe(program, *chosen, defaultName);
  BlobLoader blobs(folder);
  // Passed by reference so that the cache of mapped files stays in one object. `blobs` ends with
  // this call, but weights used in place hold their mapping themselves.
  impl->function = compileFunction(*chosen, std::ref(blobs));
  impl->plans = std::make_shared<StoragePlans>(impl->function.buffers);
  // Appended in the order of function.outputs, which lets predict() use one index for description,
  // function and results.
  for (const auto &output : impl->function.outputs) {
    FeatureDescription fd;
    fd.name = output.name;
    fd.multiArrayConstraint.dataType = *boundaryType(output.type.dtype);
    // An open dimension is stored as -1, the mark predict() and inPlaceTargets() search for: sizes
    // 1, open, 512 become {1, -1, 512}.
    for (const auto &dim : output.type.shape)
      fd.multiArrayConstraint.shape.push_back(dim.isOpen() ? -1 : dim.size);
    impl->description.outputs.push_back(std::move(fd));
  }
  return std::shared_ptr<Model>(new Model(std::move(impl)));
}

Model::Model(std::shared_ptr<Implementation> implementation)
    : implementation_(std::move(implementation)) {}
Model::~Model() = default;

const ModelDescription &Model::modelDescription() const noexcept {
  return implementation_->description;
}
const ModelConfiguration &Model::configuration() const noexcept {
  return implementation_->configuration;
}
const std::filesystem::path &Model::folder() const noexcept { return implementation_->folder; }

// Runs on the calling thread and returns when the outputs are written; failures are thrown to the
// caller.
FeatureDictionary Model::prediction(const FeatureDictionary &inputs,
                                    const PredictionOptions &options) const {
  return implementation_->predict(inputs, options, false);
}

// Also runs on the calling thread. It differs from prediction() only in the flag that is passed on
// to the failure hook.
FeatureDictionary Model::predictionAwaited(const FeatureDictionary &inputs,
                                           const PredictionOptions &options) const {
  return implementation_->predict(inputs, options, true);
}

namespace {

// Runs the prediction on the pool and hands its outcome to `completion` there. A caller's
// completion may wait on other work; the future's own one only fulfils a promise.
void startOnPool(std::shared_ptr<Model::Implementation> impl, FeatureDictionary inputs,
                 PredictionOptions options, Model::Completion completion, bool completionMayWait) {
  // The task owns the implementation, inputs and options, so the prediction can finish even if the
  // caller has released the Model by then.
  predictionPool().start([impl = std::move(impl), inputs = std::move(inputs),
                          options = std::move(options), completion = std::move(completion),
                          completionMayWait]() mutable {
    // After a failure the completion gets this empty dictionary with the exception; after a
    // success it gets the outputs and a null pointer.
    FeatureDictionary outputs;
    std::exception_ptr failure;
    try {
      outputs = impl->predict(inputs, options, true);
    } catch (...) {
      failure = std::current_exception();
    }
    // A separate block, so that an exception from the completion is not taken for a failed
    // prediction and the completion is not called a second time.
    try {
      // Lives until the completion returns or throws, and is created only for a completion that
      // may wait.
      std::optional<PredictionPool::MayWait> mayWait;
      if (completionMayWait)
        mayWait.emplace();
      completion(std::move(outputs), failure);
    } catch (...) {
      // A throwing completion has nobody left to report to; it must not end the process.
    }
  });
}

} // namespace

// Returns once the task is handed to the pool. The arrays in `inputs` and the backings are shared
// handles, so the caller should leave their contents alone until the completion runs.
void Model::prediction(FeatureDictionary inputs, PredictionOptions options,
                       Completion completion) const {
  startOnPool(implementation_, std::move(inputs), std::move(options), std::move(completion), true);
}

std::future<FeatureDictionary> Model::predictionAsync(FeatureDictionary inputs,
                                                      PredictionOptions options) const {
  // Held by shared_ptr because a promise can only be moved, while the lambda that captures it
  // stays copyable this way.
  auto promise = std::make_shared<std::promise<FeatureDictionary>>();
  auto future = promise->get_future();
  startOnPool(
      implementation_, std::move(inputs), std::move(options),
      [promise](FeatureDictionary outputs, std::exception_ptr failure) {
        // Exactly one of the two is set, so get() on the future either returns the outputs or
        // rethrows the prediction's exception.
        if (failure)
          promise->set_exception(failure);
        else
          promise->set_value(std::move(outputs));
      },
      false);
  return future;
}

} // namespace vkl::mlrt
