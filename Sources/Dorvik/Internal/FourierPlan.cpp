/*
 * Plans single-precision real-to-complex DFTs with FFTW so that one plan can serve many threads. A
 * plan is made on scratch arrays that are gone when `make` returns, and `execute` later runs it on
 * the caller's buffers, which must have been built with the plan's own count.
 */
#include "Dorvik/Internal/FourierPlan.hpp"

#include <fftw3.h>

#include <cstdint>
#include <mutex>
#include <new>

namespace vkl::dorvik {
namespace {

// FFTW's planner (making and destroying plans) is not thread-safe; executing is.
std::mutex &plannerLock() {
  static std::mutex lock;
  return lock;
}

} // namespace

FourierPlan::Buffers::Buffers(std::size_t count)
    : input_(fftwf_alloc_real(count)), output_(fftwf_alloc_real(2 * (count / 2 + 1))) {
  // A throwing constructor gets no destructor call, so whichever array was obtained is freed here;
  // fftwf_free accepts null.
  if (!input_ || !output_) {
    fftwf_free(input_);
    fftwf_free(output_);
    throw std::bad_alloc();
  }
}

FourierPlan::Buffers::~Buffers() {
  fftwf_free(input_);
  fftwf_free(output_);
}

std::shared_ptr<const FourierPlan> FourierPlan::make(std::size_t count) {
  if (count < 1 || count > static_cast<std::size_t>(INT32_MAX))
    return nullptr;
  // FFTW's new-array execution needs the alignment the plan was made with, hence scratch arrays
  // from the same allocator as later buffers.
  Buffers scratch(count);
  fftwf_plan plan;
  {
    std::lock_guard guard(plannerLock());
    plan = fftwf_plan_dft_r2c_1d(static_cast<int>(count), scratch.input_,
                                 reinterpret_cast<fftwf_complex *>(scratch.output_),
                                 FFTW_ESTIMATE | FFTW_PRESERVE_INPUT);
  }
  if (!plan)
    return nullptr;
  return std::shared_ptr<const FourierPlan>(new FourierPlan(count, plan));
}

FourierPlan::~FourierPlan() {
  std::lock_guard guard(plannerLock());
  fftwf_destroy_plan(static_cast<fftwf_plan>(plan_));
}

void FourierPlan::execute(Buffers &buffers) const {
  fftwf_execute_dft_r2c(static_cast<fftwf_plan>(plan_), buffers.input_,
                        reinterpret_cast<fftwf_complex *>(buffers.output_));
}

} // namespace vkl::dorvik
