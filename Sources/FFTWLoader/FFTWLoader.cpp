// Definitions of the fftwf_* functions that the code calls, forwarding to the function of that
// name in FFTW, opened on the first call of any of them. Each is a stub of
// PlatformSupport/SharedLibraryStubs.hpp typed by FFTW's header: no signature is copied by hand.
#include <fftw3.h>

#include "PlatformSupport/SharedLibraryStubs.hpp"

namespace {

// Opened once for the life of the process; a failure is reported to every caller.
const vkl::SharedLibrary &fftw() {
  static const vkl::SharedLibrary library({VKL_FFTW3F_SONAME}, "FFTW (" VKL_FFTW3F_SONAME ")",
                                          vkl::SharedLibrary::named("FFTW", VKL_FFTW3F_SONAME));
  return library;
}

} // namespace

// One function of FFTW: its pointer is named for the stub's assembly.
#define VKL_FFTW(function) VKL_SHARED_LIBRARY_STUB(vkl_fftw_target_##function, fftw(), function)

VKL_FFTW(fftwf_alloc_real)
VKL_FFTW(fftwf_destroy_plan)
VKL_FFTW(fftwf_execute_dft)
VKL_FFTW(fftwf_execute_dft_r2c)
VKL_FFTW(fftwf_free)
VKL_FFTW(fftwf_malloc)
VKL_FFTW(fftwf_plan_dft_1d)
VKL_FFTW(fftwf_plan_dft_r2c_1d)
