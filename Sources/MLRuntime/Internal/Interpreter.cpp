#include "MLRuntime/Internal/Interpreter.hpp"

#include "MLRuntime/Internal/Gemm.hpp"

#include "MLRuntime/Float16.hpp"
#include "MLRuntime/ModelError.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <unordered_map>

namespace vkl::mlrt {

namespace {

ModelError invalid(const std::string &message) {
  return ModelError(ModelError::Kind::invalidModel, message);
}

bool isBoundaryType(mil::DType t) {
  return t == mil::DType::fp16 || t == mil::DType::fp32 || t == mil::DType::int32 ||
         t == mil::DType::boolean;
}

// Integer-like dtypes whose values fit the interpreter's int32 storage.
bool fitsInt32(double v) { return v == std::floor(v) && v >= -2147483648.0 && v <= 2147483647.0; }

// `v` rounded once to the nearest fp16 value. Going through the nearest float first can round
// twice (a decimal just above a half-way point lands on it, then goes to even), so the float
// step rounds to odd: truncate toward zero and mark lost bits in the last place.
float doubleToHalf(double v) {
  float f = static_cast<float>(v);
  if (std::isfinite(v) && static_cast<double>(f) != v) {
    if (std::fabs(static_cast<double>(f)) > std::fabs(v))
      f = std::nextafter(f, 0.0f);
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    bits |= 1u;
    std::memcpy(&f, &bits, 4);
  }
  return roundToHalf(f);
}

} // namespace

const OpSpec *findOp(std::string_view name) {
  static const std::unordered_map<std::string_view, const OpSpec *> table = [] {
    std::unordered_map<std::string_view, const OpSpec *> t;
    for (const auto *family : {&elementwiseOps(), &linearOps(), &reductionOps(), &shapeOps(),
                               &constexprOps(), &resizeOps()})
      for (const OpSpec &spec : *family)
        t.emplace(spec.name, &spec);
    return t;
  }();
  auto it = table.find(name);
  return it == table.end() ? nullptr : it->second;
}

std::string CompiledOp::where() const {
  return "op '" + name + "' (" + type + ", model.mil line " + std::to_string(line) + ")";
}

Tensor literalTensor(const mil::Value &value, const std::string &where) {
  if (value.kind != mil::Value::Kind::tensor)
    throw ModelError(ModelError::Kind::unsupported,
                     where + ": a value of type " + value.type.text() + " is not supported here");
  Tensor t;
  t.dtype = value.type.dtype;
  for (const mil::Dim &d : value.type.shape)
    t.shape.push_back(d.size);
  if (t.dtype == mil::DType::string) {
    if (value.strings.size() != 1)
      throw ModelError(ModelError::Kind::unsupported, where + ": string tensors are not supported");
    t.shape.clear();
    t.text = value.strings[0];
    return t;
  }
  const int64_t n = shapeCount(t.shape);
  if (n != static_cast<int64_t>(value.numbers.size()))
    throw invalid(where + ": literal of type " + value.type.text() + " has " +
                  std::to_string(value.numbers.size()) + " elements, its shape needs " +
                  std::to_string(n));
  if (mil::isFloat(t.dtype)) {
    const mil::DType label = t.dtype == mil::DType::fp16 ? mil::DType::fp16 : mil::DType::fp32;
    FloatBuffer b = newFloat(label, t.shape);
    for (int64_t k = 0; k < n; ++k) {
      const double v = value.numbers[static_cast<size_t>(k)];
      b.data[k] = label == mil::DType::fp16 ? doubleToHalf(v) : static_cast<float>(v);
    }
    return b.tensor;
  }
  IntBuffer b = newInt(t.dtype, t.shape);
  for (int64_t k = 0; k < n; ++k) {
    const double v = value.numbers[static_cast<size_t>(k)];
    if (!fitsInt32(v))
      throw ModelError(ModelError::Kind::unsupported, where + ": integer literal " +
                                                          std::to_string(v) +
                                                          " does not fit in 32 bits");
    b.data[k] = static_cast<int32_t>(v);
  }
  return b.tensor;
}

namespace {

// Compiles one function in named steps: the header's inputs get slots, each statement is a
// constant, a load-time op folded into a constant, or a run-time op whose arguments are bound to
// slots and constants; then the outputs are resolved and every slot's last reader found.
class FunctionCompiler {
public:
  FunctionCompiler(const mil::Function &function, const BlobResolver &blobs)
      : function_(function), blobs_(blobs) {}

  CompiledFunction compile() {
    out_.name = function_.name;
    out_.inputs = function_.inputs;
    bindInputs();
    for (const mil::Operation &source : function_.operations) {
      CompiledOp op = describeOp(source);
      if (source.type == "const") {
        compileConst(source, op);
        continue;
      }
      std::vector<int> reads = bindArguments(source, op);
      if (op.spec->loadTime)
        foldLoadTimeOp(source, op, reads);
      else
        appendRuntimeOp(source, std::move(op), reads);
    }
    bindOutputs();
    fuseActivations();
    roundInsideProducts();
    fuseConvolutionPairs();
    fuseTransposesAfterConvolutions();
    fuseAttention();
    computeLifetimes();
    packWeights();
    projectGatheredInputs();
    return std::move(out_);
  }

private:
  void define(const std::string &name, ArgRef ref, int line) {
    if (!names_.emplace(name, std::move(ref)).second)
      throw invalid("model.mil line " + std::to_string(line) + ": '" + name +
                    "' is defined twice in function '" + function_.name + "'");
  }

  ArgRef addConstant(Tensor t) {
    out_.constants.push_back(std::move(t));
    return ArgRef{ArgRef::Kind::constant, static_cast<int>(out_.constants.size()) - 1, {}};
  }

  // A literal value: inline numbers, or a reference into a weight file.
  Tensor valueTensor(const mil::Value &value, const CompiledOp &op) const {
    return value.kind == mil::Value::Kind::blob
               ? blobs_(value.blobPath, value.blobOffset, value.type)
               : literalTensor(value, op.where());
  }

  void bindInputs() {
    for (const auto &input : function_.inputs) {
      out_.inputSlots.push_back(out_.slotCount);
      lastUse_.push_back(-1);
      define(input.name, ArgRef{ArgRef::Kind::slot, out_.slotCount++, {}}, function_.line);
    }
  }

