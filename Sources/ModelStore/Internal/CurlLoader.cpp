// Definitions of the libcurl functions the transport calls, forwarding to libcurl opened on first
// use: libcurl brings some twenty libraries of its own (TLS, HTTP/2, IDN, Kerberos, LDAP …),
// which a command that never downloads should not load at start-up.
#define CURL_DISABLE_TYPECHECK // the variadic functions below are defined, not called, here
#include <curl/curl.h>

#include "PlatformSupport/SharedLibrary.hpp"

#include <cstdarg>

namespace {

struct Curl {
  decltype(&curl_global_init) globalInit = nullptr;
  decltype(&curl_share_init) shareInit = nullptr;
  decltype(&curl_share_setopt) shareSetopt = nullptr;
  decltype(&curl_easy_init) easyInit = nullptr;
  decltype(&curl_easy_setopt) easySetopt = nullptr;
  decltype(&curl_easy_perform) easyPerform = nullptr;
  decltype(&curl_easy_getinfo) easyGetinfo = nullptr;
  decltype(&curl_easy_cleanup) easyCleanup = nullptr;
  decltype(&curl_easy_strerror) easyStrerror = nullptr;
  decltype(&curl_slist_append) slistAppend = nullptr;
  decltype(&curl_slist_free_all) slistFreeAll = nullptr;
  decltype(&curl_url) url = nullptr;
  decltype(&curl_url_set) urlSet = nullptr;
  decltype(&curl_url_get) urlGet = nullptr;
  decltype(&curl_url_cleanup) urlCleanup = nullptr;
  decltype(&curl_free) free = nullptr;
};

// Opened once for the life of the process; a failure is reported to every caller.
const Curl &curl() {
  static const vkl::SharedLibrary library({VKL_CURL_SONAME}, "libcurl (" VKL_CURL_SONAME ")",
                                          vkl::SharedLibrary::named("libcurl", VKL_CURL_SONAME));
  static const Curl functions = [] {
    Curl found;
    library.bind("curl_global_init", found.globalInit);
    library.bind("curl_share_init", found.shareInit);
    library.bind("curl_share_setopt", found.shareSetopt);
    library.bind("curl_easy_init", found.easyInit);
    library.bind("curl_easy_setopt", found.easySetopt);
    library.bind("curl_easy_perform", found.easyPerform);
    library.bind("curl_easy_getinfo", found.easyGetinfo);
    library.bind("curl_easy_cleanup", found.easyCleanup);
    library.bind("curl_easy_strerror", found.easyStrerror);
    library.bind("curl_slist_append", found.slistAppend);
    library.bind("curl_slist_free_all", found.slistFreeAll);
    library.bind("curl_url", found.url);
    library.bind("curl_url_set", found.urlSet);
    library.bind("curl_url_get", found.urlGet);
    library.bind("curl_url_cleanup", found.urlCleanup);
    library.bind("curl_free", found.free);
    return found;
  }();
  return functions;
}

} // namespace

extern "C" {

CURLcode curl_global_init(long flags) { return curl().globalInit(flags); }

CURLSH *curl_share_init(void) { return curl().shareInit(); }

// The option's one argument is an int (what to share) or a pointer (callbacks, their data).
CURLSHcode curl_share_setopt(CURLSH *share, CURLSHoption option, ...) {
  va_list args;
  va_start(args, option);
  CURLSHcode code;
  if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE) {
    code = curl().shareSetopt(share, option, va_arg(args, int));
  } else {
    code = curl().shareSetopt(share, option, va_arg(args, void *));
  }
  va_end(args);
  return code;
}

CURL *curl_easy_init(void) { return curl().easyInit(); }

// The option's number says the type of its one argument: a long, a pointer (data, callback or
// blob) or a curl_off_t.
CURLcode curl_easy_setopt(CURL *handle, CURLoption option, ...) {
  va_list args;
  va_start(args, option);
  CURLcode code;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    code = curl().easySetopt(handle, option, va_arg(args, long));
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    code = curl().easySetopt(handle, option, va_arg(args, curl_off_t));
  } else {
    code = curl().easySetopt(handle, option, va_arg(args, void *));
  }
  va_end(args);
  return code;
}

CURLcode curl_easy_perform(CURL *handle) { return curl().easyPerform(handle); }

// Every query writes through the one pointer it is given.
CURLcode curl_easy_getinfo(CURL *handle, CURLINFO info, ...) {
  va_list args;
  va_start(args, info);
  void *out = va_arg(args, void *);
  va_end(args);
  return curl().easyGetinfo(handle, info, out);
}

void curl_easy_cleanup(CURL *handle) { curl().easyCleanup(handle); }

const char *curl_easy_strerror(CURLcode code) { return curl().easyStrerror(code); }

struct curl_slist *curl_slist_append(struct curl_slist *list, const char *text) {
  return curl().slistAppend(list, text);
}

void curl_slist_free_all(struct curl_slist *list) { curl().slistFreeAll(list); }

CURLU *curl_url(void) { return curl().url(); }

CURLUcode curl_url_set(CURLU *url, CURLUPart part, const char *content, unsigned int flags) {
  return curl().urlSet(url, part, content, flags);
}

CURLUcode curl_url_get(CURLU *url, CURLUPart part, char **content, unsigned int flags) {
  return curl().urlGet(url, part, content, flags);
}

void curl_url_cleanup(CURLU *url) { curl().urlCleanup(url); }

void curl_free(void *pointer) { curl().free(pointer); }

} // extern "C"
