#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vkl::test {

// A web server for tests on 127.0.0.1 (free ports): HTTPS with a self-signed certificate made at
// start (trust it through `certificateFile()`), and the same answers over plain HTTP on a second
// port, so a test can redirect a secure request into the clear. Unknown paths answer 404. Every
// request is recorded. All members are thread-safe.
class LocalHttps {
public:
  struct Request {
    std::string scheme; // "https" or "http"
    std::string path;
    std::multimap<std::string, std::string> headers; // names lower-cased
    std::optional<std::string> header(const std::string &name) const;
  };

  struct Answer {
    Answer(int status = 200, std::string body = {}) : status(status), body(std::move(body)) {}
    int status = 200;
    std::string body;
    // Sent as Location (with a 302 unless `status` says otherwise).
    std::string location;
    // Held back this long before answering (cut short when the server stops).
    std::chrono::milliseconds delay{0};
  };

  // Throws std::runtime_error when the certificate cannot be made or no port bound.
  LocalHttps();
  ~LocalHttps();
  LocalHttps(const LocalHttps &) = delete;
  LocalHttps &operator=(const LocalHttps &) = delete;

  // "https://127.0.0.1:<port>" and "http://127.0.0.1:<port>".
  std::string url() const;
  std::string plainUrl() const;
  // A PEM file holding the server's certificate, to trust it.
  const std::string &certificateFile() const;

  void answer(const std::string &path, Answer answer);
  std::vector<Request> requests() const;

private:
  struct State;
  std::unique_ptr<State> state_;
};

} // namespace vkl::test
