/*
 * Builds small compiled networks whose weights are computed by hand, so that simple colours or
 * edges in a test picture give outputs a test can predict. Graph wraps one function of a program,
 * creates constants and ops under fresh names, and passes tensors from step to step as name
 * strings. The builders each fill one function, mostly as pooling or a mean followed by a linear
 * map, and mark the results as outputs. writeTinyLumekModel gathers these functions in one program
 * before writing it, and writeTinyLumek adds the JSON sidecar. The sidecar's label lists and crop
 * candidates follow the row order of the heads, so the two must change together.
 */
#include "LumekModels/LumekModels.hpp"

#include "ModelWriter/ModelWriter.hpp"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace vkl::testsupport {

namespace mw = vkl::modelwriter;

namespace {

using Shape = std::vector<std::int64_t>;

// Ops of one function with generated variable names.
class Graph {
public:
  // Keeps only a reference, so the function must outlive the Graph. Use one Graph per function: a
  // second one would start counting at 0 again and repeat the generated names.
  explicit Graph(mw::Function &f) : f_(f) {}

  std::string input(const Shape &shape) { return f_.input("image", mw::fp32(shape)); }
  void output(const std::string &name) { f_.output(name); }

  std::string ints(const std::vector<std::int32_t> &values) {
    return f_.intConstant(next("i"), mw::int32({static_cast<std::int64_t>(values.size())}), values);
  }
  std::string floats(const Shape &shape, const std::vector<float> &values) {
    return f_.constant(next("c"), mw::fp32(shape), values);
  }

  // The mean colour [1, C] of [1, C, H, W].
  std::string mean(const std::string &x, std::int64_t channels) {
    return f_.op("reduce_mean",
                 {{"x", x}, {"axes", ints({2, 3})}, {"keep_dims", f_.scalar(next("k"), false)}},
                 next("mean"), mw::fp32({1, channels}));
  }

  // weights (k × C) · x + bias, [1, k]; through the sigmoid when asked; named `name` when given.
  std::string head(const std::string &x, std::int64_t channels,
                   const std::vector<std::vector<float>> &weights, const std::vector<float> &bias,
                   bool squash, const std::string &name) {
    // Every row needs `channels` entries, since the rows are joined one after another into a k × C
    // matrix; `bias` needs k entries. Five scene rows of three colours give 15 weights, for
    // example.
    const auto k = static_cast<std::int64_t>(weights.size());
    std::vector<float> flat;
    for (const auto &row : weights)
      flat.insert(flat.end(), row.begin(), row.end());
    // The requested name must land on the last op, because callers use it as the output's name.
    // With a sigmoid to follow, the linear step therefore takes a generated name instead.
    const std::string linear = f_.op(
        "linear", {{"x", x}, {"weight", floats({k, channels}, flat)}, {"bias", floats({k}, bias)}},
        squash ? next("lin") : name, mw::fp32({1, k}));
    if (!squash)
      return linear;
    return f_.op("sigmoid", {{"x", linear}}, name, mw::fp32({1, k}));
  }

  std::string pool(const std::string &x, const Shape &in, std::int64_t kernel, std::int64_t stride,
                   const char *padType, const std::string &name = {}) {
    // Batch and channels pass through unchanged; only height and width are recomputed.
    Shape out = in;
    if (std::string(padType) == "valid") {
      // Without padding only whole windows count: 384 pixels with kernel and stride 48 give (384 −
      // 48) / 48 + 1 = 8 cells.
      out[2] = (in[2] - kernel) / stride + 1;
      out[3] = (in[3] - kernel) / stride + 1;
    } else {
      // For a pad type other than "valid" the size is the input divided by the stride, rounded up,
      // whatever the kernel: 383 at stride 8 gives 390 / 8 = 48.
      out[2] = (in[2] + stride - 1) / stride;
      out[3] = (in[3] + stride - 1) / stride;
    }
    const auto k = static_cast<std::int32_t>(kernel);
    const auto s = static_cast<std::int32_t>(stride);
    return f_.op("avg_pool",
                 {{"x", x},
                  {"kernel_sizes", ints({k, k})},
                  {"strides", ints({s, s})},
                  {"pad_type", f_.scalar(next("p"), padType)},
                  {"pad", ints({0, 0, 0, 0})},
                  {"ceil_mode", f_.scalar(next("b"), false)},
                  {"exclude_padding_from_average", f_.scalar(next("b"), true)}},
                 name.empty() ? next("pool") : name, mw::fp32(out));
  }

