// Definitions of the cblas_* and openblas_* functions that the code calls, with the signatures
// of OpenBLAS's own header. Each forwards to the function of that name in OpenBLAS, which the
// first call of any of them opens.
#include <cblas.h>

#include "PlatformSupport/SharedLibrary.hpp"

namespace {

struct OpenBLAS {
  decltype(&cblas_sgemm) sgemm = nullptr;
  decltype(&openblas_set_num_threads) setNumThreads = nullptr;
  decltype(&openblas_get_num_threads) getNumThreads = nullptr;
  decltype(&openblas_get_num_procs) getNumProcs = nullptr;
};

// Opened once for the life of the process; a failure is reported to every caller.
const OpenBLAS &openBLAS() {
  static const vkl::SharedLibrary library(
      {VKL_OPENBLAS_SONAME}, "OpenBLAS (" VKL_OPENBLAS_SONAME ")",
      vkl::SharedLibrary::named("OpenBLAS", VKL_OPENBLAS_SONAME));
  static const OpenBLAS functions = [] {
    OpenBLAS found;
    library.bind("cblas_sgemm", found.sgemm);
    library.bind("openblas_set_num_threads", found.setNumThreads);
    library.bind("openblas_get_num_threads", found.getNumThreads);
    library.bind("openblas_get_num_procs", found.getNumProcs);
    return found;
  }();
  return functions;
}

} // namespace

extern "C" {

void cblas_sgemm(OPENBLAS_CONST enum CBLAS_ORDER Order, OPENBLAS_CONST enum CBLAS_TRANSPOSE TransA,
                 OPENBLAS_CONST enum CBLAS_TRANSPOSE TransB, OPENBLAS_CONST blasint M,
                 OPENBLAS_CONST blasint N, OPENBLAS_CONST blasint K, OPENBLAS_CONST float alpha,
                 OPENBLAS_CONST float *A, OPENBLAS_CONST blasint lda, OPENBLAS_CONST float *B,
                 OPENBLAS_CONST blasint ldb, OPENBLAS_CONST float beta, float *C,
                 OPENBLAS_CONST blasint ldc) {
  openBLAS().sgemm(Order, TransA, TransB, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
}

void openblas_set_num_threads(int num_threads) { openBLAS().setNumThreads(num_threads); }

int openblas_get_num_threads(void) { return openBLAS().getNumThreads(); }

int openblas_get_num_procs(void) { return openBLAS().getNumProcs(); }

} // extern "C"
