#include "MLRuntime/Model.hpp"

#include "MLRuntime/Float16.hpp"
#include "MLRuntime/Internal/Interpreter.hpp"
#include "MLRuntime/Internal/Mil.hpp"
#include "MLRuntime/Internal/WeightFile.hpp"
#include "MLRuntime/TestHooks.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace vkl::mlrt {

namespace {

using mil::DType;

constexpr std::array<std::string_view, 4> kComputeUnitTexts = {"cpuOnly", "cpuAndGPU",
                                                               "cpuAndNeuralEngine", "all"};
static_assert(kComputeUnitTexts.size() == static_cast<size_t>(ComputeUnits::all) + 1);

// model.mil files larger than this are refused before reading (weights live elsewhere).
constexpr std::uintmax_t kMaxProgramBytes = std::uintmax_t(1) << 31;
constexpr std::string_view kModelPathPrefix = "@model_path/";
// Opsets whose op definitions this interpreter follows.
// ios26 runs with the newest definitions known here (ios18's).
constexpr std::array<std::string_view, 5> kOpsets = {"ios15", "ios16", "ios17", "ios18", "ios26"};

ModelError error(ModelError::Kind kind, const std::string &message) {
  return ModelError(kind, message);
}

std::string readProgramText(const std::filesystem::path &folder) {
  const std::filesystem::path path = folder / "model.mil";
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec))
    throw error(ModelError::Kind::io, "model folder " + folder.string() + " does not exist");
  if (!std::filesystem::is_regular_file(path, ec))
    throw error(ModelError::Kind::io, "model.mil is missing in " + folder.string());
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxProgramBytes)
    throw error(ModelError::Kind::io, "model.mil in " + folder.string() + " cannot be read");
  std::ifstream in(path, std::ios::binary);
  std::string text(static_cast<size_t>(size), '\0');
  if (!in.read(text.data(), static_cast<std::streamsize>(size)))
    throw error(ModelError::Kind::io, "model.mil in " + folder.string() + " cannot be read");
  return text;
}

struct BlobType {
  DType dtype;
  uint32_t code;
};
// The weight blob format's data-type codes for the dtypes it can hold.
constexpr std::array<BlobType, 15> kBlobTypes = {{
    {DType::fp16, 1},
    {DType::fp32, 2},
    {DType::uint8, 3},
    {DType::int8, 4},
    {DType::bf16, 5},
    {DType::int16, 6},
    {DType::uint16, 7},
    {DType::int4, 8},
    {DType::uint1, 9},
    {DType::uint2, 10},
    {DType::uint4, 11},
    {DType::uint3, 12},
    {DType::uint6, 13},
    {DType::int32, 14},
    {DType::uint32, 15},
}};

uint32_t blobCode(DType t) {
  for (const auto &row : kBlobTypes)
    if (row.dtype == t)
      return row.code;
  return 0;
}

// Resolves BLOBFILE constants against the model folder, mapping each weight file once.
class BlobLoader {
public:
  explicit BlobLoader(std::filesystem::path folder) : folder_(std::move(folder)) {}

