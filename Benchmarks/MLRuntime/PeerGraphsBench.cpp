// Whole graphs against onnxruntime, the engine most CPU speech tools run: the blocks our speech and
// language models are made of, built once in PyTorch with fixed random weights
// (peers/graphs.py), exported to ONNX for onnxruntime-node (peers/onnxruntime-peer.mjs) and
// written here as ML Programs for ours. Before any time is taken, each side's outputs are compared
// with PyTorch's float64 result. Then ours and onnxruntime alternate round by round with the same
// thread count, one call each per round; a row reports ours ÷ onnxruntime per round pair (below
// 1: ours is faster), its median and range. The fp16 encoder row runs our fp16 program against
// onnxruntime's fp32 graph (its fast path on a CPU). Median and range of three processes:
//   Benchmarks/MLRuntime/three_processes.py 0,1 build/bench/MLRuntimeBench
//     --benchmark_filter=PeerGraph
// Peers: python3-torch (Debian) makes the graphs, onnxruntime-node (npm, in .bench/node) runs
// them; Tools/setup-bench installs both, and a row without them is skipped with a message.

#include "BenchPrograms/BenchPrograms.hpp"
#include "MLRuntime/MLRuntime.hpp"
#include "ModelWriter/ModelWriter.hpp"

#include <benchmark/benchmark.h>
#include <cblas.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace mw = vkl::modelwriter;
namespace mlrt = vkl::mlrt;
namespace bench = vkl::bench;
using Shape = std::vector<int64_t>;
using Clock = std::chrono::steady_clock;

// Round pairs per row: one call of each side per round, so a change in the machine's load falls on
// both; as many rounds as take about kRowSeconds of ours, within [kMinRounds, kMaxRounds]. Before
// each side's call a pause lets the threads the other side left spinning go to sleep:
// onnxruntime's workers spin for about 40 ms after a run, and would take a core from ours.
constexpr double kRowSeconds = 6;
constexpr int kMinRounds = 9, kMaxRounds = 31;
constexpr auto kSettle = std::chrono::milliseconds(100);

// Relative L2 distance to the float64 result that a graph may show: float32 arithmetic in another
// order, and for the fp16 program every op's result rounded to half precision.
constexpr double kFloat32Tolerance = 1e-4;
constexpr double kFloat16Tolerance = 2e-2;

// The kind picks the builder in writeProgram. decoderStep also changes how a model is called: Ours
// then runs a loop of predictions with state, where the other kinds make a single prediction from
// "x" to "y".
enum class Graph { transformer, conformer, encoder, frontend, decoderStep };

struct Row {
  const char *name;  // the row's name after "PeerGraph/"
  // The two encoder rows name the same files, so both are checked against one reference and only
  // the type of our program differs.
  const char *graph; // the file name graphs.py gives it
  Graph kind;
  mw::DType dtype; // of our program's weights and activations
  // Time steps of the output, written into the program's shapes, so it has to agree with the graph
  // files. subsampling has 250 built in, so a row that uses it must say 250. The decoder row's
  // value is not read.
  int64_t frames;
};

// Registration and Ours keep references to these rows, which works because the table lives as long
// as the process.
const Row kRows[] = {
    {"transformer_64", "transformer-64", Graph::transformer, mw::DType::fp32, 64},
    {"transformer_256", "transformer-256", Graph::transformer, mw::DType::fp32, 256},
    {"transformer_1024", "transformer-1024", Graph::transformer, mw::DType::fp32, 1024},
    {"conformer_250", "conformer-250", Graph::conformer, mw::DType::fp32, 250},
    {"encoder_fp16", "encoder", Graph::encoder, mw::DType::fp16, 250},
    {"encoder_fp32", "encoder", Graph::encoder, mw::DType::fp32, 250},
    {"frontend", "frontend", Graph::frontend, mw::DType::fp32, 250},
    {"decoder_step_x1000", "decoder-step", Graph::decoderStep, mw::DType::fp32, 1},
};

// ---- the files graphs.py writes ----

struct Array {
  // Just one of `values` and `ints` is filled. An empty `ints` is what later marks an array as
  // float.
  Shape shape;
  std::vector<float> values;
  std::vector<int32_t> ints; // int32 inputs
};

// Parameters and inputs are looked up by name, but references stay in a vector in manifest order,
// because outputs are matched with them by position.
struct GraphFiles {
  nlohmann::json manifest;
  std::map<std::string, Array> parameters, inputs;
  std::vector<std::pair<std::string, std::vector<double>>> references;
};

// Reads a headerless file as an array of T in the machine's byte order. The length comes from the
// file size, and leftover bytes that do not fill a T are dropped.
template <class T> std::vector<T> readAll(const fs::path &file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<T> v(fs::file_size(file) / sizeof(T));
  in.read(reinterpret_cast<char *>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(T)));
  // Catches both a file that could not be opened and one that gave fewer bytes than its size
  // promised.
  if (!in)
    throw std::runtime_error("cannot read " + file.string());
  return v;
}

