#pragma once

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>

namespace vkl::catalog {

// A request that got no answer: no connection, a time-out, a cut transfer, a refused scheme or
// redirect, with the URL and libcurl's own text.
class HttpsFailure : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// An answer longer than the caller's limit: the server answered, but not with what was asked.
class HttpsAnswerTooLarge : public HttpsFailure {
public:
  using HttpsFailure::HttpsFailure;
};

struct HttpsAnswer {
  long status = 0;
  std::string body;
};

struct HttpsOptions {
  std::string userAgent;
  // A certificate bundle to trust instead of the system's; empty for the system's.
  std::string certificateFile;
  // The whole request's limit; zero for none (then a transfer idle for a minute fails).
  std::chrono::milliseconds timeout{0};
  // A longer body fails the request rather than fill memory or the disk.
  std::size_t maxBodyBytes = 64u * 1024 * 1024;
};

// One GET over HTTPS only: requests and redirects to any other scheme fail, so nothing meant for
// a secure channel is fetched in the clear. Redirects are followed (at most 10). Throws
// HttpsFailure (HttpsAnswerTooLarge past `maxBodyBytes`); the status is the caller's to judge.
HttpsAnswer httpsGet(const std::string &url, const HttpsOptions &options);

// The same request with the body written to the open descriptor `fd` as it arrives.
long httpsDownload(const std::string &url, int fd, const HttpsOptions &options);

} // namespace vkl::catalog
