// Matrix products, convolution, attention and recurrent ops (matrix products on OpenBLAS).

#include "MLRuntime/Internal/Gemm.hpp"
#include "MLRuntime/Internal/Kernels.hpp"
#include "MLRuntime/Internal/ParallelFor.hpp"
#include "MLRuntime/Internal/Transpose8.hpp"
#include "MLRuntime/Internal/VectorMath.hpp"
#include "MLRuntime/ModelError.hpp"
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#include <immintrin.h>
#endif

// The vector helpers are inlined into each instruction-set build; the vector types never cross a
// call, so the ABI note about wide vectors does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace vkl::mlrt {

namespace {

using mil::DType;

const Tensor &floatIn(OpContext &ctx, std::string_view name) {
  const Tensor &t = ctx.in(name);
  if (!t.isFloat())
    ctx.fail("'" + std::string(name) + "' must be floating point");
  return t;
}

// BLAS takes int sizes.
void checkBlasSize(OpContext &ctx, std::initializer_list<int64_t> sizes) {
  for (int64_t s : sizes)
    if (s > 2147483647)
      ctx.fail("matrix dimension " + std::to_string(s) + " is too large");
}

// linear over int32 operands: exact sums; one outside int32 fails the op (how the platform
// overflows is not known).
void integerLinear(OpContext &ctx, const Tensor &x, const Tensor &w, const Tensor *bias) {
  if (x.shape.empty() || w.shape.size() != 2 || !w.isInteger() || (bias && !bias->isInteger()))
    ctx.fail("needs x of rank 1 or more, a weight of rank 2 and a bias of the same type");
  const int64_t K = x.shape.back(), N = w.shape[0];
  if (w.shape[1] != K)
    ctx.fail("weight of shape " + shapeText(w.shape) + " does not fit x of shape " +
             shapeText(x.shape));
  if (bias && bias->count() != N)
    ctx.fail("bias must hold " + std::to_string(N) + " values");
  const int64_t M = K ? x.count() / K : shapeCount(Shape(x.shape.begin(), x.shape.end() - 1));
  Shape out = x.shape;
  out.back() = N;
  IntBuffer b = newInt(ctx.outType(0), out);
  const int32_t *px = x.i.get(), *pw = w.i.get();
  for (int64_t r = 0; r < M; ++r)
    for (int64_t n = 0; n < N; ++n) {
      int64_t acc = bias ? bias->i.get()[n] : 0;
      bool overflow = false;
      for (int64_t k = 0; k < K; ++k)
        overflow =
            __builtin_add_overflow(acc, int64_t(px[r * K + k]) * pw[n * K + k], &acc) || overflow;
      if (overflow || acc < INT32_MIN || acc > INT32_MAX)
        ctx.fail("an int32 result overflows");
      b.data[r * N + n] = static_cast<int32_t>(acc);
    }
  ctx.set(0, b.tensor);
}

void linearKernel(OpContext &ctx) {
  if (ctx.in("x").isInteger()) {
    integerLinear(ctx, ctx.in("x"), ctx.in("weight"), ctx.find("bias"));
    return;
  }
  const Tensor &x = floatIn(ctx, "x");
  const Tensor &w = floatIn(ctx, "weight");
  const Tensor *bias = ctx.find("bias");
  if (x.shape.empty() || w.shape.size() != 2)
    ctx.fail("needs x of rank 1 or more and a weight of rank 2");
  const int64_t K = x.shape.back(), N = w.shape[0];
  if (w.shape[1] != K)
    ctx.fail("weight of shape " + shapeText(w.shape) + " does not fit x of shape " +
             shapeText(x.shape));
  if (bias && (!bias->isFloat() || bias->count() != N))
    ctx.fail("bias must hold " + std::to_string(N) + " values");
  const int64_t M = K ? x.count() / K : shapeCount(Shape(x.shape.begin(), x.shape.end() - 1));
  checkBlasSize(ctx, {M, N, K});
  Shape out = x.shape;
  out.back() = N;
  FloatBuffer b = ctx.newFloat(0, out);
  const ProductStart start =
      bias ? ProductStart::fromColumnValues(bias->f.get()) : ProductStart::fromZero();
  const Epilogue &end = ctx.epilogue();
  if (const PackedMatrix *packed = ctx.packed("weight"))
    multiplyPacked(M, N, K, x.f.get(), K, 1, *packed, b.data, N, start, end);
  else
    gemm(false, true, M, N, K, x.f.get(), K, w.f.get(), K, start, b.data, N, end);
  ctx.setFloat(0, b);
}

// The matmul `ctx` with `x` as its x.
void matmulWith(OpContext &ctx, const Tensor &x, const Tensor &y) {
  if (!x.isFloat())
    ctx.fail("'x' must be floating point");
  if (!y.isFloat())
    ctx.fail("'y' must be floating point");
  bool tx = ctx.boolArg("transpose_x", false), ty = ctx.boolArg("transpose_y", false);
  if (x.shape.empty() || y.shape.empty())
    ctx.fail("operands must have rank 1 or more");
  Shape xs = x.shape, ys = y.shape;
  const bool xVector = xs.size() == 1, yVector = ys.size() == 1;
  if (xVector) {
    xs.insert(xs.begin(), 1);
    tx = false;
  }
  if (yVector) {
    ys.push_back(1);
    ty = false;
  }
  const size_t rx = xs.size(), ry = ys.size();
  const int64_t M = tx ? xs[rx - 1] : xs[rx - 2], K = tx ? xs[rx - 2] : xs[rx - 1];
  const int64_t K2 = ty ? ys[ry - 1] : ys[ry - 2], N = ty ? ys[ry - 2] : ys[ry - 1];
  if (K != K2)
    ctx.fail("inner sizes differ: " + shapeText(x.shape) + " and " + shapeText(y.shape));
  checkBlasSize(ctx, {M, N, K});
  const Shape bx(xs.begin(), xs.end() - 2), by(ys.begin(), ys.end() - 2);
  const Shape batch = broadcastShapes(ctx, bx, by);
  Shape out = batch;
  out.push_back(M);
  out.push_back(N);
  FloatBuffer b = ctx.newFloat(0, out);
  const auto sx = broadcastStrides(bx, batch), sy = broadcastStrides(by, batch);
  const int64_t xMatrix = xs[rx - 1] * xs[rx - 2], yMatrix = ys[ry - 1] * ys[ry - 2];
  const float *px = x.f.get(), *py = y.f.get();
  struct Item {
    int64_t o, a, c;
  };
  std::vector<Item> items;
  forEachBroadcast(batch, sx, sy, [&](int64_t o, int64_t a, int64_t c) {
    items.push_back({o, a, c});
  });
  const auto product = [&](const Item &i) {
    gemm(tx, ty, M, N, K, px + i.a * xMatrix, xs[rx - 1], py + i.c * yMatrix, ys[ry - 1], {},
         b.data + i.o * M * N, N, ctx.epilogue());
  };
  // Matrices of a batch (attention's heads) go to threads whole where there are enough of them:
  // each is then one product on one thread, and small ones cost no split and no join each. Each
  // element's sum is the same either way.
  const int64_t count = static_cast<int64_t>(items.size());
  if (count >= loopThreads() && count > 1)
    parallelFor(count, 1, [&](int64_t begin, int64_t end) {
      for (int64_t k = begin; k < end; ++k)
        product(items[static_cast<size_t>(k)]);
    });
  else
    for (const Item &i : items)
      product(i);
  Shape finalShape = batch;
  if (!xVector)
    finalShape.push_back(M);
  if (!yVector)
    finalShape.push_back(N);
  ctx.setFloat(0, b);
  ctx.results()[0] = reshaped(ctx.results()[0], finalShape);
}

// ---- attention: scores, softmax and the product by the values as one ----

// Query rows per piece of fused attention: whole tiles of the product kernels, and enough pieces
// per matrix of a batch for the threads to share a few heads.
constexpr int64_t kAttentionRows = 48;

// An operand of attention that runs as one: its values and shape [B.., R, C], and where each
// of its B matrices and their rows lie. Read through a transpose that split it into heads, the
// values are the transpose's x, [O.., R, H, C]: matrix b is head b % H of outer part b / H.
struct Operand {
  const Tensor *values = nullptr;
  Shape shape;
  bool throughTranspose = false;
  int64_t rowStride = 0, heads = 1, headStride = 0, matrixStride = 0;
  const float *matrix(int64_t b) const {
    return values->f.get() + b / heads * matrixStride + b % heads * headStride;
  }
};
Operand operandOf(OpContext &ctx, std::string_view name) {
  Operand o;
  if (std::optional<OpContext> held = ctx.heldTranspose(name)) {
    o.values = &floatIn(*held, "x");
    const Shape &x = o.values->shape;
    const size_t r = x.size();
    if (r < 3 || !splitsHeads(held->intsArg("perm")))
      ctx.fail("holds a transpose that does not split heads");
    o.throughTranspose = true;
    o.shape = x;
    std::swap(o.shape[r - 3], o.shape[r - 2]);
    o.heads = x[r - 2];
    o.headStride = x[r - 1];
    o.rowStride = x[r - 2] * x[r - 1];
    o.matrixStride = x[r - 3] * o.rowStride;
    return o;
  }
  o.values = &floatIn(ctx, name);
  o.shape = o.values->shape;
  const size_t r = o.shape.size();
  o.rowStride = r ? o.shape[r - 1] : 1;
  o.matrixStride = r >= 2 ? o.shape[r - 2] * o.rowStride : o.rowStride;
  return o;
}
// The operand as a tensor of its own shape (a held transpose run).
Tensor materialised(const Operand &o) {
  if (!o.throughTranspose)
    return *o.values;
  const size_t r = o.values->shape.size();
  std::vector<size_t> perm(r);
  for (size_t a = 0; a < r; ++a)
    perm[a] = a;
  std::swap(perm[r - 3], perm[r - 2]);
  return transposed(*o.values, perm);
}

// The sizes of attention that runs as one: q [B.., L, E], k [B.., S, E], v [B.., S, EV] with the
// same batch axes B.., the scores q · kᵀ and their softmax along the last axis; none when the
// operands do not have that form (each op then runs on its own).
struct AttentionSizes {
  Shape batch;
  int64_t batches, L, E, S, EV;
};
std::optional<AttentionSizes> attentionSizes(OpContext &scores, OpContext &softmax, OpContext &mix,
                                             const Operand &q, const Operand &k,
                                             const Operand &v) {
  const size_t r = q.shape.size();
  if (r < 2 || k.shape.size() != r || v.shape.size() != r)
    return std::nullopt;
  const Shape batch(q.shape.begin(), q.shape.end() - 2);
  if (Shape(k.shape.begin(), k.shape.end() - 2) != batch ||
      Shape(v.shape.begin(), v.shape.end() - 2) != batch)
    return std::nullopt;
  const int64_t L = q.shape[r - 2], E = q.shape[r - 1], S = k.shape[r - 2], EV = v.shape[r - 1];
  if (k.shape[r - 1] != E || v.shape[r - 2] != S || L == 0 || S == 0 || E == 0 || EV == 0)
    return std::nullopt;
  const int64_t axis = softmax.intArg("axis", -1);
  if (axis != -1 && axis != static_cast<int64_t>(r) - 1)
    return std::nullopt;
  checkBlasSize(scores, {L, S, E});
  checkBlasSize(mix, {L, EV, S});
  return AttentionSizes{batch, shapeCount(batch), L, E, S, EV};
}

// From this many queries on, a block's scores are laid out keys by queries (fewer would fill only
// part of a panel of the scores' product), kAttentionColumns queries a block: whole panels for
// the scores, whole tiles of the product by the values. Fewer, in whole panels, where so many
// keys would take a block past kAttentionBlock bytes, which the second-level cache must hold.
constexpr int64_t kQueriesAcross = 64;
constexpr int64_t kAttentionColumns = 96;
constexpr int64_t kAttentionBlock = int64_t(1) << 20;

// Softmax(q · kᵀ, with the scores' epilogue) · v, block of query rows by block: each block's
// scores, rounded and normalised as the scores op and the softmax op round them, feed the
// product by v at once. Each element is the same chain of multiply-adds as when the ops run
// apart, and the softmax the same per row, so the bits match. Only on our product kernels.
// With enough queries, a block's scores are k · qᵀ, keys down and queries across (the same
// products: each chain multiplies the same pairs in the same order): the keys are read where
// they lie, each query's softmax runs down a column with the sums of many side by side in
// vectors, and the product by v reads the scores as a transposed A.
void attentionTogether(OpContext &scores, OpContext &softmax, OpContext &mix,
                       const AttentionSizes &n, const Operand &q, const Operand &k,
                       const Operand &v, FloatBuffer &out) {
  const bool across = n.L >= kQueriesAcross;
  const int64_t blockRows =
      across ? std::clamp<int64_t>(kAttentionBlock / (n.S * 4 * 32) * 32, 32, kAttentionColumns)
             : kAttentionRows;
  // Each matrix's values packed once, for all its blocks of rows, and, where the queries run
  // down the scores, its keys (transposed).
  std::vector<std::unique_ptr<PackedMatrix>> keys(static_cast<size_t>(n.batches)),
      values(keys.size());
  // Keys of heads side by side are copied out head by head: rows a head apart fall in few sets of
  // the caches, and every block of queries reads them again.
  const bool copyKeys = across && k.rowStride != n.E;
  std::vector<float> keyRows(copyKeys ? static_cast<size_t>(n.batches * n.S * n.E) : 0);
  parallelFor(n.batches, 1, [&](int64_t begin, int64_t end) {
    for (int64_t b = begin; b < end; ++b) {
      if (copyKeys)
        for (int64_t s = 0; s < n.S; ++s)
          std::copy_n(k.matrix(b) + s * k.rowStride, n.E, keyRows.data() + (b * n.S + s) * n.E);
      if (!across)
        keys[static_cast<size_t>(b)] =
            std::make_unique<PackedMatrix>(true, n.E, n.S, k.matrix(b), k.rowStride);
      values[static_cast<size_t>(b)] =
          std::make_unique<PackedMatrix>(false, n.S, n.EV, v.matrix(b), v.rowStride);
    }
  });
  const mil::DType softmaxType = softmax.outType(0);
  const int64_t blocks = (n.L + blockRows - 1) / blockRows;
  // Across: a block's scores in rows of whole vectors of queries.
  const int64_t stride = (std::min(blockRows, n.L) + 15) / 16 * 16;
  parallelFor(n.batches * blocks, 1, [&](int64_t begin, int64_t end) {
    thread_local std::vector<float> block;
    block.resize(static_cast<size_t>(across ? n.S * stride : std::min(blockRows, n.L) * n.S));
    for (int64_t item = begin; item < end; ++item) {
      const int64_t b = item / blocks, r0 = item % blocks * blockRows;
      const int64_t rows = std::min(blockRows, n.L - r0);
      const float *qRows = q.matrix(b) + r0 * q.rowStride;
      float *o = out.data + (b * n.L + r0) * n.EV;
      const PackedMatrix &by = *values[static_cast<size_t>(b)];
      if (across) {
        const PackedMatrix queries(true, n.E, rows, qRows, q.rowStride);
        const float *keysOf = copyKeys ? keyRows.data() + b * n.S * n.E : k.matrix(b);
        multiplyPacked(n.S, rows, n.E, keysOf, copyKeys ? n.E : k.rowStride, 1, queries,
                       block.data(), stride, ProductStart::fromZero(), scores.epilogue());
        softmaxOfColumns(block.data(), n.S, rows, stride);
        roundIfHalf(softmaxType, block.data(), n.S * stride);
        multiplyPacked(rows, n.EV, n.S, block.data(), 1, stride, by, o, n.EV,
                       ProductStart::fromZero(), mix.epilogue());
        continue;
      }
      multiplyPacked(rows, n.S, n.E, qRows, q.rowStride, 1, *keys[static_cast<size_t>(b)],
                     block.data(), n.S, ProductStart::fromZero(), scores.epilogue());
      softmaxOfRows(block.data(), block.data(), rows, n.S);
      roundIfHalf(softmaxType, block.data(), rows * n.S);
      multiplyPacked(rows, n.EV, n.S, block.data(), n.S, 1, by, o, n.EV, ProductStart::fromZero(),
                     mix.epilogue());
    }
  });
}

// The matmul `mix` whose x is the softmax `softmax` of the scores matmul that runs inside it.
void attentionAfterProducers(OpContext &mix, OpContext &softmax) {
  std::optional<OpContext> scores = softmax.producer();
  if (!scores)
    mix.fail("runs attention without its scores");
  const Operand q = operandOf(*scores, "x"), k = operandOf(*scores, "y"), v = operandOf(mix, "y");
  if (const auto sizes = attentionSizes(*scores, softmax, mix, q, k, v)) {
    Shape shape = sizes->batch;
    shape.push_back(sizes->L);
    shape.push_back(sizes->EV);
    FloatBuffer b = mix.newFloat(0, shape);
    attentionTogether(*scores, softmax, mix, *sizes, q, k, v, b);
    mix.setFloat(0, b);
    return;
  }
  matmulWith(*scores, materialised(q), materialised(k));
  softmaxWith(softmax, scores->results()[0]);
  matmulWith(mix, softmax.results()[0], materialised(v));
}

void matmulKernel(OpContext &ctx) {
  if (std::optional<OpContext> softmax = ctx.producer()) {
    attentionAfterProducers(ctx, *softmax);
    return;
  }
  matmulWith(ctx, floatIn(ctx, "x"), floatIn(ctx, "y"));
}

// ---- convolution ----

// Up to three spatial axes, depth (Z), height (H) and width (W); the missing leading ones are 1.
struct ConvGeometry {
  int64_t N = 1, C = 1, Z = 1, H = 1, W = 1; // input
  int64_t OZ = 1, OH = 1, OW = 1;
  int64_t KZ = 1, KH = 1, KW = 1, SZ = 1, SH = 1, SW = 1, DZ = 1, DH = 1, DW = 1;
  int64_t PZ = 0, PH = 0, PW = 0, PZA = 0, PHA = 0, PWA = 0;
  size_t spatial = 1;
};

// Reads strides, dilations and padding; `kernel` is the spatial kernel shape.
ConvGeometry convGeometry(OpContext &ctx, const Tensor &x, const Shape &kernel, bool transpose) {
  const size_t spatial = x.shape.size() - 2;
  if (spatial < 1 || spatial > 3)
    ctx.fail("supports 1 to 3 spatial dimensions, got " + std::to_string(spatial));
  if (kernel.size() != spatial)
    ctx.fail("weight rank does not match the input");
  const auto strides = ctx.intsArg("strides", std::vector<int64_t>(spatial, 1));
  const auto dilations = ctx.intsArg("dilations", std::vector<int64_t>(spatial, 1));
  const auto pad = ctx.intsArg("pad", std::vector<int64_t>(2 * spatial, 0));
  const std::string padType = ctx.stringArg("pad_type", std::string("valid"));
  if (strides.size() != spatial || dilations.size() != spatial || pad.size() != 2 * spatial)
    ctx.fail("strides, dilations and pad must match the " + std::to_string(spatial) +
             " spatial dimensions");
  ConvGeometry g;
  g.spatial = spatial;
  g.N = x.shape[0];
  g.C = x.shape[1];
  std::vector<int64_t> in(x.shape.begin() + 2, x.shape.end()), out(spatial), before(spatial),
      after(spatial);
  for (size_t k = 0; k < spatial; ++k) {
    const int64_t D = in[k], K = kernel[k], S = strides[k], Dl = dilations[k];
    if (K < 1 || S < 1 || Dl < 1)
      ctx.fail("kernel sizes, strides and dilations must be 1 or more");
    const int64_t Keff = (K - 1) * Dl + 1;
    if (padType == "custom") {
      before[k] = pad[2 * k];
      after[k] = pad[2 * k + 1];
      if (before[k] < 0 || after[k] < 0)
        ctx.fail("negative padding");
    } else if (padType == "same" || padType == "same_lower") {
      if (transpose && padType == "same_lower")
        ctx.fail("conv_transpose takes pad_type 'valid', 'same' or 'custom'");
      // The odd unit of padding goes to the end ("same") or the start ("same_lower") for every
      // stride; a transposed "same" crops the full result the same way down to D * stride.
      const int64_t total =
          transpose ? Keff - S : std::max<int64_t>(0, ((D + S - 1) / S - 1) * S + Keff - D);
      if (total < 0)
        ctx.refuse("pad_type 'same' with a kernel of " + std::to_string(Keff) +
                   " shorter than stride " + std::to_string(S) + " is not supported");
      before[k] = padType == "same" ? total / 2 : (total + 1) / 2;
      after[k] = total - before[k];
    } else if (padType != "valid") {
      ctx.fail("unknown pad_type '" + padType + "'");
    }
    if (transpose) {
      out[k] = (D - 1) * S + Keff - before[k] - after[k];
    } else {
      const int64_t padded = D + before[k] + after[k];
      out[k] = padded >= Keff ? (padded - Keff) / S + 1 : 0;
    }
    if (out[k] < 1)
      ctx.fail("the output would be empty");
  }
  const size_t last = spatial - 1;
  g.W = in[last];
  g.OW = out[last];
  g.KW = kernel[last];
  g.SW = strides[last];
  g.DW = dilations[last];
  g.PW = before[last];
  g.PWA = after[last];
  if (spatial >= 2) {
    const size_t k = spatial - 2;
    g.H = in[k];
    g.OH = out[k];
    g.KH = kernel[k];
    g.SH = strides[k];
    g.DH = dilations[k];
    g.PH = before[k];
    g.PHA = after[k];
  }
  if (spatial == 3) {
    g.Z = in[0];
    g.OZ = out[0];
    g.KZ = kernel[0];
    g.SZ = strides[0];
    g.DZ = dilations[0];
    g.PZ = before[0];
    g.PZA = after[0];
  }
  return g;
}

// A 1 × 1 kernel at stride 1 without padding: each output reads the input at its own position.
bool pointwise(const ConvGeometry &g) {
  return g.KZ * g.KH * g.KW == 1 && g.SZ == 1 && g.SH == 1 && g.SW == 1 && g.PZ == 0 && g.PH == 0 &&
         g.PW == 0 && g.PZA == 0 && g.PHA == 0 && g.PWA == 0;
}

Shape outputShape(const ConvGeometry &g, int64_t channels) {
  Shape s{g.N, channels};
  if (g.spatial == 3)
    s.push_back(g.OZ);
  if (g.spatial >= 2)
    s.push_back(g.OH);
  s.push_back(g.OW);
  return s;
}

// Four float lanes, the width every x86-64 has; each lane's arithmetic is the scalar one (no
// contraction into fused multiply-adds), so results do not depend on which outputs share a vector.
using Lanes = float __attribute__((vector_size(4 * sizeof(float))));
constexpr int64_t kLanes = 4, kDepthwiseBlock = 4 * kLanes;

// Depthwise stride-1 1-D convolution (one input and one output channel per group): a loop per
// channel adding the taps in order from the bias, as one product per tap would, without a
// BLAS call per channel and tap. Where every tap reads inside the input, sixteen outputs at a time
// keep their sums in registers; each output still adds bias, tap 0, tap 1, … in that order, and a
// tap that falls outside the input adds nothing.
void depthwiseByTaps(const Tensor &x, const Tensor &w, const Tensor *bias, const ConvGeometry &g,
                     const Epilogue &after, FloatBuffer &b) {
  const float *px = x.f.get(), *pw = w.f.get();
  // Outputs [inside, insideEnd) read input t + k·dilation - padding inside [0, W) for every tap.
  const int64_t inside = std::min<int64_t>(g.PW, g.OW);
  const int64_t insideEnd =
      std::max<int64_t>(inside, std::min<int64_t>(g.OW, g.W - (g.KW - 1) * g.DW + g.PW));
  parallelFor(g.N * g.C, std::max<int64_t>(1, 4096 / std::max<int64_t>(g.OW * g.KW, 1)),
              [&](int64_t begin, int64_t end) {
                for (int64_t row = begin; row < end; ++row) {
                  const int64_t c = row % g.C;
                  const float *src = px + row * g.W;
                  const float *taps = pw + c * g.KW;
                  float *dst = b.data + row * g.OW;
                  const float start = bias ? bias->f.get()[c] : 0.0f;
                  // An output near an edge: only the taps that read inside the input, in order.
                  const auto edge = [&](int64_t t) {
                    const int64_t shift = t - g.PW;
                    const int64_t first = shift >= 0 ? 0 : (-shift + g.DW - 1) / g.DW;
                    const int64_t last =
                        g.W - 1 - shift < 0 ? 0
                                            : std::min<int64_t>(g.KW, (g.W - 1 - shift) / g.DW + 1);
                    float sum = start;
                    for (int64_t k = first; k < last; ++k)
                      sum += taps[k] * src[shift + k * g.DW];
                    dst[t] = sum;
                  };
                  for (int64_t t = 0; t < inside; ++t)
                    edge(t);
                  int64_t t = inside;
                  for (; t + kDepthwiseBlock <= insideEnd; t += kDepthwiseBlock) {
                    Lanes s0 = Lanes{} + start, s1 = s0, s2 = s0, s3 = s0;
                    for (int64_t k = 0; k < g.KW; ++k) {
                      const Lanes tap = Lanes{} + taps[k];
                      const float *in = src + t + k * g.DW - g.PW;
                      Lanes a0, a1, a2, a3;
                      std::memcpy(&a0, in, sizeof a0);
                      std::memcpy(&a1, in + kLanes, sizeof a1);
                      std::memcpy(&a2, in + 2 * kLanes, sizeof a2);
                      std::memcpy(&a3, in + 3 * kLanes, sizeof a3);
                      s0 += tap * a0;
                      s1 += tap * a1;
                      s2 += tap * a2;
                      s3 += tap * a3;
                    }
                    std::memcpy(dst + t, &s0, sizeof s0);
                    std::memcpy(dst + t + kLanes, &s1, sizeof s1);
                    std::memcpy(dst + t + 2 * kLanes, &s2, sizeof s2);
                    std::memcpy(dst + t + 3 * kLanes, &s3, sizeof s3);
                  }
                  for (; t < g.OW; ++t)
                    edge(t);
                  applyEpilogue(after, dst, g.OW);
                }
              });
}

// What conv and conv_transpose both read: x [N, C, ...], a weight of the same rank, the
// optional bias and the group count.
struct ConvInputs {
  const Tensor &x;
  const Tensor &w;
  const Tensor *bias;
  int64_t groups;

