// Definitions of the OpenSSL digest functions the store calls, forwarding to libcrypto opened on
// first use, so that a command that never checks a download does not load it at start-up.
#include <openssl/evp.h>

#include "PlatformSupport/SharedLibrary.hpp"

namespace {

struct Crypto {
  decltype(&EVP_MD_CTX_new) contextNew = nullptr;
  decltype(&EVP_MD_CTX_free) contextFree = nullptr;
  decltype(&EVP_DigestInit_ex) digestInit = nullptr;
  decltype(&EVP_DigestUpdate) digestUpdate = nullptr;
  decltype(&EVP_DigestFinal_ex) digestFinal = nullptr;
  decltype(&EVP_sha256) sha256 = nullptr;
  decltype(&EVP_sha1) sha1 = nullptr;
};

// Opened once for the life of the process; a failure is reported to every caller.
const Crypto &crypto() {
  static const vkl::SharedLibrary library(
      {VKL_CRYPTO_SONAME}, "libcrypto (" VKL_CRYPTO_SONAME ")",
      vkl::SharedLibrary::named("libcrypto", VKL_CRYPTO_SONAME));
  static const Crypto functions = [] {
    Crypto found;
    library.bind("EVP_MD_CTX_new", found.contextNew);
    library.bind("EVP_MD_CTX_free", found.contextFree);
    library.bind("EVP_DigestInit_ex", found.digestInit);
    library.bind("EVP_DigestUpdate", found.digestUpdate);
    library.bind("EVP_DigestFinal_ex", found.digestFinal);
    library.bind("EVP_sha256", found.sha256);
    library.bind("EVP_sha1", found.sha1);
    return found;
  }();
  return functions;
}

} // namespace

extern "C" {

EVP_MD_CTX *EVP_MD_CTX_new(void) { return crypto().contextNew(); }

void EVP_MD_CTX_free(EVP_MD_CTX *context) {
  // Freeing nothing needs no library (a digest that never started).
  if (context != nullptr)
    crypto().contextFree(context);
}

int EVP_DigestInit_ex(EVP_MD_CTX *context, const EVP_MD *type, ENGINE *engine) {
  return crypto().digestInit(context, type, engine);
}

int EVP_DigestUpdate(EVP_MD_CTX *context, const void *data, size_t count) {
  return crypto().digestUpdate(context, data, count);
}

int EVP_DigestFinal_ex(EVP_MD_CTX *context, unsigned char *digest, unsigned int *size) {
  return crypto().digestFinal(context, digest, size);
}

const EVP_MD *EVP_sha256(void) { return crypto().sha256(); }

const EVP_MD *EVP_sha1(void) { return crypto().sha1(); }

} // extern "C"
