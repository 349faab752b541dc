/*
 * Runs a TLS server and a plain HTTP server on loopback that answer GET requests from one shared
 * table of canned answers. Construction writes a fresh certificate and key to a temporary folder,
 * binds both ports, then starts one listening thread per server and waits until both run. Requests
 * from either server pass through State::serve, which records them and looks up the path under the
 * same lock that answer() and requests() take. Destruction first wakes held-back answers, then
 * stops and joins both servers, and deletes the folder last.
 */
#include "LocalHttps.hpp"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vkl::test {
namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

void fail(const char *what) { throw std::runtime_error(std::string("LocalHttps: ") + what); }

// Issuer and subject are the same certificate because it signs itself. X509_add_ext stores a copy,
// so the extension made here is still ours to free.
void addExtension(X509 *certificate, int nid, const char *value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (!extension)
    fail("could not make a certificate extension");
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// A self-signed P-256 certificate for 127.0.0.1 and localhost, valid for a day.
void makeCertificate(const std::string &certificatePath, const std::string &keyPath) {
  EVP_PKEY *key = EVP_EC_gen("P-256");
  if (!key)
    fail("could not make a key");
  X509 *certificate = X509_new();
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
  // Starting an hour in the past keeps the certificate valid for a clock that runs slightly
  // behind.
  X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
  X509_set_pubkey(certificate, key);
  X509_NAME *name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char *>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(certificate, name);
  addExtension(certificate, NID_basic_constraints, "critical,CA:TRUE");
  // Clients compare the host they dialled with these entries; url() uses the bare address, so the
  // IP entry is needed besides the DNS name.
  addExtension(certificate, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  // Signing comes last because the signature covers the names, dates, key and extensions set
  // above.
  if (!X509_sign(certificate, key, EVP_sha256()))
    fail("could not sign the certificate");
  FILE *out = std::fopen(certificatePath.c_str(), "w");
  if (!out || !PEM_write_X509(out, certificate))
    fail("could not write the certificate");
  std::fclose(out);
  out = std::fopen(keyPath.c_str(), "w");
  // No cipher and no passphrase: the server loads the key from this file without a password.
  if (!out || !PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr))
    fail("could not write the key");
  std::fclose(out);
  X509_free(certificate);
  EVP_PKEY_free(key);
}

} // namespace

// Lower-cases the name because serve() stores header names that way, so the lookup ignores case.
std::optional<std::string> LocalHttps::Request::header(const std::string &name) const {
  const auto found = headers.find(lower(name));
  if (found == headers.end())
    return std::nullopt;
  return found->second;
}

struct LocalHttps::State {
  std::string folder;
  std::string certificate;
  std::unique_ptr<httplib::SSLServer> secure;
  httplib::Server plain;
  int securePort = 0;
  int plainPort = 0;
  std::thread secureThread;
  std::thread plainThread;

  mutable std::mutex lock; // guards answers, requests, stopping
  std::condition_variable stopped;
  bool stopping = false;
  std::map<std::string, Answer> answers;
  std::vector<Request> requests;

  void serve(const std::string &scheme, const httplib::Request &in, httplib::Response &out) {
    Answer answer;
    bool known = false;
    {
      std::unique_lock guard(lock);
      // Recorded before the lookup and the delay, so unknown paths are logged too and a test can
      // see a request whose answer is still held back.
      Request request{scheme, in.path, {}};
      for (const auto &[key, value] : in.headers)
        request.headers.emplace(lower(key), value);
      requests.push_back(std::move(request));
      if (const auto found = answers.find(in.path); found != answers.end()) {
        answer = found->second;
        known = true;
      }
      // wait_for releases the lock while it waits, so other requests and answer() go on. The
      // predicate also ends the wait at once when stopping is already set.
      if (known && answer.delay.count() > 0)
        stopped.wait_for(guard, answer.delay, [&] { return stopping; });
    }
    if (!known) {
      out.status = 404;
      out.set_content("not found", "text/plain");
      return;
    }
    out.status = answer.status;
    if (!answer.location.empty()) {
      // A Location with the default 200 becomes 302, while an explicit status such as 307 is kept.
      if (answer.status == 200)
        out.status = 302;
      out.set_header("Location", answer.location);
    }
    out.set_content(answer.body, "application/octet-stream");
  }
};

LocalHttps::LocalHttps() : state_(std::make_unique<State>()) {
  std::string pattern = std::filesystem::temp_directory_path().string() + "/local-https-XXXXXX";
  // mkdtemp replaces the six X characters in place, so pattern holds the real folder name from
  // here on.
  if (!::mkdtemp(pattern.data()))
    fail("could not make a folder");
  state_->folder = pattern;
  state_->certificate = pattern + "/certificate.pem";
  const std::string key = pattern + "/key.pem";
  makeCertificate(state_->certificate, key);

  state_->secure = std::make_unique<httplib::SSLServer>(state_->certificate.c_str(), key.c_str());
  if (!state_->secure->is_valid())
    fail("could not start TLS");
  State *state = state_.get();
  state->secure->Get(".*", [state](const httplib::Request &in, httplib::Response &out) {
    state->serve("https", in, out);
  });
  state->plain.Get(".*", [state](const httplib::Request &in, httplib::Response &out) {
    state->serve("http", in, out);
  });
  // Binding before the threads start makes the port numbers known, and lets a failure throw while
  // no thread needs joining.
  state->securePort = state->secure->bind_to_any_port("127.0.0.1");
  state->plainPort = state->plain.bind_to_any_port("127.0.0.1");
  if (state->securePort <= 0 || state->plainPort <= 0)
    fail("could not bind a port");
  state->secureThread = std::thread([state] { state->secure->listen_after_bind(); });
  state->plainThread = std::thread([state] { state->plain.listen_after_bind(); });
  while (!state->secure->is_running() || !state->plain.is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LocalHttps::~LocalHttps() {
  {
    // Setting the flag under the lock means a waiter cannot check it, miss the notification and
    // then sleep through its whole delay.
    std::lock_guard guard(state_->lock);
    state_->stopping = true;
  }
  state_->stopped.notify_all();
  state_->secure->stop();
  state_->plain.stop();
  state_->secureThread.join();
  state_->plainThread.join();
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(state_->folder, ignored);
}

std::string LocalHttps::url() const {
  return "https://127.0.0.1:" + std::to_string(state_->securePort);
}

std::string LocalHttps::plainUrl() const {
  return "http://127.0.0.1:" + std::to_string(state_->plainPort);
}

const std::string &LocalHttps::certificateFile() const { return state_->certificate; }

void LocalHttps::answer(const std::string &path, Answer answer) {
  std::lock_guard guard(state_->lock);
  state_->answers[path] = std::move(answer);
}

std::vector<LocalHttps::Request> LocalHttps::requests() const {
  std::lock_guard guard(state_->lock);
  return state_->requests;
}

} // namespace vkl::test
