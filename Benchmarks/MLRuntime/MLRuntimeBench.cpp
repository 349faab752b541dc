// Interpreter speed: matrix products against raw cblas_sgemm of the same shapes, a
// transformer-sized block, a conformer block, a 1-D conv stack and the per-op overhead of small
// ops. Rows run at 1, 2, 4 and 8 threads on both sides; a row asking for more threads than the
// process's CPU affinity (or VKL_BENCH_THREADS) allows is skipped. Median and range of three
// processes: Benchmarks/MLRuntime/three_processes.py.

#include "BenchPrograms/BenchPrograms.hpp"
#include "MLRuntime/MLRuntime.hpp"
#include "ModelWriter/ModelWriter.hpp"

#include <benchmark/benchmark.h>
#include <cblas.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <random>
#include <string>

namespace {

using namespace vkl;
using modelwriter::fp32;
using modelwriter::Program;
using modelwriter::ScratchFolder;

constexpr int64_t kFrames = 256, kModel = 512, kHidden = 2048;
// Thread counts of the rows (CI and many users have two cores).
const std::vector<int64_t> kThreadRows = {1, 2, 4, 8};

// The generator is reseeded on each call, so two calls with the same count and scale return
// identical values. Weights of the same shape are therefore equal, which is fine for timing. The
// small default scale keeps activations modest through stacked layers.
std::vector<float> randomValues(size_t n, float scale = 0.05f) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> d(-scale, scale);
  std::vector<float> v(n);
  for (float &x : v)
    x = d(random);
  return v;
}

mlrt::FeatureDictionary input(const std::string &name, std::vector<int64_t> shape) {
  // The element count is the product of the dimensions: {256, 512} gives 131,072 values. Inputs
  // use a scale of 1, twenty times that of the weights.
  int64_t n = 1;
  for (int64_t d : shape)
    n *= d;
  return {{name, mlrt::MultiArray::fromFloats(randomValues(static_cast<size_t>(n), 1.0f), shape)}};
}

// Minor page faults of this process so far.
long minorFaults() {
  // The kernel's count covers the whole process and only grows, so callers take the difference of
  // two readings.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Page faults taken by `predictions` calls of `f` after a first call: 0 when a steady stream of
// predictions reuses its memory.
template <class F> double faultsAfterTheFirst(F &&f, int predictions = 100) {
  f();
  const long before = minorFaults();
  for (int k = 0; k < predictions; ++k)
    f();
  // This is the total over all the predictions, not a figure per call. Faults taken by BLAS worker
  // threads count too, as the reading is for the whole process.
  return static_cast<double>(minorFaults() - before);
}

// Seconds per call of `f`, the best of a few batches.
template <class F> double secondsPer(F &&f) {
  // Three batches of four calls are timed and the smallest batch mean is returned, so one
  // interrupted batch does not spoil the figure. The starting value is simply larger than any real
  // time.
  double best = 1e30;
  for (int batch = 0; batch < 3; ++batch) {
    const auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < 4; ++k)
      f();
    best = std::min(
        best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 4);
  }
  return best;
}

// False (and the row skipped) when the row asks for more threads than the process may use.
bool threadsAllowed(benchmark::State &state) {
  // The row's first argument is its thread count. Callers must return at once on false, before
  // they build a model or change BLAS's thread count.
  const int allowed = bench::benchThreads();
  if (state.range(0) <= allowed)
    return true;
  state.SkipWithError(("needs " + std::to_string(state.range(0)) +
                       " threads; the CPU affinity (or "
                       "VKL_BENCH_THREADS) allows " +
                       std::to_string(allowed))
                          .c_str());
  return false;
}

// The middle of `values` (the mean of the two middle ones for an even count).
using vkl::bench::median;