  Tensor operator()(const std::string &path, uint64_t offset, const mil::Type &type) {
    const std::string ref = "weight '" + path + "' offset " + std::to_string(offset);
    if (path.rfind(kModelPathPrefix, 0) != 0)
      throw error(ModelError::Kind::unsupported,
                  ref + ": paths outside @model_path are not supported");
    const std::filesystem::path relative(path.substr(kModelPathPrefix.size()));
    for (const auto &part : relative)
      if (part == ".." || relative.is_absolute())
        throw error(ModelError::Kind::invalidModel, ref + ": the path leaves the model folder");
    if (!type.isStaticShape())
      throw error(ModelError::Kind::invalidModel,
                  ref + ": type " + type.text() + " has an open dimension");
    const uint32_t code = blobCode(type.dtype);
    if (code == 0)
      throw error(ModelError::Kind::unsupported, ref + ": weights of type " +
                                                     std::string(mil::dtypeName(type.dtype)) +
                                                     " are not supported");
    auto &file = files_[relative.string()];
    if (!file)
      file = WeightFile::open(folder_ / relative, relative.string());
    const WeightFile::Blob blob = file->blob(offset);
    if (blob.dataTypeCode != code)
      throw error(ModelError::Kind::invalidModel, ref + ": blob data type code " +
                                                      std::to_string(blob.dataTypeCode) +
                                                      ", the program declares " + type.text() +
                                                      " (code " + std::to_string(code) + ")");
    Shape shape;
    for (const auto &d : type.shape)
      shape.push_back(d.size);
    const int64_t n = shapeCount(shape);
    const int bits = mil::dtypeBits(type.dtype);
    const uint64_t expected = (static_cast<uint64_t>(n) * static_cast<uint64_t>(bits) + 7) / 8;
    if (blob.sizeInBytes != expected)
      throw error(ModelError::Kind::invalidModel,
                  ref + ": blob holds " + std::to_string(blob.sizeInBytes) + " bytes, " +
                      type.text() + " needs " + std::to_string(expected));
    return convert(blob, type.dtype, shape, n, file, ref);
  }

private:
  static Tensor convert(const WeightFile::Blob &blob, DType dtype, const Shape &shape, int64_t n,
                        const std::shared_ptr<const WeightFile> &file, const std::string &ref) {
    const uint8_t *p = blob.data;
    if (dtype == DType::fp32) {
      Tensor t;
      t.dtype = dtype;
      t.shape = shape;
      if (reinterpret_cast<uintptr_t>(p) % alignof(float) == 0) {
        // Used in place: the tensor keeps the mapping alive.
        t.f = std::shared_ptr<const float>(file, reinterpret_cast<const float *>(p));
        return t;
      }
      FloatBuffer b = newFloat(dtype, shape);
      std::memcpy(b.data, p, static_cast<size_t>(n) * 4);
      return b.tensor;
    }
    if (dtype == DType::fp16 || dtype == DType::bf16) {
      FloatBuffer b = newFloat(dtype == DType::fp16 ? DType::fp16 : DType::fp32, shape);
      for (int64_t e = 0; e < n; ++e) {
        const uint16_t bits = static_cast<uint16_t>(p[2 * e] | p[2 * e + 1] << 8);
        if (dtype == DType::fp16) {
          b.data[e] = halfToFloat(bits);
        } else {
          const uint32_t wide = uint32_t(bits) << 16;
          std::memcpy(&b.data[e], &wide, 4);
        }
      }
      return b.tensor;
    }
    IntBuffer b = newInt(dtype, shape);
    const int bits = mil::dtypeBits(dtype);
    for (int64_t e = 0; e < n; ++e) {
      int64_t v = 0;
      switch (dtype) {
      case DType::uint8:
        v = p[e];
        break;
      case DType::int8:
        v = static_cast<int8_t>(p[e]);
        break;
      case DType::int16:
        v = static_cast<int16_t>(p[2 * e] | p[2 * e + 1] << 8);
        break;
      case DType::uint16:
        v = p[2 * e] | p[2 * e + 1] << 8;
        break;
      case DType::int32:
      case DType::uint32: {
        uint32_t u;
        std::memcpy(&u, p + 4 * e, 4);
        v = dtype == DType::int32 ? int64_t(static_cast<int32_t>(u)) : int64_t(u);
        if (v > 2147483647)
          throw error(ModelError::Kind::unsupported,
                      ref + ": uint32 value " + std::to_string(v) + " does not fit in 32 bits");
        break;
      }
      default: {
        // Sub-byte types, packed LSB first.
        const uint64_t bit = static_cast<uint64_t>(e) * static_cast<uint64_t>(bits);
        const uint64_t byte = bit / 8;
        uint32_t two = p[byte];
        if (byte + 1 < blob.sizeInBytes)
          two |= uint32_t(p[byte + 1]) << 8;
        v = (two >> (bit % 8)) & ((1u << bits) - 1);
        if (dtype == DType::int4 && v >= 8)
          v -= 16;
      }
      }
      b.data[e] = static_cast<int32_t>(v);
    }
    return b.tensor;
  }

  std::filesystem::path folder_;
  std::unordered_map<std::string, std::shared_ptr<const WeightFile>> files_;
};

std::optional<MultiArrayDataType> boundaryType(DType t) {
  switch (t) {
  case DType::fp16:
    return MultiArrayDataType::float16;
  case DType::fp32:
    return MultiArrayDataType::float32;
  case DType::int32:
  case DType::boolean:
    return MultiArrayDataType::int32;
  default:
    return std::nullopt;
  }
}

const mil::Value *dictEntry(const mil::Value &dict, std::string_view key) {
  if (dict.kind != mil::Value::Kind::dict)
    return nullptr;
  for (size_t k = 0; k + 1 < dict.items.size(); k += 2)
    if (!dict.items[k].strings.empty() && dict.items[k].strings[0] == key)
      return &dict.items[k + 1];
  return nullptr;
}