  CompiledOp describeOp(const mil::Operation &source) const {
    CompiledOp op;
    op.name = source.displayName();
    op.type = source.type;
    op.opset = function_.opset;
    op.line = source.line;
    op.spec = findOp(source.type);
    if (!op.spec)
      throw ModelError(ModelError::Kind::unsupported,
                       op.where() + ": op '" + source.type + "' is not supported");
    const int outputs = static_cast<int>(source.outputs.size());
    if (outputs < op.spec->minOutputs || outputs > op.spec->maxOutputs)
      throw invalid(op.where() + ": has " + std::to_string(outputs) + " outputs");
    for (const auto &o : source.outputs) {
      if (o.type.kind != mil::Type::Kind::tensor)
        throw ModelError(ModelError::Kind::unsupported,
                         op.where() + ": output type " + o.type.text() + " is not supported");
      op.outputTypes.push_back(o.type);
    }
    return op;
  }

  void compileConst(const mil::Operation &source, const CompiledOp &op) {
    if (!source.arguments.empty())
      throw invalid(op.where() + ": a const takes no arguments");
    const mil::Value *val = source.attribute("val");
    if (!val)
      throw invalid(op.where() + ": const without a 'val' attribute");
    Tensor value = valueTensor(*val, op);
    const mil::Type &declared = source.outputs[0].type;
    if (value.dtype != declared.dtype &&
        !(mil::isFloat(value.dtype) && declared.dtype == mil::DType::fp32) &&
        !(value.isInteger() && !mil::isFloat(declared.dtype) &&
          declared.dtype != mil::DType::string))
      throw invalid(op.where() + ": value of type " + std::string(mil::dtypeName(value.dtype)) +
                    " declared as " + declared.text());
    if (declared.isStaticShape() && !value.isString()) {
      Shape want;
      for (const auto &d : declared.shape)
        want.push_back(d.size);
      if (want != value.shape)
        throw invalid(op.where() + ": value of shape " + shapeText(value.shape) + " declared as " +
                      declared.text());
    }
    value.dtype = declared.dtype;
    define(source.outputs[0].name, addConstant(std::move(value)), op.line);
  }

  ArgRef bind(const mil::Argument &a, const CompiledOp &op, std::vector<int> &reads) {
    switch (a.kind) {
    case mil::Argument::Kind::reference: {
      auto it = names_.find(a.name);
      if (it == names_.end())
        throw invalid(op.where() + ": uses '" + a.name + "' before it is defined");
      if (it->second.kind == ArgRef::Kind::slot)
        reads.push_back(it->second.index);
      return it->second;
    }
    case mil::Argument::Kind::literal:
      return addConstant(valueTensor(a.literal, op));
    case mil::Argument::Kind::tuple: {
      ArgRef t{ArgRef::Kind::tuple, 0, {}};
      for (const auto &item : a.items) {
        if (item.kind == mil::Argument::Kind::tuple)
          throw invalid(op.where() + ": nested tuples are not allowed");
        t.items.push_back(bind(item, op, reads));
      }
      return t;
    }
    }
    return {};
  }

  size_t argumentIndex(const CompiledOp &op, const std::string &argName) const {
    size_t index = 0;
    while (index < op.spec->arguments.size() && op.spec->arguments[index] != argName)
      ++index;
    if (index == op.spec->arguments.size())
      throw ModelError(ModelError::Kind::unsupported,
                       op.where() + ": unknown argument '" + argName + "'");
    return index;
  }

  // Binds the argument list and, for load-time ops, the inputs the compiler writes in the
  // attribute list (every attribute but `name`). Returns the slots the op reads.
  std::vector<int> bindArguments(const mil::Operation &source, CompiledOp &op) {
    op.arguments.resize(op.spec->arguments.size());
    std::vector<int> reads;
    for (const auto &[argName, arg] : source.arguments)
      op.arguments[argumentIndex(op, argName)] = bind(arg, op, reads);
    if (!op.spec->loadTime)
      return reads;
    for (const auto &[key, value] : source.attributes) {
      if (key == "name")
        continue;
      const size_t index = argumentIndex(op, key);
      if (op.arguments[index])
        throw invalid(op.where() + ": input '" + key + "' is given twice");
      op.arguments[index] = addConstant(valueTensor(value, op));
    }
    return reads;
  }

  // Evaluates a constexpr op once and defines its outputs as constants.
  void foldLoadTimeOp(const mil::Operation &source, CompiledOp &op, const std::vector<int> &reads) {
    if (!reads.empty())
      throw invalid(op.where() + ": every input must be a constant");
    std::vector<Tensor> noSlots;
    op.outputSlots.assign(source.outputs.size(), -1);
    OpContext ctx(op, out_.constants, noSlots);
    try {
      op.spec->kernel(ctx);
    } catch (const ModelError &e) {
      // A form this runtime does not run stays unsupported; anything else is a broken model.
      const std::string message = e.what();
      throw ModelError(e.kind() == ModelError::Kind::unsupported ? e.kind()
                                                                 : ModelError::Kind::invalidModel,
                       message.rfind("op '", 0) == 0 ? message : op.where() + ": " + message);
    }
    for (size_t k = 0; k < source.outputs.size(); ++k) {
      Tensor &r = ctx.results()[k];
      const mil::Type &declared = source.outputs[k].type;
      if (r.empty() || mil::isFloat(declared.dtype) != r.isFloat())
        throw invalid(op.where() + ": produced a value of another type than declared");
      if (declared.dtype == mil::DType::fp16 && r.dtype != mil::DType::fp16) {
        FloatBuffer b = newFloat(mil::DType::fp16, r.shape);
        for (int64_t e = 0; e < r.count(); ++e)
          b.data[e] = roundToHalf(r.f.get()[e]);
        r = b.tensor;
      }
      if (declared.isStaticShape()) {
        Shape want;
        for (const auto &d : declared.shape)
          want.push_back(d.size);
        if (want != r.shape)
          throw invalid(op.where() + ": produced shape " + shapeText(r.shape) + ", declared " +
                        declared.text());
      }
      r.dtype = declared.dtype;
      define(source.outputs[k].name, addConstant(std::move(r)), op.line);
    }
  }

  void appendRuntimeOp(const mil::Operation &source, CompiledOp op, const std::vector<int> &reads) {
    const int opIndex = static_cast<int>(out_.ops.size());
    for (int slot : reads)
      lastUse_[static_cast<size_t>(slot)] = opIndex;
    for (const auto &o : source.outputs) {
      op.outputSlots.push_back(out_.slotCount);
      lastUse_.push_back(-1);
      define(o.name, ArgRef{ArgRef::Kind::slot, out_.slotCount++, {}}, op.line);
    }
    out_.ops.push_back(std::move(op));
  }

  // The declared type of `name`: an input's, or the type on the left of its statement.
  mil::Type declaredType(const std::string &name) const {
    for (const auto &input : function_.inputs)
      if (input.name == name)
        return input.type;
    for (const auto &op : function_.operations)
      for (const auto &o : op.outputs)
        if (o.name == name)
          return o.type;
    return {};
  }

