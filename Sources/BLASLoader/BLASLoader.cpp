// Definitions of the cblas_* and openblas_* functions that the code calls, forwarding to the
// function of that name in OpenBLAS, opened on the first call of any of them. Each is a stub of
// PlatformSupport/SharedLibraryStubs.hpp typed by OpenBLAS's header: no signature is copied by
// hand.
#include <cblas.h>

#include "PlatformSupport/SharedLibraryStubs.hpp"

namespace {

// Opened once for the life of the process; a failure is reported to every caller.
const vkl::SharedLibrary &openBLAS() {
  static const vkl::SharedLibrary library(
      {VKL_OPENBLAS_SONAME}, "OpenBLAS (" VKL_OPENBLAS_SONAME ")",
      vkl::SharedLibrary::named("OpenBLAS", VKL_OPENBLAS_SONAME));
  return library;
}

} // namespace

// One function of OpenBLAS: its pointer is named for the stub's assembly.
#define VKL_OPENBLAS(function)                                                                     \
  VKL_SHARED_LIBRARY_STUB(vkl_openblas_target_##function, openBLAS(), function)

VKL_OPENBLAS(cblas_sgemm)
VKL_OPENBLAS(openblas_get_num_procs)
VKL_OPENBLAS(openblas_get_num_threads)
VKL_OPENBLAS(openblas_set_num_threads)
