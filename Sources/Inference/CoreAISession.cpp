/*
 * Runs a model through the Core AI interface, with tensors going in and coming out. The
 * constructor loads a fixed number of copies and puts them in an idle pool; run borrows one
 * through a Lease, waiting in a queue when none is idle, and the Lease hands it back. In between,
 * runOn writes the tensors into the copy's arrays, calls the function and reads the named outputs
 * into new tensors. Arrays may have gaps between their elements, so both directions first pass
 * through rowShape, which checks the layout against the storage, and then go row by row.
 */
#include "Inference/CoreAISession.hpp"

#include "Inference/InferenceError.hpp"
#include "MLRuntime/Float16.hpp"

#include <cstdint>
#include <cstring>
#include <span>

#include <sys/mman.h>

namespace vkl {
namespace {

using coreai::NDArray;
using coreai::ScalarType;

// How values change on the way between a tensor and an array; a half is held as its 16 bits in a
// uint16_t.
enum class Conversion { copy, floatToHalf, halfToFloat };

struct InputConversion {
  Tensor::Element element;
  ScalarType scalarType;
  Conversion conversion;
};
// Every pairing not listed is refused.
constexpr InputConversion kInputConversions[] = {
    {Tensor::Element::int32, ScalarType::int32, Conversion::copy},
    {Tensor::Element::float32, ScalarType::float32, Conversion::copy},
    {Tensor::Element::float32, ScalarType::float16, Conversion::floatToHalf},
};

struct OutputConversion {
  ScalarType scalarType;
  Tensor::Element element;
  Conversion conversion;
};
// readTensor searches by scalar type alone, so a type may have one row here.
constexpr OutputConversion kOutputConversions[] = {
    {ScalarType::int32, Tensor::Element::int32, Conversion::copy},
    {ScalarType::float32, Tensor::Element::float32, Conversion::copy},
    {ScalarType::float16, Tensor::Element::float32, Conversion::halfToFloat},
};

std::string describeLayout(const NDArray &array) {
  return "array of shape " + describeShape(array.shape()) + " with strides " +
         describeShape(array.strides()) + " does not fit its storage of " +
         std::to_string(array.storageCount()) + " elements";
}

// An array seen as rows: `rows` runs of `length` elements, `stride` apart within a row, each
// starting at the offset the walk hands over. A rank-0 array is one row of one element.
struct RowShape {
  int64_t rows = 0;
  int64_t length = 0;
  int64_t stride = 1;
  // Cannot overflow for a result of rowShape, which has checked this product.
  int64_t count() const { return rows * length; }
};

// Checks that every element the shape and strides reach lies in the storage, with every product
// and sum checked for overflow, and returns the rows.
RowShape rowShape(const NDArray &array) {
  const std::vector<int64_t> &shape = array.shape();
  const std::vector<int64_t> &strides = array.strides();
  const std::size_t rank = shape.size();
  if (strides.size() != rank)
    throw InferenceError::runFailed(describeLayout(array));
  // No dimensions means a single value, which still needs one element of storage.
  if (rank == 0) {
    if (array.storageCount() < 1)
      throw InferenceError::runFailed(describeLayout(array));
    return {1, 1, 1};
  }
  int64_t rows = 1;
  // The highest offset used. Shape [2, 3] with strides [4, 1] reaches 1 × 4 + 2 × 1 = 6, so the
  // storage must hold at least 7 elements; the result is 2 rows of 3 with stride 1.
  int64_t reach = 0;
  bool empty = false;
  for (std::size_t d = 0; d < rank; ++d) {
    if (shape[d] < 0 || strides[d] < 0)
      throw InferenceError::runFailed(describeLayout(array));
    // An empty dimension adds no reach, but the loop goes on so that a negative size or stride in
    // a later dimension is still refused.
    if (shape[d] == 0) {
      empty = true;
      continue;
    }
    int64_t span;
    if (__builtin_mul_overflow(shape[d] - 1, strides[d], &span) ||
        __builtin_add_overflow(reach, span, &reach))
      throw InferenceError::runFailed(describeLayout(array));
    // The last dimension is the row's length and stays out of the row count.
    if (d + 1 < rank && __builtin_mul_overflow(rows, shape[d], &rows))
      throw InferenceError::runFailed(describeLayout(array));
  }
  // Zero rows make the walks do nothing, and no storage is required.
  if (empty)
    return {0, shape[rank - 1], strides[rank - 1]};
  // The byte count of the values, at up to 8 bytes each, must not overflow either.
  int64_t total;
  int64_t totalBytes;
  if (__builtin_mul_overflow(rows, shape[rank - 1], &total) ||
      __builtin_mul_overflow(total, int64_t{8}, &totalBytes) ||
      static_cast<uint64_t>(reach) >= array.storageCount())
    throw InferenceError::runFailed(describeLayout(array));
  return {rows, shape[rank - 1], strides[rank - 1]};
}

// Calls `visit(row, offset)` for each row in order. The offsets stay within the reach that
// `rowShape` checked, so the odometer cannot overflow.
template <typename Visit> void walkRows(const NDArray &array, const RowShape &rows, Visit &&visit) {
  const std::vector<int64_t> &shape = array.shape();
  const std::vector<int64_t> &strides = array.strides();
  // The dimensions before the last one, which visit handles itself. With rank 0 or 1 there are
  // none, and a non-empty array is one row at offset 0.
  const std::size_t outer = shape.empty() ? 0 : shape.size() - 1;
  std::vector<int64_t> counter(outer, 0);
  int64_t offset = 0;
  for (int64_t row = 0; row < rows.rows; ++row) {
    visit(row, offset);
    // Steps the innermost outer dimension and carries leftwards. For shape [2, 3, 4] with strides
    // [12, 4, 1] the offsets are 0, 4, 8; the next step takes back 2 × 4 and adds 12, giving 12,
    // then 16 and 20.
    for (std::size_t d = outer; d-- > 0;) {
      if (++counter[d] < shape[d]) {
        offset += strides[d];
        break;
      }
      offset -= (shape[d] - 1) * strides[d];
      counter[d] = 0;
    }
  }
}

// Writes packed values to elements that lie `stride` apart, converting them one by one.
template <typename Source, typename Destination, typename Convert>
void scatterRow(const Source *source, Destination *destination, int64_t length, int64_t stride,
                Convert convert) {
  for (int64_t i = 0; i < length; ++i)
    destination[i * stride] = convert(source[i]);
}

// T must be the array's own element type, and `values` must hold rows.count() of them; writeTensor
// sees to both before calling.
template <typename T> void copyInto(NDArray &array, const RowShape &rows, const T *values) {
  T *storage = static_cast<T *>(array.mutableData());
  walkRows(array, rows, [&](int64_t row, int64_t offset) {
    const T *source = values + row * rows.length;
    // Elements that touch can be copied as a block; otherwise the gaps between them must be
    // stepped over and keep their contents.
    if (rows.stride == 1)
      std::memcpy(storage + offset, source, static_cast<std::size_t>(rows.length) * sizeof(T));
    else
      scatterRow(source, storage + offset, rows.length, rows.stride, [](T v) { return v; });
  });
}

// The same walk as copyInto, but with floats narrowed to half precision on the way, in bulk when
// the row has no gaps.
void convertInto(NDArray &array, const RowShape &rows, const float *values) {
  uint16_t *storage = static_cast<uint16_t *>(array.mutableData());
  walkRows(array, rows, [&](int64_t row, int64_t offset) {
    const float *source = values + row * rows.length;
    if (rows.stride == 1)
      mlrt::convertFloatToHalf(source, storage + offset, static_cast<std::size_t>(rows.length));
    else
      scatterRow(source, storage + offset, rows.length, rows.stride, mlrt::floatToHalf);
  });
}

constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// A zeroed buffer for an output's values. A large one asks for transparent huge pages before its
// first touch, as numpy does: its first-touch page faults otherwise cost more than the values'
// conversion.
std::vector<std::byte> outputBuffer(std::size_t size) {
  std::vector<std::byte> bytes;
  // The order matters: reserve fixes the address without touching the pages, madvise then marks
  // them, and resize zeroes them, which is the first touch. As the capacity is already there,
  // resize does not move the buffer.
  bytes.reserve(size);
  if (size >= 2 * kHugePageBytes) {
    const auto start = reinterpret_cast<std::uintptr_t>(bytes.data());
    // Rounds the start up and the end down to whole huge pages, so the advice stays inside the
    // buffer. A 4 MiB buffer that starts 1 MiB past a boundary covers 1 to 5 MiB and gets advice
    // for 2 to 4 MiB.
    const std::uintptr_t first = (start + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
    const std::uintptr_t last = (start + size) & ~(kHugePageBytes - 1);
    // Only advice: without huge pages the buffer works the same.
    if (last > first)
      ::madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
  }
  bytes.resize(size);
  return bytes;
}

// Whether the rows follow one another with no gap, so that the array is one run of elements.
bool isContiguous(const NDArray &array, const RowShape &rows) {
  if (rows.stride != 1)
    return false;
  const std::vector<int64_t> &shape = array.shape();
  const std::vector<int64_t> &strides = array.strides();
  // The stride a packed array would have, built from the last dimension: shape [2, 1, 3] needs 3
  // for the first and 1 for the last. The stride of a dimension of size 1 is never stepped by, so
  // its value is ignored.
  int64_t expected = 1;
  for (std::size_t d = shape.size(); d-- > 0;) {
    if (shape[d] != 1 && strides[d] != expected)
      return false;
    expected *= shape[d];
  }
  return true;
}

// The reverse of copyInto: packs the array's elements into `values`, which must have room for
// rows.count() of them, leaving the gaps out.
template <typename T> void gatherInto(const NDArray &array, const RowShape &rows, T *values) {
  const T *storage = static_cast<const T *>(array.data());
  if (isContiguous(array, rows)) {
    std::memcpy(values, storage, static_cast<std::size_t>(rows.count()) * sizeof(T));
    return;
  }
  walkRows(array, rows, [&](int64_t row, int64_t offset) {
    T *destination = values + row * rows.length;
    const T *source = storage + offset;
    if (rows.stride == 1) {
      std::memcpy(destination, source, static_cast<std::size_t>(rows.length) * sizeof(T));
    } else {
      for (int64_t i = 0; i < rows.length; ++i)
        destination[i] = source[i * rows.stride];
    }
  });
}

// Half-precision storage widened straight into the tensor's values: in one pass when the array
// is one run, else row by row.
void widenInto(const NDArray &array, const RowShape &rows, float *values) {
  const uint16_t *storage = static_cast<const uint16_t *>(array.data());
  if (isContiguous(array, rows)) {
    mlrt::convertHalfToFloat(storage, values, static_cast<std::size_t>(rows.count()));
    return;
  }
  walkRows(array, rows, [&](int64_t row, int64_t offset) {
    float *destination = values + row * rows.length;
    const uint16_t *source = storage + offset;
    if (rows.stride == 1) {
      mlrt::convertHalfToFloat(source, destination, static_cast<std::size_t>(rows.length));
    } else {
      for (int64_t i = 0; i < rows.length; ++i)
        destination[i] = mlrt::halfToFloat(source[i * rows.stride]);
    }
  });
}

// The values become the tensor's bytes without another copy when the shape is one the
// validating constructor takes; an output with no dimension or an empty one is still a tensor.
Tensor tensorOf(Tensor::Element element, const std::vector<int64_t> &shape,
                std::vector<std::byte> bytes) {
  // True when there is at least one dimension and none is below 1.
  bool regular = !shape.empty();
  for (const int64_t dimension : shape)
    regular = regular && dimension >= 1;
  if (regular)
    return Tensor(element, shape, std::move(bytes));
  // The remaining shapes go through the typed factories, which take a vector of values, so the
  // bytes are copied once more. This stays small: a shape without dimensions holds one value and
  // an empty one holds none.
  if (element == Tensor::Element::int32) {
    std::vector<int32_t> values(bytes.size() / sizeof(int32_t));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(int32_t));
    return Tensor::int32(values, shape);
  }
  std::vector<float> values(bytes.size() / sizeof(float));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
  return Tensor::float32(values, shape);
}

// Returns a row of the constant table, so the reference stays valid. An int32 tensor for a float16
// input, for example, has no row and throws.
const InputConversion &inputConversion(const Tensor &tensor, ScalarType type) {
  for (const InputConversion &row : kInputConversions)
    if (row.element == tensor.element() && row.scalarType == type)
      return row;
  throw InferenceError::invalidTensor("the model wants " + std::string(coreai::textValue(type)) +
                                      " where the caller passed " +
                                      std::string(textValue(tensor.element())));
}

void writeTensor(const Tensor &tensor, NDArray &array, const InputConversion &conversion) {
  const RowShape rows = rowShape(array);
  // The walks read rows.count() values from the tensor without further checks, so the sizes must
  // agree exactly: an array of shape [2, 3] takes 6 × 4 = 24 bytes of float32.
  if (static_cast<uint64_t>(rows.count()) * stride(tensor.element()) != tensor.bytes().size())
    throw InferenceError::invalidTensor("shape " + describeShape(tensor.shape()) + " of " +
                                        std::string(textValue(tensor.element())) +
                                        " does not match " + std::to_string(tensor.bytes().size()) +
                                        " bytes");
  const void *values = tensor.bytes().data();
  switch (conversion.conversion) {
  case Conversion::copy:
    if (tensor.element() == Tensor::Element::int32)
      copyInto(array, rows, static_cast<const int32_t *>(values));
    else
      copyInto(array, rows, static_cast<const float *>(values));
    break;
  case Conversion::floatToHalf:
    convertInto(array, rows, static_cast<const float *>(values));
    break;
  // Not reached: no row of kInputConversions carries this conversion.
  case Conversion::halfToFloat:
    break;
  }
}

Tensor readTensor(const NDArray &array) {
  const OutputConversion *conversion = nullptr;
  for (const OutputConversion &row : kOutputConversions)
    if (row.scalarType == array.scalarType())
      conversion = &row;
  if (conversion == nullptr)
    throw InferenceError::runFailed("unsupported output scalar type " +
                                    std::string(coreai::textValue(array.scalarType())));
  // Checked before the buffer is allocated, so that its size comes from a layout known to fit the
  // array's storage.
  const RowShape rows = rowShape(array);
  // Sized by the tensor's element and not the array's: 6 float16 values take 12 bytes in the array
  // and 24 here, as float32.
  std::vector<std::byte> bytes =
      outputBuffer(static_cast<std::size_t>(rows.count()) * stride(conversion->element));
  switch (conversion->conversion) {
  case Conversion::copy:
    if (conversion->element == Tensor::Element::int32)
      gatherInto(array, rows, reinterpret_cast<int32_t *>(bytes.data()));
    else
      gatherInto(array, rows, reinterpret_cast<float *>(bytes.data()));
    break;
  case Conversion::halfToFloat:
    widenInto(array, rows, reinterpret_cast<float *>(bytes.data()));
    break;
  // Not reached: no row of kOutputConversions carries this conversion.
  case Conversion::floatToHalf:
    break;
  }
  return tensorOf(conversion->element, array.shape(), std::move(bytes));
}

InferenceError noFunction(const std::string &path) {
  return InferenceError::sessionUnavailable("'" + path + "' exposes no inference function");
}

} // namespace

// Hands the copy back however the run ends.
class CoreAISession::Lease {
public:
  // Blocks while no copy is idle. If acquire throws, no Lease exists and nothing is released.
  explicit Lease(CoreAISession &session) : session_(session), instance_(session.acquire()) {}
  ~Lease() { session_.release(instance_); }
  Lease(const Lease &) = delete;
  Lease &operator=(const Lease &) = delete;
  Instance &instance() const { return instance_; }

private:
  CoreAISession &session_;
  Instance &instance_;
};

// `runtime` must not be null, as the first load goes straight through it. A failure at any step
// throws, so a finished session has its full set of copies.
CoreAISession::CoreAISession(const std::string &modelPath, ComputeUnits computeUnits,
                             std::shared_ptr<coreai::Runtime> runtime)
    : runtime_(std::move(runtime)) {
  const coreai::SpecializationOptions options = specializationOptions(computeUnits);
  // All copies are loaded now, so that concurrent runs never wait for a load.
  for (std::size_t i = 0; i < instanceCount; ++i) {
    models_.push_back(runtime_->load(modelPath, options));
    if (!models_.back())
      throw noFunction(modelPath);
  }
  const std::vector<std::string> names = models_.front()->functionNames();
  if (names.empty())
    throw noFunction(modelPath);
  // The session serves the first function the asset names. Its name and descriptor are taken from
  // the first copy and used for the others, which were loaded from the same path.
  const std::string &functionName = names.front();
  std::optional<coreai::FunctionDescriptor> descriptor =
      models_.front()->functionDescriptor(functionName);
  if (!descriptor)
    throw noFunction(modelPath);
  descriptor_ = std::move(*descriptor);
  for (const auto &model : models_) {
    std::unique_ptr<coreai::InferenceFunction> function = model->loadFunction(functionName);
    if (!function)
      throw InferenceError::sessionUnavailable("'" + modelPath + "' exposes no '" + functionName +
                                               "'");
    // Held by pointer, so an Instance keeps its address while the vector grows; idle_ and the
    // waiting promises hand out plain pointers to it. The input arrays start empty and are made by
    // the first runs.
    instances_.push_back(std::make_unique<Instance>(Instance{std::move(function), {}}));
  }
  for (const auto &instance : instances_)
    idle_.push_back(instance.get());
}

// No run may still be in progress, because its Lease would hand a copy back to a pool that is
// gone.
CoreAISession::~CoreAISession() = default;

coreai::SpecializationOptions CoreAISession::specializationOptions(ComputeUnits computeUnits) {
  switch (computeUnits) {
  case ComputeUnits::all:
    return coreai::SpecializationOptions::standard;
  case ComputeUnits::cpuAndNeuralEngine:
    return coreai::SpecializationOptions::preferNeuralEngine;
  case ComputeUnits::cpuOnly:
    return coreai::SpecializationOptions::cpuOnly;
  }
  // Reached when the value is none of the enumerators.
  return coreai::SpecializationOptions::standard;
}

CoreAISession::Instance &CoreAISession::acquire() {
  std::future<Instance *> handed;
  {
    const std::lock_guard guard(lock_);
    if (!idle_.empty()) {
      // Takes the copy that was handed back last.
      Instance *instance = idle_.back();
      idle_.pop_back();
      return *instance;
    }
    // The promise joins the queue under the same lock that found the pool empty, so a release
    // cannot slip in between and leave this caller waiting beside an idle copy.
    auto waiter = std::make_shared<std::promise<Instance *>>();
    handed = waiter->get_future();
    waiting_.push_back(std::move(waiter));
  }
  // Waits with the lock let go, since release needs it to hand a copy over.
  return *handed.get();
}

// With callers waiting, the copy goes straight to the one that has waited longest and does not
// pass through idle_, so a new caller cannot take it first. It follows that idle_ is empty
// whenever someone waits.
void CoreAISession::release(Instance &instance) {
  std::shared_ptr<std::promise<Instance *>> next;
  {
    const std::lock_guard guard(lock_);
    if (waiting_.empty()) {
      idle_.push_back(&instance);
      return;
    }
    next = std::move(waiting_.front());
    waiting_.pop_front();
  }
  // Resumed outside the lock.
  next->set_value(&instance);
}

// The unnamed last argument has no effect here. The Lease keeps the copy until runOn has returned
// or thrown.
std::vector<Tensor> CoreAISession::run(const TensorMap &inputs,
                                       const std::vector<std::string> &outputs,
                                       const std::optional<std::string> &) {
  const Lease lease(*this);
  return runOn(lease.instance(), inputs, outputs);
}

std::vector<Tensor> CoreAISession::runOn(Instance &instance, const TensorMap &inputs,
                                         const std::vector<std::string> &outputs) {
  // Only this run's inputs go to the function: an input it leaves out must not reach the model
  // with an earlier run's data.
  coreai::ArrayMap sent;
  for (const auto &[name, tensor] : inputs) {
    const coreai::InputDescriptor *input = descriptor_.inputDescriptor(name);
    if (input == nullptr || !input->ndArray)
      throw InferenceError::invalidTensor("the model has no tensor input '" + name + "'");
    // Looked up before the array is touched, so a refused element type leaves this copy's stored
    // arrays as they were.
    const InputConversion &conversion = inputConversion(tensor, input->ndArray->scalarType);
    // Arrays are kept by input name and reused while the shape stays the same; another shape
    // replaces the array. No lock is needed, as the Lease gives this run sole use of the instance.
    std::shared_ptr<NDArray> &array = instance.inputs[name];
    if (!array || array->shape() != tensor.shape())
      array = runtime_->makeArray(tensor.shape(), input->ndArray->scalarType);
    writeTensor(tensor, *array, conversion);
    sent.emplace(name, array);
  }
  coreai::Outputs results = instance.function->run(sent);
  std::vector<Tensor> tensors;
  tensors.reserve(outputs.size());
  for (const std::string &name : outputs) {
    const auto found = results.find(name);
    if (found == results.end() || !found->second.ndArray)
      throw InferenceError::runFailed("the model returned no '" + name + "'");
    // Taken out of the results so that this run's hold on the array ends with the loop step,
    // before the next output's buffer is allocated. As the entry is erased, a name can be asked
    // for once per run.
    const std::shared_ptr<const NDArray> array = std::move(found->second.ndArray);
    results.erase(found);
    tensors.push_back(readTensor(*array));
  }
  return tensors;
}

// The last dimension in the model's own description: 224 for [1, 3, 224, 224]. An unknown name, an
// input that is no tensor, an empty shape or a last dimension below 1 gives nullopt.
std::optional<int64_t> CoreAISession::inputWidth(const std::string &name) const {
  const coreai::InputDescriptor *input = descriptor_.inputDescriptor(name);
  if (input == nullptr || !input->ndArray || input->ndArray->shape.empty() ||
      input->ndArray->shape.back() <= 0)
    return std::nullopt;
  return input->ndArray->shape.back();
}

// A snapshot: other threads may change the count as soon as the lock is let go.
std::size_t CoreAISession::idleCount() const {
  const std::lock_guard guard(lock_);
  return idle_.size();
}

// Callers blocked in acquire; a caller leaves the count when release picks it, shortly before it
// wakes.
std::size_t CoreAISession::waitingCount() const {
  const std::lock_guard guard(lock_);
  return waiting_.size();
}

} // namespace vkl