  void bindOutputs() {
    isOutput_.assign(static_cast<size_t>(out_.slotCount), false);
    for (const std::string &name : function_.outputs) {
      auto it = names_.find(name);
      if (it == names_.end())
        throw invalid("function '" + function_.name + "' returns '" + name +
                      "', which it does not define");
      out_.outputRefs.push_back(it->second);
      if (it->second.kind == ArgRef::Kind::slot)
        isOutput_[static_cast<size_t>(it->second.index)] = true;
      mil::NamedType declared{declaredType(name), name};
      if (declared.type.kind != mil::Type::Kind::tensor || !isBoundaryType(declared.type.dtype))
        throw ModelError(ModelError::Kind::unsupported,
                         "function '" + function_.name + "': output '" + name + "' of type " +
                             declared.type.text() + " is not supported");
      out_.outputs.push_back(std::move(declared));
    }
  }

  // An op whose input is the result of a product or conv that nothing else reads runs inside
  // that op, on the result while it is in cache, and then passes the value on. A relu after any
  // float result (relu commutes with rounding to fp16: a negative value or NaN gives +0 either
  // way); exact gelu, silu or a multiplication by a constant only after an fp32 result, where no
  // rounding comes between.
  // Calls f with `ref`, or with each item of a tuple (tuples hold plain values only).
  template <class F> static void eachValue(const ArgRef &ref, F &&f) {
    if (ref.kind != ArgRef::Kind::tuple)
      f(ref);
    for (const ArgRef &item : ref.items)
      f(item);
  }

  struct Fusion {
    std::string_view follower;
    Epilogue::Kind kind;
    std::array<std::string_view, 3> producers;
    bool afterHalf;
  };
  static constexpr Fusion kFusions[] = {
      {"relu", Epilogue::Kind::relu, {"conv", "linear", ""}, true},
      {"gelu", Epilogue::Kind::gelu, {"linear", "matmul", ""}, false},
      {"silu", Epilogue::Kind::silu, {"linear", "matmul", ""}, false},
      {"mul", Epilogue::Kind::scale, {"linear", "matmul", ""}, false},
  };

  // The factor of a mul's constant operand: one float in a tensor of rank 0 or 1.
  std::optional<float> constantFactor(const std::optional<ArgRef> &ref) const {
    if (!ref || ref->kind != ArgRef::Kind::constant)
      return std::nullopt;
    const Tensor &t = out_.constants[static_cast<size_t>(ref->index)];
    if (!t.isFloat() || !t.f || t.count() != 1 || t.shape.size() > 1)
      return std::nullopt;
    return t.f.get()[0];
  }

  // The epilogue `op` becomes for a producer, with the argument that reads the producer's
  // result; none when it cannot run inside one.
  std::optional<std::pair<Epilogue, size_t>> asEpilogue(const CompiledOp &op,
                                                        const Fusion &fusion) const {
    const auto isSlot = [&](size_t k) {
      return k < op.arguments.size() && op.arguments[k] &&
             op.arguments[k]->kind == ArgRef::Kind::slot;
    };
    Epilogue end;
    end.kind = fusion.kind;
    if (fusion.kind == Epilogue::Kind::scale) {
      // mul(x = result, y = factor) or mul(x = factor, y = result).
      for (size_t k : {size_t(0), size_t(1)})
        if (isSlot(k))
          if (const auto factor = constantFactor(op.arguments[1 - k])) {
            end.scale = *factor;
            return std::pair{end, k};
          }
      return std::nullopt;
    }
    if (!isSlot(0))
      return std::nullopt;
    if (fusion.kind == Epilogue::Kind::gelu && op.arguments.size() > 1 && op.arguments[1]) {
      const ArgRef &mode = *op.arguments[1];
      if (mode.kind != ArgRef::Kind::constant ||
          out_.constants[static_cast<size_t>(mode.index)].text != "EXACT")
        return std::nullopt;
    }
    return std::pair{end, size_t(0)};
  }

  void fuseActivations() {
    std::vector<int> readers(static_cast<size_t>(out_.slotCount)), producer(readers.size(), -1);
    const auto count = [&](const ArgRef &ref) {
      eachValue(ref, [&](const ArgRef &value) {
        if (value.kind == ArgRef::Kind::slot)
          ++readers[static_cast<size_t>(value.index)];
      });
    };
    for (size_t k = 0; k < out_.ops.size(); ++k) {
      for (const auto &arg : out_.ops[k].arguments)
        if (arg)
          count(*arg);
      for (int slot : out_.ops[k].outputSlots)
        producer[static_cast<size_t>(slot)] = static_cast<int>(k);
    }
    static const OpSpec *const passThrough = findOp("identity");
    for (CompiledOp &op : out_.ops) {
      const Fusion *fusion = nullptr;
      for (const Fusion &f : kFusions)
        if (op.spec->name == f.follower)
          fusion = &f;
      if (!fusion || !mil::isFloat(op.outputTypes[0].dtype))
        continue;
      const auto end = asEpilogue(op, *fusion);
      if (!end)
        continue;
      const auto slot = static_cast<size_t>(op.arguments[end->second]->index);
      if (readers[slot] != 1 || isOutput_[slot] || producer[slot] < 0)
        continue;
      CompiledOp &source = out_.ops[static_cast<size_t>(producer[slot])];
      const auto &names = fusion->producers;
      const mil::DType made = source.outputTypes[0].dtype;
      // After an fp16 product, an op that does not commute with rounding runs on the rounded
      // values (halfBefore); its own result is then rounded as the product's is, so both must be
      // fp16.
      const bool roundFirst = !fusion->afterHalf && made == mil::DType::fp16;
      if (std::find(names.begin(), names.end(), source.spec->name) == names.end() ||
          source.outputSlots.size() != 1 || source.epilogue.kind != Epilogue::Kind::none ||
          !mil::isFloat(made) || (roundFirst && op.outputTypes[0].dtype != mil::DType::fp16))
        continue;
      source.epilogue = end->first;
      source.epilogue.halfBefore = roundFirst;
      // The pass-through reads its argument "x": the producer's result.
      op.arguments[0] = op.arguments[end->second];
      op.spec = passThrough;
    }
  }

  // The ops that apply their epilogue to every value of their result round an fp16 result
  // inside it too, block by block, instead of in a pass of its own afterwards.
  void roundInsideProducts() {
    for (CompiledOp &op : out_.ops) {
      const std::string_view name = op.spec->name;
      if ((name == "conv" || name == "linear" || name == "matmul") && op.outputSlots.size() == 1 &&
          op.outputTypes[0].kind == mil::Type::Kind::tensor &&
          op.outputTypes[0].dtype == mil::DType::fp16)
        op.epilogue.half = true;
    }
  }

