#pragma once

// The ML Program text form (model.mil) as parsed: types, literal values, operations, functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vkl::mlrt::mil {

enum class DType {
  fp16,
  fp32,
  fp64,
  bf16,
  int4,
  int8,
  int16,
  int32,
  int64,
  uint1,
  uint2,
  uint3,
  uint4,
  uint6,
  uint8,
  uint16,
  uint32,
  uint64,
  boolean,
  string,
};

// The dtype spelled `name` in model.mil ("fp16", "bool", ...), or none.
std::optional<DType> dtypeNamed(std::string_view name);
std::string_view dtypeName(DType type);
bool isFloat(DType type); // fp16, fp32, fp64, bf16
// Bits per element in the weight blob format (0 for string).
int dtypeBits(DType type);

// A dimension: a size, or open (symbolic name or "?").
struct Dim {
  int64_t size = -1; // -1 when open
  std::string symbol;
  bool isOpen() const { return size < 0; }
};

struct Type {
  enum class Kind { tensor, state, list, tuple, dict };
  Kind kind = Kind::tensor;
  DType dtype = DType::fp32; // tensor: element type (a bare scalar type is a rank-0 tensor)
  std::vector<Dim> shape;
  std::vector<Type> parameters; // state: the tensor; list/tuple/dict: element types
  bool isStaticShape() const;
  std::string text() const;
};

struct Value {
  enum class Kind { tensor, blob, list, tuple, dict };
  Kind kind = Kind::tensor;
  Type type; // tensor, blob: the declared type; list/tuple/dict: untyped unless written
  std::vector<double> numbers;      // tensor: elements in row-major order (bool as 0/1)
  std::vector<std::string> strings; // tensor of string: elements
  std::string blobPath;
  uint64_t blobOffset = 0;
  std::vector<Value> items; // list / tuple elements; dict: key, value, key, value, ...
  bool isScalarNumber() const {
    return kind == Kind::tensor && type.dtype != DType::string && numbers.size() == 1;
  }
};

struct Argument {
  enum class Kind { reference, literal, tuple };
  Kind kind = Kind::reference;
  std::string name;            // reference
  Value literal;               // literal
  std::vector<Argument> items; // tuple
};

struct NamedType {
  Type type;
  std::string name;
};

struct Operation {
  std::string type;
  std::vector<NamedType> outputs;
  std::vector<std::pair<std::string, Argument>> arguments;
  std::vector<std::pair<std::string, Value>> attributes;
  int line = 0;
  // The `name = string("…")` attribute, or the first output's name.
  std::string displayName() const;
  const Value *attribute(std::string_view key) const;
};

struct Function {
  std::string name;
  std::string opset;
  std::vector<NamedType> inputs;
  std::vector<std::pair<std::string, Value>> attributes;
  std::vector<Operation> operations;
  std::vector<std::string> outputs;
  int line = 0;
};

struct Program {
  std::string version;
  std::vector<Function> functions;
};

// Parses model.mil text. Throws ModelError(invalidModel) "model.mil line L: …" for text that does
// not follow the grammar, and ModelError(unsupported) for constructs the runtime refuses (nested
// blocks). Bounded recursion and sizes: never crashes on arbitrary bytes.
Program parseProgram(std::string_view text);

} // namespace vkl::mlrt::mil
