/*
 * Loads a decoder-only transformer from a snapshot folder of JSON settings and weights, and
 * generates token ids greedily. Decoder::load builds a Model, which reads the settings, binds the
 * weight matrices and computes the rotary frequencies. generate checks the prompt, takes the
 * model's mutex and runs the prompt through forward in chunks, then alternates greedyChoice with a
 * one-token forward until an end token or the limit. forward carries the rows through each layer's
 * attention and feed-forward parts and appends keys and values to a Cache that lives for one
 * generate call. Tokens must reach that cache in order, since its position count sets both the
 * rotation angles and the range a query may see.
 */
#include "LanguageModel/Decoder.hpp"

#include "LanguageModel/Internal/Kernels.hpp"
#include "LanguageModel/Internal/Weights.hpp"
#include "LanguageModel/Internal/WorkerPool.hpp"
#include "MLRuntime/Processors.hpp"

#include <cblas.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <mutex>
#include <numbers>
#include <thread>

namespace vkl::lm {
namespace {

using Kind = DecoderLoadError::Kind;

// Configuration files past this size are refused unread.
constexpr std::uintmax_t kMaxJSONFileBytes = 64u << 20;
// Growth of the key-value cache reserved up front, in positions past the prompt.
constexpr size_t kReservedReplyPositions = 256;
// Elementwise loops hand the pool pieces of at least this many values.
constexpr int64_t kElementGrain = 4096;

nlohmann::json readJSONFile(const std::filesystem::path &path) {
  const std::string name = path.filename().string();
  std::error_code error;
  // The error_code overload returns false instead of throwing, so a failed lookup also ends in a
  // DecoderLoadError.
  if (!std::filesystem::is_regular_file(path, error))
    throw DecoderLoadError(Kind::unreadable, name + ": missing from the snapshot folder");
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error || size > kMaxJSONFileBytes)
    throw DecoderLoadError(Kind::unreadable, name + ": unreadable or larger than 64 MiB");
  std::ifstream in(path, std::ios::binary);
  // The buffer takes the size checked above, so a file that shrinks in between fails the read. An
  // empty file passes the read and is then rejected by the parser as malformed.
  std::string text(static_cast<size_t>(size), '\0');
  if (!in.read(text.data(), static_cast<std::streamsize>(size)))
    throw DecoderLoadError(Kind::unreadable, name + ": cannot be read");
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception &e) {
    throw DecoderLoadError(Kind::malformed, name + ": " + e.what());
  }
}

// Returns one angle step per position for each of the headDimension / 2 pairs, falling from 1 at
// pair 0 as theta^(-2i / headDimension) before scaling. Linear scaling divides all of them by the
// factor; llama3 scaling treats each by its wavelength.
std::vector<double> inverseFrequencies(const DecoderConfiguration &c) {
  const int64_t half = c.headDimension / 2;
  std::vector<double> frequencies(static_cast<size_t>(half));
  const RopeScaling &s = c.ropeScaling;
  for (int64_t i = 0; i < half; ++i) {
    double f = 1.0 / std::pow(c.ropeTheta,
                              static_cast<double>(2 * i) / static_cast<double>(c.headDimension));
    if (s.type == RopeScaling::Type::linear) {
      f /= s.factor;
    } else if (s.type == RopeScaling::Type::llama3) {
      // The wavelength is the number of positions a pair needs for one full turn. Pairs slower
      // than `longest` are divided by the factor, those faster than `shortest` stay as they are,
      // and those between are blended.
      const double wavelength = 2 * std::numbers::pi / f;
      const double longest = s.originalContext / s.lowFrequencyFactor;
      const double shortest = s.originalContext / s.highFrequencyFactor;
      if (wavelength > longest) {
        f /= s.factor;
      } else if (wavelength >= shortest) {
        // `smooth` runs from 0 at the longest wavelength to 1 at the shortest, so the blend meets
        // both neighbouring cases without a jump. With context 8192, low 1, high 4 and factor 8, a
        // wavelength of 4096 gives (2 - 1) / 3 = 1/3, and f becomes 2/3 * f / 8 + 1/3 * f, about
        // 0.417 f.
        const double smooth = (s.originalContext / wavelength - s.lowFrequencyFactor) /
                              (s.highFrequencyFactor - s.lowFrequencyFactor);
        f = (1 - smooth) * f / s.factor + smooth * f;
      }
    }
    frequencies[static_cast<size_t>(i)] = f;
  }
  return frequencies;
}