  // A 1 × 1 convolution: out plane o = Σ weights[o][c] × plane c.
  std::string mix(const std::string &x, const Shape &in,
                  const std::vector<std::vector<float>> &weights) {
    // Each row of `weights` is one output plane and needs in[1] entries, one per input plane. The
    // zero bias leaves a pure weighted sum, so a black cell stays 0.
    const auto out = static_cast<std::int64_t>(weights.size());
    std::vector<float> flat;
    for (const auto &row : weights)
      flat.insert(flat.end(), row.begin(), row.end());
    return f_.op("conv",
                 {{"x", x},
                  {"weight", floats({out, in[1], 1, 1}, flat)},
                  {"bias", floats({out}, std::vector<float>(static_cast<std::size_t>(out), 0))},
                  {"strides", ints({1, 1})},
                  {"pad_type", f_.scalar(next("p"), "valid")},
                  {"pad", ints({0, 0, 0, 0})},
                  {"dilations", ints({1, 1})},
                  {"groups", f_.scalar(next("g"), std::int32_t{1})}},
                 next("mix"), mw::fp32({1, out, in[2], in[3]}));
  }

  // Each plane blurred by a normalised Gaussian of `size` cells (σ = size / 4), zero outside:
  // a square blob has one highest cell (two or four equal ones when its centre lies between
  // cells, close enough for suppression to merge).
  std::string gaussian(const std::string &x, const Shape &in, std::int64_t size) {
    const double sigma = static_cast<double>(size) / 4;
    // An odd size puts the centre on a cell: size 11 gives centre 5 and σ 2.75, size 9 gives
    // centre 4 and σ 2.25.
    const double centre = static_cast<double>(size - 1) / 2;
    std::vector<float> kernel;
    double sum = 0;
    for (std::int64_t i = 0; i < size; ++i)
      for (std::int64_t j = 0; j < size; ++j) {
        const double di = static_cast<double>(i) - centre;
        const double dj = static_cast<double>(j) - centre;
        const double v = std::exp(-(di * di + dj * dj) / (2 * sigma * sigma));
        kernel.push_back(static_cast<float>(v));
        sum += v;
      }
    // The sum is known only after the whole kernel is filled, hence the second pass. With weights
    // adding up to 1, an even area keeps its value, except near the border, where the zeros
    // outside pull it down.
    for (float &v : kernel)
      v = static_cast<float>(v / sum);
    std::vector<float> weights;
    // One copy of the kernel per plane, with as many groups as planes, blurs each plane by itself.
    // A shared convolution would mix the classes of a detector.
    for (std::int64_t c = 0; c < in[1]; ++c)
      weights.insert(weights.end(), kernel.begin(), kernel.end());
    return f_.op("conv",
                 {{"x", x},
                  {"weight", floats({in[1], 1, size, size}, weights)},
                  {"bias", floats({in[1]}, std::vector<float>(static_cast<std::size_t>(in[1]), 0))},
                  {"strides", ints({1, 1})},
                  {"pad_type", f_.scalar(next("p"), "same")},
                  {"pad", ints({0, 0, 0, 0})},
                  {"dilations", ints({1, 1})},
                  {"groups", f_.scalar(next("g"), static_cast<std::int32_t>(in[1]))}},
                 next("blur"), mw::fp32(in));
  }

  // The caller states the broadcast shape of the result; it is not worked out from x and y.
  std::string binary(const char *op, const std::string &x, const std::string &y, const Shape &out,
                     const std::string &name = {}) {
    return f_.op(op, {{"x", x}, {"y", y}}, name.empty() ? next("v") : name, mw::fp32(out));
  }

  // scale × x + bias.
  std::string affine(const std::string &x, const Shape &shape, float scale, float bias,
                     const std::string &name = {}) {
    // Only the final add takes the caller's name; the scaled value in between gets a generated
    // one.
    const std::string scaled = binary("mul", x, f_.scalar(next("s"), scale), shape);
    return binary("add", scaled, f_.scalar(next("s"), bias), shape, name);
  }