// Compares the model with raw cblas_sgemm calls of the same shapes (NoTrans x Trans, as linear
// runs them), with the row's thread count on both sides (BLAS's count, which the interpreter's
// own loops follow). The two alternate round by round so a busy machine affects them alike; each
// round pair gives one ratio, and the row reports their median and range.
void reportAgainstSgemm(benchmark::State &state, const mlrt::Model &model,
                        const mlrt::FeatureDictionary &inputs,
                        const std::vector<std::array<int64_t, 3>> &shapes) {
  // BLAS's thread count is global to the process, so it is saved here and put back at the end;
  // otherwise this row's setting would leak into the next benchmark.
  const int previousThreads = openblas_get_num_threads();
  openblas_set_num_threads(static_cast<int>(state.range(0)));
  std::vector<std::vector<float>> a, b, c;
  double flops = 0;
  // Each shape is {m, n, k} for an m × k matrix times the transpose of an n × k one, giving m × n.
  // Each result element takes k multiplications and k additions, so 256 × 2048 × 512 counts as
  // about 537 million operations.
  for (const auto &[m, n, k] : shapes) {
    a.push_back(randomValues(static_cast<size_t>(m * k)));
    b.push_back(randomValues(static_cast<size_t>(n * k)));
    c.emplace_back(static_cast<size_t>(m * n));
    flops += 2.0 * double(m * n * k);
  }
  auto raw = [&] {
    for (size_t s = 0; s < shapes.size(); ++s) {
      const auto &[m, n, k] = shapes[s];
      // The second matrix is stored as n rows of k values, hence its leading dimension of k. A
      // beta of 0 overwrites the result, so repeated calls do not accumulate in it.
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(m), int(n), int(k), 1.0f,
                  a[s].data(), int(k), b[s].data(), int(k), 0.0f, c[s].data(), int(n));
    }
  };
  auto interpreted = [&] { benchmark::DoNotOptimize(model.prediction(inputs)); };
  interpreted(); // the first prediction plans its storage
  double rawBest = 1e30, modelBest = 1e30;
  std::vector<double> ratios;
  for (int round = 0; round < 8; ++round) {
    // One round makes 12 raw runs and then 12 predictions. Both times come from the same short
    // stretch, so their ratio is less sensitive to load than the two bests, which may come from
    // different rounds.
    const double rawSeconds = secondsPer(raw), modelSeconds = secondsPer(interpreted);
    rawBest = std::min(rawBest, rawSeconds);
    modelBest = std::min(modelBest, modelSeconds);
    // Raw time over model time: 1 means the model costs no more than its bare products, 0.5 that
    // it takes twice as long.
    ratios.push_back(rawSeconds / modelSeconds);
  }
  // This loop only supplies the library's time column. The speed counters come from the rounds
  // above.
  for (auto _ : state)
    interpreted();
  // Measured before the thread count is restored, so the faults belong to the same setup as the
  // timings.
  state.counters["faults_in_100_after_first"] = faultsAfterTheFirst(interpreted);
  // Both rates divide the same operation count, that of the listed products. Other work in the
  // model adds time but no operations, and so lowers this figure against sgemm's.
  state.counters["GFLOPs"] = flops / modelBest / 1e9;
  state.counters["sgemm_GFLOPs"] = flops / rawBest / 1e9;
  state.counters["ratio_to_sgemm"] = median(ratios);
  state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
  state.counters["threads"] = static_cast<double>(state.range(0));
  openblas_set_num_threads(previousThreads);
}

// linear 512 -> 2048 -> 512 over 256 frames.
void BM_FeedForwardLinear(benchmark::State &state) {
  if (!threadsAllowed(state))
    return;
  ScratchFolder scratch;
  Program program;
  auto &f = program.function("main");
  auto x = f.input("x", fp32({kFrames, kModel}));
  // Weights are stored as {outputs, inputs}, so w1 takes 512 values to 2048 and w2 takes them
  // back.
  auto w1 = f.constant("w1", fp32({kHidden, kModel}), randomValues(size_t(kHidden * kModel)));
  auto w2 = f.constant("w2", fp32({kModel, kHidden}), randomValues(size_t(kHidden * kModel)));
  auto h = f.op("linear", {{"weight", w1}, {"x", x}}, "h", fp32({kFrames, kHidden}));
  f.output(f.op("linear", {{"weight", w2}, {"x", h}}, "y", fp32({kFrames, kModel})));
  program.write(scratch / "ff.mlmodelc");
  auto model = mlrt::Model::load(scratch / "ff.mlmodelc");
  // The triples follow the two layers: frames, output width, input width. Whoever changes a layer
  // must change its triple too, or the ratio compares different work.
  reportAgainstSgemm(state, *model, input("x", {kFrames, kModel}),
                     {{kFrames, kHidden, kModel}, {kFrames, kModel, kHidden}});
}
BENCHMARK(BM_FeedForwardLinear)->ArgsProduct({kThreadRows})->Unit(benchmark::kMillisecond);

