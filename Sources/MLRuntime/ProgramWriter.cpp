/*
 * Builds a model program as text plus a weight file in memory, then writes both to a folder.
 * Function adders check and format their input at once and store finished text fragments;
 * Function::text() joins these into one function and Program::milText() joins the functions. Large
 * constants go instead through Program::appendBlob into a single byte buffer shared by the
 * program's functions, and the statement keeps just the returned offset. Statements, parameters
 * and outputs appear in the order they were added, as nothing reorders them later. Disk is touched
 * only in Program::write and writeFiles.
 */
#include "MLRuntime/ProgramWriter.hpp"

#include "MLRuntime/Float16.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace vkl::mlrt::programwriter {

namespace {

// These codes repeat the fp16, fp32 and int32 entries of the table in Program::blob, so both
// places must change together.
constexpr uint32_t kFloat16Code = 1;
constexpr uint32_t kFloat32Code = 2;
constexpr uint32_t kInt32Code = 14;
// Must agree with the weights/weight.bin path that writeFiles creates below the model folder.
constexpr const char *kWeightPath = "@model_path/weights/weight.bin";

std::string dtypeText(DType t) {
  switch (t) {
  case DType::fp16:
    return "fp16";
  case DType::fp32:
    return "fp32";
  case DType::int32:
    return "int32";
  case DType::boolean:
    return "bool";
  }
  // Reached only for a value outside the enumerators; the switch has no default.
  return "";
}

std::string list(const std::vector<std::string> &items) {
  std::string s;
  for (size_t k = 0; k < items.size(); ++k)
    s += (k ? ", " : "") + items[k];
  return s;
}

// Gives "[1, 4]" for {1, 4} and "[]" for an empty vector. Negative numbers are kept as they are,
// unlike in TensorType::text(), which turns them into "?".
std::string integers(const std::vector<int64_t> &values) {
  std::vector<std::string> items;
  for (int64_t v : values)
    items.push_back(std::to_string(v));
  return "[" + list(items) + "]";
}

// C99 hexadecimal floating point, as the compiler writes float literals.
std::string hexFloat(double v) {
  // NaN and infinity are settled before "%a", whose spelling of them can carry a sign ("-nan") or
  // differ between C libraries.
  if (std::isnan(v))
    return "nan";
  if (std::isinf(v))
    return v < 0 ? "-inf" : "inf";
  // The longest finite double in this form, such as -0x1.fffffffffffffp+1023, takes 24 characters,
  // so 64 bytes leave ample room.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%a", v);
  return buffer;
}

std::string quoted(const std::string &s) {
  std::string out = "\"";
  for (char c : s) {
    // Only the quote and the backslash are escaped; other characters, newlines included, pass
    // through unchanged.
    if (c == '"' || c == '\\')
      out += '\\';
    out += c;
  }
  return out + "\"";
}

// Leaves the bracket open on purpose: the caller appends either "];" or ", val = ...];".
std::string nameAttribute(const std::string &name) {
  return "[name = string(" + quoted(name) + ")";
}

// An empty shape gives 1, so a scalar constant needs exactly one value. A shape with one open
// dimension, such as {-1, 4}, gives -4, which no value count equals, so the constant adders reject
// it.
int64_t count(const std::vector<int64_t> &shape) {
  int64_t n = 1;
  for (int64_t d : shape)
    n *= d;
  return n;
}

void writeBytes(const std::filesystem::path &path, const void *data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char *>(data), static_cast<std::streamsize>(size));
  // A failed open leaves the stream in a failed state and turns write into a no-op, so this one
  // test covers both cases.
  if (!out)
    throw std::runtime_error("cannot write " + path.string());
}

// Stores the low byte first whatever the host's byte order. The buffer must already reach at + 4,
// since nothing here grows it.
void putU32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k)
    b[at + k] = static_cast<uint8_t>(v >> (8 * k));
}
void putU64(std::vector<uint8_t> &b, size_t at, uint64_t v) {
  for (int k = 0; k < 8; ++k)
    b[at + k] = static_cast<uint8_t>(v >> (8 * k));
}

} // namespace