  // Planes of `like`'s grid ([1, 1, h, w]) holding one fixed value each: [1, n, h, w].
  std::string constantPlanes(const std::string &like, std::int64_t h, std::int64_t w,
                             const std::vector<float> &values, const std::string &name) {
    const auto n = static_cast<std::int64_t>(values.size());
    // Multiplying by zero yields a grid of zeros in the shape of `like`, and adding [1, n, 1, 1]
    // spreads each value over its plane. Ten stored numbers thus fill 10 × 192 × 192 landmark
    // cells.
    const std::string zero = binary("mul", like, f_.scalar(next("s"), 0.0f), {1, 1, h, w});
    return binary("add", zero, floats({1, n, 1, 1}, values), {1, n, h, w}, name);
  }

  std::string reshape(const std::string &x, const Shape &shape, const std::string &name) {
    // The shape is needed twice: as 32-bit integers for the op's argument and as 64-bit ones for
    // the declared type. The element count must stay the same, as from [1, 3, 8, 8] to [1, 192].
    std::vector<std::int32_t> dims(shape.begin(), shape.end());
    return f_.op("reshape", {{"x", x}, {"shape", ints(dims)}}, name, mw::fp32(shape));
  }

  std::string slice(const std::string &x, const std::vector<std::int32_t> &begin,
                    const std::vector<std::int32_t> &end) {
    // Ends are exclusive and the step is 1, so each extent is end − begin. Both lists need one
    // non-negative entry per dimension, as a negative index would give a wrong declared shape.
    Shape out;
    for (std::size_t i = 0; i < begin.size(); ++i)
      out.push_back(end[i] - begin[i]);
    return f_.op("slice_by_index", {{"x", x}, {"begin", ints(begin)}, {"end", ints(end)}},
                 next("slice"), mw::fp32(out));
  }

  mw::Function &function() { return f_; }

private:
  // The counter is shared by all stems, so no two generated names are equal. Names written out by
  // hand in the builders must not end in the same stem, underscore and number form.
  std::string next(const char *stem) { return std::string(stem) + "_" + std::to_string(count_++); }

