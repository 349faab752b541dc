/*
 * Reads a binary projection table and applies it to the pooled columns of one speaker. Columns
 * enter a Pool as running sums and sums of squares, so they need not be kept. From these, embed
 * derives means and deviations, applies the weights and biases, and hands the vector to
 * Linker::unit.
 */
#include "Dorvik/Embedding.hpp"

#include "Dorvik/DorvikError.hpp"
#include "Dorvik/Internal/LittleEndian.hpp"
#include "Dorvik/Linker.hpp"
#include "MLRuntime/Float16.hpp"

#include <cmath>
#include <string>

namespace vkl::dorvik {
namespace {
constexpr std::size_t kEmbeddingHeaderBytes = 8;
} // namespace

// A negative column count is treated as 0, which keeps the cast to an unsigned size from becoming
// huge.
Embedding::Pool Embedding::Pool::empty(std::int64_t columns) {
  const auto n = static_cast<std::size_t>(std::max<std::int64_t>(columns, 0));
  return {std::vector<double>(n, 0.0), std::vector<double>(n, 0.0), 0};
}

void Embedding::Pool::add(const float *column) {
  // Accumulation is in double because embed later subtracts two sums that can be large and nearly
  // equal.
  for (std::size_t m = 0; m < sum.size(); ++m) {
    const double x = column[m];
    sum[m] += x;
    squares[m] += x * x;
  }
  ++count;
}

Embedding::Embedding(const std::vector<std::uint8_t> &sidecar) {
  if (sidecar.size() < kEmbeddingHeaderBytes)
    throw DorvikError::invalidModel("embedding sidecar is truncated");
  const std::uint64_t out = readU32LE(sidecar.data());
  const std::uint64_t inputs = readU32LE(sidecar.data() + 4);
  // Weights and biases take two bytes per value: 2 outputs and 4 inputs need 8 + 16 + 4 = 28
  // bytes. The input count must be even because half of it is means and half deviations.
  const std::optional<std::uint64_t> expected =
      checkedLength(kEmbeddingHeaderBytes, {{2, out, inputs}, {2, out, 1}});
  if (out < 1 || inputs < 1 || inputs % 2 != 0 || !expected || *expected != sidecar.size())
    throw DorvikError::invalidModel("embedding sidecar of " + std::to_string(out) + " x " +
                                    std::to_string(inputs) + " does not match " +
                                    std::to_string(sidecar.size()) + " bytes");
  const std::size_t weights = out * inputs;
  const std::vector<std::uint16_t> halves =
      readU16sLE(sidecar.data() + kEmbeddingHeaderBytes, weights + out);
  std::vector<float> values(halves.size());
  mlrt::convertHalfToFloat(halves.data(), values.data(), halves.size());
  weight_.assign(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(weights));
  bias_.assign(values.begin() + static_cast<std::ptrdiff_t>(weights), values.end());
  out_ = static_cast<std::int64_t>(out);
  columns_ = static_cast<std::int64_t>(inputs / 2);
}

std::optional<std::vector<float>> Embedding::embed(const Pool &pool) const {
  // The variance divides by n - 1, so a single column would divide by zero.
  if (pool.count < 2)
    return std::nullopt;
  const auto columns = static_cast<std::size_t>(columns_);
  const auto n = static_cast<double>(pool.count);
  std::vector<float> stats(2 * columns);
  for (std::size_t m = 0; m < columns; ++m) {
    const double mean = pool.sum[m] / n;
    // Sample variance from the running sums: values 1 and 3 give sum 4, squares 10 and mean 2, so
    // (10 - 2 × 4) / 1 = 2.
    const double variance = (pool.squares[m] - mean * (mean * n)) / (n - 1);
    // Rounding can leave a constant dimension slightly negative.
    const double deviation = variance > 0 ? std::sqrt(variance) : 0.0;
    // All means come first and all deviations after them; the weight columns are read in that same
    // order.
    stats[m] = static_cast<float>(mean);
    stats[columns + m] = static_cast<float>(deviation);
  }
  std::vector<float> y(static_cast<std::size_t>(out_));
  for (std::size_t o = 0; o < y.size(); ++o) {
    const float *row = weight_.data() + o * 2 * columns;
    float sum = 0;
    for (std::size_t j = 0; j < 2 * columns; ++j)
      sum += row[j] * stats[j];
    y[o] = sum + bias_[o];
  }
  return Linker::unit(y);
}

} // namespace vkl::dorvik
