// Definitions of the libcurl functions the transport calls, forwarding to libcurl opened on first
// use: libcurl brings some twenty libraries of its own (TLS, HTTP/2, IDN, Kerberos, LDAP …),
// which a command that never downloads should not load at start-up. Each is a stub of
// PlatformSupport/SharedLibraryStubs.hpp typed by libcurl's header, but for the variadic ones,
// written out below.
#define CURL_DISABLE_TYPECHECK // the variadic functions below are defined, not called, here
#include <curl/curl.h>

#include "PlatformSupport/SharedLibraryStubs.hpp"

#include <cstdarg>

namespace {

// Opened once for the life of the process; a failure is reported to every caller.
const vkl::SharedLibrary &curl() {
  static const vkl::SharedLibrary library({VKL_CURL_SONAME}, "libcurl (" VKL_CURL_SONAME ")",
                                          vkl::SharedLibrary::named("libcurl", VKL_CURL_SONAME));
  return library;
}

// The function `name` of libcurl, for the variadic ones, which a stub's first call cannot pass
// on. Throws SharedLibraryError as SharedLibrary::bind does.
template <class Function> Function curlFunction(const char *name) {
  Function found = nullptr;
  curl().bind(name, found);
  return found;
}

} // namespace

// One function of libcurl: its pointer is named for the stub's assembly.
#define VKL_CURL(function) VKL_SHARED_LIBRARY_STUB(vkl_curl_target_##function, curl(), function)

VKL_CURL(curl_easy_cleanup)
VKL_CURL(curl_easy_init)
VKL_CURL(curl_easy_perform)
VKL_CURL(curl_easy_strerror)
VKL_CURL(curl_free)
VKL_CURL(curl_global_init)
VKL_CURL(curl_share_init)
VKL_CURL(curl_slist_append)
VKL_CURL(curl_slist_free_all)
VKL_CURL(curl_url)
VKL_CURL(curl_url_cleanup)
VKL_CURL(curl_url_get)
VKL_CURL(curl_url_set)

extern "C" {

// The option's one argument is an int (what to share) or a pointer (callbacks, their data).
CURLSHcode curl_share_setopt(CURLSH *share, CURLSHoption option, ...) {
  static const auto shareSetopt = curlFunction<decltype(&curl_share_setopt)>("curl_share_setopt");
  va_list args;
  va_start(args, option);
  CURLSHcode code;
  if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE) {
    code = shareSetopt(share, option, va_arg(args, int));
  } else {
    code = shareSetopt(share, option, va_arg(args, void *));
  }
  va_end(args);
  return code;
}

// The option's number says the type of its one argument: a long, a pointer (data, callback or
// blob) or a curl_off_t.
CURLcode curl_easy_setopt(CURL *handle, CURLoption option, ...) {
  static const auto easySetopt = curlFunction<decltype(&curl_easy_setopt)>("curl_easy_setopt");
  va_list args;
  va_start(args, option);
  CURLcode code;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    code = easySetopt(handle, option, va_arg(args, long));
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    code = easySetopt(handle, option, va_arg(args, curl_off_t));
  } else {
    code = easySetopt(handle, option, va_arg(args, void *));
  }
  va_end(args);
  return code;
}

// Every query writes through the one pointer it is given.
CURLcode curl_easy_getinfo(CURL *handle, CURLINFO info, ...) {
  static const auto easyGetinfo = curlFunction<decltype(&curl_easy_getinfo)>("curl_easy_getinfo");
  va_list args;
  va_start(args, info);
  void *out = va_arg(args, void *);
  va_end(args);
  return easyGetinfo(handle, info, out);
}

} // extern "C"