  mw::Function &f_;
  int count_ = 0;
};

// R, G and B weights of a head row.
using Row = std::vector<float>;

// A fixed pseudo-random projection with entries ±1/√n.
std::vector<float> projection(std::int64_t rows, std::int64_t columns) {
  std::vector<float> values;
  // The fixed seed gives the same matrix on each run, so embeddings from separately written models
  // can be compared.
  std::uint32_t state = 12345;
  // Gives each row length 1: with 192 columns the entries are about ±0.072, and 192 × 1/192 = 1.
  const float unit = 1.0f / std::sqrt(static_cast<float>(columns));
  for (std::int64_t i = 0; i < rows * columns; ++i) {
    // Unsigned arithmetic wraps at 2³², which the generator relies on. Only the top bit of the
    // state picks the sign.
    state = state * 1664525u + 1013904223u;
    values.push_back((state >> 31) != 0 ? unit : -unit);
  }
  return values;
}

void photoPeak(mw::Function &f, const TinyLumekOptions &options) {
  Graph g(f);
  const std::int64_t side = 384;
  const auto image = g.input({1, 3, side, side});
  const auto mean = g.mean(image, 3);

  // Embedding: colour pooled over 48 × 48 blocks, centred, projected and normalised.
  const auto pooled = g.pool(image, {1, 3, side, side}, 48, 48, "valid");
  // Pooling leaves 8 × 8 cells of three colours, so 3 × 8 × 8 = 192 values, the column count of
  // the projection.
  const auto flat = g.reshape(pooled, {1, 192}, "pooled_flat");
  // Colours are never negative, so without the shift the vectors of different pictures would point
  // in much the same direction and look alike.
  const auto centred = g.affine(flat, {1, 192}, 1.0f, -0.45f);
  const auto projected = f.op("linear",
                              {{"x", centred},
                               {"weight", g.floats({512, 192}, projection(512, 192))},
                               {"bias", g.floats({512}, std::vector<float>(512, 0.0f))}},
                              "projected", mw::fp32({1, 512}));
  // The kept dimension makes the length [1, 1], which broadcasts against the 512 values in the
  // division.
  const auto length =
      f.op("reduce_l2_norm",
           {{"x", projected}, {"axes", g.ints({1})}, {"keep_dims", f.scalar("norm_keep", true)}},
           "length", mw::fp32({1, 1}));
  // Keeps the divisor above zero. A picture of even 0.45 grey is centred to zeros and has length
  // 0; it then gives an embedding of zeros rather than a division by zero.
  const auto safe = g.affine(length, {1, 1}, 1.0f, 1e-6f);
  g.output(g.binary("real_div", projected, safe, {1, 512}, "embedding"));

  // Two thirds: white gives 2/3 × 3 − 1 = 1 and beats the photo's fixed 0.5, while mid grey gives
  // 0 and loses to it.
  const float third = 2.0f / 3.0f;
  g.output(g.head(mean, 3, {{0, 0, 0}, {-1, -1, 2}, {third, third, third}}, {0.5f, 0, -1}, false,
                  "type"));
  // The row and its bias below switch together. With the option, pure blue gives 4 and grey 0;
  // without it, the zero row leaves the bias of −3.
  const Row accidental = options.blueIsAccidental ? Row{-4, 0, 4} : Row{0, 0, 0};
  g.output(g.head(mean, 3, {{-1, -1, -1}, accidental}, {-1, options.blueIsAccidental ? 0.0f : -3},
                  false, "reject"));
  // For colours in 0 … 1 both values stay negative: the first is at most 0.5 − 3 = −2.5, the
  // second is fixed at −4.
  g.output(g.head(mean, 3, {{0.5f, 0, 0}, {0, 0, 0}}, {-3, -4}, false, "sensitive"));
  // Beach, Cat, Dog, Indoor, Night; as probabilities, so a pet gate never sees a negative scene.
  g.output(g.head(mean, 3, {{-1, 0, 2}, {-1, 2, -1}, {-1, -1, 2}, {0, 0, 0}, {-3, -3, -3}},
                  {-1, 0, 0, 0, 2}, true, "scenes"));
  // Zero weights leave just the biases, so the first entry, 0 degrees in the sidecar, leads by 5
  // whatever the picture.
  g.output(g.head(mean, 3, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, {3, -2, -3, -2}, false,
                  "rotation"));
  // The first score rises with brightness, from sigmoid(−1) ≈ 0.27 for black to sigmoid(2) ≈ 0.88
  // for white. The second follows redness, and the third is fixed at sigmoid(0.5) ≈ 0.62.
  g.output(g.head(mean, 3, {{1, 1, 1}, {2, -1, -1}, {0, 0, 0}}, {-1, 0, 0.5f}, true, "aesthetic"));
  g.output(g.head(mean, 3, {{1, 1, 1}}, {-1}, true, "keeper"));
  g.output(g.head(mean, 3, {{0, 0, 1}}, {-0.5f}, true, "cover"));
  g.output(g.head(mean, 3, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, {2, 0, 0, 0.25f}, false,
                  "focus"));
  g.output(g.head(mean, 3, {{0, 1, 0}, {0, 0, 0}}, {0, -2}, false, "pet_attrs"));
  // "peak" is R + G + B − 2 against a fixed 1 for "calm", so even a white picture only draws
  // level.
  g.output(g.head(mean, 3, {{0, 0, 0}, {1, 1, 1}}, {1, -2}, false, "peak_logits"));
}

// Detection maps of one detector at stride 8 on the 384 square: heat from `colours` (one row of
// R, G, B weights per class), boxes of 8 cells.
void detector(Graph &g, const std::string &cells, const std::string &prefix,
              const std::vector<Row> &colours) {
  // 384 pixels at stride 8 make 48 cells a side; `cells` must already be pooled to that grid.
  const std::int64_t grid = 48;
  const auto classes = static_cast<std::int64_t>(colours.size());
  const Shape planes{1, classes, grid, grid};
  const auto mixed = g.mix(cells, {1, 3, grid, grid}, colours);
  const auto blurred = g.gaussian(mixed, planes, 11);
  // The logit crosses 0 at a blurred value of 0.4. A full-strength square of 5 × 5 cells keeps
  // about 0.45 at its centre after the blur, which gives 30 × 0.45 − 12 ≈ 1.4.
  g.output(g.affine(blurred, planes, 30, -12, prefix + "_heatmap"));
  // constantPlanes needs a single plane to copy the grid from, and the pet detector has two, so
  // the first is cut out.
  const auto one =
      g.slice(blurred, {0, 0, 0, 0},
              {1, 1, static_cast<std::int32_t>(grid), static_cast<std::int32_t>(grid)});
  // Sizes are written as natural logarithms: log 8 ≈ 2.08 stands for 8 cells, or 64 pixels.
  const float eight = std::log(8.0f);
  g.output(g.constantPlanes(one, grid, grid, {eight, eight}, prefix + "_size"));
  g.output(g.constantPlanes(one, grid, grid, {0.5f, 0.5f}, prefix + "_offset"));
}

void spatial(mw::Function &f) {
  Graph g(f);
  const std::int64_t side = 384;
  const auto image = g.input({1, 3, side, side});
  const auto mean = g.mean(image, 3);
  // The weights add up to 0, so any grey, black or white gives 0 and pure red gives 1.
  const Row redness{1, -0.5f, -0.5f};

  // A finer grid than the detectors use: 384 / 6 = 64 cells a side.
  const auto fine = g.pool(image, {1, 3, side, side}, 6, 6, "valid");
  const auto subject = g.mix(fine, {1, 3, 64, 64}, {redness});
  g.output(g.affine(subject, {1, 1, 64, 64}, 8, 0, "subject"));

  const auto cells = g.pool(image, {1, 3, side, side}, 8, 8, "valid");
  // The rows follow the sidecar's "pets" order: greenness for cat, then blueness for dog. The
  // prefix keeps the two detectors' output names apart.
  detector(g, cells, "pet", {{-0.5f, 1, -0.5f}, {-0.5f, -0.5f, 1}});
  detector(g, cells, "person", {redness});

  g.output(g.head(mean, 3, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {0, 0, 0}, false, "shot_logits"));
  // The rows match the sidecar's four crop candidates. For grey of value v the first scores 3v and
  // the last v + 0.3, so the full frame wins above 0.15 and the last candidate below it.
  g.output(g.head(mean, 3, {{1, 1, 1}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {0, 0.1f, 0.2f, 0.3f},
                  false, "crop_scores"));
}

void facesDetect(mw::Function &f) {
  Graph g(f);
  const std::int64_t side = 768;
  const std::int64_t grid = 192;
  const auto image = g.input({1, 3, side, side});
  const auto cells = g.pool(image, {1, 3, side, side}, 4, 4, "valid");
  const auto warm = g.mix(cells, {1, 3, grid, grid}, {{1, 0, -1}});
  const auto blurred = g.gaussian(warm, {1, 1, grid, grid}, 9);
  // The logit crosses 0 where the blurred R − B is 0.25, and a large pure red area reaches 15.
  g.output(g.affine(blurred, {1, 1, grid, grid}, 20, -5, "heatmap"));
  const float twelve = std::log(12.0f);
  // The blurred map has one plane already, so it can serve as the grid without a slice.
  g.output(g.constantPlanes(blurred, grid, grid, {twelve, twelve}, "size"));
  g.output(g.constantPlanes(blurred, grid, grid, {0.5f, 0.5f}, "offset"));
  // Ten planes hold five x, y pairs, the same in every cell, starting with (−0.2, −0.15).
  g.output(g.constantPlanes(blurred, grid, grid,
                            {-0.2f, -0.15f, 0.2f, -0.15f, 0, 0, -0.15f, 0.2f, 0.15f, 0.2f},
                            "landmarks"));
}

void facesAnalyze(mw::Function &f) {
  Graph g(f);
  const auto image = g.input({1, 3, 128, 128});
  const auto mean = g.mean(image, 3);
  // Separates true faces from what the detector also fires on: pure red gives −2, while a skin
  // tone of (0.9, 0.7, 0.6) gives 30 × 0.1 − 2 = 1.
  g.output(g.head(mean, 3, {{0, 30, -30}}, {-2}, false, "is_face"));
  g.output(g.head(mean, 3, {{0, 0, 0}}, {2}, false, "is_real"));
  g.output(g.head(mean, 3, {{0, 0, 0}}, {1.5f}, false, "eyes_open"));
  g.output(g.head(mean, 3, {{0, 0, 0}, {0, 0, 0}}, {0.1f, 1.2f}, false, "blink"));
  g.output(g.head(mean, 3, {{4, 0, -4}}, {-1}, false, "smile"));
  g.output(g.head(mean, 3, {{0, 0, 0}, {1, 0, 0}}, {0, 0}, false, "mouth"));
  // "happy" is 2R against a fixed 0 and −1, so any red in the mean colour makes it the highest.
  g.output(g.head(mean, 3, {{0, 0, 0}, {2, 0, 0}, {0, 0, 0}}, {0, 0, -1}, false, "expression"));
  g.output(g.head(mean, 3, {{0, 0, 0}}, {1}, false, "looking"));
  g.output(g.head(mean, 3, {{0, 0, 0}, {0, 0, 0}}, {-2, -3}, false, "occlusion"));
  g.output(g.head(mean, 3, {{0, 0, 0}}, {0.5f}, false, "sharp"));
  g.output(g.head(mean, 3, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, {1, 0, 0}, false, "lighting"));
  g.output(g.head(mean, 3, {{1, 1, 1}}, {-1}, false, "keepsake"));
  g.output(g.head(mean, 3, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, {0.1f, -0.2f, 0}, false, "pose"));
  g.output(g.head(mean, 3, {{1, 0, 0}}, {0}, false, "quality"));
}

void sharpFunction(mw::Function &f, std::int64_t height, std::int64_t width) {
  Graph g(f);
  const auto image = g.input({1, 1, height, width});
  const auto h = static_cast<std::int32_t>(height);
  const auto w = static_cast<std::int32_t>(width);
  // Two views shifted by one column give the difference of horizontal neighbours. A width of 768
  // leaves 767 differences; vertical edges count, purely horizontal ones do not.
  const auto right = g.slice(image, {0, 0, 0, 1}, {1, 1, h, w});
  const auto left = g.slice(image, {0, 0, 0, 0}, {1, 1, h, w - 1});
  const Shape gradientShape{1, 1, height, width - 1};
  const auto step = g.binary("sub", right, left, gradientShape);
  const auto energy = g.binary("mul", step, step, gradientShape);
  const auto total =
      f.op("reduce_mean",
           {{"x", energy}, {"axes", g.ints({2, 3})}, {"keep_dims", f.scalar("all_keep", true)}},
           "energy_mean", mw::fp32({1, 1, 1, 1}));
  // The sigmoid's midpoint lies at a mean squared step of 0.01, a typical step of 0.1. A flat
  // picture gives sigmoid(−2) ≈ 0.12.
  const auto scaled = g.affine(g.reshape(total, {1}, "energy_one"), {1}, 200, -2);
  g.output(f.op("sigmoid", {{"x", scaled}}, "sharpness", mw::fp32({1})));

  // The gradient is one column short; the last block averages what it has.
  const Shape blocks{1, 1, height / 24, width / 24};
  // One padded column at the right brings 767 back to 768, which makes 32 blocks; without it only
  // 31 would fit. As padding is left out of the average, the last block is divided by its 23 real
  // columns.
  const auto pooled = f.op("avg_pool",
                           {{"x", energy},
                            {"kernel_sizes", g.ints({24, 24})},
                            {"strides", g.ints({24, 24})},
                            {"pad_type", f.scalar("map_pad_type", "custom")},
                            {"pad", g.ints({0, 0, 0, 1})},
                            {"ceil_mode", f.scalar("map_ceil", false)},
                            {"exclude_padding_from_average", f.scalar("map_exclude", true)}},
                           "block_energy", mw::fp32(blocks));
  // The signs are reversed from the sharpness above, so a flat block reads sigmoid(2) ≈ 0.88,
  // blurred.
  const auto blur = g.affine(pooled, blocks, -200, 2);
  g.output(f.op("sigmoid", {{"x", blur}}, "blur_map", mw::fp32(blocks)));
}

// The name gives width before height, the fields height before width: "4x3" is 576 high and 768
// wide.
struct SharpShape {
  const char *name;
  std::int64_t height, width;
};
// Both sides must be multiples of 24, because the blur map divides them without a remainder: 432 /
// 24 = 18.
constexpr SharpShape kSharpShapes[] = {
    {"4x3", 576, 768}, {"3x4", 768, 576}, {"16x9", 432, 768}, {"9x16", 768, 432}};

} // namespace

// The label is inserted as it stands, so it must not need JSON escaping. Renaming it leaves the
// "document" tag working, since that tag refers to "type" by index 2.
std::string tinyLumekMeta(const TinyLumekOptions &options) {
  return R"({
  "labels": {
    "type": ["photo", "screenshot", ")" +
         options.documentLabel + R"("],
    "reject": ["bad_exposure", "accidental"],
    "sensitive": ["medical", "nsfw"],
    "scenes": ["Beach", "Cat", "Dog", "Indoor", "Night"],
    "rotation": [0, 90, 180, 270],
    "aesthetic": ["overall", "colour", "composition"],
    "focus": ["sharp", "motion_blur", "defocus", "bokeh"],
    "pet_attrs": ["cute", "sleeping"],
    "peak_logits": ["calm", "peak"],
    "pets": ["cat", "dog"],
    "shot": ["close_up", "medium", "wide"],
    "face_blink": ["left", "right"],
    "face_mouth": ["closed", "open"],
    "face_expression": ["neutral", "happy", "surprised"],
    "face_occlusion": ["glasses", "mask"],
    "face_lighting": ["even", "harsh", "dim"]
  },
  "crop_candidates": [[0, 0, 1, 1], [0.1, 0.1, 0.9, 0.9], [0, 0, 0.5, 1], [0.5, 0, 1, 1]],
  "detection_postprocess": {
    "person": {"nms_iou": 0.5, "nms_contain": 0.8, "threshold": 0.5},
    "pet": {"nms_iou": 0.5, "threshold": 0.5, "scene_gate_power": 0.5}
  },
  "tags": {
    "model": [
      {"id": "screenshot", "output": "type", "index": 1, "curve": [[-1, 0], [1, 1]]},
      {"id": "document", "output": "type", "index": 2, "curve": [[0, 0], [1, 1]]},
      {"id": "rotated", "output": "rotation", "turned": true, "curve": [[-2, 0], [2, 1]]},
      {"id": "blurry", "output": "focus", "indices": [1, 2], "curve": [[0, 0], [2, 1]]},
      {"id": "night", "output": "scenes", "index": 4, "curve": []},
      {"id": "peak_moment", "output": "peak_logits", "index": 1, "curve": [[-2, 0], [2, 1]]}
    ],
    "photo": [
      {"id": "people", "rule": {"count": "all", "above": 1}},
      {"id": "group_photo", "rule": {"count": "prominent_faces", "above": 3, "strict": 5}},
      {"id": "smiling", "rule": {"scope": "prominent_faces", "any_face": {"tag": "smile"}}},
      {"id": "eyes_closed", "rule": {"all_faces": {"tag": "eyes_closed"}}},
      {"id": "sharp", "rule": {"signal": "sharpness", "above": 0.5, "strict": 0.8}},
      {"id": "bokeh", "rule": {"all": [{"signal": "bokeh", "above": 0.2},
                                        {"not": {"tag": "blurry"}}]}},
      {"id": "good_portrait", "rule": {"any": [{"signal": "faces_quality", "above": 0.6},
                                                {"signal": "peak", "above": 0.9}]}}
    ],
    "face": [
      {"id": "smile", "rule": {"signal": "smile", "above": 0.5}},
      {"id": "eyes_closed", "rule": {"signal": "eyes_open", "below": 0.3}},
      {"id": "happy", "rule": {"signal": "expression.happy", "above": 0.5, "strict": 0.7}}
    ],
    "faces": {"min_confidence": 0.3, "min_size": 0.02, "min_real": 0.5, "prominent_size": 0.05},
    "scores": {"aesthetic": {"median": 0, "scale": 1}, "keeper": {"median": -0.5, "scale": 1.5},
               "cover": {"median": 0.2, "scale": 0.8}},
    "duplicates": {"similarity": 0.92, "window_seconds": 60, "window_seconds_people": 10}
  }
})";
}