float roundedToHalf(float value) { return mlrt::roundToHalf(value); }

std::string TensorType::text() const {
  if (shape.empty())
    return dtypeText(dtype);
  std::vector<std::string> dims;
  for (int64_t d : shape)
    dims.push_back(d < 0 ? "?" : std::to_string(d));
  return "tensor<" + dtypeText(dtype) + ", [" + list(dims) + "]>";
}

Arg Arg::tuple(const std::vector<std::string> &variables) {
  Arg a;
  a.text = "(" + list(variables) + ")";
  return a;
}
Arg Arg::literal(std::string milText) {
  Arg a;
  a.text = std::move(milText);
  return a;
}

std::string Function::input(const std::string &name, const TensorType &type) {
  params_.push_back(type.text() + " " + name);
  return name;
}

// For "x" with default {1, 4} and ranges {1, 8} and {4, 4}, this stores {"x", [1, 4]} and {"x",
// [[1, 8], [4, 4]]}. The number of ranges is not compared with the rank, so the caller keeps them
// equal.
void Function::flexibleInput(const std::string &name, std::vector<int64_t> defaultShape,
                             std::vector<std::pair<int64_t, int64_t>> ranges) {
  flexibleDefaults_.push_back("{" + quoted(name) + ", " + integers(defaultShape) + "}");
  std::vector<std::string> pairs;
  for (const auto &[lo, hi] : ranges)
    pairs.push_back(integers({lo, hi}));
  flexibleRanges_.push_back("{" + quoted(name) + ", [" + list(pairs) + "]}");
}

void Function::enumeratedShapes(
    std::vector<std::pair<std::string, std::vector<int64_t>>> defaults,
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::vector<int64_t>>>>>
        sets) {
  for (const auto &[input, shape] : defaults)
    enumeratedDefaults_.push_back("{" + quoted(input) + ", " + integers(shape) + "}");
  for (const auto &[setName, shapes] : sets) {
    std::vector<std::string> entries;
    for (const auto &[input, shape] : shapes)
      entries.push_back("{" + quoted(input) + ", " + integers(shape) + "}");
    enumeratedSets_.push_back("{" + quoted(setName) + ", {" + list(entries) + "}}");
  }
}

// Both checks run before anything is stored, so a rejected constant leaves neither a blob record
// nor a statement behind.
std::string Function::constant(const std::string &name, const TensorType &type,
                               const std::vector<float> &values, Storage storage) {
  if (type.dtype != DType::fp16 && type.dtype != DType::fp32)
    throw std::invalid_argument("float constant '" + name + "' needs an fp16 or fp32 type");
  if (static_cast<int64_t>(values.size()) != count(type.shape))
    throw std::invalid_argument("constant '" + name + "' has the wrong number of values");
  // With automatic storage 9 values stay inline and 10 go to the blob file.
  const bool toBlob =
      storage == Storage::blob || (storage == Storage::automatic && values.size() >= kInlineLimit);
  std::string value;
  if (toBlob) {
    std::vector<uint8_t> bytes;
    if (type.dtype == DType::fp16) {
      for (float v : values) {
        const uint16_t h = mlrt::floatToHalf(v);
        // Low byte first, then the high byte: 1.0 is 0x3C00 as a half and is stored as 00 3C.
        bytes.push_back(static_cast<uint8_t>(h));
        bytes.push_back(static_cast<uint8_t>(h >> 8));
      }
    } else {
      bytes.resize(values.size() * 4);
      std::memcpy(bytes.data(), values.data(), bytes.size());
    }
    const uint64_t offset =
        program_->appendBlob(type.dtype == DType::fp16 ? kFloat16Code : kFloat32Code, bytes);
    // Lets blobOffsetOf find the record by name, so that another function can reference it through
    // blobConstant.
    blobOffsets_.emplace_back(name, offset);
    value = type.text() + "(BLOBFILE(path = string(" + quoted(kWeightPath) + "), offset = uint64(" +
            std::to_string(offset) + ")))";
  } else {
    std::vector<std::string> items;
    // Rounding to half first makes the text show the value an fp16 blob would hold: 0.1 is written
    // as 0x1.998p-4, not with its full float digits.
    for (float v : values)
      items.push_back(hexFloat(type.dtype == DType::fp16 ? roundedToHalf(v) : v));
    // Rank 0 has no brackets, as in fp32(0x1p+0). items[0] exists because the count check demanded
    // exactly one value.
    value = type.shape.empty() ? type.text() + "(" + items[0] + ")"
                               : type.text() + "([" + list(items) + "])";
  }
  lines_.push_back(type.text() + " " + name + " = const()" + nameAttribute(name) +
                   ", val = " + value + "];");
  return name;
}