// An empty shape counts as one element, a scalar; a zero dimension makes the count zero.
int64_t countOf(const Shape &shape) {
  int64_t n = 1;
  for (int64_t d : shape)
    n *= d;
  return n;
}

// The named slices of `all` that `entries` lists.
template <class T, class F>
void slices(const nlohmann::json &entries, const std::vector<T> &all, F &&f) {
  for (const auto &entry : entries) {
    // Offsets count elements of T, not bytes. Shape {2, 3} at offset 4 gives n = 6 and the
    // elements 4 to 9, so the file must hold at least 10.
    const Shape shape = entry.at("shape").get<Shape>();
    const auto offset = entry.at("offset").get<size_t>();
    const auto n = static_cast<size_t>(countOf(shape));
    if (offset + n > all.size())
      throw std::runtime_error("entry '" + entry.at("name").get<std::string>() +
                               "' lies past the end of its file");
    // The iterators point into `all`, which callers pass as a temporary, so `f` has to copy what
    // it wants to keep.
    f(entry, shape, all.begin() + static_cast<std::ptrdiff_t>(offset),
      all.begin() + static_cast<std::ptrdiff_t>(offset + n));
  }
}

GraphFiles readGraph(const fs::path &folder, const std::string &name) {
  GraphFiles g;
  g.manifest = nlohmann::json::parse(std::ifstream(folder / (name + ".json")));
  slices(g.manifest.at("parameters"), readAll<float>(folder / (name + ".weights")),
         [&](const auto &entry, const Shape &shape, auto begin, auto end) {
           g.parameters[entry.at("name")] = {shape, std::vector<float>(begin, end), {}};
         });
  // Inputs of both types share one file. Reading it as float works for finding the slices because
  // int32 and float are both 4 bytes wide.
  const auto raw = readAll<float>(folder / (name + ".inputs"));
  slices(g.manifest.at("inputs"), raw,
         [&](const auto &entry, const Shape &shape, auto begin, auto end) {
           Array a{shape, {}, {}};
           if (entry.value("dtype", "") == "int32") {
             a.ints.resize(static_cast<size_t>(end - begin));
             // Copies the bits unchanged. Assigning the floats to integers would convert the
             // number each bit pattern happens to spell and lose the token ids.
             std::memcpy(a.ints.data(), &*begin, a.ints.size() * 4);
           } else {
             a.values.assign(begin, end);
           }
           g.inputs[entry.at("name")] = std::move(a);
         });
  // References are stored as doubles, so these offsets count 8-byte elements, unlike those of the
  // weights and inputs.
  slices(g.manifest.at("references"), readAll<double>(folder / (name + ".reference")),
         [&](const auto &entry, const Shape &, auto begin, auto end) {
           g.references.emplace_back(entry.at("name"), std::vector<double>(begin, end));
         });
  return g;
}

// The folder of the graph files, made by graphs.py the first time; none (and `why`) when PyTorch
// is missing or the script fails.
std::optional<fs::path> graphFolder(const std::string &graph, std::string &why) {
  const fs::path folder = fs::path(bench::dataFolder()) / "mlruntime-graphs";
  // The .json alone counts as proof that the graph was built, so graphs.py does not run again for
  // this graph until that file is removed.
  if (fs::exists(folder / (graph + ".json")))
    return folder;
  const auto python = bench::debianPython();
  // The import is tried on its own first, so that a missing PyTorch and a failing script give
  // different messages.
  if (!python || !bench::runQuietly(*python, {"-c", "import torch"})) {
    why = "python3-torch is not installed (Tools/setup-bench installs it)";
    return std::nullopt;
  }
  if (!bench::runQuietly(
          *python, {std::string(VKL_MLRUNTIME_PEERS_DIR) + "/graphs.py", folder.string(), graph})) {
    why = "peers/graphs.py failed to build '" + graph + "'";
    return std::nullopt;
  }
  return folder;
}

// ---- our programs ----

// Writes the graphs of graphs.py op by op, with the weights it saved, in one float type.
class GraphWriter {
public:
  // Both the function and the files are held by reference and must outlive the writer.
  GraphWriter(mw::Function &f, const GraphFiles &files, mw::DType dtype)
      : f_(f), files_(files), dtype_(dtype) {}

  mw::TensorType type(Shape shape) const { return {dtype_, std::move(shape)}; }
  // One counter serves all bases, so two names from the same writer never collide: a first scalar
  // and then an index list become "s_0" and "i_1". Names that callers look up later, such as "y"
  // or "h_out", must not go through here.
  std::string fresh(const std::string &base) { return base + "_" + std::to_string(serial_++); }