std::optional<std::vector<int64_t>> integerList(const mil::Value &v) {
  std::vector<int64_t> out;
  if (v.kind == mil::Value::Kind::tensor) {
    for (double d : v.numbers)
      out.push_back(static_cast<int64_t>(d));
    return out;
  }
  if (v.kind != mil::Value::Kind::list)
    return std::nullopt;
  for (const auto &item : v.items) {
    if (!item.isScalarNumber() || !(std::fabs(item.numbers[0]) < 9e15))
      return std::nullopt;
    out.push_back(static_cast<int64_t>(item.numbers[0]));
  }
  return out;
}

// The "EnumeratedShapes" entry: shape set name -> {input -> shape}. Each input gets the shapes
// the sets list for it (and its default); sets naming several inputs also bind them together.
void applyEnumeratedShapes(const mil::Value &sets, ModelDescription &d) {
  if (sets.kind != mil::Value::Kind::dict)
    throw error(ModelError::Kind::invalidModel,
                "function '" + d.functionName + "': EnumeratedShapes must map names to shapes");
  for (size_t k = 0; k + 1 < sets.items.size(); k += 2) {
    const mil::Value &set = sets.items[k + 1];
    std::map<std::string, std::vector<int64_t>, std::less<>> shapes;
    for (size_t j = 0; set.kind == mil::Value::Kind::dict && j + 1 < set.items.size(); j += 2) {
      const mil::Value &key = set.items[j];
      auto shape = integerList(set.items[j + 1]);
      FeatureDescription *input = nullptr;
      for (auto &fd : d.inputs)
        if (!key.strings.empty() && fd.name == key.strings[0])
          input = &fd;
      if (!input || !shape || shape->size() != input->multiArrayConstraint.shape.size())
        throw error(ModelError::Kind::invalidModel,
                    "function '" + d.functionName +
                        "': an enumerated shape names no input or has the wrong rank");
      auto &listed = input->multiArrayConstraint.enumeratedShapes;
      if (std::find(listed.begin(), listed.end(), *shape) == listed.end())
        listed.push_back(*shape);
      shapes.emplace(input->name, *shape);
    }
    if (shapes.empty())
      throw error(ModelError::Kind::invalidModel,
                  "function '" + d.functionName + "': an enumerated shape set is empty");
    d.enumeratedShapeSets.push_back(std::move(shapes));
  }
  for (auto &fd : d.inputs) {
    auto &c = fd.multiArrayConstraint;
    if (c.enumeratedShapes.empty())
      continue;
    // The default is always accepted; enumerated inputs have no ranges.
    if (std::find(c.enumeratedShapes.begin(), c.enumeratedShapes.end(), c.shape) ==
        c.enumeratedShapes.end())
      c.enumeratedShapes.insert(c.enumeratedShapes.begin(), c.shape);
    c.sizeRanges.clear();
  }
}

// The "DefaultShapes", "RangeDims" and "EnumeratedShapes" entries of a function's
// FlexibleShapeInformation, by input name. Entries of other forms are ignored: open dimensions
// then accept any size.
void applyFlexibleShapes(const mil::Function &f, ModelDescription &d) {
  std::vector<FeatureDescription> &inputs = d.inputs;
  const mil::Value *info = nullptr;
  for (const auto &[key, value] : f.attributes)
    if (key == "FlexibleShapeInformation")
      info = &value;
  if (!info || info->kind != mil::Value::Kind::tuple)
    return;
  const mil::Value *enumerated = nullptr;
  for (const auto &entry : info->items) {
    if (entry.kind != mil::Value::Kind::tuple || entry.items.size() != 2 ||
        entry.items[0].strings.empty())
      continue;
    const std::string &what = entry.items[0].strings[0];
    if (what == "EnumeratedShapes")
      enumerated = &entry.items[1];
    for (auto &input : inputs) {
      const mil::Value *v = dictEntry(entry.items[1], input.name);
      if (!v)
        continue;
      auto &c = input.multiArrayConstraint;
      if (what == "DefaultShapes") {
        auto shape = integerList(*v);
        if (shape && shape->size() == c.shape.size())
          c.shape = *shape;
      } else if (what == "RangeDims" && v->kind == mil::Value::Kind::list &&
                 v->items.size() == c.shape.size()) {
        std::vector<SizeRange> ranges;
        for (const auto &pair : v->items) {
          auto bounds = integerList(pair);
          if (!bounds || bounds->size() != 2)
            return;
          ranges.push_back({(*bounds)[0], (*bounds)[1]});
        }
        c.sizeRanges = ranges;
      }
    }
  }
  if (enumerated)
    applyEnumeratedShapes(*enumerated, d);
}

