// Definitions of the OpenSSL digest functions the store calls, forwarding to libcrypto opened on
// first use, so that a command that never checks a download does not load it at start-up. Each
// is a stub of PlatformSupport/SharedLibraryStubs.hpp typed by OpenSSL's header: no signature is
// copied by hand.
#include <openssl/evp.h>

#include "PlatformSupport/SharedLibraryStubs.hpp"

namespace {

// Opened once for the life of the process; a failure is reported to every caller.
const vkl::SharedLibrary &crypto() {
  static const vkl::SharedLibrary library(
      {VKL_CRYPTO_SONAME}, "libcrypto (" VKL_CRYPTO_SONAME ")",
      vkl::SharedLibrary::named("libcrypto", VKL_CRYPTO_SONAME));
  return library;
}

} // namespace

// One function of libcrypto: its pointer is named for the stub's assembly.
#define VKL_CRYPTO(function)                                                                       \
  VKL_SHARED_LIBRARY_STUB(vkl_crypto_target_##function, crypto(), function)

VKL_CRYPTO(EVP_DigestFinal_ex)
VKL_CRYPTO(EVP_DigestInit_ex)
VKL_CRYPTO(EVP_DigestUpdate)
VKL_CRYPTO(EVP_MD_CTX_new)
VKL_CRYPTO(EVP_sha1)
VKL_CRYPTO(EVP_sha256)

extern "C" void EVP_MD_CTX_free(EVP_MD_CTX *context) {
  // Freeing nothing needs no library (a digest that never started).
  if (context == nullptr)
    return;
  static const auto real = [] {
    decltype(&EVP_MD_CTX_free) found = nullptr;
    crypto().bind("EVP_MD_CTX_free", found);
    return found;
  }();
  real(context);
}