// Attention scores and mixing: two activation-by-activation matmuls over 256 frames.
void BM_AttentionMatmul(benchmark::State &state) {
  if (!threadsAllowed(state))
    return;
  ScratchFolder scratch;
  Program program;
  auto &f = program.function("main");
  auto q = f.input("q", fp32({kFrames, kModel}));
  auto yes = f.scalar("yes", true), no = f.scalar("no", false);
  // The input serves as both queries and keys. Transposing the second operand gives a 256 × 256
  // score matrix, which the next product applies to the 256 × 512 input.
  auto s = f.op("matmul", {{"transpose_x", no}, {"transpose_y", yes}, {"x", q}, {"y", q}}, "s",
                fp32({kFrames, kFrames}));
  f.output(f.op("matmul", {{"transpose_x", no}, {"transpose_y", no}, {"x", s}, {"y", q}}, "o",
                fp32({kFrames, kModel})));
  program.write(scratch / "mm.mlmodelc");
  auto model = mlrt::Model::load(scratch / "mm.mlmodelc");
  reportAgainstSgemm(state, *model, input("q", {kFrames, kModel}),
                     {{kFrames, kFrames, kModel}, {kFrames, kModel, kFrames}});
}
BENCHMARK(BM_AttentionMatmul)->ArgsProduct({kThreadRows})->Unit(benchmark::kMillisecond);

// A whole pre-norm transformer block: layer_norm, q/k/v projections, softmax attention over the
// second argument's frames, output projection, residual, layer_norm, feed-forward 512 -> 2048 ->
// 512 with gelu.
void BM_TransformerBlock(benchmark::State &state) {
  if (!threadsAllowed(state))
    return;
  // Hides the file-wide constant of the same name, so each shape below follows the row's second
  // argument instead of 256.
  const int64_t kFrames = state.range(1);
  ScratchFolder scratch;
  Program program;
  auto &f = program.function("main");
  auto x = f.input("x", fp32({kFrames, kModel}));
  auto axes = f.intConstant("axes", modelwriter::int32({1}), {-1});
  auto eps = f.scalar("eps", 1e-5f);
  const auto t = fp32({kFrames, kModel});
  auto n1 = f.op("layer_norm", {{"axes", axes}, {"epsilon", eps}, {"x", x}}, "n1", t);
  // Builds a 512 × 512 projection with bias. The name given becomes the prefix of its constants,
  // so each call needs its own.
  auto proj = [&](const std::string &name, const std::string &in) {
    auto w = f.constant(name + "_w", fp32({kModel, kModel}), randomValues(size_t(kModel * kModel)));
    auto b = f.constant(name + "_b", fp32({kModel}), randomValues(size_t(kModel)));
    return f.op("linear", {{"bias", b}, {"weight", w}, {"x", in}}, name, t);
  };
  auto q = proj("q", n1), k = proj("k", n1), v = proj("v", n1);
  auto yes = f.scalar("yes", true), no = f.scalar("no", false);
  auto s = f.op("matmul", {{"transpose_x", no}, {"transpose_y", yes}, {"x", q}, {"y", k}}, "s",
                fp32({kFrames, kFrames}));
  // The divisor is the square root of 512, because this block has a single attention head over the
  // full width.
  auto scale = f.scalar("scale", 1.0f / 22.627417f);
  auto ss = f.op("mul", {{"x", s}, {"y", scale}}, "ss", fp32({kFrames, kFrames}));
  auto minus1 = f.scalar("minus1", int32_t{-1});
  // Normalises along the last axis, so each frame's weights over all frames sum to 1.
  auto p = f.op("softmax", {{"axis", minus1}, {"x", ss}}, "p", fp32({kFrames, kFrames}));
  auto a = f.op("matmul", {{"transpose_x", no}, {"transpose_y", no}, {"x", p}, {"y", v}}, "a", t);
  auto o = proj("o", a);
  // The residual adds the block's input as it was before layer_norm, which is what makes this
  // pre-norm.
  auto r1 = f.op("add", {{"x", x}, {"y", o}}, "r1", t);
  auto n2 = f.op("layer_norm", {{"axes", axes}, {"epsilon", eps}, {"x", r1}}, "n2", t);
  auto w1 = f.constant("w1", fp32({kHidden, kModel}), randomValues(size_t(kHidden * kModel)));
  auto w2 = f.constant("w2", fp32({kModel, kHidden}), randomValues(size_t(kHidden * kModel)));
  auto h = f.op("linear", {{"weight", w1}, {"x", n2}}, "h", fp32({kFrames, kHidden}));
  auto mode = f.scalar("mode", "EXACT");
  auto g = f.op("gelu", {{"mode", mode}, {"x", h}}, "g", fp32({kFrames, kHidden}));
  auto y = f.op("linear", {{"weight", w2}, {"x", g}}, "y2", t);
  f.output(f.op("add", {{"x", r1}, {"y", y}}, "out", t));
  program.write(scratch / "block.mlmodelc");
  auto model = mlrt::Model::load(scratch / "block.mlmodelc");
  // In order: the q, k and v projections, scores, mixing, output projection and the two
  // feed-forward layers. The scores grow with the square of the frames: 64 frames need about 4.2
  // million operations, 1024 need 256 times as many.
  reportAgainstSgemm(state, *model, input("x", {kFrames, kModel}),
                     {{kFrames, kModel, kModel},
                      {kFrames, kModel, kModel},
                      {kFrames, kModel, kModel},
                      {kFrames, kFrames, kModel},
                      {kFrames, kModel, kFrames},
                      {kFrames, kModel, kModel},
                      {kFrames, kHidden, kModel},
                      {kFrames, kModel, kHidden}});
}
BENCHMARK(BM_TransformerBlock)
    ->ArgsProduct({kThreadRows, {64, 256, 1024}})
    ->Unit(benchmark::kMillisecond);