  const Array &parameter(const std::string &key) const {
    const auto it = files_.parameters.find(key);
    if (it == files_.parameters.end())
      throw std::runtime_error("graph has no parameter '" + key + "'");
    return it->second;
  }
  // The parameter as a constant of the program's type, in `shape` (its own when empty).
  std::string weight(const std::string &key, Shape shape = {}) {
    const Array &a = parameter(key);
    // An empty `shape` means the parameter's own, so a scalar shape cannot be asked for this way.
    return values(key, a.values, shape.empty() ? a.shape : shape);
  }
  std::string values(const std::string &key, const std::vector<float> &v, const Shape &shape) {
    std::string name = key;
    // Dots in PyTorch's parameter names are not allowed in the program's identifiers:
    // "attention.q.weight" becomes "attention_q_weight" plus a serial number.
    std::replace(name.begin(), name.end(), '.', '_');
    // The data is handed over as float32 for either dtype; the tensor type beside it carries the
    // one the program wants.
    return f_.constant(fresh(name), type(shape), v);
  }
  // Scalars take the program's dtype so that they match the tensors they are combined with, as in
  // the scale of attention or the 0.5 of the conformer.
  std::string scalar(float v) { return f_.scalar(fresh("s"), v, dtype_); }
  std::string ints(const std::vector<int32_t> &v) {
    return f_.intConstant(fresh("i"), mw::int32({int64_t(v.size())}), v);
  }
  // Shorthand for ops with one output. The result shape is not inferred: the caller works it out
  // and must get it right. Ops with several outputs, or with an output that needs a fixed name,
  // call f_.op directly.
  std::string op(const std::string &kind, std::vector<std::pair<std::string, mw::Arg>> args,
                 const Shape &shape) {
    return f_.op(kind, std::move(args), fresh(kind), type(shape));
  }

  // PyTorch stores a linear weight as [outputs, inputs], the layout this op also takes, so no
  // transpose is needed.
  std::string linear(const std::string &x, const std::string &prefix, const Shape &shape) {
    return op(
        "linear",
        {{"bias", weight(prefix + ".bias")}, {"weight", weight(prefix + ".weight")}, {"x", x}},
        shape);
  }
  // PyTorch's "weight" is the scale gamma and its "bias" the shift beta. Axis -1 normalizes each
  // time step by itself, and the epsilon is part of the result, so it has to equal the one the
  // reference was computed with.
  std::string layerNorm(const std::string &x, const std::string &prefix, const Shape &shape) {
    return op("layer_norm",
              {{"axes", ints({-1})},
               {"beta", weight(prefix + ".bias")},
               {"epsilon", scalar(1e-5f)},
               {"gamma", weight(prefix + ".weight")},
               {"x", x}},
              shape);
  }
  std::string reshape(const std::string &x, const Shape &shape) {
    return op("reshape",
              {{"shape", ints(std::vector<int32_t>(shape.begin(), shape.end()))}, {"x", x}}, shape);
  }
  // `shape` is the shape after the permutation: result dimension i is input dimension perm[i].
  std::string transpose(const std::string &x, const std::vector<int32_t> &perm,
                        const Shape &shape) {
    return op("transpose", {{"perm", ints(perm)}, {"x", x}}, shape);
  }
  std::string add(const std::string &x, const std::string &y, const Shape &shape) {
    return op("add", {{"x", x}, {"y", y}}, shape);
  }

  // Heads of `width / heads` channels, scaled dot products, softmax over the keys.
  std::string attention(const std::string &x, const std::string &prefix, int64_t T, int64_t width,
                        int64_t heads) {
    // `width` must be a multiple of `heads`. With T = 250, width 512 and 8 heads, head is 64, and
    // each projection goes from [250, 512] over [250, 8, 64] to [8, 250, 64], so that matmul
    // treats the heads as a batch.
    const int64_t head = width / heads;
    auto split = [&](const std::string &name) {
      const auto r = reshape(linear(x, prefix + "." + name, {T, width}), {T, heads, head});
      return transpose(r, {1, 0, 2}, {heads, T, head});
    };
    const auto q = split("q"), k = split("k"), v = split("v");
    const auto yes = f_.scalar(fresh("yes"), true), no = f_.scalar(fresh("no"), false);
    // Transposing k makes this [T, head] times [head, T] in each head, one score per query and
    // key. There is no mask, so every frame sees all the others, and the cost grows with the
    // square of T.
    const auto s = op("matmul", {{"transpose_x", no}, {"transpose_y", yes}, {"x", q}, {"y", k}},
                      {heads, T, T});
    // The scale is applied before the softmax, where it changes the weights. For head = 64 it is
    // 1/8.
    const auto scaled =
        op("mul", {{"x", s}, {"y", scalar(1.0f / std::sqrt(float(head)))}}, {heads, T, T});
    const auto p = op("softmax", {{"axis", f_.scalar(fresh("axis"), int32_t{-1})}, {"x", scaled}},
                      {heads, T, T});
    const auto mixed = op("matmul", {{"transpose_x", no}, {"transpose_y", no}, {"x", p}, {"y", v}},
                          {heads, T, head});
    // The transpose has to come before the reshape. Flattening [heads, T, head] directly would put
    // values of different time steps into one row.
    const auto back = reshape(transpose(mixed, {1, 0, 2}, {T, heads, head}), {T, width});
    return linear(back, prefix + ".o", {T, width});
  }