ModelDescription describe(const mil::Program &program, const mil::Function &f,
                          const std::string &defaultName) {
  ModelDescription d;
  d.functionName = f.name;
  d.defaultFunctionName = defaultName;
  for (const auto &fn : program.functions)
    d.functionNames.push_back(fn.name);
  for (const auto &input : f.inputs) {
    if (input.type.kind == mil::Type::Kind::state)
      throw error(ModelError::Kind::unsupported,
                  "function '" + f.name + "': state input '" + input.name + "' is not supported");
    auto type =
        input.type.kind == mil::Type::Kind::tensor ? boundaryType(input.type.dtype) : std::nullopt;
    if (!type || input.type.dtype == DType::boolean)
      throw error(ModelError::Kind::unsupported, "function '" + f.name + "': input '" + input.name +
                                                     "' of type " + input.type.text() +
                                                     " is not supported");
    FeatureDescription fd;
    fd.name = input.name;
    fd.multiArrayConstraint.dataType = *type;
    bool open = false;
    for (const auto &dim : input.type.shape) {
      fd.multiArrayConstraint.shape.push_back(dim.isOpen() ? 1 : dim.size);
      open = open || dim.isOpen();
    }
    if (open)
      for (const auto &dim : input.type.shape)
        fd.multiArrayConstraint.sizeRanges.push_back(dim.isOpen() ? SizeRange{1, -1}
                                                                  : SizeRange{dim.size, dim.size});
    d.inputs.push_back(std::move(fd));
  }
  applyFlexibleShapes(f, d);
  return d;
}

// Every prediction's bookkeeping: the failure hook and the in-flight count.
std::mutex &hookMutex() {
  static std::mutex m;
  return m;
}
testing::PredictionFailureHook &hookSlot() {
  static testing::PredictionFailureHook hook;
  return hook;
}

// Threads of asynchronous predictions; joined when the process ends so none outlives the
// runtime's statics.
class AsyncThreads {
public:
  void start(std::function<void()> job) {
    std::vector<std::thread> finished;
    {
      std::lock_guard lock(mutex_);
      for (auto it = running_.begin(); it != running_.end();) {
        if (std::find(done_.begin(), done_.end(), it->get_id()) != done_.end()) {
          done_.erase(std::find(done_.begin(), done_.end(), it->get_id()));
          finished.push_back(std::move(*it));
          it = running_.erase(it);
        } else {
          ++it;
        }
      }
      running_.emplace_back([this, job = std::move(job)] {
        job();
        std::lock_guard lock(mutex_);
        done_.push_back(std::this_thread::get_id());
      });
    }
    for (auto &t : finished)
      t.join();
  }
  ~AsyncThreads() {
    std::vector<std::thread> all;
    {
      std::lock_guard lock(mutex_);
      all.swap(running_);
    }
    for (auto &t : all)
      t.join();
  }

private:
  std::mutex mutex_;
  std::vector<std::thread> running_;
  std::vector<std::thread::id> done_;
};

AsyncThreads &asyncThreads() {
  static AsyncThreads threads;
  return threads;
}

Tensor readInput(const FeatureDescription &fd, DType declared, const MultiArray &array) {
  const auto &c = fd.multiArrayConstraint;
  const std::string what = "input '" + fd.name + "'";
  const bool wantInt = c.dataType == MultiArrayDataType::int32;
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
    roundIfHalf(declared, b.data, n);
  }
  return b.tensor;
}