// One block of a conformer speech encoder as 17-layer, 512-wide encoders are built, over 10 s of
// audio (250 frames of 40 ms after 4x subsampling): a half-step feed-forward module (512 -> 2048
// -> 512, silu), 8-head self-attention, the convolution module (pointwise 512 -> 1024, GLU,
// depthwise kernel 31, batch norm, silu, pointwise 512 -> 512) in [1, C, T] layout, a second
// feed-forward module and the closing layer_norm. Every matrix product of the block is in the
// sgemm reference (the depthwise convolution is not a product and counts as overhead).
void BM_ConformerBlock(benchmark::State &state) {
  if (!threadsAllowed(state))
    return;
  const int64_t T = state.range(1);
  // The model width has to divide evenly by the heads: 512 / 8 leaves 64 values per head.
  constexpr int64_t kHeads = 8, kHead = kModel / kHeads, kKernel = 31;
  ScratchFolder scratch;
  Program program;
  auto &f = program.function("main");
  const auto rows = fp32({T, kModel});
  auto x = f.input("x", rows);
  auto axes = f.intConstant("axes", modelwriter::int32({1}), {-1});
  auto eps = f.scalar("eps", 1e-5f);
  auto half = f.scalar("half", 0.5f);
  auto yes = f.scalar("yes", true), no = f.scalar("no", false);
  int serial = 0;
  // Appends a running number, since the helpers below are called several times and their results
  // need distinct names; the first layer_norm becomes "ln0". The attention and convolution helpers
  // also create scalars with fixed names, such as "scale" and "one", and are each called once.
  auto name = [&](const std::string &base) { return base + std::to_string(serial++); };
  auto norm = [&](const std::string &in) {
    return f.op("layer_norm", {{"axes", axes}, {"epsilon", eps}, {"x", in}}, name("ln"), rows);
  };
  // The output width comes before the input width here, in the order of the weight's shape.
  auto linear = [&](const std::string &in, int64_t out, int64_t width) {
    auto w = f.constant(name("w"), fp32({out, width}), randomValues(size_t(out * width)));
    auto b = f.constant(name("b"), fp32({out}), randomValues(size_t(out)));
    return f.op("linear", {{"bias", b}, {"weight", w}, {"x", in}}, name("lin"), fp32({T, out}));
  };
  auto feedForward = [&](const std::string &in) {
    auto h = linear(norm(in), kHidden, kModel);
    auto s = f.op("silu", {{"x", h}}, name("silu"), fp32({T, kHidden}));
    // Halving the module's output before the addition makes the half step; the residual itself is
    // added at full size.
    auto y = f.op("mul", {{"x", linear(s, kModel, kHidden)}, {"y", half}}, name("half"), rows);
    return f.op("add", {{"x", in}, {"y", y}}, name("res"), rows);
  };
  auto headShape = f.intConstant("head_shape", modelwriter::int32({3}),
                                 {int32_t(T), int32_t(kHeads), int32_t(kHead)});
  auto rowShape =
      f.intConstant("row_shape", modelwriter::int32({2}), {int32_t(T), int32_t(kModel)});
  // Exchanging the first two axes undoes itself, so one permutation serves both to separate the
  // heads and to bring them back. The same holds for `flip` with rows and channels.
  auto swap = f.intConstant("swap", modelwriter::int32({3}), {1, 0, 2});
  auto flip = f.intConstant("flip", modelwriter::int32({2}), {1, 0});
  auto channelShape =
      f.intConstant("channel_shape", modelwriter::int32({3}), {1, int32_t(kModel), int32_t(T)});
  auto planeShape =
      f.intConstant("plane_shape", modelwriter::int32({2}), {int32_t(kModel), int32_t(T)});
  // Takes [T, 512] to [T, 8, 64] and then to [8, T, 64], so that the matmuls treat the heads as a
  // batch of separate matrices.
  auto heads = [&](const std::string &in) {
    auto r =
        f.op("reshape", {{"shape", headShape}, {"x", in}}, name("split"), fp32({T, kHeads, kHead}));
    return f.op("transpose", {{"perm", swap}, {"x", r}}, name("heads"), fp32({kHeads, T, kHead}));
  };
  auto attention = [&](const std::string &in) {
    auto n = norm(in);
    auto q = heads(linear(n, kModel, kModel)), k = heads(linear(n, kModel, kModel)),
         v = heads(linear(n, kModel, kModel));
    auto s = f.op("matmul", {{"transpose_x", no}, {"transpose_y", yes}, {"x", q}, {"y", k}},
                  name("scores"), fp32({kHeads, T, T}));
    // 0.125 is one over the square root of 64, the width of a head.
    auto scale = f.scalar("scale", 0.125f);
    auto ss = f.op("mul", {{"x", s}, {"y", scale}}, name("scaled"), fp32({kHeads, T, T}));
    auto minus1 = f.scalar("minus1", int32_t{-1});
    auto p = f.op("softmax", {{"axis", minus1}, {"x", ss}}, name("p"), fp32({kHeads, T, T}));
    auto a = f.op("matmul", {{"transpose_x", no}, {"transpose_y", no}, {"x", p}, {"y", v}},
                  name("mixed"), fp32({kHeads, T, kHead}));
    // The transpose has to come before the reshape. Reshape keeps the element order, so the 8
    // pieces of a frame must lie next to each other to join into one row of 512.
    auto back =
        f.op("transpose", {{"perm", swap}, {"x", a}}, name("unheads"), fp32({T, kHeads, kHead}));
    auto joined = f.op("reshape", {{"shape", rowShape}, {"x", back}}, name("joined"), rows);
    return f.op("add", {{"x", in}, {"y", linear(joined, kModel, kModel)}}, name("res"), rows);
  };
  // A convolution with kernel 1 mixes channels at each frame on its own, so it amounts to a matrix
  // product and has an entry in the reference shapes.
  auto pointwise = [&](const std::string &in, int64_t out, int64_t width) {
    auto w = f.constant(name("pw"), fp32({out, width, 1}), randomValues(size_t(out * width)));
    auto b = f.constant(name("pb"), fp32({out}), randomValues(size_t(out)));
    return f.op("conv", {{"bias", b}, {"weight", w}, {"x", in}}, name("pconv"), fp32({1, out, T}));
  };
  auto convolution = [&](const std::string &in) {
    // The normalisation runs while the features are still the last axis; only then are the rows
    // turned into channels for the convolutions.
    auto t = f.op("transpose", {{"perm", flip}, {"x", norm(in)}}, name("cols"), fp32({kModel, T}));
    auto c =
        f.op("reshape", {{"shape", channelShape}, {"x", t}}, name("chan"), fp32({1, kModel, T}));
    auto one = f.scalar("one", int32_t{1}), two = f.scalar("two", int32_t{2});
    // The pointwise step doubles 512 channels to 1024, and the split along axis 1 yields two
    // halves of 512. The second, through a sigmoid, gates the first.
    auto glu =
        f.op("split", {{"axis", one}, {"num_splits", two}, {"x", pointwise(c, 2 * kModel, kModel)}},
             {{name("glu_a"), fp32({1, kModel, T})}, {name("glu_b"), fp32({1, kModel, T})}});
    auto gate = f.op("sigmoid", {{"x", glu[1]}}, name("gate"), fp32({1, kModel, T}));
    auto g = f.op("mul", {{"x", glu[0]}, {"y", gate}}, name("glu"), fp32({1, kModel, T}));
    // With as many groups as channels, each channel has a single kernel of 31 values, hence the 1
    // in the weight's shape. The "same" padding keeps T frames, so the residual addition fits.
    auto dw =
        f.constant(name("dw"), fp32({kModel, 1, kKernel}), randomValues(size_t(kModel * kKernel)));
    auto db = f.constant(name("db"), fp32({kModel}), randomValues(size_t(kModel)));
    auto groups = f.scalar("groups", int32_t(kModel));
    auto same = f.scalar("same", "same");
    auto d = f.op("conv",
                  {{"bias", db}, {"groups", groups}, {"pad_type", same}, {"weight", dw}, {"x", g}},
                  name("depthwise"), fp32({1, kModel, T}));
    // Fills one value per channel. Batch norm works from these fixed statistics: an input equal to
    // the mean of 0.01 comes out as beta, 0.1.
    auto channel = [&](const std::string &base, float value) {
      return f.constant(name(base), fp32({kModel}), std::vector<float>(size_t(kModel), value));
    };
    auto bn = f.op("batch_norm",
                   {{"beta", channel("beta", 0.1f)},
                    {"epsilon", eps},
                    {"gamma", channel("gamma", 0.9f)},
                    {"mean", channel("mean", 0.01f)},
                    {"variance", channel("var", 1.1f)},
                    {"x", d}},
                   name("bn"), fp32({1, kModel, T}));
    auto sw = f.op("silu", {{"x", bn}}, name("silu"), fp32({1, kModel, T}));
    auto p2 = pointwise(sw, kModel, kModel);
    // Drops the leading axis of 1 first, because `flip` permutes two axes only.
    auto plane =
        f.op("reshape", {{"shape", planeShape}, {"x", p2}}, name("plane"), fp32({kModel, T}));
    auto back = f.op("transpose", {{"perm", flip}, {"x", plane}}, name("rows"), rows);
    return f.op("add", {{"x", in}, {"y", back}}, name("res"), rows);
  };
  // Read from the inside out: feed-forward, attention, convolution, feed-forward, closing
  // layer_norm.
  f.output(norm(feedForward(convolution(attention(feedForward(x))))));
  program.write(scratch / "conformer.mlmodelc");
  auto model = mlrt::Model::load(scratch / "conformer.mlmodelc");
  // The reference list has 26 products: four from the two feed-forward modules, four attention
  // projections, two for each of the 8 heads, and two pointwise convolutions.
  std::vector<std::array<int64_t, 3>> shapes;
  for (int module = 0; module < 2; ++module) {
    shapes.push_back({T, kHidden, kModel});
    shapes.push_back({T, kModel, kHidden});
  }
  for (int k = 0; k < 4; ++k)
    shapes.push_back({T, kModel, kModel});
  for (int h = 0; h < kHeads; ++h) {
    shapes.push_back({T, T, kHead});
    shapes.push_back({T, kHead, T});
  }
  // For the convolutions the output channels are the rows and the frames the columns, with the
  // input channels as the shared dimension.
  shapes.push_back({2 * kModel, T, kModel});
  shapes.push_back({kModel, T, kModel});
  reportAgainstSgemm(state, *model, input("x", {T, kModel}), shapes);
}
BENCHMARK(BM_ConformerBlock)->ArgsProduct({kThreadRows, {250}})->Unit(benchmark::kMillisecond);