  // Normalization comes before each sublayer and the residual adds the input without it. The width
  // of 512 is fixed here, and writeProgram's output shape relies on it.
  std::string transformerBlock(const std::string &x, int64_t T) {
    constexpr int64_t width = 512, hidden = 2048, heads = 8;
    const Shape rows{T, width};
    const auto r =
        add(x, attention(layerNorm(x, "norm1", rows), "attention", T, width, heads), rows);
    const auto up = linear(layerNorm(r, "norm2", rows), "up", {T, hidden});
    // EXACT selects the form based on the error function; an approximate mode would add a
    // difference from the reference that is not rounding.
    const auto g =
        op("gelu", {{"mode", f_.scalar(fresh("mode"), "EXACT")}, {"x", up}}, {T, hidden});
    return add(r, linear(g, "down", rows), rows);
  }

  // Returns the branch alone, without the residual, because conformerBlock halves it before adding
  // it.
  std::string feedForward(const std::string &x, const std::string &prefix, int64_t T, int64_t width,
                          int64_t hidden) {
    const auto up = linear(layerNorm(x, prefix + ".norm", {T, width}), prefix + ".up", {T, hidden});
    const auto s = op("silu", {{"x", up}}, {T, hidden});
    return linear(s, prefix + ".down", {T, width});
  }

  // Callers pass only what departs from the op's defaults of stride 1, no padding and one group.
  // The kernel size comes from the weight's shape, so a call without padding keeps its length only
  // with a kernel of 1.
  std::string conv(const std::string &x, const std::string &prefix, const Shape &shape,
                   std::vector<std::pair<std::string, mw::Arg>> args = {}) {
    args.push_back({"bias", weight(prefix + ".bias")});
    args.push_back({"weight", weight(prefix + ".weight")});
    args.push_back({"x", x});
    return op("conv", std::move(args), shape);
  }

  std::string convolutionModule(const std::string &x, const std::string &prefix, int64_t T,
                                int64_t width) {
    const Shape channels{1, width, T};
    const auto n = layerNorm(x, prefix + ".norm", {T, width});
    // Convolution wants [batch, channels, time], so the time-first rows are transposed and then
    // given a batch of one. The last line of the method undoes both steps.
    const auto c = reshape(transpose(n, {1, 0}, {width, T}), channels);
    const auto e = conv(c, prefix + ".expand", {1, 2 * width, T});
    // A gated linear unit: the expansion doubles the channels, for instance 512 to 1024, and the
    // split on axis 1 gives two halves of 512. The first is the signal and the second, through the
    // sigmoid, its gate; swapping them changes the result.
    const auto halves = f_.op("split",
                              {{"axis", f_.scalar(fresh("axis"), int32_t{1})},
                               {"num_splits", f_.scalar(fresh("n"), int32_t{2})},
                               {"x", e}},
                              {{fresh("glu_a"), type(channels)}, {fresh("glu_b"), type(channels)}});
    const auto g =
        op("mul", {{"x", halves[0]}, {"y", op("sigmoid", {{"x", halves[1]}}, channels)}}, channels);
    // As many groups as channels filters each channel by itself, and "same" padding keeps T, which
    // the declared shape depends on.
    const auto d = conv(g, prefix + ".depthwise", channels,
                        {{"groups", f_.scalar(fresh("groups"), int32_t(width))},
                         {"pad_type", f_.scalar(fresh("same"), "same")}});
    const std::string bn = prefix + ".batchNorm";
    // Uses the saved running mean and variance, as PyTorch does in evaluation mode, so the result
    // does not depend on statistics of the input.
    const auto b = op("batch_norm",
                      {{"beta", weight(bn + ".bias")},
                       {"epsilon", scalar(1e-5f)},
                       {"gamma", weight(bn + ".weight")},
                       {"mean", weight(bn + ".running_mean")},
                       {"variance", weight(bn + ".running_var")},
                       {"x", d}},
                      channels);
    const auto p = conv(op("silu", {{"x", b}}, channels), prefix + ".project", channels);
    return transpose(reshape(p, {width, T}), {1, 0}, {T, width});
  }