std::string Function::intConstant(const std::string &name, const TensorType &type,
                                  const std::vector<int32_t> &values, Storage storage) {
  if (type.dtype != DType::int32 && type.dtype != DType::boolean)
    throw std::invalid_argument("integer constant '" + name + "' needs an int32 or bool type");
  if (static_cast<int64_t>(values.size()) != count(type.shape))
    throw std::invalid_argument("constant '" + name + "' has the wrong number of values");
  // Bool values stay inline even when the caller asks for blob storage.
  const bool toBlob = type.dtype == DType::int32 &&
                      (storage == Storage::blob ||
                       (storage == Storage::automatic && values.size() >= kInlineLimit));
  if (toBlob) {
    std::vector<uint8_t> bytes(values.size() * 4);
    std::memcpy(bytes.data(), values.data(), bytes.size());
    const uint64_t offset = program_->appendBlob(kInt32Code, bytes);
    blobOffsets_.emplace_back(name, offset);
    return blobConstant(name, type, offset);
  }
  std::vector<std::string> items;
  // Any nonzero value counts as true for a bool type.
  for (int32_t v : values)
    items.push_back(type.dtype == DType::boolean ? (v ? "true" : "false") : std::to_string(v));
  const std::string value = type.shape.empty() ? type.text() + "(" + items[0] + ")"
                                               : type.text() + "([" + list(items) + "])";
  lines_.push_back(type.text() + " " + name + " = const()" + nameAttribute(name) +
                   ", val = " + value + "];");
  return name;
}

// An empty shape makes the type text bare, so scalar("axis", 1) becomes: int32 axis = const()[name
// = string("axis"), val = int32(1)];
std::string Function::scalar(const std::string &name, int32_t value) {
  return intConstant(name, int32({}), {value});
}
std::string Function::scalar(const std::string &name, float value, DType dtype) {
  return constant(name, TensorType{dtype, {}}, std::vector<float>{value}, Storage::inlined);
}
std::string Function::scalar(const std::string &name, bool value) {
  return intConstant(name, boolean({}), {value ? 1 : 0});
}
// Builds its line directly because DType has no string member for TensorType to print.
std::string Function::scalar(const std::string &name, const std::string &value) {
  lines_.push_back("string " + name + " = const()" + nameAttribute(name) + ", val = string(" +
                   quoted(value) + ")];");
  return name;
}

// The offset must be that of a record's metadata, as appendBlob and blobOffsetOf return it, and
// the record's element type and size must fit `type`; neither is checked here.
std::string Function::blobConstant(const std::string &name, const TensorType &type,
                                   uint64_t offset) {
  lines_.push_back(type.text() + " " + name + " = const()" + nameAttribute(name) +
                   ", val = " + type.text() + "(BLOBFILE(path = string(" + quoted(kWeightPath) +
                   "), offset = uint64(" + std::to_string(offset) + ")))];");
  return name;
}

// Searches only the constants this function itself wrote, so ask the function that created the
// constant. If a name was used twice, the first record wins.
uint64_t Function::blobOffsetOf(const std::string &name) const {
  for (const auto &[n, offset] : blobOffsets_)
    if (n == name)
      return offset;
  throw std::invalid_argument("'" + name + "' is not a blob constant");
}