// Three 1-D convolutions (256 channels, kernel 3, same padding) with relu over 1000 frames.
void BM_Conv1dStack(benchmark::State &state) {
  if (!threadsAllowed(state))
    return;
  constexpr int64_t C = 256, T = 1000, K = 3;
  ScratchFolder scratch;
  Program program;
  auto &f = program.function("main");
  std::string x = f.input("x", fp32({1, C, T}));
  auto same = f.scalar("same", "same");
  std::vector<std::array<int64_t, 3>> shapes;
  // Each layer feeds its relu output to the next through `x`, and the layer number keeps the names
  // apart.
  for (int layer = 0; layer < 3; ++layer) {
    const std::string n = std::to_string(layer);
    auto w = f.constant("w" + n, fp32({C, C, K}), randomValues(size_t(C * C * K)));
    auto c = f.op("conv", {{"pad_type", same}, {"weight", w}, {"x", x}}, "c" + n, fp32({1, C, T}));
    x = f.op("relu", {{"x", c}}, "r" + n, fp32({1, C, T}));
    // As a matrix product, each output value combines a window of 3 frames over 256 channels, so
    // the shared dimension is 768. One layer counts 2 × 256 × 1000 × 768, about 393 million
    // operations.
    shapes.push_back({C, T, C * K});
  }
  f.output(x);
  program.write(scratch / "conv.mlmodelc");
  auto model = mlrt::Model::load(scratch / "conv.mlmodelc");
  reportAgainstSgemm(state, *model, input("x", {1, C, T}), shapes);
}
BENCHMARK(BM_Conv1dStack)->ArgsProduct({kThreadRows})->Unit(benchmark::kMillisecond);