  // The prefix comes with its own trailing dot, or is empty for the graph of a single block:
  // "layers.2." leads to "layers.2.ff1.up.weight".
  std::string conformerBlock(const std::string &x, const std::string &prefix, int64_t T,
                             int64_t width) {
    const Shape rows{T, width};
    const auto half = [&](const std::string &y) {
      return op("mul", {{"x", y}, {"y", scalar(0.5f)}}, rows);
    };
    // Four residual steps, each reading the sum left by the one before, so their order is part of
    // the result. Both feed-forward branches count half; attention and convolution count in full.
    auto h = add(x, half(feedForward(x, prefix + "ff1", T, width, 4 * width)), rows);
    h = add(
        h,
        attention(layerNorm(h, prefix + "attentionNorm", rows), prefix + "attention", T, width, 8),
        rows);
    h = add(h, convolutionModule(h, prefix + "convolution", T, width), rows);
    h = add(h, half(feedForward(h, prefix + "ff2", T, width, 4 * width)), rows);
    return layerNorm(h, prefix + "outNorm", rows);
  }

  // [1, 1, 2000, 80] features to [250, 1024] frames.
  std::string subsampling(const std::string &x, const std::string &prefix) {
    constexpr int64_t C = 256;
    // Called anew for each convolution, so that each gets constants with names of its own and a
    // list it may extend and move from.
    const auto stride2 = [&] {
      return std::vector<std::pair<std::string, mw::Arg>>{
          {"pad", ints({1, 1, 1, 1})},
          {"pad_type", f_.scalar(fresh("custom"), "custom")},
          {"strides", ints({2, 2})}};
    };
    const auto relu = [&](const std::string &y, const Shape &s) {
      return op("relu", {{"x", y}}, s);
    };
    // Only the depthwise step has the stride; the pointwise one after it mixes channels at the
    // same size. No relu stands between the two.
    const auto depthwise = [&](const std::string &y, const std::string &name, const Shape &s) {
      auto args = stride2();
      args.push_back({"groups", f_.scalar(fresh("groups"), int32_t(C))});
      return conv(y, prefix + name, s, std::move(args));
    };
    // Each stage halves time and features: 2000 to 1000, 500 and 250, and 80 to 40, 20 and 10.
    // With padding 1, a kernel of 3 gives floor((2000 + 2 - 3) / 2) + 1 = 1000.
    auto y = relu(conv(x, prefix + "conv", {1, C, 1000, 40}, stride2()), {1, C, 1000, 40});
    y = relu(
        conv(depthwise(y, "depthwise1", {1, C, 500, 20}), prefix + "pointwise1", {1, C, 500, 20}),
        {1, C, 500, 20});
    y = relu(
        conv(depthwise(y, "depthwise2", {1, C, 250, 10}), prefix + "pointwise2", {1, C, 250, 10}),
        {1, C, 250, 10});
    // Time moves ahead of the channels, and then the 256 channels of 10 features flatten to 2560
    // per frame. The channel-major order within a row decides which weight of the linear layer
    // meets which value.
    y = reshape(transpose(y, {0, 2, 1, 3}, {1, 250, C, 10}), {250, C * 10});
    return linear(y, prefix + "out", {250, 1024});
  }

  // The rows of PyTorch's LSTM gates (i, f, g, o) in the order of the lstm op (i, f, o, g).
  static std::vector<float> lstmGates(const std::vector<float> &v) {
    // The gates are four equal blocks along the first dimension, so one cut serves vectors and
    // row-major matrices. A bias of 2560 values has blocks of 640 and comes out as 0-639,
    // 640-1279, 1920-2559, 1280-1919.
    const auto quarter = static_cast<std::ptrdiff_t>(v.size() / 4);
    std::vector<float> out;
    for (const std::ptrdiff_t gate : {0, 1, 3, 2})
      out.insert(out.end(), v.begin() + gate * quarter, v.begin() + (gate + 1) * quarter);
    return out;
  }