  Shape kernel() const { return Shape(w.shape.begin() + 2, w.shape.end()); }
};

ConvInputs convInputs(OpContext &ctx, const Tensor &x) {
  if (!x.isFloat())
    ctx.fail("'x' must be floating point");
  const Tensor &w = floatIn(ctx, "weight");
  const Tensor *bias = ctx.find("bias");
  if (x.shape.size() < 3 || w.shape.size() != x.shape.size())
    ctx.fail("needs x [N, C, ...] and a weight of the same rank");
  return {x, w, bias, ctx.intArg("groups", 1)};
}

// Refuses a weight that does not take x in the groups (`fits` says whether it does).
void checkGroups(OpContext &ctx, const ConvInputs &in, bool fits) {
  if (!fits)
    ctx.fail("weight of shape " + shapeText(in.w.shape) + " with " + std::to_string(in.groups) +
             " groups does not fit x of shape " + shapeText(in.x.shape));
}

// Refuses a bias that is not one float per output channel.
void checkBias(OpContext &ctx, const ConvInputs &in, int64_t outputChannels) {
  if (in.bias && (!in.bias->isFloat() || in.bias->count() != outputChannels))
    ctx.fail("bias must hold " + std::to_string(outputChannels) + " values");
}

// Stride-1 1-D convolution as one product per kernel tap over a padded copy of the input:
// y += W[:, :, k] · x_pad[:, k·dilation ...], which avoids building the im2col matrix.
void convByTaps(const Tensor &x, const Tensor &w, const Tensor *bias, const ConvGeometry &g,
                int64_t groups, const Epilogue &end, FloatBuffer &b) {
  const int64_t Cout = w.shape[0], Cg = g.C / groups, CoutG = Cout / groups;
  const int64_t padded = g.W + g.PW + g.PWA;
  std::vector<float> xpad(static_cast<size_t>(Cg * padded), 0.0f);
  std::vector<float> taps(static_cast<size_t>(g.KW * CoutG * Cg));
  for (int64_t n = 0; n < g.N; ++n)
    for (int64_t grp = 0; grp < groups; ++grp) {
      const float *wg = w.f.get() + grp * CoutG * Cg * g.KW;
      for (int64_t k = 0; k < g.KW; ++k)
        for (int64_t co = 0; co < CoutG; ++co)
          for (int64_t c = 0; c < Cg; ++c)
            taps[static_cast<size_t>((k * CoutG + co) * Cg + c)] = wg[(co * Cg + c) * g.KW + k];
      const float *xg = x.f.get() + (n * g.C + grp * Cg) * g.W;
      for (int64_t c = 0; c < Cg; ++c)
        std::memcpy(xpad.data() + c * padded + g.PW, xg + c * g.W, static_cast<size_t>(g.W) * 4);
      float *dst = b.data + (n * Cout + grp * CoutG) * g.OW;
      for (int64_t co = 0; co < CoutG; ++co)
        std::fill_n(dst + co * g.OW, g.OW, bias ? bias->f.get()[grp * CoutG + co] : 0.0f);
      for (int64_t k = 0; k < g.KW; ++k)
        gemm(false, false, CoutG, g.OW, Cg, taps.data() + k * CoutG * Cg, Cg,
             xpad.data() + k * g.DW, padded, ProductStart::fromC(), dst, g.OW,
             k + 1 == g.KW ? end : Epilogue{});
    }
}

// What one call of the stencil computes, for each of `outputs` output channels g that read the
// same sources: `rows` rows of `width` outputs at out + g·outStride, out row r from the taps'
// sources at r·inStride; each output is start[g] + w[g·taps]·in[0][·] + w[g·taps + 1]·in[1][·] + …,
// the taps added in order, one multiply and one add each, then (relu) 0 unless above 0, as
// reluArray does.
struct StencilRows {
  float *out;
  int64_t width, rows;
  const float *const *in;
  int64_t inStride;
  const float *w;
  int64_t taps;
  const float *start;
  bool relu;
  int64_t outputs = 1;
  int64_t outStride = 0;
};

// Output channels one stencil call takes when they read the same input plane: each vector of the
// taps' inputs is loaded once for all of them.
constexpr int64_t kStencilOutputs = 8;
// The tap count whose inputs such a call keeps in registers (a 3 × 3 kernel).
constexpr int64_t kSharedTaps = 9;

// Walks the vectors of a row chunk row by row, the last of a row overlapping the one before it
// (its outputs get the same values again).
struct StencilCursor {
  const StencilRows &s;
  int64_t lanes, row = 0, column = 0;