  // Packs each constant weight the op table names once, shared by the ops that read it; a
  // constant read nowhere else keeps only its packed form, so packing does not double the memory
  // the weights take.
  void packWeights() {
    if (!ownProductKernels())
      return;
    std::vector<int> reads(out_.constants.size()), packedReads(out_.constants.size());
    std::unordered_map<int, std::shared_ptr<const PackedMatrix>> packs;
    const auto count = [&](const ArgRef &ref) {
      eachValue(ref, [&](const ArgRef &value) {
        if (value.kind == ArgRef::Kind::constant)
          ++reads[static_cast<size_t>(value.index)];
      });
    };
    for (CompiledOp &op : out_.ops) {
      for (size_t k = 0; k < op.arguments.size(); ++k) {
        if (!op.arguments[k])
          continue;
        const ArgRef &ref = *op.arguments[k];
        count(ref);
        const auto &names = op.spec->packedWeights;
        if (ref.kind != ArgRef::Kind::constant ||
            std::find(names.begin(), names.end(), op.spec->arguments[k]) == names.end())
          continue;
        const Tensor &w = out_.constants[static_cast<size_t>(ref.index)];
        if (!w.isFloat() || w.shape.size() != 2 || w.count() == 0)
          continue;
        auto &pack = packs[ref.index];
        if (!pack)
          pack = std::make_shared<const PackedMatrix>(true, w.shape[1], w.shape[0], w.f.get(),
                                                      w.shape[1]);
        op.packed.resize(op.arguments.size());
        op.packed[k] = pack;
        ++packedReads[static_cast<size_t>(ref.index)];
      }
    }
    for (const ArgRef &ref : out_.outputRefs)
      count(ref);
    for (const auto &[index, pack] : packs)
      if (reads[static_cast<size_t>(index)] == packedReads[static_cast<size_t>(index)])
        out_.constants[static_cast<size_t>(index)].f.reset();
  }

  // A one-direction lstm whose input rows are gathered from a constant table (a prediction
  // network's embedding) reads them already multiplied by its input weight: the table times the
  // packed weight is computed once here, each element the chain of multiply-adds the lstm would
  // run for that row, so each step gathers a row of the product instead of reading the whole
  // weight. Only where the product is at most twice the weight's size.
  void projectGatheredInputs() {
    if (!ownProductKernels())
      return;
    const SlotUse use = slotUse();
    std::vector<Tensor> noSlots;
    for (CompiledOp &op : out_.ops) {
      if (op.spec->name != "lstm" || !constantsBut(op, {"x", "initial_h", "initial_c"}))
        continue;
      const size_t weight = argumentIndex(op, "weight_ih");
      if (weight >= op.packed.size() || !op.packed[weight])
        continue;
      // The gather itself, not through a fused activation's pass-through.
      int through = -1;
      const int made = soleProducer(use, op.arguments[argumentIndex(op, "x")], through);
      if (made < 0 || through >= 0)
        continue;
      CompiledOp &gather = out_.ops[static_cast<size_t>(made)];
      const size_t table = argumentIndex(gather, "x");
      if (gather.spec->name != "gather" || !gather.arguments[table] ||
          !constantsBut(gather, {"indices"}))
        continue;
      OpContext lstm(op, out_.constants, noSlots), rows(gather, out_.constants, noSlots);
      const Tensor &e = out_.constants[static_cast<size_t>(gather.arguments[table]->index)];
      const PackedMatrix &w = *op.packed[weight];
      const int64_t V = e.shape.size() == 2 ? e.shape[0] : 0, I = w.rows(), N = w.columns();
      mil::Type &type = gather.outputTypes[0];
      if (!e.isFloat() || !e.f || e.shape.size() != 2 || e.shape[1] != I || V > 2 * I ||
          rows.intArg("axis", 0) != 0 || rows.intArg("batch_dims", 0) != 0 ||
          lstm.stringArg("direction", std::string("forward")) == "bidirectional" ||
          type.kind != mil::Type::Kind::tensor || type.shape.size() != 3 ||
          type.shape.back().size != I)
        continue;
      FloatBuffer product = newFloat(mil::DType::fp32, {V, N});
      multiplyPacked(V, N, I, e.f.get(), I, 1, w, product.data, N, ProductStart::fromZero());
      out_.constants.push_back(product.tensor);
      const int original = gather.arguments[table]->index;
      gather.arguments[table] =
          ArgRef{ArgRef::Kind::constant, static_cast<int>(out_.constants.size() - 1), {}};
      type.dtype = mil::DType::fp32;
      type.shape.back().size = N;
      op.inputProjected = true;
      if (!constantRead(original))
        out_.constants[static_cast<size_t>(original)].f.reset();
    }
  }

  bool constantRead(int index) const {
    bool read = false;
    for (const CompiledOp &op : out_.ops)
      for (const auto &arg : op.arguments)
        if (arg)
          eachValue(*arg, [&](const ArgRef &value) {
            read = read || (value.kind == ArgRef::Kind::constant && value.index == index);
          });
    return read;
  }

  // The declared type of each slot: the function's inputs, then the ops' outputs.
  std::vector<const mil::Type *> slotTypes() const {
    std::vector<const mil::Type *> types(static_cast<size_t>(out_.slotCount), nullptr);
    for (size_t k = 0; k < out_.inputSlots.size(); ++k)
      types[static_cast<size_t>(out_.inputSlots[k])] = &function_.inputs[k].type;
    for (const CompiledOp &op : out_.ops)
      for (size_t k = 0; k < op.outputSlots.size(); ++k)
        types[static_cast<size_t>(op.outputSlots[k])] = &op.outputTypes[k];
    return types;
  }

  // How many ops read each slot, and which op made it.
  struct SlotUse {
    std::vector<int> readers, producer;
  };
  SlotUse slotUse() const {
    SlotUse use{std::vector<int>(static_cast<size_t>(out_.slotCount)),
                std::vector<int>(static_cast<size_t>(out_.slotCount), -1)};
    for (size_t k = 0; k < out_.ops.size(); ++k) {
      for (const auto &arg : out_.ops[k].arguments)
        if (arg)
          eachValue(*arg, [&](const ArgRef &value) {
            if (value.kind == ArgRef::Kind::slot)
              ++use.readers[static_cast<size_t>(value.index)];
          });
      for (int slot : out_.ops[k].outputSlots)
        use.producer[static_cast<size_t>(slot)] = static_cast<int>(k);
    }
    return use;
  }