std::string Function::op(const std::string &type,
                         std::vector<std::pair<std::string, Arg>> arguments,
                         const std::string &output, const TensorType &outputType) {
  return op(type, std::move(arguments), {{output, outputType}})[0];
}

std::vector<std::string>
Function::op(const std::string &type, std::vector<std::pair<std::string, Arg>> arguments,
             const std::vector<std::pair<std::string, TensorType>> &outputs) {
  // The caller's argument order doesn't matter: {x, weight} is written as "weight = w, x = x".
  // Comparison is by character code, so uppercase sorts before lowercase.
  std::sort(arguments.begin(), arguments.end(),
            [](const auto &a, const auto &b) { return a.first < b.first; });
  std::vector<std::string> args, outs, names;
  for (const auto &[name, arg] : arguments)
    args.push_back(name + " = " + arg.text);
  for (const auto &[name, t] : outputs) {
    outs.push_back(t.text() + " " + name);
    names.push_back(name);
  }
  // The op is named after its first output, or after its type when it has none.
  lines_.push_back(list(outs) + " = " + type + "(" + list(args) + ")" +
                   nameAttribute(outputs.empty() ? type : outputs[0].first) + "];");
  return names;
}

// The match is exact, and an opset not in this list is treated as one that takes constexpr inputs
// as arguments.
bool Function::writesConstexprAttributes() const {
  for (const char *old : {"ios15", "ios16", "ios17", "CoreML5", "CoreML6", "CoreML7"})
    if (opset_ == old)
      return true;
  return false;
}

std::string Function::constexprOp(const std::string &type,
                                  std::vector<std::pair<std::string, Arg>> inputs,
                                  const std::string &output, const TensorType &outputType) {
  if (!writesConstexprAttributes())
    return op(type, std::move(inputs), output, outputType);
  // Sorted here because this branch bypasses op(), which sorts for the other one.
  std::sort(inputs.begin(), inputs.end(),
            [](const auto &a, const auto &b) { return a.first < b.first; });
  // Each entry ends in a comma and space, which is why the name attribute can follow directly,
  // even with no inputs.
  std::string attributes;
  for (const auto &[name, arg] : inputs)
    attributes += name + " = " + arg.text + ", ";
  lines_.push_back(outputType.text() + " " + output + " = " + type + "()[" + attributes +
                   "name = string(" + quoted(output) + ")];");
  return output;
}

void Function::rawStatement(const std::string &line) { lines_.push_back(line); }

void Function::output(const std::string &name) { outputs_.push_back(name); }

// Adds the flexible-shape attributes only if something was declared, and leaves the function
// unchanged, so it can be called again after more statements are added.
std::string Function::text() const {
  std::string s = "    func " + name_ + "<" + opset_ + ">(" + list(params_) + ")";
  if (!flexibleDefaults_.empty())
    s += " [FlexibleShapeInformation = tuple<tuple<string, dict<string, tensor<int32, [?]>>>, "
         "tuple<string, dict<string, list<tensor<int32, [2]>, ?>>>>(((\"DefaultShapes\", {" +
         list(flexibleDefaults_) + "}), (\"RangeDims\", {" + list(flexibleRanges_) + "})))]";
  if (!enumeratedDefaults_.empty())
    s += " [FlexibleShapeInformation = tuple<tuple<string, dict<string, tensor<int32, [?]>>>, "
         "tuple<string, dict<string, dict<string, tensor<int32, [?]>>>>>(((\"DefaultShapes\", {" +
         list(enumeratedDefaults_) + "}), (\"EnumeratedShapes\", {" + list(enumeratedSets_) +
         "})))]";
  s += " {\n";
  for (const auto &line : lines_)
    s += "            " + line + "\n";
  s += "        } -> (" + list(outputs_) + ");\n";
  return s;
}

// The opset counts only when the function is created; a later call with the same name returns the
// existing function and ignores its argument.
Function &Program::function(const std::string &name, const std::string &opset) {
  for (auto &f : functions_)
    if (f->name() == name)
      return *f;
  // Holding functions by pointer keeps references returned earlier valid when the vector grows.
  // Plain new is needed because the constructor is private and open to Program as a friend, but
  // not to std::make_unique.
  functions_.push_back(std::unique_ptr<Function>(new Function(*this, name, opset)));
  return *functions_.back();
}