// Weights of one decoder block. Bias vectors stay empty when the configuration has none, which
// addBias takes as nothing to add.
struct Layer {
  std::vector<float> inputNorm, postAttentionNorm;
  Matrix query, key, value, output, gate, up, down;
  std::vector<float> queryBias, keyBias, valueBias, outputBias;
};

// The key-value cache of one generation: per layer, [position][kv head][head dimension].
struct Cache {
  std::vector<std::vector<float>> keys, values;
  // Positions finished by all layers. forward raises it once at its end, so while a chunk runs the
  // key and value vectors may already be longer than this count says.
  int64_t positions = 0;
};

// The row width is the bias length, so `rows` must be packed with exactly that many values per
// row.
void addBias(float *rows, const std::vector<float> &bias, int64_t count) {
  if (bias.empty())
    return;
  const auto n = static_cast<int64_t>(bias.size());
  for (int64_t t = 0; t < count; ++t)
    for (int64_t i = 0; i < n; ++i)
      rows[t * n + i] += bias[static_cast<size_t>(i)];
}

} // namespace

struct Decoder::Model {
  Model(const std::filesystem::path &folder, int threads)
      : configuration(readDecoderConfiguration(readJSONFile(folder / "config.json"),
                                               readJSONFile(folder / "generation_config.json"))),
        weights(folder, readJSONFile(folder / "model.safetensors.index.json")),
        pool(threads > 0 ? threads : mlrt::usableProcessorCount()) {
    // bind needs the configuration and weights from the initialiser list, and tensor shapes are
    // requested from the configured sizes.
    bind();
    frequencies = inverseFrequencies(configuration);
  }

  // Matrices are requested as output size by input size, so the output projection swaps the two
  // sizes of the query projection. With grouped heads the key and value matrices have fewer rows
  // than the query matrix.
  void bind() {
    const DecoderConfiguration &c = configuration;
    const auto &q = c.quantization;
    const int64_t h = c.hiddenSize, queries = c.headCount * c.headDimension,
                  keys = c.keyValueHeadCount * c.headDimension;
    embedding = weights.matrix("model.embed_tokens.weight", c.vocabularySize, h, q);
    for (int64_t i = 0; i < c.layerCount; ++i) {
      const std::string p = "model.layers." + std::to_string(i) + ".";
      // The reference is good for this pass only, because the next emplace_back may move the
      // layers.
      Layer &l = layers.emplace_back();
      l.inputNorm = weights.vector(p + "input_layernorm.weight", h);
      l.postAttentionNorm = weights.vector(p + "post_attention_layernorm.weight", h);
      l.query = weights.matrix(p + "self_attn.q_proj.weight", queries, h, q);
      l.key = weights.matrix(p + "self_attn.k_proj.weight", keys, h, q);
      l.value = weights.matrix(p + "self_attn.v_proj.weight", keys, h, q);
      l.output = weights.matrix(p + "self_attn.o_proj.weight", h, queries, q);
      l.gate = weights.matrix(p + "mlp.gate_proj.weight", c.intermediateSize, h, q);
      l.up = weights.matrix(p + "mlp.up_proj.weight", c.intermediateSize, h, q);
      l.down = weights.matrix(p + "mlp.down_proj.weight", h, c.intermediateSize, q);
      if (c.queryKeyValueBias) {
        l.queryBias = weights.vector(p + "self_attn.q_proj.bias", queries);
        l.keyBias = weights.vector(p + "self_attn.k_proj.bias", keys);
        l.valueBias = weights.vector(p + "self_attn.v_proj.bias", keys);
      }
      if (c.outputBias)
        l.outputBias = weights.vector(p + "self_attn.o_proj.bias", h);
    }
    finalNorm = weights.vector("model.norm.weight", h);
    // An explicit setting wins, even when the folder also holds an lm_head.weight. Without one,
    // the absence of that tensor means that the embedding doubles as the output matrix.
    const bool tied = c.tiedEmbeddings.value_or(!weights.contains("lm_head.weight"));
    head = tied ? embedding : weights.matrix("lm_head.weight", c.vocabularySize, h, q);
  }