  // The next vector's offsets in the sources and in `out`.
  [[gnu::always_inline]] inline void next(int64_t &in, int64_t &out) {
    const int64_t c = std::min(column, s.width - lanes);
    in = row * s.inStride + c;
    out = row * s.width + c;
    column += lanes;
    if (column >= s.width) {
      column = 0;
      ++row;
    }
  }
};

// Vectors of outputs that keep their sums in registers at once: each sum is a chain of one
// addition per tap, and as many chains overlap as the additions' latency needs to be hidden.
constexpr int kStencilVectors = 8;

// kStencilVectors vectors of outputs. The vector is as wide as the instruction set's registers:
// GCC splits a wider one through the stack.
template <int64_t Width>
[[gnu::always_inline]] inline void stencilBlock(const StencilRows &s, StencilCursor &cursor) {
  // A typedef: GCC 12 drops a dependent vector_size from an alias declaration.
  typedef float V __attribute__((vector_size(Width * sizeof(float))));
  static_assert(sizeof(V) == Width * sizeof(float));
  int64_t at[kStencilVectors], to[kStencilVectors];
#pragma GCC unroll 8
  for (int v = 0; v < kStencilVectors; ++v)
    cursor.next(at[v], to[v]);
  V sum[kStencilVectors];
#pragma GCC unroll 8
  for (int v = 0; v < kStencilVectors; ++v)
    sum[v] = V{} + s.start[0];
  for (int64_t t = 0; t < s.taps; ++t) {
    const float *from = s.in[t];
    const float w = s.w[t];
#pragma GCC unroll 8
    for (int v = 0; v < kStencilVectors; ++v) {
      V x;
      std::memcpy(&x, from + at[v], sizeof x);
      sum[v] += w * x;
    }
  }
#pragma GCC unroll 8
  for (int v = 0; v < kStencilVectors; ++v) {
    if (s.relu)
      sum[v] = sum[v] > V{} ? sum[v] : V{};
    std::memcpy(s.out + to[v], &sum[v], sizeof sum[v]);
  }
}

template <int64_t Width>
[[gnu::always_inline]] inline void stencilOne(const StencilRows &s, StencilCursor &cursor) {
  typedef float V __attribute__((vector_size(Width * sizeof(float))));
  int64_t at, to;
  cursor.next(at, to);
  V sum = V{} + s.start[0];
  for (int64_t t = 0; t < s.taps; ++t) {
    V x;
    std::memcpy(&x, s.in[t] + at, sizeof x);
    sum += s.w[t] * x;
  }
  if (s.relu)
    sum = sum > V{} ? sum : V{};
  std::memcpy(s.out + to, &sum, sizeof sum);
}

// Several output channels over the same sources, their taps' input vectors loaded once per
// vector of outputs and kept in registers while each channel sums them in its own order.
template <int64_t Width, int Taps>
[[gnu::always_inline]] inline void stencilShared(const StencilRows &s) {
  typedef float V __attribute__((vector_size(Width * sizeof(float))));
  StencilCursor cursor{s, Width};
  const int64_t count = (s.width + Width - 1) / Width * s.rows;
  for (int64_t q = 0; q < count; ++q) {
    int64_t at, to;
    cursor.next(at, to);
    V x[Taps];
#pragma GCC unroll 9
    for (int t = 0; t < Taps; ++t)
      std::memcpy(&x[t], s.in[t] + at, sizeof(V));
    for (int64_t g = 0; g < s.outputs; ++g) {
      const float *w = s.w + g * Taps;
      V sum = V{} + s.start[g];
#pragma GCC unroll 9
      for (int t = 0; t < Taps; ++t)
        sum += w[t] * x[t];
      if (s.relu)
        sum = sum > V{} ? sum : V{};
      std::memcpy(s.out + g * s.outStride + to, &sum, sizeof sum);
    }
  }
}

// Rows at least a vector wide go by vectors, several at a time across row ends; narrower ones by
// vectors half as wide, down to four lanes, and output by output below that.
template <int64_t Width> [[gnu::always_inline]] inline void stencilRowsOf(const StencilRows &s) {
  if (s.outputs > 1 && s.taps == kSharedTaps && s.width >= Width) {
    stencilShared<Width, kSharedTaps>(s);
    return;
  }
  if (s.outputs > 1) {
    for (int64_t g = 0; g < s.outputs; ++g) {
      StencilRows one = s;
      one.out = s.out + g * s.outStride;
      one.w = s.w + g * s.taps;
      one.start = s.start + g;
      one.outputs = 1;
      stencilRowsOf<Width>(one);
    }
    return;
  }
  if (s.width >= Width) {
    StencilCursor cursor{s, Width};
    const int64_t count = (s.width + Width - 1) / Width * s.rows;
    int64_t q = 0;
    for (; q + kStencilVectors <= count; q += kStencilVectors)
      stencilBlock<Width>(s, cursor);
    for (; q < count; ++q)
      stencilOne<Width>(s, cursor);
    return;
  }
  if constexpr (Width > 4) {
    stencilRowsOf<Width / 2>(s);
    return;
  }
  for (int64_t r = 0; r < s.rows; ++r)
    for (int64_t j = 0; j < s.width; ++j) {
      float sum = s.start[0];
      for (int64_t t = 0; t < s.taps; ++t)
        sum += s.w[t] * s.in[t][r * s.inStride + j];
      s.out[r * s.width + j] = s.relu && !(sum > 0) ? 0.0f : sum;
    }
}

// Defines `void name(const Args &)`: `kernel<Width>` built for vectors of 4, 8 (AVX2) and 16
// (AVX-512) floats, the widest this processor runs chosen once. Every build computes each output
// alike.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VKL_WIDEST_BUILDS(name, Args, kernel)                                                      \
  void name##Plain(const Args &s) { kernel<4>(s); }                                                \
  [[gnu::target("avx2")]] void name##Avx2(const Args &s) { kernel<8>(s); }                         \
  [[gnu::target("avx512f")]] void name##Avx512(const Args &s) { kernel<16>(s); }                   \
  void name(const Args &s) {                                                                       \
    static const auto run = widestBuild(name##Plain, name##Avx2, name##Avx512);                    \
    run(s);                                                                                        \
  }
#else
#define VKL_WIDEST_BUILDS(name, Args, kernel)                                                      \
  void name(const Args &s) { kernel<4>(s); }
#endif

VKL_WIDEST_BUILDS(stencilRun, StencilRows, stencilRowsOf)

// Where the inputs of a plane go in its phases: column phase c takes the inputs v with
// (v + PW) % SW == c, from the first such v, into its columns from (first + PW) / SW on.
struct PhaseColumns {
  int64_t first, start, count;
};

// Spreads rows [h0, h1) of input plane `src` [H, W] (row h0 at src) over the zeroed phases: padded
// row h + PH lies in row phase (h + PH) % SH at (h + PH) / SH. `every(into, from, n, stride)`
// copies n floats `stride` apart.
template <class Every>
[[gnu::always_inline]] inline void
spreadRows(float *phases, const float *src, const ConvGeometry &g, const PhaseColumns *columns,
           int64_t phaseWidth, int64_t phaseHeight, int64_t phaseSize, int64_t h0, int64_t h1,
           Every every) {
  int64_t rowPhase = (h0 + g.PH) % g.SH, phaseRow = (h0 + g.PH) / g.SH;
  for (int64_t h = h0; h < h1 && phaseRow < phaseHeight; ++h) {
    float *to = phases + rowPhase * g.SW * phaseSize + phaseRow * phaseWidth;
    const float *row = src + (h - h0) * g.W;
    for (int64_t c = 0; c < g.SW; ++c)
      every(to + c * phaseSize + columns[c].start, row + columns[c].first, columns[c].count, g.SW);
    if (++rowPhase == g.SH) {
      rowPhase = 0;
      ++phaseRow;
    }
  }
}

// Strides 1 and 2 as loops of their own, so they vectorise.
VKL_VECTOR_CLONES void spreadRowsAny(float *__restrict phases, const float *__restrict src,
                                     const ConvGeometry &g, const PhaseColumns *columns,
                                     int64_t phaseWidth, int64_t phaseHeight, int64_t phaseSize,
                                     int64_t h0, int64_t h1) {
  spreadRows(phases, src, g, columns, phaseWidth, phaseHeight, phaseSize, h0, h1,
             [](float *__restrict into, const float *__restrict from, int64_t n, int64_t stride) {
               if (stride == 1)
                 for (int64_t k = 0; k < n; ++k)
                   into[k] = from[k];
               else if (stride == 2)
                 for (int64_t k = 0; k < n; ++k)
                   into[k] = from[2 * k];
               else
                 for (int64_t k = 0; k < n; ++k)
                   into[k] = from[k * stride];
             });
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
[[gnu::target("avx512f")]] inline __mmask16 firstLanes(int64_t n) {
  return n >= 16 ? __mmask16(0xffff) : n <= 0 ? __mmask16(0) : __mmask16((1u << n) - 1);
}

// One row's 32-float steps into its even and odd phase rows; `Steps` of them when the count is
// known (the masks then come from the caller, once for all rows), else as many as the row needs.
template <int Steps>
[[gnu::target("avx512f")]] inline void
spreadPairRow(const float *row, int64_t W, const float *limit, float *toEven, float *toOdd,
              const __mmask16 *evenLanes, const __mmask16 *oddLanes, int64_t evenCount,
              int64_t oddCount) {
  const __m512i even = _mm512_set_epi32(30, 28, 26, 24, 22, 20, 18, 16, 14, 12, 10, 8, 6, 4, 2, 0);
  const __m512i odd = _mm512_add_epi32(even, _mm512_set1_epi32(1));
  if constexpr (Steps > 0) {
#pragma GCC unroll 4
    for (int q = 0; q < Steps; ++q) {
      const __m512 a = _mm512_loadu_ps(row + 32 * q), b = _mm512_loadu_ps(row + 32 * q + 16);
      _mm512_mask_storeu_ps(toEven + 16 * q, evenLanes[q], _mm512_permutex2var_ps(a, even, b));
      _mm512_mask_storeu_ps(toOdd + 16 * q, oddLanes[q], _mm512_permutex2var_ps(a, odd, b));
    }
    return;
  }
  for (int64_t k = 0; 2 * k < W; k += 16) {
    const float *at = row + 2 * k;
    __m512 a, b;
    // Whole vectors may run into the next row; masked ones only at the end of the source.
    if (limit - at >= 32) {
      a = _mm512_loadu_ps(at);
      b = _mm512_loadu_ps(at + 16);
    } else {
      a = _mm512_maskz_loadu_ps(firstLanes(limit - at), at);
      b = _mm512_maskz_loadu_ps(firstLanes(limit - at - 16), at + 16);
    }
    _mm512_mask_storeu_ps(toEven + k, firstLanes(evenCount - k),
                          _mm512_permutex2var_ps(a, even, b));
    _mm512_mask_storeu_ps(toOdd + k, firstLanes(oddCount - k), _mm512_permutex2var_ps(a, odd, b));
  }
}

// Rows into two column phases at once (stride 2 along them): each 32 floats of a row give the 16
// even and the 16 odd ones in two permutes, so a short row costs a few instructions and no call.
template <int Steps>
[[gnu::target("avx512f")]] void
spreadPairsOf(float *phases, const float *src, const ConvGeometry &g, const PhaseColumns *columns,
              int64_t phaseWidth, int64_t phaseHeight, int64_t phaseSize, int64_t h0, int64_t h1) {
  // The phase of the row's even columns, and of its odd ones.
  const int64_t pe = columns[0].first == 0 ? 0 : 1, po = 1 - pe;
  const PhaseColumns &ce = columns[pe], &co = columns[po];
  __mmask16 evenLanes[4] = {}, oddLanes[4] = {};
  for (int q = 0; q < Steps; ++q) {
    evenLanes[q] = firstLanes(ce.count - 16 * q);
    oddLanes[q] = firstLanes(co.count - 16 * q);
  }
  const float *limit = src + (h1 - h0) * g.W;
  // Rows read in whole vectors without passing the end of the source.
  const int64_t spare = (h1 - h0) * g.W - 32 * Steps;
  const int64_t whole = Steps > 0 && spare >= 0 ? h0 + spare / g.W + 1 : h0;
  int64_t rowPhase = (h0 + g.PH) % g.SH, phaseRow = (h0 + g.PH) / g.SH;
  for (int64_t h = h0; h < h1 && phaseRow < phaseHeight; ++h) {
    float *to = phases + rowPhase * 2 * phaseSize + phaseRow * phaseWidth;
    float *toEven = to + pe * phaseSize + ce.start, *toOdd = to + po * phaseSize + co.start;
    const float *row = src + (h - h0) * g.W;
    if (h < whole)
      spreadPairRow<Steps>(row, g.W, limit, toEven, toOdd, evenLanes, oddLanes, ce.count, co.count);
    else
      spreadPairRow<0>(row, g.W, limit, toEven, toOdd, evenLanes, oddLanes, ce.count, co.count);
    if (++rowPhase == g.SH) {
      rowPhase = 0;
      ++phaseRow;
    }
  }
}

void spreadPairsAvx512(float *phases, const float *src, const ConvGeometry &g,
                       const PhaseColumns *columns, int64_t phaseWidth, int64_t phaseHeight,
                       int64_t phaseSize, int64_t h0, int64_t h1) {
  switch ((g.W + 31) / 32) {
  case 1:
    return spreadPairsOf<1>(phases, src, g, columns, phaseWidth, phaseHeight, phaseSize, h0, h1);
  case 2:
    return spreadPairsOf<2>(phases, src, g, columns, phaseWidth, phaseHeight, phaseSize, h0, h1);
  case 3:
    return spreadPairsOf<3>(phases, src, g, columns, phaseWidth, phaseHeight, phaseSize, h0, h1);
  case 4:
    return spreadPairsOf<4>(phases, src, g, columns, phaseWidth, phaseHeight, phaseSize, h0, h1);
  default:
    return spreadPairsOf<0>(phases, src, g, columns, phaseWidth, phaseHeight, phaseSize, h0, h1);
  }
}

#endif

using SpreadRows = void (*)(float *, const float *, const ConvGeometry &, const PhaseColumns *,
                            int64_t, int64_t, int64_t, int64_t, int64_t);

void spreadPlaneRows(float *phases, const float *src, const ConvGeometry &g,
                     const PhaseColumns *columns, int64_t phaseWidth, int64_t phaseHeight,
                     int64_t phaseSize, int64_t h0, int64_t h1) {
  static const SpreadRows pairs = [] {
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
    if (widestFloatLanes() == 16)
      return SpreadRows{spreadPairsAvx512};
#endif
    return SpreadRows{spreadRowsAny};
  }();
  (g.SW == 2 ? pairs : spreadRowsAny)(phases, src, g, columns, phaseWidth, phaseHeight, phaseSize,
                                      h0, h1);
}

// Floats of output a stencil sums at a time, so that the parts of the phases its taps read stay
// in the first-level cache from one tap to the next.
constexpr int64_t kStencilChunk = 1024;

// A relu is applied as each output is stored; any other epilogue over each chunk after it.
struct StencilEpilogue {
  bool relu;
  Epilogue rest;
  bool restNeeded;

  explicit StencilEpilogue(const Epilogue &after)
      : relu(after.kind == Epilogue::Kind::relu), rest(after) {
    if (relu)
      rest.kind = Epilogue::Kind::none;
    restNeeded = rest.kind != Epilogue::Kind::none || rest.half || rest.halfBefore;
  }
};

// The zero-padded input plane of a stencil convolution split into stride × stride phases (rows and
// columns by their remainder), so that every tap reads one phase with stride 1, and where each
// tap's values start in them.
struct StencilLayout {
  ConvGeometry g;
  int64_t taps, phaseWidth, phaseHeight, phaseSize, outPlane, chunkRows, chunks;
  std::vector<int64_t> tapOffset; // for output 0, in the weights' order
  std::vector<PhaseColumns> columns;

  explicit StencilLayout(const ConvGeometry &geometry) : g(geometry) {
    taps = g.KH * g.KW;
    phaseWidth = (g.W + g.PW + g.PWA + g.SW - 1) / g.SW;
    // Rows a tap reaches past an output row, and so the rows each phase needs.
    phaseHeight = g.OH + (g.KH - 1) * g.DH / g.SH + 1;
    phaseSize = phaseHeight * phaseWidth;
    outPlane = g.OH * g.OW;
    chunkRows = std::max<int64_t>(1, kStencilChunk / phaseWidth);
    chunks = (g.OH + chunkRows - 1) / chunkRows;
    for (int64_t kh = 0; kh < g.KH; ++kh)
      for (int64_t kw = 0; kw < g.KW; ++kw) {
        const int64_t dh = kh * g.DH, dw = kw * g.DW;
        tapOffset.push_back(((dh % g.SH) * g.SW + dw % g.SW) * phaseSize + dh / g.SH * phaseWidth +
                            dw / g.SW);
      }
    columns.resize(static_cast<size_t>(g.SW));
    for (int64_t c = 0; c < g.SW; ++c) {
      PhaseColumns &p = columns[static_cast<size_t>(c)];
      p.first = ((c - g.PW) % g.SW + g.SW) % g.SW;
      p.start = (p.first + g.PW) / g.SW;
      p.count = (g.W - p.first + g.SW - 1) / g.SW;
    }
  }

  // Spreads input plane `src` over `phases`, the same scratch for every plane of the op: the
  // padding is zeroed the first time (when `fresh`) and every plane fills the same places.
  void spread(std::vector<float> &phases, const float *src, bool fresh) const {
    if (fresh)
      phases.assign(static_cast<size_t>(g.SH * g.SW * phaseSize), 0.0f);
    spreadPlaneRows(phases.data(), src, g, columns.data(), phaseWidth, phaseHeight, phaseSize, 0,
                    g.H);
  }

  // Where each tap reads for the output rows from `oh0` on.
  void sources(const std::vector<float> &phases, int64_t oh0,
               std::vector<const float *> &to) const {
    to.resize(static_cast<size_t>(taps));
    for (int64_t t = 0; t < taps; ++t)
      to[static_cast<size_t>(t)] =
          phases.data() + tapOffset[static_cast<size_t>(t)] + oh0 * phaseWidth;
  }

  // Sums output rows [oh0, oh0 + rows) of `outputs` channels that read `phases` (their weights
  // from `w`, their starts from `start`, their rows from `out` on, `outStride` floats apart),
  // then applies `end`. `tapSources` is scratch for the taps' sources.
  void sum(const std::vector<float> &phases, int64_t oh0, int64_t rows, const float *w,
           const float *start, int64_t outputs, const StencilEpilogue &end, float *out,
           int64_t outStride, std::vector<const float *> &tapSources) const {
    sources(phases, oh0, tapSources);
    stencilRun({out, g.OW, rows, tapSources.data(), phaseWidth, w, taps, start, end.relu, outputs,
                outStride});
    if (end.restNeeded)
      for (int64_t o = 0; o < outputs; ++o)
        applyEpilogue(end.rest, out + o * outStride, rows * g.OW);
  }
};

// Output channels a stencil's bias-less sums start from.
const float kNoBias[kStencilOutputs] = {};

// Convolution where each output channel reads one input channel (depthwise, or one input channel
// spread over many outputs), with one or two spatial axes, over the phases of StencilLayout: each
// output is its bias plus every tap in order. Work goes by chunks of output rows, the output
// channels of one input plane several at a time, so that each vector of the phases is loaded once
// for all of them and each channel's rows are written in order.
void stencilPlanes(const Tensor &x, const Tensor &w, const Tensor *bias, const ConvGeometry &g,
                   int64_t outputsPerInput, const Epilogue &after, FloatBuffer &b) {
  const StencilLayout layout(g);
  const StencilEpilogue end(after);
  const int64_t Cout = g.C * outputsPerInput, chunks = layout.chunks;
  // Items: (plane, block of the plane's output channels, chunk of output rows), the chunk fastest.
  const int64_t blocks = (outputsPerInput + kStencilOutputs - 1) / kStencilOutputs;
  const int64_t chunkWork = std::min(layout.chunkRows, g.OH) * g.OW * layout.taps *
                            std::min(outputsPerInput, kStencilOutputs);
  parallelFor(g.N * g.C * blocks * chunks,
              std::max<int64_t>(1, 65536 / std::max<int64_t>(chunkWork, 1)),
              [&](int64_t begin, int64_t end_) {
                thread_local std::vector<float> phases;
                thread_local std::vector<const float *> sources;
                int64_t built = -1; // the input plane the phases hold
                for (int64_t item = begin; item < end_; ++item) {
                  const int64_t chunk = item % chunks, block = item / chunks % blocks;
                  const int64_t plane = item / (chunks * blocks);
                  if (plane != built) {
                    layout.spread(phases, x.f.get() + plane * g.H * g.W, built < 0);
                    built = plane;
                  }
                  const int64_t k = block * kStencilOutputs;
                  const int64_t outputs = std::min(kStencilOutputs, outputsPerInput - k);
                  const int64_t co = plane % g.C * outputsPerInput + k, n = plane / g.C;
                  const int64_t oh0 = chunk * layout.chunkRows;
                  const int64_t rows = std::min(layout.chunkRows, g.OH - oh0);
                  layout.sum(phases, oh0, rows, w.f.get() + co * layout.taps,
                             bias ? bias->f.get() + co : kNoBias, outputs, end,
                             b.data + (n * Cout + co) * layout.outPlane + oh0 * g.OW,
                             layout.outPlane, sources);
                }
              });
}

// One input plane's stencil over every output row chunk into `out` (a whole output plane).
void stencilPlane(const StencilLayout &layout, const std::vector<float> &phases, const float *w,
                  float start, const StencilEpilogue &end, float *out,
                  std::vector<const float *> &sources) {
  const ConvGeometry &g = layout.g;
  for (int64_t oh0 = 0; oh0 < g.OH; oh0 += layout.chunkRows)
    layout.sum(phases, oh0, std::min(layout.chunkRows, g.OH - oh0), w, &start, 1, end,
               out + oh0 * g.OW, layout.outPlane, sources);
}

// Output channels of the first convolution of a pair that go together, as stencilPlanes takes
// them.
constexpr int64_t kPairOutputs = kStencilOutputs;

// A stencil convolution `first` whose result nothing but a depthwise convolution `second` reads,
// run inside it a block of second's output rows at a time: the rows of first's result that the
// block reads are summed into scratch that stays in cache, spread into phases of their own and
// read there by second's stencil, so the whole of first's result (the largest tensor of a speech
// front end) never goes to memory. Rows that two blocks read are summed by each, alike. Every
// output sums as each convolution alone would.
struct StencilConv {
  const Tensor &w;
  const Tensor *bias;
  ConvGeometry g;
  Epilogue after;
};

// The geometry of second's output rows [r0, r1) over the rows of its input they read, [*from,
// *to): the same convolution on a plane of those rows, padded where they pass its edges.
ConvGeometry rowWindow(const ConvGeometry &g, int64_t r0, int64_t r1, int64_t *from, int64_t *to) {
  const int64_t low = r0 * g.SH - g.PH, high = (r1 - 1) * g.SH + (g.KH - 1) * g.DH - g.PH + 1;
  *from = std::max<int64_t>(0, low);
  *to = std::min(g.H, high);
  ConvGeometry w = g;
  w.H = *to - *from;
  w.PH = *from - low;
  w.PHA = high - *to;
  w.OH = r1 - r0;
  return w;
}

void stencilPair(const Tensor &x, const StencilConv &first, int64_t outputsPerInput,
                 const StencilConv &second, FloatBuffer &b) {
  const ConvGeometry &ga = first.g, &gs = second.g;
  const StencilLayout a(ga);
  const StencilEpilogue endA(first.after), endS(second.after);
  const int64_t channels = ga.C * outputsPerInput;
  const int64_t blocks = (outputsPerInput + kPairOutputs - 1) / kPairOutputs;
  // Second's output rows per item: the rows of first's result they read fill about a chunk.
  const int64_t reach = (gs.KH - 1) * gs.DH + 1;
  const int64_t rowsS = std::clamp<int64_t>(
      (kStencilChunk / std::max<int64_t>(ga.OW, 1) - reach) / gs.SH + 1, 1, gs.OH);
  const int64_t chunks = (gs.OH + rowsS - 1) / rowsS;
  const int64_t windowFloats = ((rowsS - 1) * gs.SH + reach) * ga.OW;
  const int64_t work = (windowFloats * a.taps + rowsS * gs.OW * gs.KH * gs.KW) * 2 * kPairOutputs;
  // Items: (input plane, block of its output channels, block of second's rows), the rows fastest.
  parallelFor(ga.N * ga.C * blocks * chunks,
              std::max<int64_t>(1, 65536 / std::max<int64_t>(work, 1)),
              [&](int64_t begin, int64_t end) {
                thread_local std::vector<float> phasesA, rows;
                thread_local std::vector<std::vector<float>> phasesS(kPairOutputs);
                thread_local std::vector<const float *> sources;
                rows.resize(static_cast<size_t>(kPairOutputs * windowFloats));
                int64_t built = -1; // first's input plane that phasesA holds
                // The window geometry phasesS were last zeroed for: every window of it fills the
                // same places, so their padding stays zero.
                std::optional<StencilLayout> window;
                for (int64_t item = begin; item < end; ++item) {
                  const int64_t chunk = item % chunks, block = item / chunks % blocks;
                  const int64_t input = item / (chunks * blocks);
                  const int64_t k = block * kPairOutputs;
                  const int64_t outputs = std::min(kPairOutputs, outputsPerInput - k);
                  const int64_t c = input % ga.C * outputsPerInput + k, n = input / ga.C;
                  if (input != built)
                    a.spread(phasesA, x.f.get() + input * ga.H * ga.W, built < 0);
                  built = input;
                  const int64_t r0 = chunk * rowsS, r1 = std::min(gs.OH, r0 + rowsS);
                  int64_t f0 = 0, f1 = 0;
                  const ConvGeometry gw = rowWindow(gs, r0, r1, &f0, &f1);
                  if (!window || window->g.H != gw.H || window->g.PH != gw.PH ||
                      window->g.PHA != gw.PHA || window->g.OH != gw.OH) {
                    window.emplace(gw);
                    for (std::vector<float> &phases : phasesS)
                      phases.assign(static_cast<size_t>(gw.SH * gw.SW * window->phaseSize), 0.0f);
                  }
                  // First's rows [f0, f1) for the block's channels.
                  const int64_t count = f1 - f0;
                  if (count > 0)
                    a.sum(phasesA, f0, count, first.w.f.get() + c * a.taps,
                          first.bias ? first.bias->f.get() + c : kNoBias, outputs, endA,
                          rows.data(), windowFloats, sources);
                  for (int64_t o = 0; o < outputs; ++o) {
                    std::vector<float> &phases = phasesS[static_cast<size_t>(o)];
                    window->spread(phases, rows.data() + o * windowFloats, false);
                    stencilPlane(*window, phases, second.w.f.get() + (c + o) * window->taps,
                                 second.bias ? second.bias->f.get()[c + o] : 0.0f, endS,
                                 b.data + ((n * channels + c + o) * gs.OH + r0) * gs.OW, sources);
                  }
                }
              });
}

// Rows [first, last) of the im2col matrix of group input `xg`: row (c, kz, kh, kw) holds, for every
// output position, the input it reads for that tap (0 in the padding). Rows of output positions in
// parallel.
void im2col(const float *xg, const ConvGeometry &g, int64_t rows, float *col) {
  const int64_t cols = g.OZ * g.OH * g.OW;
  parallelFor(
      rows * g.OZ * g.OH, std::max<int64_t>(1, 8192 / g.OW), [&](int64_t begin, int64_t end) {
        for (int64_t item = begin; item < end; ++item) {
          const int64_t row = item / (g.OZ * g.OH), line = item % (g.OZ * g.OH);
          const int64_t kw = row % g.KW, kh = row / g.KW % g.KH, kz = row / (g.KW * g.KH) % g.KZ;
          const int64_t c = row / (g.KW * g.KH * g.KZ);
          const int64_t oz = line / g.OH, oh = line % g.OH;
          const int64_t iz = oz * g.SZ + kz * g.DZ - g.PZ, ih = oh * g.SH + kh * g.DH - g.PH;
          float *dst = col + row * cols + line * g.OW;
          if (iz < 0 || iz >= g.Z || ih < 0 || ih >= g.H) {
            std::fill_n(dst, g.OW, 0.0f);
            continue;
          }
          const float *src = xg + ((c * g.Z + iz) * g.H + ih) * g.W + kw * g.DW - g.PW;
          // Outputs [lo, hi) read inside the row; the others read padding.
          const int64_t shift = kw * g.DW - g.PW;
          const int64_t lo = std::min(g.OW, shift >= 0 ? 0 : (-shift + g.SW - 1) / g.SW);
          const int64_t hi =
              std::max(lo, std::min(g.OW, g.W - 1 - shift < 0 ? 0 : (g.W - 1 - shift) / g.SW + 1));
          std::fill(dst, dst + lo, 0.0f);
          if (g.SW == 1)
            std::memcpy(dst + lo, src + lo, static_cast<size_t>(hi - lo) * 4);
          else
            for (int64_t ow = lo; ow < hi; ++ow)
              dst[ow] = src[ow * g.SW];
          std::fill(dst + hi, dst + g.OW, 0.0f);
        }
      });
}

// The geometries of a stencil convolution `first` over x and of the depthwise convolution
// `second` that reads its result, when the two run together (stencilPair); none otherwise.
// Reads only their constants, so it also answers before the program runs, with an x of the
// input's shape and no values.
// Whether `bias` is absent or one float per channel of `channels`.
bool biasFits(const Tensor *bias, int64_t channels) {
  return !bias || (bias->isFloat() && bias->count() == channels);
}

// The geometry of `second` when it is a depthwise convolution (one input channel per output)
// over the `channels` channels of a result of geometry `ga`, which need not be made; none
// otherwise. Fails as convInputs and convGeometry fail.
std::optional<ConvGeometry> depthwiseAfter(OpContext &second, const ConvGeometry &ga,
                                           int64_t channels) {
  Tensor between;
  between.shape = outputShape(ga, channels);
  const ConvInputs b = convInputs(second, between);
  if (b.groups != channels || b.w.shape[0] != channels || b.w.shape[1] != 1 ||
      !biasFits(b.bias, channels))
    return std::nullopt;
  return convGeometry(second, between, b.kernel(), false);
}

std::optional<std::pair<ConvGeometry, ConvGeometry>>
stencilPairGeometry(OpContext &first, const Tensor &x, OpContext &second) {
  const auto stencil = [](const ConvGeometry &g) { return g.spatial == 2 && !pointwise(g); };
  const auto epilogueFits = [](const Epilogue &e) {
    return e.kind == Epilogue::Kind::none || e.kind == Epilogue::Kind::relu;
  };
  try {
    const ConvInputs a = convInputs(first, x);
    const int64_t channels = a.w.shape[0], C = x.shape[1];
    if (a.groups != C || a.w.shape[1] != 1 || channels % C != 0 || !biasFits(a.bias, channels) ||
        !epilogueFits(first.epilogue()))
      return std::nullopt;
    const ConvGeometry ga = convGeometry(first, x, a.kernel(), false);
    const std::optional<ConvGeometry> gb = depthwiseAfter(second, ga, channels);
    if (!gb || !stencil(ga) || !stencil(*gb))
      return std::nullopt;
    return std::pair{ga, *gb};
  } catch (const ModelError &) {
    return std::nullopt; // each convolution reports its own fault when it runs alone
  }
}

// ---- a pointwise convolution run inside the depthwise one that reads it ----

// Stencil sums with the channels last, over sources found beforehand: for each of `positions`
// outputs q and channel c, out[q·stride + c] is 0 + start[c], plus w[t][c]·x for every tap t in
// order (one multiply and one add each), then (relu) 0 unless above 0, as the stencil over phases
// sums each output. x is rows[q·taps + t][c], where that row holds the C channels of the position
// the tap reads (or zeros past the edge); or, with `values` instead, values[q·taps + t] for every
// channel, the value of one input plane the tap reads (or 0).
struct LastSums {
  int64_t positions, C, taps;
  const float *const *rows;
  const float *w;     // [taps][C]
  const float *start; // [C]
  bool relu;
  float *out;
  int64_t stride;                // floats from one output's channels to the next's
  const float *values = nullptr; // [positions][taps], in place of rows
};

// Positions whose sums one pass keeps side by side, so that their chains of additions overlap.
constexpr int64_t kLastTogether = 4;

// A vector of channels at a time over every position, its taps' weights held in registers (for
// a 3 × 3 kernel).
template <int64_t Width, int Taps, bool Values>
[[gnu::always_inline]] inline void lastSumsOf(const LastSums &s) {
  typedef float V __attribute__((vector_size(Width * sizeof(float))));
  const int64_t C = s.C, stride = s.stride, taps = Taps ? Taps : s.taps, positions = s.positions;
  const float *const *rows = s.rows;
  const float *values = s.values, *weights = s.w;
  const bool relu = s.relu;
  float *out = s.out;
  constexpr int kHeld = Taps ? Taps : 1;
  int64_t c = 0;
  for (; c + Width <= C; c += Width) {
    V held[kHeld], start;
    if constexpr (Taps > 0)
#pragma GCC unroll 16
      for (int t = 0; t < Taps; ++t)
        std::memcpy(&held[t], weights + t * C + c, sizeof(V));
    std::memcpy(&start, s.start + c, sizeof start);
    int64_t q = 0;
    for (; q + kLastTogether <= positions; q += kLastTogether) {
      V sum[kLastTogether];
#pragma GCC unroll 4
      for (int j = 0; j < kLastTogether; ++j)
        sum[j] = V{} + start;
#pragma GCC unroll 16
      for (int64_t t = 0; t < taps; ++t) {
        V w;
        if constexpr (Taps > 0)
          w = held[t];
        else
          std::memcpy(&w, weights + t * C + c, sizeof w);
#pragma GCC unroll 4
        for (int j = 0; j < kLastTogether; ++j) {
          if constexpr (Values) {
            sum[j] += w * values[(q + j) * taps + t];
          } else {
            V x;
            std::memcpy(&x, rows[(q + j) * taps + t] + c, sizeof x);
            sum[j] += w * x;
          }
        }
      }
#pragma GCC unroll 4
      for (int j = 0; j < kLastTogether; ++j) {
        if (relu)
          sum[j] = sum[j] > V{} ? sum[j] : V{};
        std::memcpy(out + (q + j) * stride + c, &sum[j], sizeof(V));
      }
    }
    for (; q < positions; ++q) {
      V sum = V{} + start;
#pragma GCC unroll 16
      for (int64_t t = 0; t < taps; ++t) {
        V w;
        if constexpr (Taps > 0)
          w = held[t];
        else
          std::memcpy(&w, weights + t * C + c, sizeof w);
        if constexpr (Values) {
          sum += w * values[q * taps + t];
        } else {
          V x;
          std::memcpy(&x, rows[q * taps + t] + c, sizeof x);
          sum += w * x;
        }
      }
      if (relu)
        sum = sum > V{} ? sum : V{};
      std::memcpy(out + q * stride + c, &sum, sizeof sum);
    }
  }
  for (; c < C; ++c)
    for (int64_t q = 0; q < positions; ++q) {
      float sum = 0.0f + s.start[c];
      for (int64_t t = 0; t < taps; ++t)
        sum += weights[t * C + c] * (Values ? values[q * taps + t] : rows[q * taps + t][c]);
      out[q * stride + c] = relu && !(sum > 0) ? 0.0f : sum;
    }
}

template <int64_t Width> [[gnu::always_inline]] inline void lastSumsFor(const LastSums &s) {
  if (s.values)
    s.taps == 9 ? lastSumsOf<Width, 9, true>(s) : lastSumsOf<Width, 0, true>(s);
  else
    s.taps == 9 ? lastSumsOf<Width, 9, false>(s) : lastSumsOf<Width, 0, false>(s);
}

VKL_WIDEST_BUILDS(lastSums, LastSums, lastSumsFor)

// A depthwise or stencil weight [C][taps] as [taps][C], the order the channels-last sums read.
std::vector<float> tapsMajor(const float *w, int64_t C, int64_t taps) {
  std::vector<float> out(static_cast<size_t>(taps * C));
  for (int64_t c = 0; c < C; ++c)
    for (int64_t t = 0; t < taps; ++t)
      out[static_cast<size_t>(t * C + c)] = w[c * taps + t];
  return out;
}

// Floats from one position's channels to the next's, laid channels last: whole cache lines, an
// odd number of them, so that positions a power of two of lines apart do not all fall into a few
// sets of the first-level cache.
int64_t positionStride(int64_t C) {
  int64_t lines = (C + 15) / 16;
  if (lines % 2 == 0)
    ++lines;
  return lines * 16;
}

// `v` resized to hold `count` floats from a cache-line boundary on, and where they start: vectors
// that start inside a line would straddle two at every load and store.
float *lineAligned(std::vector<float> &v, int64_t count) {
  v.resize(static_cast<size_t>(count + 15));
  const auto address = reinterpret_cast<std::uintptr_t>(v.data());
  return v.data() + (64 - address % 64) % 64 / sizeof(float);
}

// Where a conv's sums start: its bias, else 0.
std::vector<float> startsOf(const Tensor *bias, int64_t C) {
  std::vector<float> start(static_cast<size_t>(C), 0.0f);
  if (bias)
    std::copy_n(bias->f.get(), C, start.begin());
  return start;
}

// `positions` rows of C channels each (channels-last) from position q0 on into C planes of
// `out`, `plane` floats apart.
void channelsToPlanesFrom(const float *in, int64_t q0, int64_t positions, int64_t C, float *out,
                          int64_t plane) {
  for (int64_t c = 0; c < C; ++c)
    for (int64_t q = q0; q < positions; ++q)
      out[c * plane + q] = in[q * C + c];
}

#ifdef VKL_TRANSPOSE8
// The same, eight by eight in registers.
[[gnu::target("avx2")]] void channelsToPlanesAvx2(const float *in, int64_t positions, int64_t C,
                                                  float *out, int64_t plane) {
  // Eight positions at a time across every plane: eight planes at a time along their rows
  // measured slower.
  const int64_t whole = positions / 8 * 8;
  for (int64_t q0 = 0; q0 < whole; q0 += 8) {
    int64_t c = 0;
    for (; c + 8 <= C; c += 8)
      transposeEight(in + q0 * C + c, C, out + c * plane + q0, plane);
    for (; c < C; ++c)
      for (int64_t q = q0; q < q0 + 8; ++q)
        out[c * plane + q] = in[q * C + c];
  }
  channelsToPlanesFrom(in, whole, positions, C, out, plane);
}
#endif

void channelsToPlanes(const float *in, int64_t positions, int64_t C, float *out, int64_t plane) {
#ifdef VKL_TRANSPOSE8
  static const bool inRegisters = widestFloatLanes() >= 8;
  if (inRegisters) {
    channelsToPlanesAvx2(in, positions, C, out, plane);
    return;
  }
#endif
  channelsToPlanesFrom(in, 0, positions, C, out, plane);
}

// A stencil convolution over one input plane and the depthwise convolution on its result (a
// pair stencilPair would take), run channels last a row of the depthwise result at a time: each
// row's positions with their channels side by side, as a product reads the rows of its left
// side. The first's rows live in a ring of as many rows as the second's taps reach, each summed
// once while a thread goes down the plane.
class ChainFront {
public:
  ChainFront(const StencilConv &first, const StencilConv &second)
      : a(first.g), b(second.g), C(second.g.C), P(positionStride(C)), tapsA(a.KH * a.KW),
        tapsB(b.KH * b.KW), ringRows((b.KH - 1) * b.DH + 1), rowA(a.OW * P),
        wA(tapsMajor(first.w.f.get(), C, tapsA)), wB(tapsMajor(second.w.f.get(), C, tapsB)),
        startA(startsOf(first.bias, C)), startB(startsOf(second.bias, C)), endA(first.after),
        endB(second.after) {}

  // Floats from one position's channels to the next's (positionStride), and of one row of the
  // second's result.
  int64_t stride() const { return P; }
  int64_t rowFloats() const { return b.OW * P; }

  // Rows [r0, r1) of the second's result for batch n of x into `out`, one after another; `state`
  // is the calling thread's own.
  struct State {
    std::vector<float> ring, values;
    std::vector<const float *> sources;
    int64_t n = -1, from = 0, to = 0; // the first's rows [from, to) of batch n are in the ring
  };
  void rows(const Tensor &x, int64_t n, int64_t r0, int64_t r1, float *out, State &state) const {
    // The ring, then a row of zeros that taps past the edge read.
    float *ring = lineAligned(state.ring, ringRows * rowA + C);
    const float *zeros = ring + ringRows * rowA;
    std::fill_n(ring + ringRows * rowA, C, 0.0f);
    state.sources.resize(static_cast<size_t>(b.OW * tapsB));
    for (int64_t r = r0; r < r1; ++r) {
      const int64_t low = r * b.SH - b.PH;
      const int64_t lo = std::max<int64_t>(0, low), hi = std::min(b.H, low + ringRows);
      if (n != state.n || lo < state.from || lo > state.to) {
        state.n = n;
        state.from = state.to = lo;
      }
      for (int64_t row = std::max(lo, state.to); row < hi; ++row)
        firstRow(x, n, row, ring + row % ringRows * rowA, state.values);
      state.to = std::max(state.to, hi);
      state.from = std::max(state.from, state.to - ringRows);
      const float **source = state.sources.data();
      for (int64_t ow = 0; ow < b.OW; ++ow)
        for (int64_t kh = 0; kh < b.KH; ++kh)
          for (int64_t kw = 0; kw < b.KW; ++kw) {
            const int64_t ih = low + kh * b.DH, iw = ow * b.SW + kw * b.DW - b.PW;
            *source++ = ih >= 0 && ih < b.H && iw >= 0 && iw < b.W
                            ? ring + ih % ringRows * rowA + iw * P
                            : zeros;
          }
      float *row = out + (r - r0) * rowFloats();
      lastSums({b.OW, C, tapsB, state.sources.data(), wB.data(), startB.data(), endB.relu, row, P});
      if (endB.restNeeded)
        applyEpilogue(endB.rest, row, rowFloats());
    }
  }

private:
  // Row `r` of the first's result, channels last.
  void firstRow(const Tensor &x, int64_t n, int64_t r, float *out,
                std::vector<float> &values) const {
    values.resize(static_cast<size_t>(a.OW * tapsA));
    const float *plane = x.f.get() + n * a.H * a.W;
    float *v = values.data();
    // Tap by tap along the row: the input row and the outputs that read inside it found once.
    for (int64_t kh = 0; kh < a.KH; ++kh) {
      const int64_t ih = r * a.SH + kh * a.DH - a.PH;
      const bool inside = ih >= 0 && ih < a.H;
      const float *source = plane + (inside ? ih : 0) * a.W;
      for (int64_t kw = 0; kw < a.KW; ++kw) {
        const int64_t t = kh * a.KW + kw, shift = kw * a.DW - a.PW;
        for (int64_t ow = 0; ow < a.OW; ++ow) {
          const int64_t iw = ow * a.SW + shift;
          v[ow * tapsA + t] = inside && iw >= 0 && iw < a.W ? source[iw] : 0.0f;
        }
      }
    }
    lastSums({a.OW, C, tapsA, nullptr, wA.data(), startA.data(), endA.relu, out, P, values.data()});
    if (endA.restNeeded)
      applyEpilogue(endA.rest, out, rowA);
  }

  ConvGeometry a, b;
  int64_t C, P, tapsA, tapsB, ringRows, rowA;
  std::vector<float> wA, wB, startA, startB;
  StencilEpilogue endA, endB;
};

// A pointwise convolution `first` (1 × 1, one group) whose result nothing but a depthwise
// convolution `second` reads, run inside it a band of second's output rows at a time: the band's
// input rows are the product of x's positions by first's weight, channels last, into scratch that
// stays in cache (x read where it lies, the weight packed once); second sums them there with the
// channels of a position side by side, and the band goes to second's planes. Rows that two bands
// of one thread read are kept from the first, not summed again. Every output sums as each
// convolution alone would (on our product kernels: one chain of multiply-adds per element).
//
// With `front`, x is the input of a ChainFront whose result first reads, made a band at a time
// for the product (channels last, as first's rows). With `after`, a pointwise convolution that
// alone reads second's result runs on each band as well, and b is its result. With `rowsFirst`,
// b holds the result with its rows before its channels, [N, OH, C, OW], as a transpose that
// alone reads it would make: a band then fills one run of b instead of a short run of each plane.
void pointwisePair(const Tensor &x, const StencilConv &first, const StencilConv &second,
                   FloatBuffer &b, const ChainFront *front = nullptr,
                   const StencilConv *after = nullptr, bool rowsFirst = false) {
  const ConvGeometry &ga = first.g, &gs = second.g;
  const int64_t Cin = ga.C, C = gs.C, plane = ga.H * ga.W, outPlane = gs.OH * gs.OW;
  const int64_t taps = gs.KH * gs.KW, Cout = after ? after->w.shape[0] : C;
  const PackedMatrix weight(true, Cin, C, first.w.f.get(), Cin);
  std::optional<PackedMatrix> afterWeight;
  ProductStart afterStart = ProductStart::fromZero();
  if (after) {
    afterWeight.emplace(true, C, Cout, after->w.f.get(), C);
    if (after->bias)
      afterStart = ProductStart::fromColumnValues(after->bias->f.get());
  }
  const ProductStart productStart =
      first.bias ? ProductStart::fromColumnValues(first.bias->f.get()) : ProductStart::fromZero();
  const std::vector<float> w = tapsMajor(second.w.f.get(), C, taps),
                           start = startsOf(second.bias, C);
  const StencilEpilogue end(second.after);
  // Second's output rows per band: the input rows they read fill about kBandFloats (half as many
  // when the band's product reads rows made for it, which take as much again).
  const int64_t kBandFloats = int64_t(1) << (front ? 16 : 17);
  const int64_t P = positionStride(C), rowFloats = gs.W * P, reach = (gs.KH - 1) * gs.DH + 1;
  const int64_t rowsS = std::clamp<int64_t>(
      (kBandFloats / std::max<int64_t>(rowFloats, 1) - reach) / gs.SH + 1, 1, gs.OH);
  const int64_t bands = (gs.OH + rowsS - 1) / rowsS;
  const int64_t heldRows = (rowsS - 1) * gs.SH + reach;
  const int64_t work = heldRows * gs.W * Cin * C;
  parallelFor(
      gs.N * bands, std::max<int64_t>(1, 65536 / std::max<int64_t>(work, 1)),
      [&](int64_t begin, int64_t stop) {
        thread_local std::vector<float> held, band, made;
        thread_local std::vector<const float *> sources;
        thread_local ChainFront::State frontState;
        frontState.n = -1;
        // The held rows, then a row of zeros that taps past the edge read.
        float *const kept = lineAligned(held, heldRows * rowFloats + C);
        float *zeros = kept + heldRows * rowFloats;
        std::fill_n(zeros, C, 0.0f);
        float *const sums = lineAligned(band, rowsS * gs.OW * C);
        sources.resize(static_cast<size_t>(rowsS * gs.OW * taps));
        // The rows `held` holds: [from, to) of batch `heldN`, from its start on.
        int64_t heldN = -1, from = 0, to = 0;
        for (int64_t item = begin; item < stop; ++item) {
          const int64_t n = item / bands, r0 = item % bands * rowsS;
          const int64_t r1 = std::min(gs.OH, r0 + rowsS);
          int64_t f0 = 0, f1 = 0;
          rowWindow(gs, r0, r1, &f0, &f1);
          int64_t first0 = f0; // the first row to sum
          if (n == heldN && from <= f0 && f0 < to && to <= f1) {
            std::memmove(kept, kept + (f0 - from) * rowFloats,
                         static_cast<size_t>((to - f0) * rowFloats) * sizeof(float));
            first0 = to;
          }
          if (f1 > first0 && front) {
            float *rows = lineAligned(made, (f1 - first0) * front->rowFloats());
            front->rows(x, n, first0, f1, rows, frontState);
            multiplyPacked((f1 - first0) * gs.W, C, Cin, rows, front->stride(), 1, weight,
                           kept + (first0 - f0) * rowFloats, P, productStart, first.after);
          } else if (f1 > first0) {
            multiplyPacked((f1 - first0) * gs.W, C, Cin,
                           x.f.get() + n * Cin * plane + first0 * gs.W, 1, plane, weight,
                           kept + (first0 - f0) * rowFloats, P, productStart, first.after);
          }
          heldN = n;
          from = f0;
          to = f1;
          // Where each output's taps read, in order.
          const float **source = sources.data();
          for (int64_t r = r0; r < r1; ++r)
            for (int64_t ow = 0; ow < gs.OW; ++ow)
              for (int64_t kh = 0; kh < gs.KH; ++kh)
                for (int64_t kw = 0; kw < gs.KW; ++kw) {
                  const int64_t ih = r * gs.SH + kh * gs.DH - gs.PH;
                  const int64_t iw = ow * gs.SW + kw * gs.DW - gs.PW;
                  *source++ = ih >= 0 && ih < gs.H && iw >= 0 && iw < gs.W
                                  ? kept + ((ih - f0) * gs.W + iw) * P
                                  : zeros;
                }
          const int64_t positions = (r1 - r0) * gs.OW;
          lastSums({positions, C, taps, sources.data(), w.data(), start.data(), end.relu, sums, C});
          if (end.restNeeded)
            applyEpilogue(end.rest, sums, positions * C);
          const float *band = sums;
          if (after) {
            float *const results = lineAligned(made, positions * Cout);
            multiplyPacked(positions, Cout, C, sums, C, 1, *afterWeight, results, Cout, afterStart,
                           after->after);
            band = results;
          }
          float *const into = b.data + n * Cout * outPlane;
          if (!rowsFirst)
            channelsToPlanes(band, positions, Cout, into + r0 * gs.OW, outPlane);
          else
            for (int64_t r = r0; r < r1; ++r)
              channelsToPlanes(band + (r - r0) * gs.OW * Cout, gs.OW, Cout, into + r * Cout * gs.OW,
                               gs.OW);
        }
      });
}

// The geometries of a pointwise convolution `first` over x and of the depthwise convolution
// `second` that reads its result, when the two run together (pointwisePair); none otherwise.
// Like stencilPairGeometry, it reads only their constants.
std::optional<std::pair<ConvGeometry, ConvGeometry>>
pointwisePairGeometry(OpContext &first, const Tensor &x, OpContext &second) {
  // On BLAS a band's product need not sum as the whole product does.
  if (!ownProductKernels() || x.shape.size() != 4)
    return std::nullopt;
  try {
    const ConvInputs a = convInputs(first, x);
    const int64_t channels = a.w.shape[0];
    if (a.groups != 1 || a.w.shape[1] != x.shape[1] || !biasFits(a.bias, channels))
      return std::nullopt;
    const ConvGeometry ga = convGeometry(first, x, a.kernel(), false);
    if (!pointwise(ga))
      return std::nullopt;
    const std::optional<ConvGeometry> gb = depthwiseAfter(second, ga, channels);
    if (!gb || gb->spatial != 2 || pointwise(*gb))
      return std::nullopt;
    return std::pair{ga, *gb};
  } catch (const ModelError &) {
    return std::nullopt; // each convolution reports its own fault when it runs alone
  }
}

// The geometries of a chain of four convolutions over x: a stencil convolution `first` over x's
// one channel and the depthwise `second` on its result (as stencilPairGeometry takes them), then
// the pointwise `third` on that and the depthwise `last` on its result (as pointwisePairGeometry
// takes them); none unless the four can run as one, pointwisePair over a ChainFront.
struct ChainGeometry {
  ConvGeometry first, second, third, last;
};
std::optional<ChainGeometry> chainGeometry(OpContext &first, const Tensor &x, OpContext &second,
                                           OpContext &third, OpContext &last) {
  if (x.shape.size() != 4 || x.shape[1] != 1)
    return std::nullopt;
  const auto front = stencilPairGeometry(first, x, second);
  if (!front)
    return std::nullopt;
  Tensor between;
  between.shape = outputShape(front->second, front->second.C);
  const auto back = pointwisePairGeometry(third, between, last);
  if (!back)
    return std::nullopt;
  return ChainGeometry{front->first, front->second, back->first, back->second};
}

// The geometry of `after` when it is a pointwise convolution (1 × 1, one group) over the result
// of a depthwise convolution of geometry `gd`; none otherwise.
std::optional<ConvGeometry> pointwiseAfter(OpContext &after, const ConvGeometry &gd) {
  try {
    Tensor between;
    between.shape = outputShape(gd, gd.C);
    const ConvInputs e = convInputs(after, between);
    if (e.groups != 1 || e.w.shape[1] != gd.C || !biasFits(e.bias, e.w.shape[0]))
      return std::nullopt;
    const ConvGeometry g = convGeometry(after, between, e.kernel(), false);
    if (!pointwise(g))
      return std::nullopt;
    return g;
  } catch (const ModelError &) {
    return std::nullopt;
  }
}

// The geometries of the pair `third` inside `last` (with `first` inside `second` inside third
// when they are given: a chain) over x, and of `after` on last's result, when they run as one
// (pointwisePair with `after`); none otherwise.
struct AfterGeometry {
  std::optional<ChainGeometry> chain;
  ConvGeometry third, last, after;
};
std::optional<AfterGeometry> afterGeometry(OpContext *first, OpContext *second, const Tensor &x,
                                           OpContext &third, OpContext &last, OpContext &after) {
  AfterGeometry g;
  if (first && second) {
    g.chain = chainGeometry(*first, x, *second, third, last);
    if (!g.chain)
      return std::nullopt;
    g.third = g.chain->third;
    g.last = g.chain->last;
  } else if (const auto pair = pointwisePairGeometry(third, x, last)) {
    g.third = pair->first;
    g.last = pair->second;
  } else {
    return std::nullopt;
  }
  const auto e = pointwiseAfter(after, g.last);
  if (!e)
    return std::nullopt;
  g.after = *e;
  return g;
}

void convWith(OpContext &ctx, const Tensor &input);
void convAfterProducer(OpContext &ctx, OpContext &first);

// Conv op `op`'s weight, bias and epilogue with geometry `g`, as the fused kernels take them.
StencilConv convOf(OpContext &op, const ConvGeometry &g) {
  return {floatIn(op, "weight"), op.find("bias"), g, op.epilogue()};
}

// The front of a chain: `first` inside `second`, of the geometries `g` gives.
ChainFront chainFront(OpContext &first, OpContext &second, const ChainGeometry &g) {
  return ChainFront(convOf(first, g.first), convOf(second, g.second));
}

// Conv `first` over x running inside `ctx`: together when the two fit, else first alone and then
// ctx on its result.
void convPairOver(OpContext &ctx, OpContext &first, const Tensor &x) {
  if (const auto geometry = stencilPairGeometry(first, x, ctx)) {
    const auto &[ga, gb] = *geometry;
    FloatBuffer b = ctx.newFloat(0, outputShape(gb, gb.C));
    stencilPair(x, convOf(first, ga), gb.C / ga.C, convOf(ctx, gb), b);
    ctx.setFloat(0, b);
    return;
  }
  if (const auto geometry = pointwisePairGeometry(first, x, ctx)) {
    const auto &[ga, gb] = *geometry;
    FloatBuffer b = ctx.newFloat(0, outputShape(gb, gb.C));
    pointwisePair(x, convOf(first, ga), convOf(ctx, gb), b);
    ctx.setFloat(0, b);
    return;
  }
  convWith(first, x);
  convWith(ctx, first.results()[0]);
}

// `third` (with the pair `second`, holding `first`, inside it) running inside `ctx`: as one chain
// when the four fit, else the pair alone and then the other two on its result.
void convAfterChain(OpContext &ctx, OpContext &third, OpContext &second, OpContext &first) {
  const Tensor &x = floatIn(first, "x");
  if (const auto g = chainGeometry(first, x, second, third, ctx)) {
    const ChainFront front = chainFront(first, second, *g);
    FloatBuffer b = ctx.newFloat(0, outputShape(g->last, g->last.C));
    pointwisePair(x, convOf(third, g->third), convOf(ctx, g->last), b, &front);
    ctx.setFloat(0, b);
    return;
  }
  convAfterProducer(second, first);
  convPairOver(ctx, third, second.results()[0]);
}

// A convolution with the one whose result it reads running inside it (and a chain when that one
// holds a pair).
void convAfterProducer(OpContext &ctx, OpContext &first) {
  if (std::optional<OpContext> second = first.producer()) {
    if (std::optional<OpContext> start = second->producer()) {
      convAfterChain(ctx, first, *second, *start);
      return;
    }
  }
  convPairOver(ctx, first, floatIn(first, "x"));
}

// A pointwise convolution `ctx` that holds the depthwise convolution `last` of a pair (or of a
// chain) whose result it alone reads: all as one when they fit, else last with what it holds and
// then ctx on its result. With `rowsFirst`, the result goes to that op's output instead, rows
// before channels (see pointwisePair); false when they do not fit: ctx then holds its own
// result.
bool convAfterPair(OpContext &ctx, OpContext &last, OpContext &third,
                   OpContext *rowsFirst = nullptr) {
  // A pointwise conv holds a pair of its own only as the inner conv of a chain.
  std::optional<OpContext> second = third.producer();
  std::optional<OpContext> first = second ? second->producer() : std::nullopt;
  const Tensor &x = first ? floatIn(*first, "x") : floatIn(third, "x");
  const auto g =
      afterGeometry(first ? &*first : nullptr, first ? &*second : nullptr, x, third, last, ctx);
  if (!g) {
    convAfterProducer(last, third);
    convWith(ctx, last.results()[0]);
    return false;
  }
  std::optional<ChainFront> front;
  if (g->chain)
    front.emplace(chainFront(*first, *second, *g->chain));
  const StencilConv after = convOf(ctx, g->after);
  OpContext &owner = rowsFirst ? *rowsFirst : ctx;
  Shape shape = outputShape(g->after, after.w.shape[0]);
  if (rowsFirst)
    std::swap(shape[1], shape[2]);
  FloatBuffer b = owner.newFloat(0, shape);
  pointwisePair(x, convOf(third, g->third), convOf(last, g->last), b, front ? &*front : nullptr,
                &after, rowsFirst != nullptr);
  owner.setFloat(0, b);
  return true;
}

// Whether conv op `ctx` has a 1 × 1 kernel and one group: run with a producer that holds one of
// its own, it is the pointwise convolution after a pair (convAfterPair).
bool pointwiseKernel(OpContext &ctx) {
  const Tensor &w = floatIn(ctx, "weight");
  return ctx.intArg("groups", 1) == 1 && w.shape.size() >= 3 &&
         std::all_of(w.shape.begin() + 2, w.shape.end(), [](int64_t d) { return d == 1; });
}

void convKernel(OpContext &ctx) {
  if (std::optional<OpContext> first = ctx.producer()) {
    if (std::optional<OpContext> third = first->producer(); third && pointwiseKernel(ctx)) {
      convAfterPair(ctx, *first, *third);
      return;
    }
    convAfterProducer(ctx, *first);
    return;
  }
  convWith(ctx, floatIn(ctx, "x"));
}

void convWith(OpContext &ctx, const Tensor &input) {
  const ConvInputs in = convInputs(ctx, input);
  const Tensor &x = in.x, &w = in.w, *bias = in.bias;
  const int64_t groups = in.groups, Cout = w.shape[0];
  checkGroups(ctx, in,
              groups >= 1 && x.shape[1] % groups == 0 && Cout % groups == 0 &&
                  w.shape[1] * groups == x.shape[1]);
  checkBias(ctx, in, Cout);
  const ConvGeometry g = convGeometry(ctx, x, in.kernel(), false);
  const int64_t Cg = g.C / groups, CoutG = Cout / groups;
  const int64_t taps = g.KZ * g.KH * g.KW, rows = Cg * taps, cols = g.OZ * g.OH * g.OW;
  checkBlasSize(ctx, {rows, cols, CoutG});
  FloatBuffer b = ctx.newFloat(0, outputShape(g, Cout));
  const Epilogue &end = ctx.epilogue();
  const bool direct = pointwise(g);
  if (!direct && Cg == 1 && CoutG == 1 && g.spatial == 1 && g.SW == 1) {
    depthwiseByTaps(x, w, bias, g, end, b);
    ctx.setFloat(0, b);
    return;
  }
  if (!direct && Cg == 1 && g.spatial <= 2 && (g.spatial == 2 || g.SW > 1)) {
    stencilPlanes(x, w, bias, g, CoutG, end, b);
    ctx.setFloat(0, b);
    return;
  }
  if (!direct && g.spatial == 1 && g.SW == 1) {
    convByTaps(x, w, bias, g, groups, end, b);
    ctx.setFloat(0, b);
    return;
  }
  std::vector<float> col(direct ? 0 : static_cast<size_t>(rows * cols));
  const float *px = x.f.get();
  for (int64_t n = 0; n < g.N; ++n)
    for (int64_t grp = 0; grp < groups; ++grp) {
      const float *xg = px + (n * g.C + grp * Cg) * g.Z * g.H * g.W;
      if (!direct)
        im2col(xg, g, rows, col.data());
      float *dst = b.data + (n * Cout + grp * CoutG) * cols;
      // Each output starts from its bias, then adds the products.
      gemm(false, false, CoutG, cols, rows, w.f.get() + grp * CoutG * rows, rows,
           direct ? xg : col.data(), cols,
           bias ? ProductStart::fromRowValues(bias->f.get() + grp * CoutG)
                : ProductStart::fromZero(),
           dst, cols, end);
    }
  ctx.setFloat(0, b);
}

void convTransposeKernel(OpContext &ctx) {
  const ConvInputs in = convInputs(ctx, floatIn(ctx, "x"));
  const Tensor &x = in.x, &w = in.w, *bias = in.bias;
  const int64_t groups = in.groups;
  checkGroups(ctx, in, groups >= 1 && w.shape[0] == x.shape[1] && x.shape[1] % groups == 0);
  const int64_t CoutG = w.shape[1], Cout = CoutG * groups, Cg = x.shape[1] / groups;
  checkBias(ctx, in, Cout);
  const ConvGeometry g = convGeometry(ctx, x, in.kernel(), true);
  const Shape out = outputShape(g, Cout);
  if (ctx.has("output_shape")) {
    const auto wanted = ctx.intsArg("output_shape");
    if (Shape(wanted) != out)
      ctx.refuse("output_shape " + shapeText(wanted) + " differs from the natural size " +
                 shapeText(out) + ", which is not supported");
  }
  const int64_t kernelCols = CoutG * g.KZ * g.KH * g.KW, inCols = g.Z * g.H * g.W;
  const int64_t outPlane = g.OZ * g.OH * g.OW;
  checkBlasSize(ctx, {kernelCols, inCols, Cg});
  FloatBuffer b = ctx.newFloat(0, out);
  std::fill_n(b.data, shapeCount(out), 0.0f);
  std::vector<float> cols(static_cast<size_t>(kernelCols * inCols));
  for (int64_t n = 0; n < g.N; ++n)
    for (int64_t grp = 0; grp < groups; ++grp) {
      const float *xg = x.f.get() + (n * x.shape[1] + grp * Cg) * inCols;
      const float *wg = w.f.get() + grp * Cg * kernelCols;
      gemm(true, false, kernelCols, inCols, Cg, wg, kernelCols, xg, inCols, {}, cols.data(),
           inCols);
      for (int64_t co = 0; co < CoutG; ++co) {
        float *plane = b.data + (n * Cout + grp * CoutG + co) * outPlane;
        for (int64_t kz = 0; kz < g.KZ; ++kz)
          for (int64_t kh = 0; kh < g.KH; ++kh)
            for (int64_t kw = 0; kw < g.KW; ++kw) {
              const float *row =
                  cols.data() + (((co * g.KZ + kz) * g.KH + kh) * g.KW + kw) * inCols;
              for (int64_t iz = 0; iz < g.Z; ++iz) {
                const int64_t oz = iz * g.SZ + kz * g.DZ - g.PZ;
                if (oz < 0 || oz >= g.OZ)
                  continue;
                for (int64_t ih = 0; ih < g.H; ++ih) {
                  const int64_t oh = ih * g.SH + kh * g.DH - g.PH;
                  if (oh < 0 || oh >= g.OH)
                    continue;
                  for (int64_t iw = 0; iw < g.W; ++iw) {
                    const int64_t ow = iw * g.SW + kw * g.DW - g.PW;
                    if (ow >= 0 && ow < g.OW)
                      plane[(oz * g.OH + oh) * g.OW + ow] += row[(iz * g.H + ih) * g.W + iw];
                  }
                }
              }
            }
        if (bias)
          for (int64_t e = 0; e < outPlane; ++e)
            plane[e] += bias->f.get()[grp * CoutG + co];
      }
    }
  ctx.setFloat(0, b);
}

void attentionKernel(OpContext &ctx) {
  const Tensor &q = floatIn(ctx, "query");
  const Tensor &k = floatIn(ctx, "key");
  const Tensor &v = floatIn(ctx, "value");
  const Tensor *mask = ctx.find("attn_mask");
  const size_t r = q.shape.size();
  if (r < 3 || k.shape.size() != r || v.shape.size() != r)
    ctx.fail("query, key and value must share a rank of 3 or more");
  const Shape batch(q.shape.begin(), q.shape.end() - 2);
  if (Shape(k.shape.begin(), k.shape.end() - 2) != batch ||
      Shape(v.shape.begin(), v.shape.end() - 2) != batch)
    ctx.fail("query, key and value must share their batch dimensions");
  const int64_t L = q.shape[r - 2], E = q.shape[r - 1], S = k.shape[r - 2], EV = v.shape[r - 1];
  if (k.shape[r - 1] != E || v.shape[r - 2] != S)
    ctx.fail("key and value shapes do not fit the query");
  Shape scoresShape = batch;
  scoresShape.push_back(L);
  scoresShape.push_back(S);
  std::vector<int64_t> maskStrides;
  if (mask) {
    if (mask->isString())
      ctx.fail("attn_mask must be bool or float");
    broadcastShapes(ctx, mask->shape, scoresShape);
    if (mask->shape.size() > scoresShape.size())
      ctx.fail("attn_mask has too many dimensions");
    maskStrides = broadcastStrides(mask->shape, scoresShape);
  }
  checkBlasSize(ctx, {L, S, E, EV});
  Shape out = batch;
  out.push_back(L);
  out.push_back(EV);
  FloatBuffer b = ctx.newFloat(0, out);
  const int64_t batches = shapeCount(batch);
  std::vector<float> scores(static_cast<size_t>(L * S));
  const float scale = 1.0f / std::sqrt(static_cast<float>(E));
  for (int64_t bt = 0; bt < batches; ++bt) {
    gemm(false, true, L, S, E, q.f.get() + bt * L * E, E, k.f.get() + bt * S * E, E, {},
         scores.data(), S);
    for (int64_t l = 0; l < L; ++l) {
      float *row = scores.data() + l * S;
      float m = -INFINITY;
      for (int64_t s = 0; s < S; ++s) {
        float value = row[s] * scale;
        if (mask) {
          // Offset of (bt, l, s) in the mask through its broadcast strides.
          int64_t at = 0, rest = bt;
          for (size_t d = batch.size(); d-- > 0;) {
            at += (rest % batch[d]) * maskStrides[d];
            rest /= batch[d];
          }
          at += l * maskStrides[r - 2] + s * maskStrides[r - 1];
          const double mv = mask->at(at);
          if (mask->isFloat())
            value += static_cast<float>(mv);
          else if (mv == 0)
            value = -INFINITY;
        }
        row[s] = value;
        m = std::max(m, value);
      }
      float sum = 0;
      for (int64_t s = 0; s < S; ++s) {
        row[s] = std::exp(row[s] - m);
        sum += row[s];
      }
      for (int64_t s = 0; s < S; ++s)
        row[s] /= sum;
    }
    gemm(false, false, L, EV, S, scores.data(), S, v.f.get() + bt * S * EV, EV, {},
         b.data + bt * L * EV, EV);
  }
  ctx.setFloat(0, b);
}

// einsum in the two forms the op allows (and their renamings): "nchw,nwhu->nchu" and
// "chw,whr->chr", where the batch and height axes broadcast when 1.
void einsumKernel(OpContext &ctx) {
  const std::vector<const Tensor *> values = ctx.tuple("values");
  const std::string equation = ctx.stringArg("equation");
  if (values.size() != 2 || !values[0]->isFloat() || !values[1]->isFloat())
    ctx.fail("needs two floating-point operands");
  const Tensor &x = *values[0], &y = *values[1];
  std::string a, b, out;
  {
    const auto comma = equation.find(','), arrow = equation.find("->");
    if (comma == std::string::npos || arrow == std::string::npos || arrow < comma)
      ctx.fail("equation '" + equation + "' is not of the form 'xs,ys->zs'");
    a = equation.substr(0, comma);
    b = equation.substr(comma + 1, arrow - comma - 1);
    out = equation.substr(arrow + 2);
  }
  const bool four = a.size() == 4;
  bool matches = (a.size() == 3 || four) && b.size() == a.size() && out.size() == a.size() &&
                 x.shape.size() == a.size() && y.shape.size() == a.size();
  if (matches) {
    const std::string letters = four ? a + b[3] : a + b[2];
    for (size_t i = 0; i < letters.size(); ++i)
      for (size_t j = i + 1; j < letters.size(); ++j)
        matches = matches && letters[i] != letters[j];
    matches =
        matches && (four ? (b[0] == a[0] && b[1] == a[3] && b[2] == a[2] &&
                            out == std::string{a[0], a[1], a[2], b[3]})
                         : (b[0] == a[2] && b[1] == a[1] && out == std::string{a[0], a[1], b[2]}));
  }
  if (!matches)
    ctx.fail("equation '" + equation + "' is not one of the supported forms");
  // View both as [B, C, H, W1] and [B, W1, H, W2].
  Shape xs = x.shape, ys = y.shape;
  if (!four) {
    xs.insert(xs.begin(), 1);
    ys.insert(ys.begin(), 1);
  }
  const int64_t B = std::max(xs[0], ys[0]), H = std::max(xs[2], ys[2]);
  if ((xs[0] != B && xs[0] != 1) || (ys[0] != B && ys[0] != 1) || (xs[2] != H && xs[2] != 1) ||
      (ys[2] != H && ys[2] != 1) || xs[3] != ys[1])
    ctx.fail("operand shapes " + shapeText(x.shape) + " and " + shapeText(y.shape) +
             " do not fit '" + equation + "'");
  const int64_t C = xs[1], W1 = xs[3], W2 = ys[3];
  Shape outShape{B, C, H, W2};
  FloatBuffer r = ctx.newFloat(0, four ? outShape : Shape{C, H, W2});
  const float *px = x.f.get(), *py = y.f.get();
  for (int64_t bb = 0; bb < B; ++bb)
    for (int64_t c = 0; c < C; ++c)
      for (int64_t h = 0; h < H; ++h)
        for (int64_t w2 = 0; w2 < W2; ++w2) {
          float acc = 0;
          const int64_t xb = xs[0] == 1 ? 0 : bb, yb = ys[0] == 1 ? 0 : bb;
          const int64_t xh = xs[2] == 1 ? 0 : h, yh = ys[2] == 1 ? 0 : h;
          for (int64_t w1 = 0; w1 < W1; ++w1)
            acc += px[((xb * C + c) * xs[2] + xh) * W1 + w1] *
                   py[((yb * W1 + w1) * ys[2] + yh) * W2 + w2];
          r.data[((bb * C + c) * H + h) * W2 + w2] = acc;
        }
  ctx.setFloat(0, r);
}

// ---- lstm ----

using Activation = float (*)(float);
float sigmoidf(float v) { return 1.0f / (1.0f + std::exp(-v)); }
float tanhf_(float v) { return std::tanh(v); }
float reluf(float v) { return v > 0 ? v : 0.0f; }
float hardSigmoidf(float v) { return std::min(std::max(0.2f * v + 0.5f, 0.0f), 1.0f); }
float linearf(float v) { return v; }

// Activation names are matched without regard to case, as the op's checks do.
Activation activationNamed(OpContext &ctx, std::string_view arg, const char *fallback) {
  std::string name = ctx.stringArg(arg, std::string(fallback));
  for (char &c : name)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name == "sigmoid")
    return sigmoidf;
  if (name == "tanh")
    return tanhf_;
  if (name == "relu")
    return reluf;
  if (name == "hard_sigmoid")
    return hardSigmoidf;
  if (name == "linear")
    return linearf;
  // scaled_tanh's constants are given differently by different sources.
  if (name == "scaled_tanh")
    ctx.refuse(std::string(arg) + " 'scaled_tanh' is not supported");
  ctx.fail("unknown " + std::string(arg) + " '" + name + "'");
}

void lstmKernel(OpContext &ctx) {
  const Tensor &x = floatIn(ctx, "x");
  if (x.shape.size() != 3)
    ctx.fail("x must be [sequence, batch, input]");
  // A projected x holds x · weight_ihᵀ, 4H values per row.
  const bool projected = ctx.inputProjected();
  const int64_t S = x.shape[0], B = x.shape[1];
  const std::string direction = ctx.stringArg("direction", std::string("forward"));
  const bool outputSequence = ctx.boolArg("output_sequence", false);
  if (direction != "forward" && direction != "reverse" && direction != "bidirectional")
    ctx.fail("unknown direction '" + direction + "'");
  // clip bounds the cell state right after its update.
  const bool clipped = ctx.has("clip");
  const float clip = clipped ? static_cast<float>(ctx.floatArg("clip")) : 0.0f;
  if (clipped && !(clip >= 0))
    ctx.fail("clip must not be negative");
  const Activation rec = activationNamed(ctx, "recurrent_activation", "sigmoid");
  const Activation cellAct = activationNamed(ctx, "cell_activation", "tanh");
  const Activation act = activationNamed(ctx, "activation", "tanh");
  const Tensor &wih = floatIn(ctx, "weight_ih");
  const int64_t H = wih.shape.size() == 2 ? wih.shape[0] / 4 : 0;
  const int64_t I = projected && wih.shape.size() == 2 ? wih.shape[1] : x.shape[2];
  const int D = direction == "bidirectional" ? 2 : 1;
  if (projected && (x.shape[2] != 4 * H || D != 1))
    ctx.fail("a projected input must hold 4 × hidden values per row, in one direction");
  if (wih.shape.size() != 2 || wih.shape[0] != 4 * H || wih.shape[1] != I || H == 0)
    ctx.fail("weight_ih of shape " + shapeText(wih.shape) + " does not fit input size " +
             std::to_string(I));
  checkBlasSize(ctx, {S * B, 4 * H, I});
  const Tensor &h0 = floatIn(ctx, "initial_h");
  const Tensor &c0 = floatIn(ctx, "initial_c");
  if (h0.count() != B * D * H || c0.count() != B * D * H)
    ctx.fail("initial_h and initial_c must hold [" + std::to_string(B) + ", " +
             std::to_string(D * H) + "] values");

  Shape seqShape{outputSequence ? S : 1, B, D * H};
  FloatBuffer seq = ctx.newFloat(0, seqShape);
  FloatBuffer hOut = ctx.newFloat(1, {B, D * H});
  FloatBuffer cOut = ctx.newFloat(2, {B, D * H});
  // x · weight_ihᵀ for every step, unless x already holds it.
  std::vector<float> xw(projected ? 0 : static_cast<size_t>(S * B * 4 * H)),
      gates(static_cast<size_t>(B * 4 * H));
  std::vector<float> h(static_cast<size_t>(B * H)), c(static_cast<size_t>(B * H));
  for (int d = 0; d < D; ++d) {
    const bool back = d == 1;
    const Tensor &wi = back ? floatIn(ctx, "weight_ih_back") : wih;
    const Tensor &wh = floatIn(ctx, back ? "weight_hh_back" : "weight_hh");
    const Tensor *bias = ctx.find(back ? "bias_back" : "bias");
    const Tensor *peep = ctx.find(back ? "peephole_back" : "peephole");
    if ((bias && !bias->isFloat()) || (peep && !peep->isFloat()))
      ctx.fail("bias and peephole must be floating point");
    if (wi.shape != wih.shape || wh.shape != Shape{4 * H, H} || (bias && bias->count() != 4 * H) ||
        (peep && peep->count() != 3 * H))
      ctx.fail("weights, bias or peephole of direction " + std::to_string(d) +
               " have the wrong shape");
    const float *inputs = projected ? x.f.get() : xw.data();
    if (!projected) {
      if (const PackedMatrix *packed = ctx.packed(back ? "weight_ih_back" : "weight_ih"))
        multiplyPacked(S * B, 4 * H, I, x.f.get(), I, 1, *packed, xw.data(), 4 * H, {});
      else
        gemm(false, true, S * B, 4 * H, I, x.f.get(), I, wi.f.get(), I, {}, xw.data(), 4 * H);
    }
    const PackedMatrix *recurrent = ctx.packed(back ? "weight_hh_back" : "weight_hh");
    for (int64_t bb = 0; bb < B; ++bb)
      for (int64_t j = 0; j < H; ++j) {
        h[static_cast<size_t>(bb * H + j)] = h0.f.get()[bb * D * H + d * H + j];
        c[static_cast<size_t>(bb * H + j)] = c0.f.get()[bb * D * H + d * H + j];
      }
    const bool reverse = back || direction == "reverse";
    for (int64_t step = 0; step < S; ++step) {
      const int64_t t = reverse ? S - 1 - step : step;
      std::memcpy(gates.data(), inputs + t * B * 4 * H, gates.size() * 4);
      if (recurrent)
        multiplyPacked(B, 4 * H, H, h.data(), H, 1, *recurrent, gates.data(), 4 * H,
                       ProductStart::fromC());
      else
        gemm(false, true, B, 4 * H, H, h.data(), H, wh.f.get(), H, ProductStart::fromC(),
             gates.data(), 4 * H);
      for (int64_t bb = 0; bb < B; ++bb) {
        float *gt = gates.data() + bb * 4 * H;
        for (int64_t j = 0; j < H; ++j) {
          auto bv = [&](int64_t gate) { return bias ? bias->f.get()[gate * H + j] : 0.0f; };
          auto pv = [&](int64_t gate) { return peep ? peep->f.get()[gate * H + j] : 0.0f; };
          float &cell = c[static_cast<size_t>(bb * H + j)];
          const float i = rec(gt[j] + bv(0) + pv(0) * cell);
          const float f = rec(gt[H + j] + bv(1) + pv(1) * cell);
          const float z = cellAct(gt[3 * H + j] + bv(3));
          cell = f * cell + i * z;
          if (clipped)
            cell = std::min(std::max(cell, -clip), clip);
          const float o = rec(gt[2 * H + j] + bv(2) + pv(2) * cell);
          h[static_cast<size_t>(bb * H + j)] = o * act(cell);
        }
      }
      // A reverse lstm writes its sequence in processing order; the backward half of a
      // bidirectional one sits at the original time positions.
      const int64_t at = direction == "reverse" ? step : t;
      if (outputSequence)
        for (int64_t bb = 0; bb < B; ++bb)
          std::memcpy(seq.data + (at * B + bb) * D * H + d * H, h.data() + bb * H,
                      static_cast<size_t>(H) * 4);
    }
    for (int64_t bb = 0; bb < B; ++bb) {
      std::memcpy(hOut.data + bb * D * H + d * H, h.data() + bb * H, static_cast<size_t>(H) * 4);
      std::memcpy(cOut.data + bb * D * H + d * H, c.data() + bb * H, static_cast<size_t>(H) * 4);
      if (!outputSequence)
        std::memcpy(seq.data + bb * D * H + d * H, h.data() + bb * H, static_cast<size_t>(H) * 4);
    }
  }
  ctx.setFloat(0, seq);
  ctx.setFloat(1, hOut);
  ctx.setFloat(2, cOut);
}

} // namespace

bool convRunsInside(OpContext &first, const Shape &input, OpContext &second) {
  Tensor x;
  x.shape = input;
  return stencilPairGeometry(first, x, second) || pointwisePairGeometry(first, x, second);
}

bool convChainRunsInside(OpContext &first, const Shape &input, OpContext &second, OpContext &third,
                         OpContext &last) {
  Tensor x;
  x.shape = input;
  return chainGeometry(first, x, second, third, last).has_value();
}

bool convHoldsPair(OpContext &conv) {
  const std::optional<OpContext> last = conv.producer();
  return last && last->producer() && pointwiseKernel(conv);
}

bool convRowsFirst(OpContext &conv, OpContext &into) {
  std::optional<OpContext> last = conv.producer();
  std::optional<OpContext> third = last ? last->producer() : std::nullopt;
  if (!third || !pointwiseKernel(conv)) {
    convKernel(conv);
    return false;
  }
  return convAfterPair(conv, *last, *third, &into);
}

bool convAfterPairRunsInside(OpContext *first, OpContext *second, const Shape &input,
                             OpContext &third, OpContext &last, OpContext &after) {
  Tensor x;
  x.shape = input;
  return afterGeometry(first, second, x, third, last, after).has_value();
}

bool splitsHeads(const std::vector<int64_t> &perm) {
  const auto r = static_cast<int64_t>(perm.size());
  if (r < 3)
    return false;
  for (int64_t a = 0; a < r; ++a) {
    const int64_t to = perm[static_cast<size_t>(a)] < 0 ? perm[static_cast<size_t>(a)] + r
                                                        : perm[static_cast<size_t>(a)];
    if (to != (a == r - 3 ? r - 2 : a == r - 2 ? r - 3 : a))
      return false;
  }
  return true;
}

bool attentionRunsInside(OpContext &scores, OpContext &softmax, OpContext &mix) {
  // On BLAS a block of rows need not sum as the whole product does.
  return ownProductKernels() && !scores.boolArg("transpose_x", false) &&
         scores.boolArg("transpose_y", false) && !mix.boolArg("transpose_x", false) &&
         !mix.boolArg("transpose_y", false) && mil::isFloat(scores.outType(0)) &&
         mil::isFloat(softmax.outType(0)) && mil::isFloat(mix.outType(0));
}

const std::vector<OpSpec> &linearOps() {
  static const std::vector<OpSpec> ops = {
      {"linear", linearKernel, {"x", "weight", "bias"}, 1, 1, nullptr, false, {"weight"}},
      {"matmul", matmulKernel, {"x", "y", "transpose_x", "transpose_y"}},
      {"conv",
       convKernel,
       {"x", "weight", "bias", "strides", "pad_type", "pad", "dilations", "groups"}},
      {"conv_transpose",
       convTransposeKernel,
       {"x", "weight", "bias", "pad", "output_shape", "pad_type", "strides", "dilations",
        "groups"}},
      {"scaled_dot_product_attention", attentionKernel, {"query", "key", "value", "attn_mask"}},
      {"einsum", einsumKernel, {"values", "equation"}},
      {"lstm",
       lstmKernel,
       {"x", "initial_h", "initial_c", "weight_ih", "weight_hh", "bias", "peephole",
        "weight_ih_back", "weight_hh_back", "bias_back", "peephole_back", "direction",
        "output_sequence", "recurrent_activation", "cell_activation", "activation", "clip"},
       3,
       3,
       nullptr,
       false,
       {"weight_ih", "weight_hh", "weight_ih_back", "weight_hh_back"}},
  };
  return ops;
}

} // namespace vkl::mlrt