// Writes `t` into `array` (same shape; the array's type), row by row when the last stride is 1.
void writeOutput(const Tensor &t, MultiArray &array) {
  const int64_t n = t.count();
  if (n == 0)
    return;
  const size_t r = t.shape.size();
  const int64_t rowLength = r ? t.shape[r - 1] : 1;
  const bool rows = r == 0 || array.strides()[r - 1] == 1;
  void *base = array.dataPointer();
  for (int64_t start = 0; start < n; start += rows ? rowLength : 1) {
    const int64_t at = array.storageOffset(start);
    const int64_t len = rows ? rowLength : 1;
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

// Inputs bound together by enumerated shape sets must match one set, or all be at their
// defaults; each input alone was already checked against its own list.
void checkShapeSet(const ModelDescription &d, const FeatureDictionary &inputs) {
  if (d.enumeratedShapeSets.empty())
    return;
  auto shapeOf = [&](const std::string &name) { return inputs.find(name)->second.shape(); };
  auto matches = [&](const auto &set) {
    for (const auto &[name, shape] : set)
      if (shapeOf(name) != shape)
        return false;
    return true;
  };
  bool allDefault = true;
  for (const auto &fd : d.inputs)
    if (!fd.multiArrayConstraint.enumeratedShapes.empty())
      allDefault = allDefault && shapeOf(fd.name) == fd.multiArrayConstraint.shape;
  if (allDefault)
    return;
  std::string allowed;
  for (const auto &set : d.enumeratedShapeSets) {
    if (matches(set))
      return;
    std::string text;
    for (const auto &[name, shape] : set)
      text += (text.empty() ? "" : ", ") + name + " " + shapeText(shape);
    allowed += (allowed.empty() ? "" : " | ") + text;
  }
  std::string given;
  for (const auto &fd : d.inputs)
    if (!fd.multiArrayConstraint.enumeratedShapes.empty())
      given += (given.empty() ? "" : ", ") + fd.name + " " + shapeText(shapeOf(fd.name));
  throw error(ModelError::Kind::featureType,
              "inputs " + given + " match no enumerated shape set; the model accepts " + allowed);
}

} // namespace

std::string_view textValue(ComputeUnits units) {
  return kComputeUnitTexts[static_cast<size_t>(units)];
}

bool MultiArrayConstraint::allows(const std::vector<int64_t> &candidate) const {
  if (!enumeratedShapes.empty())
    return std::find(enumeratedShapes.begin(), enumeratedShapes.end(), candidate) !=
           enumeratedShapes.end();
  if (candidate.size() != shape.size())
    return false;
  for (size_t k = 0; k < candidate.size(); ++k) {
    if (sizeRanges.empty()) {
      if (candidate[k] != shape[k])
        return false;
    } else {
      const SizeRange &range = sizeRanges[k];
      if (candidate[k] < range.lower || (range.upper >= 0 && candidate[k] > range.upper))
        return false;
    }
  }
  return true;
}

std::string MultiArrayConstraint::allowedText() const {
  if (!enumeratedShapes.empty()) {
    std::string s;
    for (size_t k = 0; k < enumeratedShapes.size(); ++k)
      s += (k ? " | " : "") + shapeText(enumeratedShapes[k]);
    return s;
  }
  if (sizeRanges.empty())
    return shapeText(shape);
  std::string s = "[";
  for (size_t k = 0; k < sizeRanges.size(); ++k)
    s += (k ? ", " : "") + std::to_string(sizeRanges[k].lower) + "..." +
         (sizeRanges[k].upper < 0 ? "" : std::to_string(sizeRanges[k].upper));
  return s + "]";
}

const FeatureDescription *ModelDescription::input(std::string_view name) const {
  for (const auto &f : inputs)
    if (f.name == name)
      return &f;
  return nullptr;
}

const FeatureDescription *ModelDescription::output(std::string_view name) const {
  for (const auto &f : outputs)
    if (f.name == name)
      return &f;
  return nullptr;
}

struct Model::Implementation {
  std::filesystem::path folder;
  ModelConfiguration configuration;
  ModelDescription description;
  CompiledFunction function;
  mutable std::atomic<int> inFlight{0};

  FeatureDictionary predict(const FeatureDictionary &inputs, const PredictionOptions &options,
                            bool asynchronous) const {
    const int others = inFlight.fetch_add(1);
    struct Leave {
      std::atomic<int> &count;
      ~Leave() { count.fetch_sub(1); }
    } leave{inFlight};
    testing::PredictionFailureHook hook;
    {
      std::lock_guard lock(hookMutex());
      hook = hookSlot();
    }
    if (hook && hook({folder, description.functionName, others, asynchronous}))
      throw error(ModelError::Kind::prediction, "prediction failed on demand");

    for (const auto &[name, backing] : options.outputBackings) {
      const FeatureDescription *out = description.output(name);
      if (!out)
        throw error(ModelError::Kind::featureType, "output backing '" + name +
                                                       "' names no output of function '" +
                                                       description.functionName + "'");
      if (backing.dataType() != out->multiArrayConstraint.dataType)
        throw error(ModelError::Kind::featureType,
                    "output backing '" + name + "' is " +
                        std::string(textValue(backing.dataType())) + ", the output is " +
                        std::string(textValue(out->multiArrayConstraint.dataType)));
      const auto &declared = out->multiArrayConstraint.shape;
      if (std::find(declared.begin(), declared.end(), -1) == declared.end() &&
          backing.shape() != declared)
        throw error(ModelError::Kind::featureType, "output backing '" + name + "' has shape " +
                                                       shapeText(backing.shape()) +
                                                       ", the output is " + shapeText(declared));
    }

    std::vector<Tensor> values;
    for (size_t k = 0; k < description.inputs.size(); ++k) {
      const FeatureDescription &fd = description.inputs[k];
      auto it = inputs.find(fd.name);
      if (it == inputs.end())
        throw error(ModelError::Kind::featureType, "input '" + fd.name + "' is missing");
      values.push_back(readInput(fd, function.inputs[k].type.dtype, it->second));
    }
    checkShapeSet(description, inputs);
    std::vector<Tensor> results = runFunction(function, std::move(values));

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
        MultiArray array = backing->second;
        writeOutput(t, array);
        out.insert_or_assign(fd.name, array);
      } else if (out.find(fd.name) == out.end()) {
        MultiArray array(t.shape, fd.multiArrayConstraint.dataType);
        writeOutput(t, array);
        out.insert_or_assign(fd.name, array);
      }
    }
    return out;
  }
};