  // Calls body(begin, end) over pieces of [0, count) of at least `grain` items on the pool; each
  // item is handled by one call, so results do not depend on the thread count.
  void inPieces(int64_t count, int64_t grain,
                const std::function<void(int64_t begin, int64_t end)> &body) {
    // At most four pieces per thread, which lets quick threads take more of the work. A count
    // below the grain still gives one piece, and 0 gives one empty range. For example, 10000 items
    // with a grain of 4096 make two pieces, [0, 5000) and [5000, 10000); the shared boundary
    // formula leaves no gap or overlap.
    const int64_t pieces =
        std::clamp<int64_t>(count / std::max<int64_t>(grain, 1), 1, pool.threadCount() * 4);
    pool.run(static_cast<size_t>(pieces), [&](size_t k) {
      const auto piece = static_cast<int64_t>(k);
      body(count * piece / pieces, count * (piece + 1) / pieces);
    });
  }

  // RMSNorm of each of the `count` rows of `rows` (h values each) with `weight`, in place.
  void normalizeRows(float *rows, int64_t count, const std::vector<float> &weight) {
    const int64_t h = configuration.hiddenSize;
    inPieces(count, 1, [&](int64_t begin, int64_t end) {
      for (int64_t t = begin; t < end; ++t)
        rmsNorm(rows + t * h, weight.data(), h, configuration.normEpsilon);
    });
  }

  // Rotates each head's pairs (i, i + half) of `rows` ([count][heads][headDimension]) by the
  // angles of positions first, first + 1, ….
  void rotate(float *rows, int64_t count, int64_t heads, int64_t first) {
    inPieces(count, 1,
             [&](int64_t begin, int64_t end) { rotateRows(rows, begin, end, heads, first); });
  }

  void rotateRows(float *rows, int64_t begin, int64_t end, int64_t heads, int64_t first) const {
    const int64_t d = configuration.headDimension, half = d / 2;
    for (int64_t t = begin; t < end; ++t)
      for (int64_t i = 0; i < half; ++i) {
        // The angle is formed in double because position times frequency grows large, and float
        // would lose the fraction that decides sine and cosine. One sine and cosine pair serves
        // all heads of the row.
        const double angle = static_cast<double>(first + t) * frequencies[static_cast<size_t>(i)];
        const auto cosine = static_cast<float>(std::cos(angle)),
                   sine = static_cast<float>(std::sin(angle));
        for (int64_t hd = 0; hd < heads; ++hd) {
          float *v = rows + (t * heads + hd) * d;
          // Both values are read before either is written, since each result needs the old pair.
          // With headDimension 8, value 1 turns together with value 5.
          const float a = v[i], b = v[i + half];
          v[i] = a * cosine - b * sine;
          v[i + half] = b * cosine + a * sine;
        }
      }
  }

  // The first position query `position` may see.
  int64_t earliestSeen(int64_t position) const {
    const auto &window = configuration.slidingWindow;
    // The window counts the query's own position: with a window of 4, position 10 sees 7 to 10.
    return window ? std::max<int64_t>(0, position - *window + 1) : 0;
  }