void writeTinyLumekModel(const std::filesystem::path &modelFolder,
                         const TinyLumekOptions &options) {
  mw::Program program;
  photoPeak(program.function("photo_peak"), options);
  spatial(program.function("spatial"));
  facesDetect(program.function("faces_detect"));
  facesAnalyze(program.function("faces_analyze"));
  // The functions become "sharp_4x3" and so on; the options affect photo_peak alone.
  for (const SharpShape &shape : kSharpShapes)
    sharpFunction(program.function(std::string("sharp_") + shape.name), shape.height, shape.width);
  program.write(modelFolder);
}

void writeTinyLumek(const std::filesystem::path &folder, const TinyLumekOptions &options) {
  // The folder must exist first, since opening the sidecar's stream creates no directories.
  std::filesystem::create_directories(folder);
  writeTinyLumekModel(folder / "lumek.mlmodelc", options);
  std::ofstream meta(folder / "lumek_meta.json", std::ios::binary);
  meta << tinyLumekMeta(options);
  // One check covers opening, writing and flushing, as a stream that failed earlier stays failed.
  // The model folder written before it is left in place when this throws.
  if (!meta.flush())
    throw std::runtime_error("cannot write " + (folder / "lumek_meta.json").string());
}

} // namespace vkl::testsupport
