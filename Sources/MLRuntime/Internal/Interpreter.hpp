#pragma once

// The interpreter: an op table, the compiled form of one function, and its execution.

#include "MLRuntime/Internal/Mil.hpp"
#include "MLRuntime/Internal/Tensor.hpp"
#include "MLRuntime/Internal/VectorMath.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vkl::mlrt {

class OpContext;
class PackedMatrix;
using Kernel = void (*)(OpContext &);

// One row of the op table: the op's name, its kernel, the argument names it accepts and how many
// outputs it has. `extra` is kernel-specific data (the scalar function of an elementwise op).
struct OpSpec {
  std::string_view name;
  Kernel kernel = nullptr;
  std::vector<std::string_view> arguments;
  int minOutputs = 1;
  int maxOutputs = 1;
  const void *extra = nullptr;
  // Evaluated once at load time (constexpr_* ops): every input must be constant.
  bool loadTime = false;
  // Arguments that are weights of shape [N, K] multiplied as B transposed (a linear op's [out,
  // in] weight): a constant one is packed at load for the product kernels (OpContext::packed).
  std::vector<std::string_view> packedWeights = {};
};

// The rows of each op family (defined beside their kernels).
const std::vector<OpSpec> &elementwiseOps();
const std::vector<OpSpec> &linearOps();
const std::vector<OpSpec> &reductionOps();
const std::vector<OpSpec> &shapeOps();
const std::vector<OpSpec> &constexprOps();
const std::vector<OpSpec> &resizeOps();
// The row named `name`, or null.
const OpSpec *findOp(std::string_view name);

// Where an argument's value comes from.
struct ArgRef {
  enum class Kind { slot, constant, tuple };
  Kind kind = Kind::slot;
  int index = 0;
  std::vector<ArgRef> items;
};

struct CompiledOp {
  const OpSpec *spec = nullptr;
  std::string name; // the op's display name
  std::string type;
  std::string opset; // the function's, e.g. "ios18"
  int line = 0;
  std::vector<std::optional<ArgRef>> arguments; // by index into spec->arguments
  std::vector<mil::Type> outputTypes;
  std::vector<int> outputSlots;
  std::vector<int> releaseAfter; // slots whose last reader is this op
  // By index into spec->arguments: the packed form of a constant weight (else null).
  std::vector<std::shared_ptr<const PackedMatrix>> packed;
  // The op after this one that this one runs on its result (that op then passes it on).
  Epilogue epilogue;
  // The op before this one, by index in the function, that runs inside this one (its result is
  // read by nothing else), with its own producer if it has one; this op's own argument for it is
  // never filled. -1: none.
  int producer = -1;
  // Runs inside a later op (see `producer`), so the function skips it.
  bool runsInside = false;
  // By index into spec->arguments: the transpose, by index in the function, whose result this
  // argument is and which runs inside this op (this op reads the transpose's x where it lies;
  // the argument itself is never filled). Absent or -1: none.
  std::vector<int> heldTransposes;
  // An lstm whose x holds its input already multiplied by its input weight (see the
  // compiler's projectGatheredInputs).
  bool inputProjected = false;
  std::string where() const; // "op 'name' (type, line L)"
};

struct CompiledFunction {
  std::string name;
  std::vector<mil::NamedType> inputs;
  std::vector<int> inputSlots;
  std::vector<mil::NamedType> outputs; // declared types of the "->" list
  std::vector<ArgRef> outputRefs;
  std::vector<Tensor> constants;
  std::vector<CompiledOp> ops;
  int slotCount = 0;
  // Storage the function's predictions reuse from one to the next.
  std::shared_ptr<BufferPool> buffers = std::make_shared<BufferPool>();
};

// Resolves a BLOBFILE constant: (path as written, metadata offset, declared type) -> tensor.
using BlobResolver = std::function<Tensor(const std::string &, uint64_t, const mil::Type &)>;

// Checks and compiles `function`: every op known, every argument name accepted, every reference
// defined before use, constants evaluated. Throws ModelError(invalidModel / unsupported).
CompiledFunction compileFunction(const mil::Function &function, const BlobResolver &blobs);

// Runs the function on inputs given in the order of `function.inputs` (already converted to the
// declared types). Returns the outputs in the order of the "->" list. Throws ModelError.
std::vector<Tensor> runFunction(const CompiledFunction &function, std::vector<Tensor> inputs);

// The literal as a tensor of its declared type; throws ModelError(invalidModel / unsupported).
Tensor literalTensor(const mil::Value &value, const std::string &where);

// Kernel access to one op's arguments and outputs.
class OpContext {
public:
  OpContext(const CompiledOp &op, const std::vector<Tensor> &constants,
            const std::vector<Tensor> &slots, const std::vector<CompiledOp> *ops = nullptr)
      : op_(op), constants_(constants), slots_(slots), ops_(ops), results_(op.outputSlots.size()) {}

  // The context of the op that runs inside this one (CompiledOp::producer), or none. Only a
  // context given the function's ops knows it.
  std::optional<OpContext> producer() const {
    if (!ops_ || op_.producer < 0)
      return std::nullopt;
    return OpContext((*ops_)[static_cast<size_t>(op_.producer)], constants_, slots_, ops_);
  }

  // The context of the transpose held for argument `name` (CompiledOp::heldTransposes), or none.
  std::optional<OpContext> heldTranspose(std::string_view name) const;

