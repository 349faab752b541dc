#pragma once

#include <cstddef>
#include <memory>

namespace vkl::dorvik {

// A forward real-to-complex DFT of one length, unscaled (bin b holds Σ x[n]·e^(−2πi·b·n/N)).
// The plan is made and destroyed under the process's planner lock; `execute` may run on any
// number of threads at once, each with its own buffers from `Buffers`.
class FourierPlan {
public:
  // Per-call work arrays in the alignment the plan was made for.
  class Buffers {
  public:
    explicit Buffers(std::size_t count);
    ~Buffers();
    Buffers(const Buffers &) = delete;
    Buffers &operator=(const Buffers &) = delete;
    float *input() const noexcept { return input_; }         // `count` reals
    const float *output() const noexcept { return output_; } // count / 2 + 1 pairs (re, im)

  private:
    friend class FourierPlan;
    float *input_;
    float *output_;
  };

  // A plan of length `count` (at least 1), or none when FFTW cannot make one.
  static std::shared_ptr<const FourierPlan> make(std::size_t count);
  ~FourierPlan();
  FourierPlan(const FourierPlan &) = delete;
  FourierPlan &operator=(const FourierPlan &) = delete;

  std::size_t count() const noexcept { return count_; }
  // Transforms buffers.input() into buffers.output(); the input is left unchanged.
  void execute(Buffers &buffers) const;

private:
  FourierPlan(std::size_t count, void *plan) : count_(count), plan_(plan) {}
  std::size_t count_;
  void *plan_;
};

} // namespace vkl::dorvik