  // The op that alone reads `ref`, a slot that no output returns, made by a one-output op free
  // to run inside its reader; through the pass-through a fused epilogue left, which `skipped`
  // then names (else -1). -1: none.
  // With `nested`, the producer may hold an op of its own.
  int soleProducer(const SlotUse &use, const std::optional<ArgRef> &ref, int &skipped,
                   bool nested = false) const {
    static const OpSpec *const passThrough = findOp("identity");
    skipped = -1;
    const auto made = [&](const std::optional<ArgRef> &r) {
      if (!r || r->kind != ArgRef::Kind::slot)
        return -1;
      const auto slot = static_cast<size_t>(r->index);
      if (use.readers[slot] != 1 || isOutput_[slot] || use.producer[slot] < 0)
        return -1;
      const CompiledOp &op = out_.ops[static_cast<size_t>(use.producer[slot])];
      if (op.outputSlots.size() != 1 || (op.producer >= 0 && !nested) || op.runsInside)
        return -1;
      return use.producer[slot];
    };
    int op = made(ref);
    if (op >= 0 && out_.ops[static_cast<size_t>(op)].spec == passThrough) {
      skipped = op;
      op = made(out_.ops[static_cast<size_t>(op)].arguments[0]);
    }
    return op;
  }

  // Whether every argument of `op` but those named `but` is known before the program runs.
  static bool constantsBut(const CompiledOp &op, std::initializer_list<std::string_view> but) {
    for (size_t i = 0; i < op.arguments.size(); ++i)
      if (op.arguments[i] && op.arguments[i]->kind != ArgRef::Kind::constant &&
          std::find(but.begin(), but.end(), op.spec->arguments[i]) == but.end())
        return false;
    return true;
  }

  // Marks op `inner` (and the pass-through `skipped`, if any) as running inside `outer`, the op
  // at index `at`: inner's inputs (and those of the ops inside it) then live until outer has run.
  void runInside(CompiledOp &outer, int inner, int skipped, int at) {
    outer.producer = inner;
    out_.ops[static_cast<size_t>(inner)].runsInside = true;
    if (skipped >= 0)
      out_.ops[static_cast<size_t>(skipped)].runsInside = true;
    for (int k = inner; k >= 0; k = out_.ops[static_cast<size_t>(k)].producer)
      for (const auto &arg : out_.ops[static_cast<size_t>(k)].arguments)
        if (arg)
          eachValue(*arg, [&](const ArgRef &value) {
            if (value.kind == ArgRef::Kind::slot)
              lastUse_[static_cast<size_t>(value.index)] =
                  std::max(lastUse_[static_cast<size_t>(value.index)], at);
          });
  }

  // The shape of the x that `op` reads, when a slot of a static shape holds it.
  std::optional<Shape> inputShape(const CompiledOp &op,
                                  const std::vector<const mil::Type *> &types) const {
    const std::optional<ArgRef> &input = op.arguments[argumentIndex(op, "x")];
    if (!input || input->kind != ArgRef::Kind::slot)
      return std::nullopt;
    const mil::Type *type = types[static_cast<size_t>(input->index)];
    if (!type || type->kind != mil::Type::Kind::tensor || !type->isStaticShape())
      return std::nullopt;
    Shape shape;
    for (const auto &d : type->shape)
      shape.push_back(d.size);
    return shape;
  }

  // A conv whose result only a depthwise conv reads, directly or through a relu that runs inside
  // it, runs inside the depthwise one plane by plane or band by band (convRunsInside says when it
  // can), so that its result never fills memory; the relu's pass-through is skipped with it.
  void fuseConvolutionPairs() {
    const SlotUse use = slotUse();
    const std::vector<const mil::Type *> types = slotTypes();
    std::vector<Tensor> noSlots;
    for (size_t k = 0; k < out_.ops.size(); ++k) {
      CompiledOp &second = out_.ops[k];
      if (second.spec->name != "conv" || second.runsInside || second.producer >= 0)
        continue;
      const size_t x = argumentIndex(second, "x");
      int through = -1;
      const int first = soleProducer(use, second.arguments[x], through);
      if (first < 0 || out_.ops[static_cast<size_t>(first)].spec->name != "conv")
        continue;
      CompiledOp &inner = out_.ops[static_cast<size_t>(first)];
      const std::optional<Shape> shape = inputShape(inner, types);
      if (!shape || !constantsBut(inner, {"x"}) || !constantsBut(second, {"x"}))
        continue;
      OpContext a(inner, out_.constants, noSlots), b(second, out_.constants, noSlots);
      if (!convRunsInside(a, *shape, b))
        continue;
      runInside(second, first, through, static_cast<int>(k));
    }
    fuseConvolutionChains(use, types);
    fusePointwiseAfterPairs(use, types);
  }

  // A pointwise conv that alone reads the result of a pair (a depthwise conv with a pointwise one
  // inside it, or a chain) takes the pair inside it, when convAfterPairRunsInside says they fit.
  void fusePointwiseAfterPairs(const SlotUse &use, const std::vector<const mil::Type *> &types) {
    std::vector<Tensor> noSlots;
    for (size_t k = 0; k < out_.ops.size(); ++k) {
      CompiledOp &after = out_.ops[k];
      if (after.spec->name != "conv" || after.runsInside || after.producer >= 0 ||
          !constantsBut(after, {"x"}))
        continue;
      int through = -1;
      const int made = soleProducer(use, after.arguments[argumentIndex(after, "x")], through, true);
      if (made < 0 || out_.ops[static_cast<size_t>(made)].spec->name != "conv" ||
          out_.ops[static_cast<size_t>(made)].producer < 0)
        continue;
      CompiledOp &last = out_.ops[static_cast<size_t>(made)];
      CompiledOp &third = out_.ops[static_cast<size_t>(last.producer)];
      CompiledOp *second =
          third.producer >= 0 ? &out_.ops[static_cast<size_t>(third.producer)] : nullptr;
      if (second && second->producer < 0)
        continue;
      CompiledOp *first = second ? &out_.ops[static_cast<size_t>(second->producer)] : nullptr;
      const std::optional<Shape> shape = inputShape(first ? *first : third, types);
      if (!shape)
        continue;
      std::optional<OpContext> a, b;
      if (first) {
        a.emplace(*first, out_.constants, noSlots);
        b.emplace(*second, out_.constants, noSlots);
      }
      OpContext c(third, out_.constants, noSlots), d(last, out_.constants, noSlots),
          e(after, out_.constants, noSlots);
      if (!convAfterPairRunsInside(a ? &*a : nullptr, b ? &*b : nullptr, *shape, c, d, e))
        continue;
      runInside(after, made, through, static_cast<int>(k));
    }
  }

