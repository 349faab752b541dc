#pragma once

// Writes compiled-model folders ("name.mlmodelc/"): a model.mil in the compiler's
// grammar (type-first headers, keyword arguments in alphabetical order, every constant a named
// const op, hexadecimal float literals) and, when a constant goes to the blob file, a
// weights/weight.bin in the blob storage layout (version 2, 64-byte aligned records).
//
//   vkl::mlrt::programwriter::Program program;
//   auto &main = program.function("main");
//   auto x = main.input("x", fp32({1, 4}));
//   auto w = main.constant("w", fp16({3, 4}), weights);           // fp16 blob
//   auto y = main.op("linear", {{"x", x}, {"weight", w}}, "y", fp16({1, 3}));
//   main.output(y);
//   program.write(folder / "model.mlmodelc");

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vkl::mlrt::programwriter {

enum class DType { fp16, fp32, int32, boolean };

// A tensor type. A dimension of -1 is written "?" (an open, flexible dimension).
struct TensorType {
  DType dtype = DType::fp32;
  std::vector<int64_t> shape;
  // "tensor<fp16, [1, 4]>", or the bare scalar type ("fp32") for rank 0.
  std::string text() const;
};
inline TensorType fp16(std::vector<int64_t> shape) { return {DType::fp16, std::move(shape)}; }
inline TensorType fp32(std::vector<int64_t> shape) { return {DType::fp32, std::move(shape)}; }
inline TensorType int32(std::vector<int64_t> shape) { return {DType::int32, std::move(shape)}; }
inline TensorType boolean(std::vector<int64_t> shape) { return {DType::boolean, std::move(shape)}; }

// An op argument: a variable name, a tuple of variable names, or an inline literal in MIL text.
struct Arg {
  Arg(const std::string &variable) : text(variable) {}
  Arg(const char *variable) : text(variable) {}
  // A tuple of variables, as concat and stack take their `values`.
  static Arg tuple(const std::vector<std::string> &variables);
  static Arg literal(std::string milText);
  std::string text;

private:
  Arg() = default;
};

// Where a float constant's values go.
enum class Storage {
  automatic, // the blob file from kInlineLimit elements on, inline below
  inlined,
  blob,
};
inline constexpr size_t kInlineLimit = 10;

class Program;

// One function of a program. Every adder returns the variable name it defined.
class Function {
public:
  const std::string &name() const { return name_; }

  // An input of the function header.
  std::string input(const std::string &name, const TensorType &type);
  // Declares the input flexible (FlexibleShapeInformation): a default shape and one
  // [lower, upper] range per axis (upper -1: unbounded). The input's type should use -1 dims.
  void flexibleInput(const std::string &name, std::vector<int64_t> defaultShape,
                     std::vector<std::pair<int64_t, int64_t>> ranges);
  // Declares enumerated shapes: named shape sets, each giving every listed input one shape, and
  // the inputs' default shapes. Written as FlexibleShapeInformation's "EnumeratedShapes" entry.
  void enumeratedShapes(
      std::vector<std::pair<std::string, std::vector<int64_t>>> defaults,
      std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::vector<int64_t>>>>>
          sets);

  // Float constant of type `type` (fp16 or fp32; fp16 values are rounded to half on writing).
  std::string constant(const std::string &name, const TensorType &type,
                       const std::vector<float> &values, Storage storage = Storage::automatic);
  // Int32 or bool constant. Int32 values may go to the blob file (bool values stay inline).
  std::string intConstant(const std::string &name, const TensorType &type,
                          const std::vector<int32_t> &values, Storage storage = Storage::inlined);
  std::string scalar(const std::string &name, int32_t value);
  std::string scalar(const std::string &name, float value, DType dtype = DType::fp32);
  std::string scalar(const std::string &name, bool value);
  std::string scalar(const std::string &name, const std::string &value);
  std::string scalar(const std::string &name, const char *value) {
    return scalar(name, std::string(value));
  }
  // A const that references an existing blob record (weights shared between functions).
  std::string blobConstant(const std::string &name, const TensorType &type, uint64_t offset);
  // The blob offset of a constant written to the blob file by this program (by variable name).
  uint64_t blobOffsetOf(const std::string &name) const;

  // An op with one output; arguments are written sorted by name, as the compiler does.
  std::string op(const std::string &type, std::vector<std::pair<std::string, Arg>> arguments,
                 const std::string &output, const TensorType &outputType);
  // A weight-decompression op (constexpr_*) written as the compiler does for this function's
  // opset: up to ios17 every input goes into the attribute list (`op()[axis = …, name = …]`),
  // from ios18 into the argument list. Inputs are variables or literals (see Program::blob).
  std::string constexprOp(const std::string &type, std::vector<std::pair<std::string, Arg>> inputs,
                          const std::string &output, const TensorType &outputType);
  // Whether the function's opset writes constexpr inputs as attributes (ios15–ios17, or the
  // converter's names CoreML5–CoreML7).
  bool writesConstexprAttributes() const;

  // An op with several outputs.
  std::vector<std::string> op(const std::string &type,
                              std::vector<std::pair<std::string, Arg>> arguments,
                              const std::vector<std::pair<std::string, TensorType>> &outputs);
  // A raw statement line (for tests of malformed programs).
  void rawStatement(const std::string &line);

  // Appends a variable to the function's "->" list.
  void output(const std::string &name);

private:
  friend class Program;
  Function(Program &program, std::string name, std::string opset)
      : program_(&program), name_(std::move(name)), opset_(std::move(opset)) {}
  std::string text() const;

  Program *program_;
  std::string name_;
  std::string opset_;
  std::vector<std::string> params_;
  std::vector<std::string> flexibleDefaults_, flexibleRanges_;
  std::vector<std::string> enumeratedDefaults_, enumeratedSets_;
  std::vector<std::string> lines_;
  std::vector<std::string> outputs_;
  std::vector<std::pair<std::string, uint64_t>> blobOffsets_;
};

class Program {
public:
  Program() = default;
  Program(const Program &) = delete;
  Program &operator=(const Program &) = delete;

  // The function of that name, created on first use with `opset`.
  Function &function(const std::string &name, const std::string &opset = "ios18");

  // The model.mil text and the weight file bytes (empty when no constant went to the blob).
  std::string milText() const;
  const std::vector<uint8_t> &weightBlob() const { return blob_; }

  // Creates `folder` (and parents) and writes model.mil and, when needed, weights/weight.bin.
  // Throws std::runtime_error when a file cannot be written.
  void write(const std::filesystem::path &folder) const;
  // Writes the given texts as a model folder (for broken copies of a fixture).
  static void writeFiles(const std::filesystem::path &folder, const std::string &milText,
                         const std::vector<uint8_t> &weightBlob);

  // Appends one blob (data-type code, raw bytes) and returns its metadata offset.
  uint64_t appendBlob(uint32_t dataTypeCode, const std::vector<uint8_t> &bytes);
  // Appends raw `bytes` as a blob of element type `dtype` ("int8", "uint4", "fp16", …: any type
  // the weight file stores) and returns the literal that references it, e.g.
  // `tensor<int8, [2, 4]>(BLOBFILE(path = string("@model_path/weights/weight.bin"), offset =
  // uint64(64)))`, for a const's value or an op argument. Sub-byte elements are packed LSB first.
  Arg blob(const std::string &dtype, const std::vector<int64_t> &shape,
           const std::vector<uint8_t> &bytes);

private:
  std::vector<std::unique_ptr<Function>> functions_;
  std::vector<uint8_t> blob_;
};

// Half-precision rounding of `value` as the writer stores it.
float roundedToHalf(float value);

} // namespace vkl::mlrt::programwriter
