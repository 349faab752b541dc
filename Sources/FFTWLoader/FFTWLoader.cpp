// Definitions of the fftwf_* functions that the code calls, with the signatures of FFTW's own
// header. Each forwards to the function of that name in FFTW, which the first call of any of them
// opens.
#include <fftw3.h>

#include "PlatformSupport/SharedLibrary.hpp"

namespace {

struct FFTW {
  decltype(&fftwf_plan_dft_1d) planDFT = nullptr;
  decltype(&fftwf_plan_dft_r2c_1d) planRealDFT = nullptr;
  decltype(&fftwf_execute_dft) executeDFT = nullptr;
  decltype(&fftwf_execute_dft_r2c) executeRealDFT = nullptr;
  decltype(&fftwf_destroy_plan) destroyPlan = nullptr;
  decltype(&fftwf_malloc) allocate = nullptr;
  decltype(&fftwf_alloc_real) allocateReal = nullptr;
  decltype(&fftwf_free) release = nullptr;
};

// Opened once for the life of the process; a failure is reported to every caller.
const FFTW &fftw() {
  static const vkl::SharedLibrary library({VKL_FFTW3F_SONAME}, "FFTW (" VKL_FFTW3F_SONAME ")",
                                          vkl::SharedLibrary::named("FFTW", VKL_FFTW3F_SONAME));
  static const FFTW functions = [] {
    FFTW found;
    library.bind("fftwf_plan_dft_1d", found.planDFT);
    library.bind("fftwf_plan_dft_r2c_1d", found.planRealDFT);
    library.bind("fftwf_execute_dft", found.executeDFT);
    library.bind("fftwf_execute_dft_r2c", found.executeRealDFT);
    library.bind("fftwf_destroy_plan", found.destroyPlan);
    library.bind("fftwf_malloc", found.allocate);
    library.bind("fftwf_alloc_real", found.allocateReal);
    library.bind("fftwf_free", found.release);
    return found;
  }();
  return functions;
}

} // namespace

extern "C" {

fftwf_plan fftwf_plan_dft_1d(int n, fftwf_complex *in, fftwf_complex *out, int sign,
                             unsigned flags) {
  return fftw().planDFT(n, in, out, sign, flags);
}

fftwf_plan fftwf_plan_dft_r2c_1d(int n, float *in, fftwf_complex *out, unsigned flags) {
  return fftw().planRealDFT(n, in, out, flags);
}

void fftwf_execute_dft(const fftwf_plan p, fftwf_complex *in, fftwf_complex *out) {
  fftw().executeDFT(p, in, out);
}

void fftwf_execute_dft_r2c(const fftwf_plan p, float *in, fftwf_complex *out) {
  fftw().executeRealDFT(p, in, out);
}

void fftwf_destroy_plan(fftwf_plan p) { fftw().destroyPlan(p); }

void *fftwf_malloc(size_t n) { return fftw().allocate(n); }

float *fftwf_alloc_real(size_t n) { return fftw().allocateReal(n); }

void fftwf_free(void *p) { fftw().release(p); }

} // extern "C"