  // Softmax attention of each query row over the cached positions it may see: per head as two
  // sgemm calls over a chunk, as dot products for a few rows.
  void attend(const float *queries, int64_t count, int64_t first, const Cache &cache, size_t layer,
              float *out) {
    if (count >= kGemmMinimumRows)
      attendByProducts(queries, count, first, cache, layer, out);
    else
      attendByRows(queries, count, first, cache, layer, out);
  }

  // Scores all rows against all cached positions for one head at a time, then blanks what a row
  // may not see. `scores` holds count * positions floats and is reused by each head, so heads run
  // one after another while the rows of a head are shared out on the pool.
  void attendByProducts(const float *queries, int64_t count, int64_t first, const Cache &cache,
                        size_t layer, float *out) {
    const DecoderConfiguration &c = configuration;
    const int64_t d = c.headDimension, group = c.headCount / c.keyValueHeadCount;
    const int kvWidth = static_cast<int>(c.keyValueHeadCount * d),
              queryWidth = static_cast<int>(c.headCount * d);
    const int positions = static_cast<int>(first + count), rows = static_cast<int>(count),
              depth = static_cast<int>(d);
    const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(d)));
    std::vector<float> scores(static_cast<size_t>(count) * static_cast<size_t>(positions));
    const int64_t step = std::max<int64_t>(1, count / (pool.threadCount() * 4));
    for (int64_t head = 0; head < c.headCount; ++head) {
      // Consecutive query heads share a key-value head: with 32 heads and 8 key-value heads the
      // group is 4, so head 5 reads key-value head 1. The heads lie interleaved within a position,
      // hence the offset here and the full row widths as strides below.
      const float *keys = cache.keys[layer].data() + (head / group) * d;
      const float *values = cache.values[layer].data() + (head / group) * d;
      // A beta of 0 makes BLAS overwrite the target, so leftovers from the previous head do not
      // matter.
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, rows, positions, depth, scale,
                  queries + head * d, queryWidth, keys, kvWidth, 0.0f, scores.data(), positions);
      // The task count rounds up so that the last, shorter piece is covered: 100 rows in steps of
      // 6 give 17 tasks, the last taking rows 96 to 99.
      pool.run(static_cast<size_t>((count + step - 1) / step), [&](size_t task) {
        const int64_t end = std::min(count, (static_cast<int64_t>(task) + 1) * step);
        for (int64_t t = static_cast<int64_t>(task) * step; t < end; ++t) {
          float *row = scores.data() + t * positions;
          const int64_t earliest = earliestSeen(first + t), last = first + t;
          // Subtracting the highest score leaves the weights unchanged but keeps exp from
          // overflowing. Scores 1000 and 999 become exp(0) = 1 and exp(-1) = 0.368, giving weights
          // of about 0.731 and 0.269.
          const float highest = *std::max_element(row + earliest, row + last + 1);
          double total = 0;
          for (int64_t j = earliest; j <= last; ++j)
            total += (row[j] = std::exp(row[j] - highest));
          const auto inverse = static_cast<float>(1.0 / total);
          // The product below sums over all positions, so later tokens of the chunk and those
          // before the window must weigh exactly 0.
          for (int64_t j = 0; j < positions; ++j)
            row[j] = j < earliest || j > last ? 0.0f : row[j] * inverse;
        }
      });
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, rows, depth, positions, 1.0f,
                  scores.data(), positions, values, kvWidth, 0.0f, out + head * d, queryWidth);
    }
  }

  // Makes each (row, head) pair a work item, so even a single new token spreads over the pool. It
  // scores just the visible positions and needs no mask. Each pair writes its own d values of
  // `out`, so tasks never touch the same output.
  void attendByRows(const float *queries, int64_t count, int64_t first, const Cache &cache,
                    size_t layer, float *out) {
    const DecoderConfiguration &c = configuration;
    const int64_t d = c.headDimension, group = c.headCount / c.keyValueHeadCount;
    const int64_t kvWidth = c.keyValueHeadCount * d;
    const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(d)));
    const float *keys = cache.keys[layer].data(), *values = cache.values[layer].data();
    const int64_t pairs = count * c.headCount;
    const int64_t step = std::max<int64_t>(1, pairs / (pool.threadCount() * 4));
    pool.run(static_cast<size_t>((pairs + step - 1) / step), [&](size_t task) {
      // Each pool thread keeps its buffer between tasks, which spares an allocation per pair.
      thread_local std::vector<float> scores;
      const int64_t end = std::min(pairs, (static_cast<int64_t>(task) + 1) * step);
      for (int64_t pair = static_cast<int64_t>(task) * step; pair < end; ++pair) {
        // With 32 heads, pair 70 is row 2, head 6. Rows are packed head after head, so pair * d is
        // also its offset in `queries` and `out`.
        const int64_t t = pair / c.headCount, head = pair % c.headCount, kv = head / group;
        const int64_t position = first + t;
        const int64_t earliest = earliestSeen(position);
        const float *q = queries + pair * d;
        // The size must match the visible range exactly, because the softmax below sums over the
        // whole vector and older entries would leak into the total.
        scores.resize(static_cast<size_t>(position - earliest + 1));
        float highest = -INFINITY;
        for (int64_t j = earliest; j <= position; ++j) {
          const float s = dot(q, keys + j * kvWidth + kv * d, d) * scale;
          scores[static_cast<size_t>(j - earliest)] = s;
          highest = std::max(highest, s);
        }
        double total = 0;
        for (float &s : scores) {
          s = std::exp(s - highest);
          total += s;
        }
        float *o = out + pair * d;
        std::fill(o, o + d, 0.0f);
        for (int64_t j = earliest; j <= position; ++j) {
          const float weight =
              static_cast<float>(scores[static_cast<size_t>(j - earliest)] / total);
          const float *v = values + j * kvWidth + kv * d;
          for (int64_t i = 0; i < d; ++i)
            o[i] += weight * v[i];
        }
      }
    });
  }

  // Runs `tokens` at the cache's next positions and, when `logits` is set, writes the scores
  // that follow the last of them.
  void forward(std::span<const int32_t> tokens, Cache &cache, float *logits) {
    // `tokens` must not be empty when `logits` is set, since the last row is read at n - 1. The
    // ids index the embedding directly; generate has checked the prompt's ids against the
    // vocabulary.
    const DecoderConfiguration &c = configuration;
    const auto n = static_cast<int64_t>(tokens.size());
    const int64_t h = c.hiddenSize, queryWidth = c.headCount * c.headDimension,
                  kvWidth = c.keyValueHeadCount * c.headDimension, inner = c.intermediateSize;
    const int64_t first = cache.positions;
    std::vector<float> x(static_cast<size_t>(n * h)), normed(x.size()), projected(x.size());
    std::vector<float> q(static_cast<size_t>(n * queryWidth)), attended(q.size());
    std::vector<float> k(static_cast<size_t>(n * kvWidth)), v(k.size());
    std::vector<float> gate(static_cast<size_t>(n * inner)), up(gate.size());
    for (int64_t t = 0; t < n; ++t)
      embedding.row(tokens[static_cast<size_t>(t)], x.data() + t * h);
    for (size_t li = 0; li < layers.size(); ++li) {
      const Layer &l = layers[li];
      // Normalising works in place, so it gets a copy; `x` must keep the unnormalised rows for the
      // addition after the block.
      normed = x;
      normalizeRows(normed.data(), n, l.inputNorm);
      const Product attention[] = {{&l.query, q.data()}, {&l.key, k.data()}, {&l.value, v.data()}};
      multiply(attention, normed.data(), n, pool);
      addBias(q.data(), l.queryBias, n);
      addBias(k.data(), l.keyBias, n);
      addBias(v.data(), l.valueBias, n);
      // Queries and keys are rotated, values are not. Keys are cached already rotated by their
      // absolute position, so later calls use them as they are.
      rotate(q.data(), n, c.headCount, first);
      rotate(k.data(), n, c.keyValueHeadCount, first);
      // The chunk's keys and values go in before attend, because each query also sees its own
      // position and the earlier ones of the same chunk. Growing may move the storage, so
      // attention fetches its pointers afterwards.
      cache.keys[li].insert(cache.keys[li].end(), k.begin(), k.end());
      cache.values[li].insert(cache.values[li].end(), v.begin(), v.end());
      attend(q.data(), n, first, cache, li, attended.data());
      multiply(l.output, attended.data(), n, projected.data(), pool);
      addBias(projected.data(), l.outputBias, n);
      for (size_t i = 0; i < x.size(); ++i)
        x[i] += projected[i];
      normed = x;
      normalizeRows(normed.data(), n, l.postAttentionNorm);
      const Product feedForward[] = {{&l.gate, gate.data()}, {&l.up, up.data()}};
      multiply(feedForward, normed.data(), n, pool);
      // The gate passes through SiLU, g / (1 + exp(-g)), and scales `up` value by value. For a
      // strongly negative g such as -100, exp overflows to infinity and the quotient becomes -0,
      // not NaN.
      inPieces(static_cast<int64_t>(gate.size()), kElementGrain, [&](int64_t begin, int64_t end) {
        for (auto i = static_cast<size_t>(begin); i < static_cast<size_t>(end); ++i)
          gate[i] = gate[i] / (1.0f + std::exp(-gate[i])) * up[i];
      });
      multiply(l.down, gate.data(), n, projected.data(), pool);
      for (size_t i = 0; i < x.size(); ++i)
        x[i] += projected[i];
    }
    cache.positions += n;
    // Prompt chunks before the last exist just to fill the cache, so they skip the output matrix.
    if (!logits)
      return;
    // The scores for the next token depend on the last row alone, so the final norm and the output
    // matrix run on one row instead of n.
    float *last = x.data() + (n - 1) * h;
    rmsNorm(last, finalNorm.data(), h, c.normEpsilon);
    multiply(head, last, 1, logits, pool);
  }

  // Members are initialised in this order, so a faulty configuration is reported before the weight
  // index is read.
  DecoderConfiguration configuration;
  SnapshotWeights weights;
  WorkerPool pool;
  Matrix embedding, head;
  std::vector<Layer> layers;
  std::vector<float> finalNorm;
  std::vector<double> frequencies;
  // One generation at a time: the pool and the scratch rows are not shared.
  std::mutex generation;
};