  // A pair whose inner conv reads the result of another pair (a conv with one inside it) takes
  // that pair inside too, when convChainRunsInside says the four can run as one.
  void fuseConvolutionChains(const SlotUse &use, const std::vector<const mil::Type *> &types) {
    std::vector<Tensor> noSlots;
    for (size_t k = 0; k < out_.ops.size(); ++k) {
      CompiledOp &last = out_.ops[k];
      if (last.spec->name != "conv" || last.runsInside || last.producer < 0)
        continue;
      CompiledOp &third = out_.ops[static_cast<size_t>(last.producer)];
      if (third.producer >= 0)
        continue;
      int through = -1;
      const int second =
          soleProducer(use, third.arguments[argumentIndex(third, "x")], through, true);
      if (second < 0 || out_.ops[static_cast<size_t>(second)].spec->name != "conv" ||
          out_.ops[static_cast<size_t>(second)].producer < 0)
        continue;
      CompiledOp &middle = out_.ops[static_cast<size_t>(second)];
      CompiledOp &first = out_.ops[static_cast<size_t>(middle.producer)];
      const std::optional<Shape> shape = inputShape(first, types);
      if (!shape || !constantsBut(third, {"x"}))
        continue;
      OpContext a(first, out_.constants, noSlots), b(middle, out_.constants, noSlots),
          c(third, out_.constants, noSlots), d(last, out_.constants, noSlots);
      if (!convChainRunsInside(a, *shape, b, c, d))
        continue;
      runInside(third, second, through, static_cast<int>(k));
    }
  }

  // A conv holding a pair whose result only a transpose reads, swapping its channels and rows
  // (a speech front end's [N, C, frames, F] to [N, frames, C, F]), runs inside the transpose and
  // writes that layout at once: its bands then fill whole runs of memory, and no copy follows.
  void fuseTransposesAfterConvolutions() {
    const SlotUse use = slotUse();
    const std::vector<const mil::Type *> types = slotTypes();
    std::vector<Tensor> noSlots;
    static const std::vector<int64_t> kRowsFirst = {0, 2, 1, 3};
    for (size_t k = 0; k < out_.ops.size(); ++k) {
      CompiledOp &transpose = out_.ops[k];
      if (transpose.spec->name != "transpose" || transpose.producer >= 0 ||
          !constantsBut(transpose, {"x"}))
        continue;
      const std::optional<Shape> shape = inputShape(transpose, types);
      OpContext t(transpose, out_.constants, noSlots);
      if (!shape || shape->size() != 4 || t.intsArg("perm") != kRowsFirst)
        continue;
      int through = -1;
      const int made =
          soleProducer(use, transpose.arguments[argumentIndex(transpose, "x")], through, true);
      if (made < 0 || out_.ops[static_cast<size_t>(made)].spec->name != "conv")
        continue;
      OpContext conv(out_.ops[static_cast<size_t>(made)], out_.constants, noSlots, &out_.ops);
      if (!convHoldsPair(conv))
        continue;
      runInside(transpose, made, through, static_cast<int>(k));
    }
  }

  // Attention's scores (a matmul, with the scale that runs inside it), their softmax and the
  // product by the values run as one inside the last matmul, block of rows by block of rows
  // (attentionRunsInside says when they can), so that the scores never fill memory.
  void fuseAttention() {
    const SlotUse use = slotUse();
    std::vector<Tensor> noSlots;
    for (size_t k = 0; k < out_.ops.size(); ++k) {
      CompiledOp &mix = out_.ops[k];
      if (mix.spec->name != "matmul" || mix.runsInside || mix.producer >= 0)
        continue;
      int throughSoftmax = -1, throughScores = -1;
      const int softmax = soleProducer(use, mix.arguments[argumentIndex(mix, "x")], throughSoftmax);
      if (softmax < 0 || throughSoftmax >= 0 ||
          out_.ops[static_cast<size_t>(softmax)].spec->name != "softmax")
        continue;
      CompiledOp &soft = out_.ops[static_cast<size_t>(softmax)];
      const int scores = soleProducer(use, soft.arguments[argumentIndex(soft, "x")], throughScores);
      if (scores < 0 || out_.ops[static_cast<size_t>(scores)].spec->name != "matmul")
        continue;
      CompiledOp &product = out_.ops[static_cast<size_t>(scores)];
      if (!constantsBut(soft, {"x"}) || !constantsBut(product, {"x", "y"}) ||
          !constantsBut(mix, {"x", "y"}))
        continue;
      OpContext a(product, out_.constants, noSlots), b(soft, out_.constants, noSlots),
          c(mix, out_.constants, noSlots);
      if (!attentionRunsInside(a, b, c))
        continue;
      runInside(soft, scores, throughScores, static_cast<int>(k));
      runInside(mix, softmax, -1, static_cast<int>(k));
      holdHeadTransposes(use, product, {"x", "y"}, static_cast<int>(k));
      holdHeadTransposes(use, mix, {"y"}, static_cast<int>(k));
    }
  }

  // The query, keys or values of attention that runs as one, when a transpose that only it
  // reads split them into heads ([.., T, H, D] to [.., H, T, D]), are read where they lie before
  // that transpose: the transpose runs inside the attention op at index `at`.
  // (Only where the transpose's result has its x's declared type: a result declared fp16 over an
  // fp32 x would be rounded.)
  void holdHeadTransposes(const SlotUse &use, CompiledOp &op,
                          std::initializer_list<const char *> names, int at) {
    const std::vector<const mil::Type *> types = slotTypes();
    std::vector<Tensor> noSlots;
    for (const char *name : names) {
      const size_t index = argumentIndex(op, name);
      int through = -1;
      const int made = soleProducer(use, op.arguments[index], through);
      if (made < 0 || through >= 0)
        continue;
      CompiledOp &transpose = out_.ops[static_cast<size_t>(made)];
      if (transpose.spec->name != "transpose" || !constantsBut(transpose, {"x"}))
        continue;
      const std::optional<ArgRef> &x = transpose.arguments[argumentIndex(transpose, "x")];
      const mil::Type *given = x && x->kind == ArgRef::Kind::slot
                                   ? types[static_cast<size_t>(x->index)]
                                   : nullptr;
      OpContext t(transpose, out_.constants, noSlots);
      if (!given || given->dtype != transpose.outputTypes[0].dtype ||
          !splitsHeads(t.intsArg("perm")))
        continue;
      op.heldTransposes.resize(op.arguments.size(), -1);
      op.heldTransposes[index] = made;
      transpose.runsInside = true;
      lastUse_[static_cast<size_t>(x->index)] =
          std::max(lastUse_[static_cast<size_t>(x->index)], at);
    }
  }