  // One step: the token's embedding, the lstm, the joint with the encoder frame.
  std::vector<std::string> decoderStep(const std::string &token, const std::string &h,
                                       const std::string &c, const std::string &frame) {
    constexpr int64_t width = 640, vocabulary = 1025;
    // The token picks one embedding row. Its [1, 1] shape gives [1, 1, 640], already the sequence,
    // batch and feature axes the lstm expects.
    const auto e = op("gather",
                      {{"axis", f_.scalar(fresh("axis"), int32_t{0})},
                       {"indices", token},
                       {"x", weight("embedding.weight")}},
                      {1, 1, width});
    // PyTorch keeps one bias for the input and one for the hidden state, while this op takes a
    // single one. Both are added to the same gate sums, so their elementwise sum is equivalent.
    // The first is copied because the loop changes it.
    std::vector<float> bias = parameter("lstm.bias_ih_l0").values;
    const auto &bhh = parameter("lstm.bias_hh_l0").values;
    for (size_t k = 0; k < bias.size(); ++k)
      bias[k] += bhh[k];
    // The state outputs have fixed names because Ours::loop reads "h_out" and "c_out" back into
    // "h" and "c". With output_sequence false the first output holds just the last step, hence its
    // length of 1.
    const auto lstm = f_.op(
        "lstm",
        {{"bias", values("lstm.bias", lstmGates(bias), {4 * width})},
         {"initial_c", c},
         {"initial_h", h},
         {"output_sequence", f_.scalar(fresh("no"), false)},
         {"weight_hh", values("lstm.weight_hh", lstmGates(parameter("lstm.weight_hh_l0").values),
                              {4 * width, width})},
         {"weight_ih", values("lstm.weight_ih", lstmGates(parameter("lstm.weight_ih_l0").values),
                              {4 * width, width})},
         {"x", e}},
        {{fresh("sequence"), type({1, 1, width})},
         {"h_out", type({1, width})},
         {"c_out", type({1, width})}});
    const auto y = reshape(lstm[0], {1, width});
    const auto j = op("relu", {{"x", add(linear(y, "prediction", {1, width}), frame, {1, width})}},
                      {1, width});
    // Calls f_.op directly to keep the name "logits", which op() would replace with a fresh one.
    const auto logits = f_.op(
        "linear", {{"bias", weight("logits.bias")}, {"weight", weight("logits.weight")}, {"x", j}},
        "logits", type({1, vocabulary}));
    // Callers declare the program's outputs in this order: logits, hidden state, cell state.
    return {logits, lstm[1], lstm[2]};
  }

private:
  mw::Function &f_;
  const GraphFiles &files_;
  mw::DType dtype_;
  int serial_ = 0;
};

// Writes `row`'s program into `folder`.
void writeProgram(const Row &row, const GraphFiles &files, const fs::path &folder) {
  mw::Program program;
  auto &f = program.function("main");
  GraphWriter w(f, files, row.dtype);
  // The decoder has four inputs and three outputs, so it is written apart from the graphs with one
  // "x" and one "y". Its inputs are fp32 and no cast follows, so its row must be fp32 too.
  if (row.kind == Graph::decoderStep) {
    const auto outputs =
        w.decoderStep(f.input("token", mw::int32({1, 1})), f.input("h", mw::fp32({1, 640})),
                      f.input("c", mw::fp32({1, 640})), f.input("frame", mw::fp32({1, 640})));
    for (const auto &o : outputs)
      f.output(o);
    program.write(folder);
    return;
  }
  const Array &input = files.inputs.at("x");
  std::string x = f.input("x", mw::fp32(input.shape));
  // Inputs and outputs are float32 in every program, so both sides take and return the same data.
  // An fp16 program casts inside, and its timed calls include that work.
  const bool half = row.dtype == mw::DType::fp16;
  if (half)
    x = f.op("cast", {{"dtype", f.scalar("to_fp16", "fp16")}, {"x", x}}, "x_fp16",
             mw::fp16(input.shape));
  std::string y;
  switch (row.kind) {
  case Graph::transformer:
    y = w.transformerBlock(x, row.frames);
    break;
  case Graph::conformer:
    y = w.conformerBlock(x, "", row.frames, 512);
    break;
  case Graph::frontend:
    y = w.subsampling(x, "");
    break;
  case Graph::encoder:
    y = w.subsampling(x, "subsampling.");
    for (int layer = 0; layer < 4; ++layer)
      y = w.conformerBlock(y, "layers." + std::to_string(layer) + ".", row.frames, 1024);
    break;
  // Not reached, since the decoder returned above.
  case Graph::decoderStep:
    break;
  }
  // A single transformer or conformer block is 512 wide; the front end and the encoder built on it
  // end at 1024.
  const Shape out{row.frames,
                  row.kind == Graph::transformer || row.kind == Graph::conformer ? 512 : 1024};
  // Written for fp32 programs as well: it gives the result the fixed name "y" that Ours::check
  // asks for, where the blocks return fresh names.
  f.output(f.op("cast", {{"dtype", f.scalar("to_fp32", "fp32")}, {"x", y}}, "y", mw::fp32(out)));
  program.write(folder);
}

// ---- agreement ----

// ‖got − want‖ / ‖want‖.
double relativeDistance(const std::vector<float> &got, const std::vector<double> &want) {
  // A wrong size counts as infinitely far, so it fails the tolerance instead of throwing.
  if (got.size() != want.size())
    return INFINITY;
  double d = 0, n = 0;
  for (size_t k = 0; k < got.size(); ++k) {
    d += (got[k] - want[k]) * (got[k] - want[k]);
    n += want[k] * want[k];
  }
  // The lower bound keeps an all-zero reference from dividing by zero. For want {3, 4} and got {3,
  // 4.5}, d = 0.25 and n = 25, which gives 0.1.
  return std::sqrt(d / std::max(n, 1e-300));
}

