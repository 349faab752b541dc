#include "Training.hpp"

#include "Glosk/Hashing.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

namespace vkl::glosk::train {
namespace {

using Buckets = std::vector<std::pair<std::uint32_t, std::int64_t>>;

// Uniform in [0, 1) from the top 53 bits: the standard distributions are not the same on
// every library, the engine's output is.
double uniform(std::mt19937_64 &rng) { return static_cast<double>(rng() >> 11) * 0x1.0p-53; }

void shuffle(std::vector<std::size_t> &order, std::mt19937_64 &rng) {
  for (std::size_t i = order.size(); i > 1; --i) {
    const auto j = static_cast<std::size_t>(uniform(rng) * static_cast<double>(i));
    std::swap(order[i - 1], order[j]);
  }
}

struct FloatModel {
  std::size_t buckets, dim, labels;
  std::vector<float> embedding, weight, bias;
};

// Softmax gradient step of the linear layer for hidden vector h; returns dL/dh in `gh`.
void linearStep(FloatModel &m, const std::vector<float> &h, std::size_t label, float lr,
                std::vector<float> &gh, std::vector<double> &z) {
  const std::size_t d = m.dim;
  double best = -1e300;
  for (std::size_t i = 0; i < m.labels; ++i) {
    double s = m.bias[i];
    for (std::size_t j = 0; j < d; ++j) {
      s += static_cast<double>(m.weight[i * d + j]) * h[j];
    }
    z[i] = s;
    best = std::max(best, s);
  }
  double sum = 0;
  for (std::size_t i = 0; i < m.labels; ++i) {
    z[i] = std::exp(z[i] - best);
    sum += z[i];
  }
  std::fill(gh.begin(), gh.end(), 0.0f);
  for (std::size_t i = 0; i < m.labels; ++i) {
    const float g = static_cast<float>(z[i] / sum - (i == label ? 1.0 : 0.0));
    if (std::fabs(g) < 1e-7f) {
      continue;
    }
    float *row = &m.weight[i * d];
    for (std::size_t j = 0; j < d; ++j) {
      gh[j] += g * row[j];
      row[j] -= lr * g * h[j];
    }
    m.bias[i] -= lr * g;
  }
}

// h = sum of count x row, in float (training) or as ranking computes it (refit).
void hiddenOf(const FloatModel &m, const Buckets &b, std::vector<float> &h) {
  std::fill(h.begin(), h.end(), 0.0f);
  for (const auto &[bucket, count] : b) {
    const float c = static_cast<float>(count);
    const float *row = &m.embedding[bucket * m.dim];
    for (std::size_t j = 0; j < m.dim; ++j) {
      h[j] += c * row[j];
    }
  }
}

void hiddenQuantised(const std::vector<std::int8_t> &q, float scale, std::size_t dim,
                     const Buckets &b, std::vector<float> &h) {
  std::fill(h.begin(), h.end(), 0.0f);
  for (const auto &[bucket, count] : b) {
    const float s = scale * static_cast<float>(count);
    const std::int8_t *row = &q[bucket * dim];
    for (std::size_t j = 0; j < dim; ++j) {
      h[j] = s * static_cast<float>(row[j]) + h[j];
    }
  }
}

void appendFloats(std::vector<std::uint8_t> &out, const std::vector<float> &values) {
  const std::size_t at = out.size();
  out.resize(at + 4 * values.size());
  std::memcpy(out.data() + at, values.data(), 4 * values.size());
}

} // namespace

TrainedModel trainModel(const std::vector<Example> &examples,
                        const std::vector<std::string> &labels,
                        const std::vector<std::string> &latinLabels,
                        const TrainingOptions &options) {
  FloatModel m{static_cast<std::size_t>(options.numBuckets),
               static_cast<std::size_t>(options.dimension),
               labels.size(),
               {},
               {},
               {}};
  std::mt19937_64 rng(options.seed);
  m.embedding.resize(m.buckets * m.dim);
  for (float &v : m.embedding) {
    v = static_cast<float>((uniform(rng) * 2 - 1) * 0.01);
  }
  m.weight.resize(m.labels * m.dim);
  for (float &v : m.weight) {
    v = static_cast<float>((uniform(rng) * 2 - 1) * 0.1);
  }
  m.bias.assign(m.labels, 0.0f);

  std::vector<Buckets> features(examples.size());
  for (std::size_t i = 0; i < examples.size(); ++i) {
    features[i] = Hashing::sortedBuckets(examples[i].text, options.numBuckets, options.orders);
  }
  std::vector<std::size_t> order(examples.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    order[i] = i;
  }
  std::vector<float> h(m.dim), gh(m.dim);
  std::vector<double> z(m.labels);
  const double total = static_cast<double>(options.epochs) * static_cast<double>(order.size());
  double step = 0;
  for (int epoch = 0; epoch < options.epochs; ++epoch) {
    shuffle(order, rng);
    for (std::size_t i : order) {
      const float lr = static_cast<float>(options.learningRate * (1.0 - step++ / total));
      hiddenOf(m, features[i], h);
      linearStep(m, h, examples[i].label, lr, gh, z);
      // The hidden vector is a sum, not a mean: a step per row in proportion to its share of
      // the n-grams keeps long and short lines on one footing.
      std::int64_t ngrams = 0;
      for (const auto &entry : features[i]) {
        ngrams += entry.second;
      }
      const float rowRate = lr / static_cast<float>(std::max<std::int64_t>(ngrams, 1));
      for (const auto &[bucket, count] : features[i]) {
        float *row = &m.embedding[bucket * m.dim];
        const float c = static_cast<float>(count);
        for (std::size_t j = 0; j < m.dim; ++j) {
          row[j] -= rowRate * c * gh[j];
        }
      }
    }
  }

  float largest = 0;
  for (float v : m.embedding) {
    largest = std::max(largest, std::fabs(v));
  }
  const float scale = largest > 0 ? largest / 127.0f : 1.0f;
  std::vector<std::int8_t> quantised(m.embedding.size());
  for (std::size_t i = 0; i < quantised.size(); ++i) {
    const float q = std::nearbyint(m.embedding[i] / scale);
    quantised[i] = static_cast<std::int8_t>(std::clamp(q, -127.0f, 127.0f));
  }

  // Refit the classifier on the hidden vectors the quantised table gives.
  const double refitTotal =
      static_cast<double>(options.refitEpochs) * static_cast<double>(order.size());
  step = 0;
  for (int epoch = 0; epoch < options.refitEpochs; ++epoch) {
    shuffle(order, rng);
    for (std::size_t i : order) {
      const float lr = static_cast<float>(0.5 * options.learningRate * (1.0 - step++ / refitTotal));
      hiddenQuantised(quantised, scale, m.dim, features[i], h);
      linearStep(m, h, examples[i].label, lr, gh, z);
    }
  }

  TrainedModel out;
  out.metadata.labels = labels;
  out.metadata.numBuckets = options.numBuckets;
  out.metadata.dimension = options.dimension;
  out.metadata.ngramOrders = options.orders;
  out.metadata.embeddingScale = scale;
  out.metadata.latinLabels = latinLabels;
  out.weightBytes.assign(reinterpret_cast<const std::uint8_t *>(quantised.data()),
                         reinterpret_cast<const std::uint8_t *>(quantised.data()) +
                             quantised.size());
  appendFloats(out.weightBytes, m.weight);
  appendFloats(out.weightBytes, m.bias);
  return out;
}

} // namespace vkl::glosk::train
