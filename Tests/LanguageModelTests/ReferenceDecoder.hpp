/*
 * Runs a small decoder model directly from its weight lists, giving the scores that follow a token
 * sequence and the id a greedy choice would take from them. Each token's embedding row passes
 * through the layers, where attention and then the feed-forward part add their results to it, and
 * the last position is normalised and multiplied by the head. Calls share no state, so a longer
 * sequence is worked out again from its first token. The model's configuration and tensor shapes
 * must agree, as neither is checked here, and `tokens` must hold at least one id, each within the
 * vocabulary.
 */
#pragma once

// The decoder written out plainly for comparison: double precision, the whole sequence each
// time, no cache, no BLAS.

#include "LanguageModels/LanguageModels.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

namespace vkl::lmtest {

// The scores after the last token of `tokens`. Rotary angles are divided by `ropeFactor`, or by
// the linear rope_scaling factor of the configuration when it is not set.
inline std::vector<double> referenceLogits(const lmwriter::TinyDecoder &model,
                                           const std::vector<int32_t> &tokens,
                                           std::optional<double> ropeFactor = std::nullopt) {
  const auto &c = model.config;
  const int64_t hidden = c["hidden_size"], heads = c["num_attention_heads"],
                kvHeads = c["num_key_value_heads"], d = c["head_dim"],
                inner = c["intermediate_size"], layers = c["num_hidden_layers"],
                vocabulary = c["vocab_size"];
  const double epsilon = c["rms_norm_eps"], theta = c["rope_theta"];
  // A rope_scaling of null counts as none, hence the is_object test. A factor of 1 leaves the
  // angles as they are.
  if (!ropeFactor)
    ropeFactor = c.contains("rope_scaling") && c["rope_scaling"].is_object()
                     ? c["rope_scaling"]["factor"].get<double>()
                     : 1.0;
  // 0 stands for no window. The setting is read for mistral alone; other model types attend to the
  // whole past even if the key is present.
  int64_t window = 0;
  if (c["model_type"] == "mistral" && c.contains("sliding_window"))
    window = c["sliding_window"];
  const auto n = static_cast<int64_t>(tokens.size());
  using Rows = std::vector<std::vector<double>>;
  // Some tensors are optional, namely the attention biases and a separate head, so their presence
  // is tested by name before they are read.
  auto has = [&](const std::string &name) {
    for (const auto &t : model.tensors)
      if (t.name == name)
        return true;
    return false;
  };
  auto w = [&](const std::string &name) -> const std::vector<float> & {
    return model.tensor(name).values;
  };
  // y = W x for W [out, in].
  auto linear = [](const std::vector<float> &W, const std::vector<double> &x, int64_t out) {
    const auto in = static_cast<int64_t>(x.size());
    std::vector<double> y(static_cast<size_t>(out));
    for (int64_t o = 0; o < out; ++o)
      for (int64_t i = 0; i < in; ++i)
        y[o] += static_cast<double>(W[o * in + i]) * x[i];
    return y;
  };
  // Divides by the root mean square and then applies the learned weight. `epsilon` sits inside the
  // root, so an all-zero vector does not divide by zero. `x` is taken by value because the caller
  // still needs the original for the residual sum.
  auto norm = [&](std::vector<double> x, const std::vector<float> &weight) {
    double squares = 0;
    for (double v : x)
      squares += v * v;
    const double scale = 1 / std::sqrt(squares / static_cast<double>(x.size()) + epsilon);
    for (size_t i = 0; i < x.size(); ++i)
      x[i] *= scale * weight[i];
    return x;
  };
  // Pairs entry i with entry i + d/2, not with its neighbour. With d = 4 the pairs are (0, 2) and
  // (1, 3), turned by position and by position / sqrt(theta), before the factor. `d` must be even.
  auto rope = [&](std::vector<double> &v, int64_t count, int64_t position) {
    for (int64_t h = 0; h < count; ++h)
      for (int64_t i = 0; i < d / 2; ++i) {
        const double angle = static_cast<double>(position) / *ropeFactor /
                             std::pow(theta, static_cast<double>(2 * i) / static_cast<double>(d));
        // Both old values are needed for both results, so they are copied before either is
        // overwritten.
        const double a = v[h * d + i], b = v[h * d + i + d / 2];
        v[h * d + i] = a * std::cos(angle) - b * std::sin(angle);
        v[h * d + i + d / 2] = b * std::cos(angle) + a * std::sin(angle);
      }
  };
  const auto &embedding = w("model.embed_tokens.weight");
  Rows x(static_cast<size_t>(n));
  for (int64_t t = 0; t < n; ++t)
    x[t].assign(embedding.begin() + tokens[t] * hidden,
                embedding.begin() + (tokens[t] + 1) * hidden);
  for (int64_t l = 0; l < layers; ++l) {
    const std::string p = "model.layers." + std::to_string(l) + ".";
    // Queries, keys and values for the whole sequence are taken from the layer's input, before the
    // second loop starts adding to `x`.
    Rows q(n), k(n), v(n);
    for (int64_t t = 0; t < n; ++t) {
      const auto normed = norm(x[t], w(p + "input_layernorm.weight"));
      q[t] = linear(w(p + "self_attn.q_proj.weight"), normed, heads * d);
      k[t] = linear(w(p + "self_attn.k_proj.weight"), normed, kvHeads * d);
      v[t] = linear(w(p + "self_attn.v_proj.weight"), normed, kvHeads * d);
      // The query bias decides for all three projections; when it exists, the key and value biases
      // are read as well.
      if (has(p + "self_attn.q_proj.bias"))
        for (const auto &[rows, name] : {std::pair{&q, "q"}, {&k, "k"}, {&v, "v"}})
          for (size_t i = 0; i < (*rows)[t].size(); ++i)
            (*rows)[t][i] += w(p + "self_attn." + name + "_proj.bias")[i];
      // Only queries and keys are rotated, after any bias is added. The values stay unrotated, so
      // position affects the attention weights but not what is summed.
      rope(q[t], heads, t);
      rope(k[t], kvHeads, t);
    }
    for (int64_t t = 0; t < n; ++t) {
      std::vector<double> attended(static_cast<size_t>(heads * d));
      for (int64_t h = 0; h < heads; ++h) {
        // Neighbouring query heads share a key-value head: with 4 heads and 2 key-value heads,
        // heads 0 and 1 use 0, and heads 2 and 3 use 1.
        const int64_t kv = h / (heads / kvHeads);
        // The window includes the current token: at t = 5 with a window of 3, positions 3, 4 and 5
        // are seen.
        const int64_t first = window > 0 ? std::max<int64_t>(0, t - window + 1) : 0;
        std::vector<double> scores;
        double highest = -INFINITY, total = 0;
        for (int64_t j = first; j <= t; ++j) {
          double s = 0;
          for (int64_t i = 0; i < d; ++i)
            s += q[t][h * d + i] * k[j][kv * d + i];
          scores.push_back(s / std::sqrt(static_cast<double>(d)));
          highest = std::max(highest, scores.back());
        }
        // Subtracting the highest score first makes the largest exponential 1, so nothing
        // overflows and `total` is at least 1. The weights are unchanged by it.
        for (double &s : scores)
          total += (s = std::exp(s - highest));
        for (int64_t j = first; j <= t; ++j)
          for (int64_t i = 0; i < d; ++i)
            attended[h * d + i] += scores[j - first] / total * v[j][kv * d + i];
      }
      const auto o = linear(w(p + "self_attn.o_proj.weight"), attended, hidden);
      for (int64_t i = 0; i < hidden; ++i)
        x[t][i] += o[i];
      // Normalises `x` after the attention result was added, so the feed-forward part sees the
      // updated row.
      const auto normed = norm(x[t], w(p + "post_attention_layernorm.weight"));
      auto gate = linear(w(p + "mlp.gate_proj.weight"), normed, inner);
      const auto up = linear(w(p + "mlp.up_proj.weight"), normed, inner);
      // SiLU of the gate, g / (1 + e^-g), multiplied by the other projection entry by entry.
      for (int64_t i = 0; i < inner; ++i)
        gate[i] = gate[i] / (1 + std::exp(-gate[i])) * up[i];
      const auto down = linear(w(p + "mlp.down_proj.weight"), gate, hidden);
      for (int64_t i = 0; i < hidden; ++i)
        x[t][i] += down[i];
    }
  }
  const auto last = norm(x[n - 1], w("model.norm.weight"));
  // Without a separate head the embedding table serves as one, since it also has one row per
  // token.
  return linear(has("lm_head.weight") ? w("lm_head.weight") : embedding, last, vocabulary);
}

// The strict `>` keeps the lowest id among equal scores, matching the tie rule of
// lm::greedyChoice. There is no NaN handling, and an empty list gives 0 where greedyChoice gives
// -1.
inline int32_t referenceChoice(const std::vector<double> &scores) {
  int32_t best = 0;
  for (size_t i = 1; i < scores.size(); ++i)
    if (scores[i] > scores[static_cast<size_t>(best)])
      best = static_cast<int32_t>(i);
  return best;
}

} // namespace vkl::lmtest