// 1000 small adds in a chain: the interpreter's cost per op.
void BM_PerOpOverhead(benchmark::State &state) {
  constexpr int kOps = 1000;
  ScratchFolder scratch;
  Program program;
  auto &f = program.function("main");
  std::string x = f.input("x", fp32({1, 4}));
  auto one = f.constant("one", fp32({4}), {1, 1, 1, 1});
  // Each add takes the previous result, so the ops must run one after another. With four values
  // apiece, the arithmetic is tiny beside the cost of dispatching an op.
  for (int k = 0; k < kOps; ++k)
    x = f.op("add", {{"x", x}, {"y", one}}, "a" + std::to_string(k), fp32({1, 4}));
  f.output(x);
  program.write(scratch / "small.mlmodelc");
  auto model = mlrt::Model::load(scratch / "small.mlmodelc");
  const auto inputs = input("x", {1, 4});
  const int previousThreads = openblas_get_num_threads();
  // One thread keeps the cost of waking workers out of the per-op figure. The old count is
  // restored at the end.
  openblas_set_num_threads(1);
  // The first prediction, which also plans storage, falls in the first batch, and taking the best
  // batch keeps it out of the result.
  const double seconds = secondsPer([&] { benchmark::DoNotOptimize(model->prediction(inputs)); });
  for (auto _ : state)
    benchmark::DoNotOptimize(model->prediction(inputs));
  // For example, 250 µs for a whole prediction gives 0.25 µs per op.
  state.counters["us_per_op"] = seconds * 1e6 / kOps;
  openblas_set_num_threads(previousThreads);
}
BENCHMARK(BM_PerOpOverhead)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv) {
  // Any BLAS the process starts sizes itself to the affinity, as the rows do.
  bench::setPeerThreads(bench::benchThreads());
  // Takes the library's own flags out of argv, so whatever is left over is unknown and ends the
  // program with status 1 before a benchmark runs.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