// The largest relative distance over the references, matched in order with `outputs`.
double worstDistance(const GraphFiles &files, const std::vector<std::vector<float>> &outputs) {
  // A missing or extra output fails the whole comparison, as the pairs could no longer be trusted
  // to line up.
  if (outputs.size() != files.references.size())
    return INFINITY;
  double worst = 0;
  for (size_t k = 0; k < outputs.size(); ++k)
    worst = std::max(worst, relativeDistance(outputs[k], files.references[k].second));
  return std::isnan(worst) ? INFINITY : worst;
}

// ---- the sides ----

class Ours {
public:
  // `row` is kept by reference. The program must already be written to `folder`, because the model
  // is loaded here.
  Ours(const Row &row, const GraphFiles &files, const fs::path &folder) : row_(row) {
    model_ = mlrt::Model::load(folder);
    for (const auto &[name, a] : files.inputs)
      inputs_.insert_or_assign(name, a.ints.empty()
                                         ? mlrt::MultiArray::fromFloats(a.values, a.shape)
                                         : mlrt::MultiArray::fromInt32(a.ints, a.shape));
    // The token sequence comes from the manifest; for other graphs it stays empty.
    if (row.kind == Graph::decoderStep)
      tokens_ = files.manifest.at("tokens").get<std::vector<int32_t>>();
  }

  // The outputs in the order of the references.
  std::vector<std::vector<float>> check() {
    std::vector<std::vector<float>> out;
    const std::vector<std::string> names =
        row_.kind == Graph::decoderStep ? std::vector<std::string>{"logits", "h_out", "c_out"}
                                        : std::vector<std::string>{"y"};
    auto first = model_->prediction(inputs_);
    for (const auto &n : names)
      out.push_back(first.at(n).floatValues());
    // The decoder is checked twice: after one step from the given state, and after the whole loop,
    // where errors fed back through the state would show. That makes six outputs, so its
    // references must list three for the first step and then three for the last.
    if (row_.kind == Graph::decoderStep) {
      auto last = loop();
      for (const auto &n : names)
        out.push_back(last.at(n).floatValues());
    }
    return out;
  }

  // One call: a prediction, or the decoder's loop of steps with the state fed back.
  mlrt::FeatureDictionary call() {
    return row_.kind == Graph::decoderStep ? loop() : model_->prediction(inputs_);
  }

private:
  mlrt::FeatureDictionary loop() {
    // Works on a copy of the dictionary, so each call starts again from the initial state and
    // repeated calls do the same work. "frame" keeps its value through all the steps.
    mlrt::FeatureDictionary in = inputs_, out;
    mlrt::MultiArray token({1, 1}, mlrt::MultiArrayDataType::int32);
    // The array is inserted once and then rewritten through `token` at each step, so the loop
    // depends on the dictionary's entry sharing storage with `token`.
    in.insert_or_assign("token", token);
    for (const int32_t t : tokens_) {
      *static_cast<int32_t *>(token.dataPointer()) = t;
      out = model_->prediction(in);
      // The state of this step becomes the input of the next, so the steps cannot be reordered or
      // run in parallel.
      in.insert_or_assign("h", out.at("h_out"));
      in.insert_or_assign("c", out.at("c_out"));
    }
    return out;
  }

  const Row &row_;
  std::shared_ptr<mlrt::Model> model_;
  mlrt::FeatureDictionary inputs_;
  std::vector<int32_t> tokens_;
};

// Reads back what the peer's first round wrote: float32 outputs in the order of the references.
std::vector<std::vector<float>> peerOutputs(const GraphFiles &files, const fs::path &file) {
  // The file has no header; the lengths of the references say where each output ends. For outputs
  // of 1025, 640 and 640 values, the second starts at 1025 and the third at 1665.
  const auto all = readAll<float>(file);
  std::vector<std::vector<float>> out;
  size_t at = 0;
  for (const auto &[name, values] : files.references) {
    // A short file ends the list early. worstDistance then sees too few outputs and reports
    // infinity.
    if (at + values.size() > all.size())
      break;
    out.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(at),
                     all.begin() + static_cast<std::ptrdiff_t>(at + values.size()));
    at += values.size();
  }
  return out;
}