  // The tensor given for `name`, or null when the argument is absent.
  const Tensor *find(std::string_view name) const;
  // The tensor given for `name`; fails when absent.
  const Tensor &in(std::string_view name) const;
  bool has(std::string_view name) const { return find(name) != nullptr; }
  // The packed form of weight argument `name`, or null when it was not packed. A constant read
  // only in packed form keeps its shape and type but no values.
  const PackedMatrix *packed(std::string_view name) const;
  // What the kernel applies to its result (conv, linear and matmul; see Epilogue).
  const Epilogue &epilogue() const { return op_.epilogue; }
  // See CompiledOp::inputProjected.
  bool inputProjected() const { return op_.inputProjected; }
  // The tensors of a tuple argument (a single reference counts as a one-element tuple).
  std::vector<const Tensor *> tuple(std::string_view name) const;

  // Scalar and vector arguments, with the default when absent (no default: required).
  int64_t intArg(std::string_view name, std::optional<int64_t> fallback = std::nullopt) const;
  double floatArg(std::string_view name, std::optional<double> fallback = std::nullopt) const;
  bool boolArg(std::string_view name, std::optional<bool> fallback = std::nullopt) const;
  std::string stringArg(std::string_view name,
                        std::optional<std::string> fallback = std::nullopt) const;
  std::vector<int64_t> intsArg(std::string_view name) const;
  std::vector<int64_t> intsArg(std::string_view name, std::vector<int64_t> fallback) const;
  std::vector<bool> boolsArg(std::string_view name, size_t count) const;

  size_t outputCount() const { return results_.size(); }
  const mil::Type &declared(size_t k) const { return op_.outputTypes[k]; }
  // The declared element type of output k (fp32 when the declaration is not a tensor).
  mil::DType outType(size_t k) const;
  // A fresh float buffer labelled with output k's type, and its completion (fp16 rounding).
  FloatBuffer newFloat(size_t k, const Shape &shape) const;
  void setFloat(size_t k, FloatBuffer &buffer);
  void set(size_t k, Tensor tensor) { results_[k] = std::move(tensor); }
  std::vector<Tensor> &results() { return results_; }
  const OpSpec &spec() const { return *op_.spec; }
  const std::string &opset() const { return op_.opset; }
  // Whether the function's opset is iOS `version` or newer (opsets are "ios15", "ios16", ...).
  bool opsetAtLeast(int version) const;

  [[noreturn]] void fail(const std::string &message) const;
  // A valid form this runtime does not run: ModelError(unsupported) naming the op and line.
  [[noreturn]] void refuse(const std::string &message) const;

  // Normalises a possibly negative axis against `rank`; fails outside [-rank, rank).
  size_t axis(int64_t value, size_t rank) const;

private:
  // The index of argument `name` in the op table's row; fails when the row has none.
  size_t argument(std::string_view name) const;
  const Tensor *resolve(const ArgRef &ref) const;
  const CompiledOp &op_;
  const std::vector<Tensor> &constants_;
  const std::vector<Tensor> &slots_;
  const std::vector<CompiledOp> *ops_;
  std::vector<Tensor> results_;
};

// Whether conv op `first`, reading an x of shape `input`, can run inside conv op `second`, which
// reads its result (see CompiledOp::producer). The contexts are asked for constants only.
bool convRunsInside(OpContext &first, const Shape &input, OpContext &second);
// Whether conv op `third`, with the pair `first` inside `second` giving the x it reads, can take
// that pair inside it as well, while it runs inside `last` (see convRunsInside).
bool convChainRunsInside(OpContext &first, const Shape &input, OpContext &second, OpContext &third,
                         OpContext &last);
// Whether pointwise conv op `after`, reading the result of conv op `last` with the pointwise conv
// `third` inside it (and `first` inside `second` inside third, when given), can take them inside
// it; `input` is the shape of the x that third, or first, reads.
bool convAfterPairRunsInside(OpContext *first, OpContext *second, const Shape &input,
                             OpContext &third, OpContext &last, OpContext &after);
// Whether conv op `conv` holds a pair of its own (a pointwise conv after a pair, or after a
// chain): then a transpose that alone reads its result can take it inside (convRowsFirst).
bool convHoldsPair(OpContext &conv);
// Runs conv op `conv`, which runs inside `into`, a transpose of its result that swaps channels
// and rows ([N, C, H, W] to [N, H, C, W]): its result is written that way at once as into's
// result. False when the convs do not run as one after all: then conv's own result is in
// conv.results(), for the transpose to move.
bool convRowsFirst(OpContext &conv, OpContext &into);
// Whether matmul op `scores`, softmax op `softmax` on its result and matmul op `mix` on that form
// attention that runs as one inside `mix` (scores then softmax row block by row block): the
// product of a query by the transposed keys, softmax along its last axis, by the values. The
// contexts are asked for constants only; shapes are checked when it runs.
bool attentionRunsInside(OpContext &scores, OpContext &softmax, OpContext &mix);
// Whether a transpose by `perm` swaps the two axes before the last and no other ([.., T, H, D] to
// [.., H, T, D]: a projection split into heads), which attention can read where they lie.
bool splitsHeads(const std::vector<int64_t> &perm);

} // namespace vkl::mlrt