std::shared_ptr<Model> Model::load(const std::filesystem::path &folder,
                                   const ModelConfiguration &configuration) {
  auto impl = std::make_shared<Implementation>();
  impl->folder = folder;
  impl->configuration = configuration;
  const std::string text = readProgramText(folder);
  const mil::Program program = mil::parseProgram(text);
  if (program.functions.empty())
    throw error(ModelError::Kind::invalidModel, "model.mil defines no function");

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
  for (const auto &f : program.functions) {
    if (f.name == wanted) {
      if (chosen)
        throw error(ModelError::Kind::invalidModel,
                    "model.mil defines function '" + wanted + "' twice");
      chosen = &f;
    }
  }
  if (!chosen)
    throw error(ModelError::Kind::parameters, "the model has no function named '" + wanted + "'");
  if (std::find(kOpsets.begin(), kOpsets.end(), chosen->opset) == kOpsets.end())
    throw error(ModelError::Kind::unsupported, "function '" + chosen->name + "' uses opset '" +
                                                   chosen->opset + "', which is not supported");
  impl->description = describe(program, *chosen, defaultName);
  BlobLoader blobs(folder);
  impl->function = compileFunction(*chosen, std::ref(blobs));
  for (const auto &output : impl->function.outputs) {
    FeatureDescription fd;
    fd.name = output.name;
    fd.multiArrayConstraint.dataType = *boundaryType(output.type.dtype);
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

FeatureDictionary Model::prediction(const FeatureDictionary &inputs,
                                    const PredictionOptions &options) const {
  return implementation_->predict(inputs, options, false);
}

void Model::prediction(FeatureDictionary inputs, PredictionOptions options,
                       Completion completion) const {
  auto impl = implementation_;
  asyncThreads().start([impl, inputs = std::move(inputs), options = std::move(options),
                        completion = std::move(completion)]() mutable {
    FeatureDictionary outputs;
    std::exception_ptr failure;
    try {
      outputs = impl->predict(inputs, options, true);
    } catch (...) {
      failure = std::current_exception();
    }
    try {
      completion(std::move(outputs), failure);
    } catch (...) {
      // A throwing completion has nobody left to report to; it must not end the process.
    }
  });
}

std::future<FeatureDictionary> Model::predictionAsync(FeatureDictionary inputs,
                                                      PredictionOptions options) const {
  auto promise = std::make_shared<std::promise<FeatureDictionary>>();
  auto future = promise->get_future();
  prediction(std::move(inputs), std::move(options),
             [promise](FeatureDictionary outputs, std::exception_ptr failure) {
               if (failure)
                 promise->set_exception(failure);
               else
                 promise->set_value(std::move(outputs));
             });
  return future;
}

namespace testing {

void setPredictionFailureHook(PredictionFailureHook hook) {
  std::lock_guard lock(hookMutex());
  hookSlot() = std::move(hook);
}

bool failWhenConcurrent(const PredictionAttempt &attempt) { return attempt.othersInFlight > 0; }

} // namespace testing

} // namespace vkl::mlrt