std::string Program::milText() const {
  std::string s = "program(1.3)\n[buildInfo = dict<string, string>({{\"coremlc-component-MIL\", "
                  "\"3405.2.1\"}, {\"coremlc-version\", \"3404.23.1\"}, "
                  "{\"coremltools-version\", \"9.0\"}})]\n{\n";
  for (const auto &f : functions_)
    s += f->text();
  return s + "}\n";
}

// A record is 64 bytes of metadata followed by the data, padded with zeros to a multiple of 64.
// For a first blob of 24 bytes, the metadata starts at 64, the data at 128, and the buffer ends at
// 192, where the next record begins.
uint64_t Program::appendBlob(uint32_t dataTypeCode, const std::vector<uint8_t> &bytes) {
  // The first 64 bytes are the file header, created with the first blob, so a program without
  // blobs keeps an empty buffer and gets no weight file.
  if (blob_.empty())
    blob_.assign(64, 0);
  const uint64_t offset = blob_.size();
  const uint64_t data = offset + 64;
  const uint64_t end = (data + bytes.size() + 63) / 64 * 64;
  blob_.resize(end, 0);
  putU32(blob_, offset, 0xDEADBEEFu);
  putU32(blob_, offset + 4, dataTypeCode);
  // Records the size without padding, so a reader can tell data from filler.
  putU64(blob_, offset + 8, bytes.size());
  putU64(blob_, offset + 16, data);
  std::copy(bytes.begin(), bytes.end(), blob_.begin() + static_cast<std::ptrdiff_t>(data));
  // The header's first word counts the records; it is read back and raised by one on each append.
  uint32_t blobs = 0;
  std::memcpy(&blobs, blob_.data(), 4);
  putU32(blob_, 0, blobs + 1);
  putU32(blob_, 4, 2);
  return offset;
}

Arg Program::blob(const std::string &dtype, const std::vector<int64_t> &shape,
                  const std::vector<uint8_t> &bytes) {
  // The weight file's data-type codes.
  static const std::pair<const char *, uint32_t> kCodes[] = {
      {"fp16", 1},   {"fp32", 2},   {"uint8", 3},  {"int8", 4},   {"bf16", 5},
      {"int16", 6},  {"uint16", 7}, {"int4", 8},   {"uint1", 9},  {"uint2", 10},
      {"uint4", 11}, {"uint3", 12}, {"uint6", 13}, {"int32", 14}, {"uint32", 15},
  };
  // No entry in the table uses 0, so it marks an unknown type name.
  uint32_t code = 0;
  for (const auto &[name, c] : kCodes)
    if (dtype == name)
      code = c;
  if (code == 0)
    throw std::invalid_argument("the weight file holds no '" + dtype + "' values");
  // Checking the type first means a rejected call adds no record. The byte count is not compared
  // with the shape, so the caller must pack the elements to match.
  const uint64_t offset = appendBlob(code, bytes);
  return Arg::literal("tensor<" + dtype + ", " + integers(shape) + ">(BLOBFILE(path = string(" +
                      quoted(kWeightPath) + "), offset = uint64(" + std::to_string(offset) + ")))");
}

void Program::write(const std::filesystem::path &folder) const {
  writeFiles(folder, milText(), blob_);
}

// Writes text and bytes as given, without checking that the offsets in the text exist in the blob.
void Program::writeFiles(const std::filesystem::path &folder, const std::string &milText,
                         const std::vector<uint8_t> &weightBlob) {
  std::filesystem::create_directories(folder);
  writeBytes(folder / "model.mil", milText.data(), milText.size());
  if (!weightBlob.empty()) {
    std::filesystem::create_directories(folder / "weights");
    writeBytes(folder / "weights" / "weight.bin", weightBlob.data(), weightBlob.size());
  }
}

} // namespace vkl::mlrt::programwriter