  // Values are dropped after their last reader (or right away when nothing reads them).
  void computeLifetimes() {
    std::vector<int> producer(static_cast<size_t>(out_.slotCount), -1);
    for (size_t k = 0; k < out_.ops.size(); ++k)
      for (int s : out_.ops[k].outputSlots)
        producer[static_cast<size_t>(s)] = static_cast<int>(k);
    for (int slot = 0; slot < out_.slotCount; ++slot) {
      if (isOutput_[static_cast<size_t>(slot)])
        continue;
      int last = lastUse_[static_cast<size_t>(slot)];
      if (last < 0)
        last = producer[static_cast<size_t>(slot)];
      if (last < 0)
        continue; // an unread input: dropped when the call ends
      out_.ops[static_cast<size_t>(last)].releaseAfter.push_back(slot);
    }
  }

  const mil::Function &function_;
  const BlobResolver &blobs_;
  CompiledFunction out_;
  std::unordered_map<std::string, ArgRef> names_;
  std::vector<int> lastUse_; // per slot, index of the last op reading it (-1: none)
  std::vector<bool> isOutput_;
};

} // namespace

CompiledFunction compileFunction(const mil::Function &function, const BlobResolver &blobs) {
  return FunctionCompiler(function, blobs).compile();
}

namespace {

// Brings a kernel's result in line with the op's declaration: fp16 rounding, dtype label and the
// declared static shape.
void conform(const CompiledOp &op, size_t k, Tensor &t) {
  const mil::Type &declared = op.outputTypes[k];
  if (t.empty())
    throw ModelError(ModelError::Kind::prediction,
                     op.where() + ": produced no output " + std::to_string(k));
  if (mil::isFloat(declared.dtype) != t.isFloat() ||
      (declared.dtype == mil::DType::string) != t.isString())
    throw ModelError(ModelError::Kind::prediction,
                     op.where() + ": produced " + std::string(mil::dtypeName(t.dtype)) +
                         " values for an output declared " + declared.text());
  if (declared.dtype == mil::DType::fp16 && t.dtype != mil::DType::fp16) {
    FloatBuffer b = newFloat(mil::DType::fp16, t.shape);
    const int64_t n = t.count();
    std::memcpy(b.data, t.f.get(), static_cast<size_t>(n) * 4);
    roundIfHalf(mil::DType::fp16, b.data, n);
    t = b.tensor;
  }
  t.dtype = declared.dtype;
  if (t.isString())
    return;
  bool matches = declared.shape.size() == t.shape.size();
  for (size_t d = 0; matches && d < t.shape.size(); ++d)
    matches = declared.shape[d].isOpen() || declared.shape[d].size == t.shape[d];
  if (!matches)
    throw ModelError(ModelError::Kind::prediction,
                     op.where() + ": output shape " + shapeText(t.shape) +
                         " differs from the declared " + declared.text());
}

// The error with the op named in front, unless the message already names it.
ModelError withOpName(const CompiledOp &op, const ModelError &e) {
  const std::string message = e.what();
  if (message.rfind("op '", 0) == 0)
    return e;
  return ModelError(e.kind(), op.where() + ": " + message);
}

// Slack for small ops whose outputs exceed their inputs (fill, range, tile of small tensors).
constexpr int64_t kAllocationSlack = int64_t(1) << 16;
constexpr int64_t kAllocationFactor = 4;

// The largest tensor an op may allocate: unbounded when a declared output has open dimensions,
// else a few times the largest of its inputs and declared outputs.
int64_t allocationCap(const CompiledOp &op, const CompiledFunction &function,
                      const std::vector<Tensor> &slots) {
  int64_t largest = 0;
  for (const mil::Type &t : op.outputTypes) {
    if (!t.isStaticShape())
      return std::numeric_limits<int64_t>::max();
    int64_t n = 1;
    for (const auto &d : t.shape)
      n = d.size != 0 && n > (int64_t(1) << 40) / d.size ? (int64_t(1) << 40) : n * d.size;
    largest = std::max(largest, n);
  }
  auto visit = [&](const ArgRef &ref) {
    if (ref.kind == ArgRef::Kind::tuple)
      return;
    const Tensor &t = ref.kind == ArgRef::Kind::constant
                          ? function.constants[static_cast<size_t>(ref.index)]
                          : slots[static_cast<size_t>(ref.index)];
    if (!t.empty() && !t.isString())
      largest = std::max(largest, shapeCount(t.shape));
  };
  // Tuples hold plain values only (nested tuples are refused at load).
  for (const auto &arg : op.arguments) {
    if (!arg)
      continue;
    visit(*arg);
    for (const ArgRef &item : arg->items)
      visit(item);
  }
  return largest * kAllocationFactor + kAllocationSlack;
}

} // namespace

std::vector<Tensor> runFunction(const CompiledFunction &function, std::vector<Tensor> inputs) {
  ScopedBufferPool pool(function.buffers);
  std::vector<Tensor> slots(static_cast<size_t>(function.slotCount));
  for (size_t k = 0; k < inputs.size() && k < function.inputSlots.size(); ++k)
    slots[static_cast<size_t>(function.inputSlots[k])] = std::move(inputs[k]);
  for (const CompiledOp &op : function.ops) {
    if (op.runsInside) {
      for (int slot : op.releaseAfter)
        slots[static_cast<size_t>(slot)] = Tensor{};
      continue;
    }
    OpContext ctx(op, function.constants, slots, &function.ops);
    try {
      // The ops that run inside this one allocate under it too.
      int64_t most = allocationCap(op, function, slots);
      for (int p = op.producer; p >= 0; p = function.ops[static_cast<size_t>(p)].producer)
        most = std::max(most, allocationCap(function.ops[static_cast<size_t>(p)], function, slots));
      AllocationCap cap(most);
      op.spec->kernel(ctx);
      for (size_t k = 0; k < op.outputSlots.size(); ++k)
        conform(op, k, ctx.results()[k]);
    } catch (const ModelError &e) {
      throw withOpName(op, e);
    } catch (const std::bad_alloc &) {
      throw ModelError(ModelError::Kind::prediction, op.where() + ": out of memory");
    } catch (const std::exception &e) {
      throw ModelError(ModelError::Kind::prediction, op.where() + ": " + e.what());
    }
    for (size_t k = 0; k < op.outputSlots.size(); ++k)
      slots[static_cast<size_t>(op.outputSlots[k])] = std::move(ctx.results()[k]);
    for (int slot : op.releaseAfter)
      slots[static_cast<size_t>(slot)] = Tensor{};
  }
  std::vector<Tensor> outputs;
  for (const ArgRef &ref : function.outputRefs)
    outputs.push_back(ref.kind == ArgRef::Kind::constant
                          ? function.constants[static_cast<size_t>(ref.index)]
                          : slots[static_cast<size_t>(ref.index)]);
  return outputs;
}

// ---- OpContext ----

const Tensor *OpContext::resolve(const ArgRef &ref) const {
  if (ref.kind == ArgRef::Kind::constant)
    return &constants_[static_cast<size_t>(ref.index)];
  if (ref.kind == ArgRef::Kind::slot) {
    const Tensor *t = &slots_[static_cast<size_t>(ref.index)];
    if (t->empty())
      fail("reads a value that is no longer available");
    return t;
  }
  fail("expects a single value, not a tuple");
}

size_t OpContext::argument(std::string_view name) const {
  for (size_t k = 0; k < op_.spec->arguments.size(); ++k)
    if (op_.spec->arguments[k] == name)
      return k;
  fail("kernel asks for undeclared argument '" + std::string(name) + "'");
}

const Tensor *OpContext::find(std::string_view name) const {
  const size_t k = argument(name);
  return op_.arguments[k] ? resolve(*op_.arguments[k]) : nullptr;
}

std::optional<OpContext> OpContext::heldTranspose(std::string_view name) const {
  const size_t k = argument(name);
  if (!ops_ || k >= op_.heldTransposes.size() || op_.heldTransposes[k] < 0)
    return std::nullopt;
  return OpContext((*ops_)[static_cast<size_t>(op_.heldTransposes[k])], constants_, slots_, ops_);
}

const PackedMatrix *OpContext::packed(std::string_view name) const {
  const size_t k = argument(name);
  return k < op_.packed.size() ? op_.packed[k].get() : nullptr;
}

const Tensor &OpContext::in(std::string_view name) const {
  const Tensor *t = find(name);
  if (!t)
    fail("missing required argument '" + std::string(name) + "'");
  return *t;
}

std::vector<const Tensor *> OpContext::tuple(std::string_view name) const {
  for (size_t k = 0; k < op_.spec->arguments.size(); ++k) {
    if (op_.spec->arguments[k] != name)
      continue;
    if (!op_.arguments[k])
      fail("missing required argument '" + std::string(name) + "'");
    std::vector<const Tensor *> out;
    if (op_.arguments[k]->kind == ArgRef::Kind::tuple) {
      for (const ArgRef &item : op_.arguments[k]->items)
        out.push_back(resolve(item));
    } else {
      out.push_back(resolve(*op_.arguments[k]));
    }
    if (out.empty())
      fail("argument '" + std::string(name) + "' holds no values");
    return out;
  }
  fail("kernel asks for undeclared argument '" + std::string(name) + "'");
}

namespace {
const Tensor &scalarOf(const OpContext &ctx, const Tensor &t, std::string_view name) {
  if (t.isString() || t.count() != 1)
    ctx.fail("argument '" + std::string(name) + "' must be a single value, got shape " +
             shapeText(t.shape));
  return t;
}
} // namespace

int64_t OpContext::intArg(std::string_view name, std::optional<int64_t> fallback) const {
  const Tensor *t = find(name);
  if (!t) {
    if (!fallback)
      fail("missing required argument '" + std::string(name) + "'");
    return *fallback;
  }
  const double v = scalarOf(*this, *t, name).at(0);
  if (!(v >= -9.0e15 && v <= 9.0e15))
    fail("argument '" + std::string(name) + "' is out of range");
  return static_cast<int64_t>(v);
}

double OpContext::floatArg(std::string_view name, std::optional<double> fallback) const {
  const Tensor *t = find(name);
  if (!t) {
    if (!fallback)
      fail("missing required argument '" + std::string(name) + "'");
    return *fallback;
  }
  return scalarOf(*this, *t, name).at(0);
}

bool OpContext::boolArg(std::string_view name, std::optional<bool> fallback) const {
  const Tensor *t = find(name);
  if (!t) {
    if (!fallback)
      fail("missing required argument '" + std::string(name) + "'");
    return *fallback;
  }
  return scalarOf(*this, *t, name).at(0) != 0;
}

std::string OpContext::stringArg(std::string_view name, std::optional<std::string> fallback) const {
  const Tensor *t = find(name);
  if (!t) {
    if (!fallback)
      fail("missing required argument '" + std::string(name) + "'");
    return *fallback;
  }
  if (!t->isString())
    fail("argument '" + std::string(name) + "' must be a string");
  return t->text;
}

std::vector<int64_t> OpContext::intsArg(std::string_view name) const {
  const Tensor &t = in(name);
  if (t.isString() || t.isFloat() || t.shape.size() > 1)
    fail("argument '" + std::string(name) + "' must be an integer vector");
  std::vector<int64_t> out;
  for (int64_t e = 0; e < t.count(); ++e)
    out.push_back(t.i.get()[e]);
  return out;
}

std::vector<int64_t> OpContext::intsArg(std::string_view name,
                                        std::vector<int64_t> fallback) const {
  return has(name) ? intsArg(name) : fallback;
}

std::vector<bool> OpContext::boolsArg(std::string_view name, size_t count) const {
  const Tensor *t = find(name);
  if (!t)
    return std::vector<bool>(count, false);
  if (t->isString() || t->count() != static_cast<int64_t>(count))
    fail("argument '" + std::string(name) + "' must hold " + std::to_string(count) + " values");
  std::vector<bool> out;
  for (int64_t e = 0; e < t->count(); ++e)
    out.push_back(t->at(e) != 0);
  return out;
}

mil::DType OpContext::outType(size_t k) const {
  const mil::Type &t = op_.outputTypes[k];
  return t.kind == mil::Type::Kind::tensor ? t.dtype : mil::DType::fp32;
}

FloatBuffer OpContext::newFloat(size_t k, const Shape &shape) const {
  const mil::DType t = outType(k);
  return mlrt::newFloat(mil::isFloat(t) ? t : mil::DType::fp32, shape);
}

void OpContext::setFloat(size_t k, FloatBuffer &buffer) {
  if (k != 0 || !op_.epilogue.half)
    roundIfHalf(buffer.tensor.dtype, buffer.data, buffer.tensor.count());
  results_[k] = buffer.tensor;
}

void OpContext::fail(const std::string &message) const {
  throw ModelError(ModelError::Kind::prediction, op_.where() + ": " + message);
}

bool OpContext::opsetAtLeast(int version) const {
  const std::string &o = op_.opset;
  int n = 0;
  for (size_t k = 3; k < o.size() && k < 6 && o[k] >= '0' && o[k] <= '9'; ++k)
    n = n * 10 + (o[k] - '0');
  return n >= version;
}

void OpContext::refuse(const std::string &message) const {
  throw ModelError(ModelError::Kind::unsupported, op_.where() + ": " + message);
}

size_t OpContext::axis(int64_t value, size_t rank) const {
  const int64_t r = static_cast<int64_t>(rank);
  if (value < -r || value >= r)
    fail("axis " + std::to_string(value) + " is out of range for rank " + std::to_string(rank));
  return static_cast<size_t>(value < 0 ? value + r : value);
}

} // namespace vkl::mlrt
