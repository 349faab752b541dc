#include "Glosk/Weights.hpp"

#include "Glosk/GloskError.hpp"
#include "Glosk/Hashing.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace vkl::glosk {
namespace {

static_assert(std::endian::native == std::endian::little, "the weight file is little-endian");

std::vector<float> floatsAt(std::span<const std::uint8_t> bytes, std::size_t offset,
                            std::size_t count) {
  std::vector<float> values(count);
  if (count > 0) {
    std::memcpy(values.data(), bytes.data() + offset, count * sizeof(float));
  }
  return values;
}

// Larger first; a NaN after every number.
bool ranksBefore(double a, double b) {
  if (std::isnan(b)) {
    return !std::isnan(a);
  }
  return !std::isnan(a) && a > b;
}

} // namespace

Weights Weights::fromBytes(std::span<const std::uint8_t> bytes, const Metadata &metadata) {
  const std::int64_t expected = metadata.weightFileSize();
  if (expected < 0 || metadata.numBuckets < 1) {
    throw GloskError::malformedMetadata("the metadata is outside the limits of the model");
  }
  const auto actual = static_cast<std::int64_t>(bytes.size());
  if (actual != expected) {
    throw GloskError::weightsSizeMismatch(expected, actual);
  }
  const auto embeddingCount = static_cast<std::size_t>(metadata.numBuckets * metadata.dimension);
  const auto labelCount = metadata.labels.size();
  const auto weightCount = labelCount * static_cast<std::size_t>(metadata.dimension);

  Weights w;
  w.embedding.resize(embeddingCount);
  if (embeddingCount > 0) {
    std::memcpy(w.embedding.data(), bytes.data(), embeddingCount);
  }
  w.linearWeight = floatsAt(bytes, embeddingCount, weightCount);
  w.linearBias = floatsAt(bytes, embeddingCount + 4 * weightCount, labelCount);
  w.labels = metadata.labels;
  w.numBuckets = metadata.numBuckets;
  w.dimension = metadata.dimension;
  w.ngramOrders = metadata.ngramOrders;
  w.scale = metadata.embeddingScale;
  return w;
}

std::vector<Prediction> Weights::rank(std::string_view text, const std::set<std::string> &allowed,
                                      std::int64_t topK) const {
  const auto d = static_cast<std::size_t>(dimension);
  std::vector<float> hidden(d, 0.0f);
  for (const auto &[bucket, count] : Hashing::sortedBuckets(text, numBuckets, ngramOrders)) {
    const float s = scale * static_cast<float>(count);
    const std::int8_t *row = embedding.data() + static_cast<std::size_t>(bucket) * d;
    for (std::size_t j = 0; j < d; ++j) {
      hidden[j] = s * static_cast<float>(row[j]) + hidden[j];
    }
  }

  struct Scored {
    std::size_t label;
    float z;
    double e = 0;
  };
  std::vector<Scored> scored;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (!allowed.contains(labels[i])) {
      continue;
    }
    float z = linearBias[i];
    const float *row = linearWeight.data() + i * d;
    for (std::size_t j = 0; j < d; ++j) {
      z = z + row[j] * hidden[j];
    }
    scored.push_back({i, z});
  }
  if (scored.empty() || topK <= 0) {
    return {};
  }

  float m = scored.front().z;
  for (const auto &s : scored) {
    if (std::isnan(m) || s.z > m) {
      m = s.z;
    }
  }
  double sum = 0;
  for (auto &s : scored) {
    const float difference = s.z - m;
    s.e = std::exp(static_cast<double>(difference));
    sum += s.e;
  }
  std::stable_sort(scored.begin(), scored.end(),
                   [](const Scored &a, const Scored &b) { return ranksBefore(a.e, b.e); });

  const auto count = std::min(static_cast<std::size_t>(topK), scored.size());
  std::vector<Prediction> predictions;
  predictions.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    predictions.push_back({labels[scored[i].label], sum > 0 ? scored[i].e / sum : 0.0});
  }
  return predictions;
}

} // namespace vkl::glosk