// The seconds of one call of ours.
double oursCall(Ours &ours) {
  const auto start = Clock::now();
  // Keeps the compiler from discarding the result. The returned dictionary is destroyed at the end
  // of this statement, so releasing it is part of the measured time.
  benchmark::DoNotOptimize(ours.call());
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_PeerGraph(benchmark::State &state, const Row &row) {
  const int threads = static_cast<int>(state.range(0));
  // Rows that cannot run are skipped before any graph is made or any program written.
  if (threads > bench::benchThreads()) {
    state.SkipWithError("the CPU affinity (or VKL_BENCH_THREADS) allows fewer threads");
    return;
  }
  const auto node = bench::findOnPath("node");
  const fs::path modules = VKL_BENCH_NODE_MODULES;
  if (!node || !fs::exists(modules / "onnxruntime-node")) {
    state.SkipWithError("onnxruntime-node is not installed in .bench/node (Tools/setup-bench)");
    return;
  }
  std::string why;
  const auto folder = graphFolder(row.graph, why);
  if (!folder) {
    state.SkipWithError(why.c_str());
    return;
  }
  const GraphFiles files = readGraph(*folder, row.graph);
  // Declared before the model and the peer, so it is destroyed after both, which use files inside
  // it.
  mw::ScratchFolder scratch;
  const fs::path program = scratch / "graph.mlmodelc";
  writeProgram(row, files, program);

  // OpenBLAS's thread count belongs to the whole process, so it is set before our model loads and
  // put back on both ways out below; otherwise later rows would inherit it.
  const int previousThreads = openblas_get_num_threads();
  openblas_set_num_threads(threads);
  Ours ours(row, files, program);
  const double oursDistance = worstDistance(files, ours.check());
  const double tolerance = row.dtype == mw::DType::fp16 ? kFloat16Tolerance : kFloat32Tolerance;
  const fs::path peerFile = scratch / "onnxruntime.f32";
  bench::PeerProcess peer({*node, std::string(VKL_MLRUNTIME_PEERS_DIR) + "/onnxruntime-peer.mjs",
                           modules.string(), folder->string(), row.graph, std::to_string(threads),
                           "1", peerFile.string()});
  // The first round also writes the peer's outputs, so it has to finish before peerFile is read.
  // It stays out of the timings.
  const auto checked = peer.round();
  // A peer that gave no usable answer counts as infinitely far off, and the check below then skips
  // the row.
  const double peerDistance = checked && bench::answerSeconds(*checked)
                                  ? worstDistance(files, peerOutputs(files, peerFile))
                                  : INFINITY;
  // Only our side gets the wider fp16 tolerance; onnxruntime runs the fp32 graph in every row and
  // is held to the fp32 limit.
  if (!(oursDistance <= tolerance) || !(peerDistance <= kFloat32Tolerance)) {
    state.SkipWithError(("outputs differ from PyTorch's float64 result: ours by " +
                         std::to_string(oursDistance) + ", onnxruntime by " +
                         std::to_string(peerDistance))
                            .c_str());
    openblas_set_num_threads(previousThreads);
    return;
  }
  // The smaller of two calls, so that one-time costs in the first do not lower the number of
  // rounds.
  const double warm = std::min(oursCall(ours), oursCall(ours));
  // A call of 0.25 s gives 24 rounds, one of 10 ms would give 600 and is held to 31, and one of 2
  // s would give 3 and is raised to 9. The floor of 1e-6 keeps the quotient finite and within int.
  const int rounds =
      std::clamp(static_cast<int>(kRowSeconds / std::max(warm, 1e-6)), kMinRounds, kMaxRounds);
  bench::RoundPairs pairs;
  std::string version;
  // Registration asks for one iteration, so this body runs once and the inner loop does the
  // repeating.
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      std::this_thread::sleep_for(kSettle);
      const double oursSeconds = oursCall(ours);
      std::this_thread::sleep_for(kSettle);
      const auto answer = peer.round();
      const auto theirs = answer ? bench::answerSeconds(*answer) : std::nullopt;
      // Ours was already timed in this round, but a pair is added only when both sides answered,
      // so the ratios stay matched.
      if (!theirs) {
        state.SkipWithError("the onnxruntime peer failed");
        break;
      }
      version = bench::answerRest(*answer);
      pairs.add(oursSeconds, *theirs);
    }
    // The row's time is our best call, not the sum of the rounds or the pauses. Zero stands in
    // when the first round already failed.
    state.SetIterationTime(pairs.empty() ? 0 : pairs.bestOurs());
  }
  openblas_set_num_threads(previousThreads);
  pairs.report(state, "ours_over_onnxruntime", bench::RoundPairs::Ratio::oursOverPeer,
               "onnxruntime");
  state.counters["threads"] = threads;
  // Both distances are reported beside the times, so a loss of accuracy that stays within the
  // tolerance can still be seen.
  state.counters["ours_distance"] = oursDistance;
  state.counters["onnxruntime_distance"] = peerDistance;
  state.SetLabel(version);
}

// Runs during static initialization, after kRows, which stands earlier in the same file. The
// lambda's reference to `row` is to a table element and remains valid when the benchmark runs
// later. Manual time is needed because the body also contains the peer's calls and the pauses.
[[maybe_unused]] const bool kRegistered = [] {
  for (const Row &row : kRows)
    benchmark::RegisterBenchmark((std::string("PeerGraph/") + row.name).c_str(),
                                 [&row](benchmark::State &state) { BM_PeerGraph(state, row); })
        ->Apply(bench::addThreadRows)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  return true;
}();

} // namespace