std::unique_ptr<Decoder> Decoder::load(const std::filesystem::path &folder, int threads) {
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error))
    throw DecoderLoadError(Kind::unreadable, folder.string() + ": not a snapshot folder");
  return std::unique_ptr<Decoder>(new Decoder(std::make_unique<Model>(folder, threads)));
}

Decoder::Decoder(std::unique_ptr<Model> model) : model_(std::move(model)) {}
Decoder::~Decoder() = default;

const DecoderConfiguration &Decoder::configuration() const { return model_->configuration; }

const std::vector<int32_t> &Decoder::endTokenIds() const {
  return model_->configuration.endTokenIds;
}

// Shorthand that sets the token limit and leaves the other options at their defaults.
std::vector<int32_t> Decoder::generate(std::span<const int32_t> prompt, int maxTokens,
                                       const std::function<void(int32_t)> &onToken,
                                       std::stop_token stop) {
  GenerationOptions options;
  options.maxTokens = maxTokens;
  return generate(prompt, options, onToken, std::move(stop));
}

// Returns the generated ids without the prompt or the end token. Arguments are checked before the
// lock is taken, and a limit of 0 or less returns an empty reply after those checks. The callbacks
// run with the mutex held, so they must not start another generation on this Decoder. A stop
// request throws GenerationCancelled, and the ids so far are then known only through onToken.
std::vector<int32_t> Decoder::generate(std::span<const int32_t> prompt,
                                       const GenerationOptions &options,
                                       const std::function<void(int32_t)> &onToken,
                                       std::stop_token stop) {
  const DecoderConfiguration &c = model_->configuration;
  if (prompt.empty())
    throw std::invalid_argument("The prompt holds no tokens.");
  for (int32_t id : prompt)
    if (id < 0 || id >= c.vocabularySize)
      throw std::invalid_argument("Token id " + std::to_string(id) +
                                  " lies outside the vocabulary of " +
                                  std::to_string(c.vocabularySize) + ".");
  if (options.prefillStep < 1)
    throw std::invalid_argument("The prefill step must be at least 1.");
  std::vector<int32_t> reply;
  if (options.maxTokens <= 0)
    return reply;
  std::lock_guard lock(model_->generation);
  // Checked before each forward call, so a stop takes effect between chunks or tokens and not
  // inside one. A stop requested while waiting for the lock is seen before the first chunk.
  const auto checkStop = [&] {
    if (stop.stop_requested())
      throw GenerationCancelled();
  };
  Cache cache;
  // Counted in floats per layer. This is no limit: a longer reply makes the vectors reallocate.
  const size_t reserve = (prompt.size() + kReservedReplyPositions) *
                         static_cast<size_t>(c.keyValueHeadCount * c.headDimension);
  for (size_t i = 0; i < static_cast<size_t>(c.layerCount); ++i) {
    cache.keys.emplace_back().reserve(reserve);
    cache.values.emplace_back().reserve(reserve);
  }
  std::vector<float> logits(static_cast<size_t>(c.vocabularySize));
  const auto step = static_cast<size_t>(options.prefillStep);
  // With 1000 prompt tokens and a step of 512, the chunks are [0, 512) and [512, 1000), and the
  // second fills `logits`. Smaller steps keep the row buffers and the score matrix smaller.
  for (size_t begin = 0; begin < prompt.size(); begin += step) {
    checkStop();
    const size_t end = std::min(prompt.size(), begin + step);
    model_->forward(prompt.subspan(begin, end - begin), cache,
                    end == prompt.size() ? logits.data() : nullptr);
  }
  const std::vector<int32_t> &ends = c.endTokenIds;
  for (;;) {
    // Called before the choice, so the callback also sees the scores that lead to an end token.
    if (options.onLogits)
      options.onLogits(logits);
    const int32_t id = greedyChoice(logits);
    if (id < 0)
      throw std::runtime_error("Every score of the model is NaN.");
    if (std::find(ends.begin(), ends.end(), id) != ends.end())
      break;
    reply.push_back(id);
    if (onToken)
      onToken(id);
    // Testing the limit before forward spares a pass whose scores nobody would read: a limit of 3
    // costs two one-token passes after the prompt.
    if (reply.size() >= static_cast<size_t>(options.maxTokens))
      break;
    checkStop();
    model_->forward(std::span(&reply.back(), 1), cache, logits.data());
  }
  return reply;
}

// Returns the index of the highest score, and the lowest index on a tie because the comparison is
// strict: 1, 3, 3 gives 1. NaN entries are skipped explicitly, since a NaN taken as best would
// lose no later comparison. An empty or all-NaN input gives -1, which generate turns into an
// exception.
int32_t greedyChoice(std::span<const float> scores) {
  int32_t best = -1;
  for (size_t i = 0; i < scores.size(); ++i)
    if (!std::isnan(scores[i]) && (best < 0 || scores[i] > scores[static_cast<size_t>(best)]))
      best = static_cast<int32_t>(i);
  return best;
}

// Leaves the thread count at the default of Decoder::load and hands the decoder out as a
// TokenGenerator.
std::unique_ptr<TokenGenerator> loadDecoder(const std::filesystem::path &folder) {
  return Decoder::load(folder);
}

} // namespace vkl::lm
