#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace vkl::dorvik {

// The projection of a speaker's pooled voice columns (mean and deviation per dimension) to a
// unit-length voice vector, read from "dorvik_embed.f16". Immutable; thread-safe.
class Embedding {
public:
  // Running statistics of the columns accepted for one speaker.
  struct Pool {
    std::vector<double> sum;
    std::vector<double> squares;
    std::int64_t count = 0;

    // `columns` zeros in both lists.
    static Pool empty(std::int64_t columns);
    // Adds one column of at least `sum.size()` values.
    void add(const float *column);
    bool operator==(const Pool &) const = default;
  };

  // The file: u32 out, u32 inputs (little-endian), out × inputs binary16 weights row-major by
  // output, then out binary16 biases. Throws DorvikError.invalidModel "embedding sidecar is
  // truncated" below 8 bytes and "embedding sidecar of O x I does not match L bytes" for a zero
  // or odd input count, no outputs or a length that differs (or does not fit 64 bits).
  explicit Embedding(const std::vector<std::uint8_t> &sidecar);

  const std::vector<float> &weight() const noexcept { return weight_; }
  const std::vector<float> &bias() const noexcept { return bias_; }
  std::int64_t out() const noexcept { return out_; }
  std::int64_t columns() const noexcept { return columns_; } // half the input count

  // The unit voice vector of `pool` (`out` values), or none below two columns. The pool must
  // hold at least `columns` sums and squares.
  std::optional<std::vector<float>> embed(const Pool &pool) const;

private:
  std::vector<float> weight_;
  std::vector<float> bias_;
  std::int64_t out_ = 0;
  std::int64_t columns_ = 0;
};

} // namespace vkl::dorvik
