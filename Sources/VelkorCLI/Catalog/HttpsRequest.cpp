/*
 * Runs one blocking GET through libcurl's easy interface and sends the body either into a string
 * or to a descriptor. Both public calls prepare a Sink with one destination and a byte limit, then
 * pass it to perform, which sets the options, runs the transfer and returns the HTTP status. While
 * the transfer runs, libcurl hands the body piece by piece to receive, which notes in the Sink why
 * it stopped, so that perform can throw a more exact failure than libcurl's write error.
 */
#include "VelkorCLI/Catalog/HttpsRequest.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

namespace vkl::catalog {
namespace {

using EasyHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

void initialiseOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string *memory = nullptr;
  int fd = -1;
  std::size_t written = 0;
  std::size_t limit = 0;
  bool overLimit = false;
  int writeError = 0;
};

size_t receive(char *data, size_t size, size_t count, void *user) {
  auto *sink = static_cast<Sink *>(user);
  const std::size_t length = size * count;
  // Comparing with the room left avoids a sum that could wrap; written never passes limit, so the
  // subtraction cannot wrap either. With limit 10 and written 8, a piece of 3 exceeds the 2 left
  // and is refused whole.
  if (length > sink->limit - sink->written) {
    sink->overLimit = true;
    return 0;
  }
  if (sink->memory) {
    sink->memory->append(data, length);
  } else {
    std::size_t done = 0;
    // A write may take fewer bytes than asked, so the rest is offered again until the piece is
    // through.
    while (done < length) {
      const ssize_t n = ::write(sink->fd, data + done, length - done);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0) {
        sink->writeError = n < 0 ? errno : EIO;
        return 0;
      }
      done += static_cast<std::size_t>(n);
    }
  }
  sink->written += length;
  return length;
}

long perform(const std::string &url, Sink &sink, const HttpsOptions &options) {
  initialiseOnce();
  EasyHandle easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy)
    throw HttpsFailure("could not start a request");
  char error[CURL_ERROR_SIZE] = {};
  CURL *handle = easy.get();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &receive);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
  if (!options.userAgent.empty())
    curl_easy_setopt(handle, CURLOPT_USERAGENT, options.userAgent.c_str());
  if (!options.certificateFile.empty())
    curl_easy_setopt(handle, CURLOPT_CAINFO, options.certificateFile.c_str());
  if (options.timeout.count() > 0) {
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  } else {
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 60L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, 60L);
  }
  const CURLcode result = curl_easy_perform(handle);
  // The Sink is examined before the result code, because a piece refused by receive also comes
  // back as a libcurl error.
  if (sink.overLimit)
    throw HttpsAnswerTooLarge("the answer from " + url + " is larger than " +
                              std::to_string(sink.limit) + " bytes");
  if (sink.writeError)
    throw HttpsFailure("could not write the download: " +
                       std::string(std::strerror(sink.writeError)));
  if (result != CURLE_OK)
    throw HttpsFailure(url + ": " +
                       (error[0] ? std::string(error) : std::string(curl_easy_strerror(result))));
  // Without CURLOPT_FAILONERROR a 404 still counts as a completed transfer, so its status is
  // returned, not thrown.
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

} // namespace

HttpsAnswer httpsGet(const std::string &url, const HttpsOptions &options) {
  HttpsAnswer answer;
  Sink sink;
  sink.memory = &answer.body;
  sink.limit = options.maxBodyBytes;
  answer.status = perform(url, sink, options);
  return answer;
}

long httpsDownload(const std::string &url, int fd, const HttpsOptions &options) {
  Sink sink;
  sink.fd = fd;
  sink.limit = options.maxBodyBytes;
  return perform(url, sink, options);
}

} // namespace vkl::catalog
