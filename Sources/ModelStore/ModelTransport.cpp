#include "ModelStore/ModelTransport.hpp"

#include "ModelStore/Internal/BackgroundDigest.hpp"
#include "ModelStore/Internal/Partials.hpp"
#include "ModelStore/ModelStoreError.hpp"
#include "ModelStore/SHA256.hpp"
#include "PlatformSupport/Environment.hpp"
#include "PlatformSupport/RemovedOnSignal.hpp"
#include "JSON/JSON.hpp"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

namespace vkl {
namespace {

constexpr const char *kPublicHubBase = "https://huggingface.co";
constexpr const char *kProtocols = "http,https";
// Listings live in memory: a body past this is refused rather than allowed to exhaust it.
constexpr std::size_t kMaxListingBytes = 256u * 1024 * 1024;
// Redirects of listing requests are libcurl's to follow; this only stops a loop.
constexpr long kMaxListingRedirects = 16;
constexpr long kReceiveBufferBytes = 256 * 1024;

std::mutex testHubBaseLock;
std::optional<std::string> testHubBase; // guarded by testHubBaseLock

// libcurl's global state and the one connection cache of the process.
class CurlProcess {
public:
  static CurlProcess &shared() {
    static CurlProcess process;
    return process;
  }
  CURLSH *share() const { return share_; }

private:
  CurlProcess() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlProcess::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlProcess::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  static void lock(CURL *, curl_lock_data data, curl_lock_access, void *self) {
    static_cast<CurlProcess *>(self)->locks_[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL *, curl_lock_data data, void *self) {
    static_cast<CurlProcess *>(self)->locks_[static_cast<std::size_t>(data)].unlock();
  }

  CURLSH *share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

using EasyHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

bool isURL(const std::string &text) {
  CURLU *url = curl_url();
  const CURLUcode result = curl_url_set(url, CURLUPART_URL, text.c_str(), 0);
  curl_url_cleanup(url);
  return result == CURLUE_OK;
}

// The parts of a URL that make its origin: scheme, host and port (the scheme's default port when
// none is written). A part that is missing stays empty, so two URLs without a host are one
// origin and one with a host differs from one without.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin &) const = default;
};

Origin originOf(const std::string &text) {
  CURLU *url = curl_url();
  Origin origin;
  if (curl_url_set(url, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    const auto part = [url](CURLUPart which, unsigned int flags, std::string &into) {
      char *value = nullptr;
      if (curl_url_get(url, which, &value, flags) == CURLUE_OK && value != nullptr) {
        into = value;
        curl_free(value);
      }
    };
    part(CURLUPART_SCHEME, 0, origin.scheme);
    part(CURLUPART_HOST, 0, origin.host);
    part(CURLUPART_PORT, CURLU_DEFAULT_PORT, origin.port);
  }
  curl_url_cleanup(url);
  for (char &c : origin.scheme)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return origin;
}

bool isRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Fails a transfer once no byte has moved for the idle time-out (an idle limit, not a total one:
// a large body may take as long as it needs while bytes keep coming).
class IdleWatch {
public:
  explicit IdleWatch(std::chrono::milliseconds limit)
      : limit_(limit), lastMove_(std::chrono::steady_clock::now()) {}
  bool expired() const { return expired_; }
  std::chrono::milliseconds limit() const { return limit_; }

  static int check(void *self, curl_off_t downloaded, curl_off_t, curl_off_t uploaded, curl_off_t) {
    auto *watch = static_cast<IdleWatch *>(self);
    const auto now = std::chrono::steady_clock::now();
    if (downloaded != watch->downloaded_ || uploaded != watch->uploaded_) {
      watch->downloaded_ = downloaded;
      watch->uploaded_ = uploaded;
      watch->lastMove_ = now;
      return 0;
    }
    if (now - watch->lastMove_ > watch->limit_) {
      watch->expired_ = true;
      return 1; // aborts the transfer
    }
    return 0;
  }

private:
  std::chrono::milliseconds limit_;
  std::chrono::steady_clock::time_point lastMove_;
  curl_off_t downloaded_ = 0;
  curl_off_t uploaded_ = 0;
  bool expired_ = false;
};

// A GET request with the hub's options; the header list and the watch must outlive its use.
EasyHandle makeRequest(const std::string &url, const std::optional<std::string> &authorization,
                       HeaderList &headers, IdleWatch &idle, char *errorBuffer) {
  EasyHandle handle(curl_easy_init(), &curl_easy_cleanup);
  if (!handle)
    throw HubConnectionError(CURLE_FAILED_INIT, "cannot start a request");
  CURL *h = handle.get();
  errorBuffer[0] = '\0';
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_SHARE, CurlProcess::shared().share());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, kProtocols);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(idle.limit().count()));
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &IdleWatch::check);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &idle);
  if (authorization) {
    const std::string line = "Authorization: " + *authorization;
    headers.reset(curl_slist_append(nullptr, line.c_str()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  }
  return handle;
}

// `request` names what failed, such as "GET <url>".
[[noreturn]] void throwCurl(const std::string &request, CURLcode code, const char *errorBuffer,
                            const IdleWatch &idle) {
  if (idle.expired())
    throw HubConnectionError(static_cast<int>(CURLE_OPERATION_TIMEDOUT),
                             request + ": no data received for " +
                                 std::to_string(idle.limit().count()) + " ms");
  std::string message = request + ": " + curl_easy_strerror(code);
  if (errorBuffer[0] != '\0')
    message += std::string(": ") + errorBuffer;
  throw HubConnectionError(static_cast<int>(code), message);
}

struct ListingBody {
  std::string bytes;
  bool tooLarge = false;
};

std::size_t appendListing(char *data, std::size_t size, std::size_t count, void *context) {
  auto *body = static_cast<ListingBody *>(context);
  const std::size_t n = size * count;
  if (body->bytes.size() + n > kMaxListingBytes) {
    body->tooLarge = true;
    return 0;
  }
  body->bytes.append(data, n);
  return n;
}

// GETs a listing (redirects followed by libcurl); throws "<kind> <url>: HTTP <status>" outside
// 2xx and returns the body otherwise.
std::string fetchListing(const std::string &kind, const std::string &url,
                         std::chrono::milliseconds idleTimeout) {
  if (!isURL(url))
    throw ModelStoreError::io("bad url: " + url);
  char errorBuffer[CURL_ERROR_SIZE];
  HeaderList headers(nullptr, &curl_slist_free_all);
  IdleWatch idle(idleTimeout);
  EasyHandle handle = makeRequest(url, hubAuthorization(url), headers, idle, errorBuffer);
  ListingBody body;
  curl_easy_setopt(handle.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle.get(), CURLOPT_MAXREDIRS, kMaxListingRedirects);
  curl_easy_setopt(handle.get(), CURLOPT_REDIR_PROTOCOLS_STR, kProtocols);
  curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, &appendListing);
  curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &body);
  const CURLcode result = curl_easy_perform(handle.get());
  if (body.tooLarge)
    throw HubListingError(kind + " " + url + ": listing larger than " +
                          std::to_string(kMaxListingBytes) + " bytes");
  if (result != CURLE_OK)
    throwCurl(kind + " " + url, result, errorBuffer, idle);
  long status = -1;
  curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status == 0)
    status = -1;
  if (status < 200 || status > 299)
    throw ModelStoreError::io(kind + " " + url + ": HTTP " + std::to_string(status));
  return std::move(body.bytes);
}

nlohmann::json parseListing(const std::string &body) {
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception &error) {
    throw HubListingError(error.what());
  }
}

// Runs `decode` on a listing, naming the request in the message of a listing that does not
// decode.
template <typename Decode>
auto decodedListing(const std::string &kind, const std::string &url, const Decode &decode) {
  try {
    return decode();
  } catch (const HubListingError &error) {
    throw HubListingError(kind + " " + url + ": " + error.what());
  }
}

const nlohmann::json &requiredKey(const nlohmann::json &object, const char *key,
                                  const std::string &where) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null())
    throw HubListingError(where + ": key \"" + key + "\" is missing");
  return *it;
}

std::string requiredText(const nlohmann::json &object, const char *key, const std::string &where) {
  const nlohmann::json &value = requiredKey(object, key, where);
  if (!value.is_string())
    throw HubListingError(where + ": \"" + key + "\" is not a string");
  return value.get<std::string>();
}

std::int64_t requiredInt64(const nlohmann::json &object, const char *key,
                           const std::string &where) {
  const nlohmann::json &value = requiredKey(object, key, where);
  if (const auto integer = signed64(value))
    return *integer;
  if (value.is_number_unsigned())
    throw HubListingError(where + ": \"" + key + "\" does not fit 64 bits");
  throw HubListingError(where + ": \"" + key + "\" is not an integer");
}

// Writes a response body to a temporary file beside the destination, which replaces the
// destination only once complete; the temporary file goes on every other path. A thread of its
// own hashes the file as it grows, reading each block back from the page cache, so hashing
// overlaps receiving and writing and the receiving thread does no more than write.
class BodyFile {
public:
  explicit BodyFile(std::string destination) : destination_(std::move(destination)) {}
  ~BodyFile() {
    // Its thread reads the file: it stops before the descriptor closes.
    digest_.reset();
    if (fd_ >= 0)
      ::close(fd_);
    if (!path_.empty())
      ::unlink(path_.c_str());
  }
  BodyFile(const BodyFile &) = delete;
  BodyFile &operator=(const BodyFile &) = delete;

  void open() {
    // Locked while written, so another process's sweep of stale partials leaves it alone; a
    // sweep that removed it before the lock took hold means a new one.
    for (int attempt = 0;; ++attempt) {
      std::string pattern = destination_ + ".dl-XXXXXX";
      int error = 0;
      // Listed as it is made, so that a signal which ends the process removes it too.
      listed_ = RemovedOnSignal::making(pattern, RemovedOnSignal::Kind::file, [&] {
        fd_ = ::mkstemp(pattern.data());
        error = errno;
        return fd_ >= 0;
      });
      if (fd_ < 0)
        throw std::system_error(error, std::generic_category(), "create " + pattern);
      path_ = pattern;
      if (store::lockNewPartial(fd_, path_) || attempt == kLockAttempts)
        break;
      ::close(fd_);
      fd_ = -1;
    }
    digest_.emplace(fd_);
  }
  bool isOpen() const { return fd_ >= 0; }

  // Returns 0 on success, else errno.
  int write(const char *data, std::size_t count) {
    while (count > 0) {
      const ssize_t put = ::write(fd_, data, count);
      if (put < 0 && errno == EINTR)
        continue;
      if (put <= 0)
        return put < 0 ? errno : EIO;
      data += put;
      count -= static_cast<std::size_t>(put);
      written_ += static_cast<std::uint64_t>(put);
    }
    digest_->written(written_);
    return 0;
  }

  // The SHA-256 of the whole body; call once, after the last write.
  std::string hexDigest() {
    std::string digest = digest_->hexDigest();
    digest_.reset();
    return digest;
  }

  void commit() {
    if (::fchmod(fd_, 0644) != 0)
      throw std::system_error(errno, std::generic_category(), "close " + path_);
    // Moved while still locked, so the body is never unlocked under its own name.
    if (::rename(path_.c_str(), destination_.c_str()) != 0)
      throw std::system_error(errno, std::generic_category(),
                              "move " + path_ + " to " + destination_);
    path_.clear();
    listed_.release();
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0)
      throw std::system_error(errno, std::generic_category(), "close " + destination_);
  }

private:
  static constexpr int kLockAttempts = 3;

  std::string destination_;
  std::string path_;
  int fd_ = -1;
  std::uint64_t written_ = 0;
  std::optional<store::BackgroundDigest> digest_;
  RemovedOnSignal listed_;
};

struct Hop {
  CURL *handle = nullptr;
  BodyFile *body = nullptr;
  const ByteProgress *onBytes = nullptr;
  std::int64_t *lastReported = nullptr;
  bool decided = false;
  bool redirect = false;
  bool hasLocation = false; // of the latest response head
  std::int64_t written = 0;
  std::int64_t expected = -1;
  int writeError = 0;
  std::exception_ptr failure;

  // Decides from the response head whether the body is a redirect's (dropped) or the file's.
  void decide() {
    if (decided)
      return;
    decided = true;
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    redirect = isRedirectStatus(status) && hasLocation;
    if (!redirect) {
      curl_off_t length = -1;
      curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      expected = length;
      body->open();
    }
  }
};

std::size_t receiveHeader(char *data, std::size_t size, std::size_t count, void *context) {
  auto *hop = static_cast<Hop *>(context);
  const std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0)
    hop->hasLocation = false; // a new response head (after an interim 1xx)
  constexpr std::string_view kLocation = "location:";
  if (line.size() > kLocation.size()) {
    bool matches = true;
    for (std::size_t i = 0; i < kLocation.size() && matches; ++i)
      matches = std::tolower(static_cast<unsigned char>(line[i])) == kLocation[i];
    if (matches)
      hop->hasLocation = true;
  }
  return size * count;
}

std::size_t receiveBody(char *data, std::size_t size, std::size_t count, void *context) {
  auto *hop = static_cast<Hop *>(context);
  const std::size_t n = size * count;
  try {
    hop->decide();
    if (hop->redirect)
      return n;
    if (const int error = hop->body->write(data, n); error != 0) {
      hop->writeError = error;
      return 0;
    }
    hop->written += static_cast<std::int64_t>(n);
    if (hop->written - *hop->lastReported >= FoundationTransport::kProgressStepBytes ||
        hop->written == hop->expected) {
      *hop->lastReported = hop->written;
      if (*hop->onBytes)
        (*hop->onBytes)(hop->written);
    }
    return n;
  } catch (...) {
    hop->failure = std::current_exception();
    return 0;
  }
}

std::vector<RemoteEntry> treeEntries(const nlohmann::json &listing) {
  if (!listing.is_array())
    throw HubListingError("tree listing is not an array");
  std::vector<RemoteEntry> entries;
  for (std::size_t i = 0; i < listing.size(); ++i) {
    const nlohmann::json &item = listing[i];
    const std::string where = "tree item " + std::to_string(i);
    if (!item.is_object())
      throw HubListingError(where + " is not an object");
    const std::string type = requiredText(item, "type", where);
    RemoteEntry entry{requiredText(item, "path", where), requiredInt64(item, "size", where), {}};
    if (const auto oid = item.find("oid"); oid != item.end() && oid->is_string())
      entry.gitObjectId = oid->get<std::string>();
    if (const auto lfs = item.find("lfs"); lfs != item.end() && !lfs->is_null()) {
      if (!lfs->is_object())
        throw HubListingError(where + ": \"lfs\" is not an object");
      entry.sha256 = requiredText(*lfs, "oid", where + " lfs");
    }
    if (type == "file")
      entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<std::string> tagNames(const nlohmann::json &refs) {
  if (!refs.is_object())
    throw HubListingError("refs listing is not an object");
  std::vector<std::string> names;
  const auto tags = refs.find("tags");
  if (tags == refs.end() || tags->is_null())
    return names;
  if (!tags->is_array())
    throw HubListingError("refs listing: \"tags\" is not an array");
  for (std::size_t i = 0; i < tags->size(); ++i) {
    const std::string where = "refs tag " + std::to_string(i);
    if (!(*tags)[i].is_object())
      throw HubListingError(where + " is not an object");
    names.push_back(requiredText((*tags)[i], "name", where));
  }
  return names;
}

} // namespace

std::vector<std::string> ModelTransport::tags(const std::string &) {
  throw ModelStoreError::io("tag listing not supported by this transport");
}

FoundationTransport::FoundationTransport(std::chrono::milliseconds idleTimeout)
    : idleTimeout_(idleTimeout) {}

std::vector<RemoteEntry> FoundationTransport::tree(const std::string &url) {
  const std::string body = fetchListing("tree", url, idleTimeout_);
  return decodedListing("tree", url, [&] { return treeEntries(parseListing(body)); });
}

std::vector<std::string> FoundationTransport::tags(const std::string &url) {
  const std::string body = fetchListing("refs", url, idleTimeout_);
  return decodedListing("refs", url, [&] { return tagNames(parseListing(body)); });
}

std::optional<std::string> ModelTransport::downloadWithDigest(const std::string &url,
                                                              const std::string &destination,
                                                              const ByteProgress &onBytes) {
  download(url, destination, onBytes);
  return std::nullopt;
}

void FoundationTransport::download(const std::string &url, const std::string &destination,
                                   const ByteProgress &onBytes) {
  fetch(url, destination, onBytes);
}

std::optional<std::string> FoundationTransport::downloadWithDigest(const std::string &url,
                                                                   const std::string &destination,
                                                                   const ByteProgress &onBytes) {
  return fetch(url, destination, onBytes);
}

std::string FoundationTransport::fetch(const std::string &url, const std::string &destination,
                                       const ByteProgress &onBytes) {
  if (!isURL(url))
    throw ModelStoreError::io("bad url: " + url);
  std::optional<std::string> authorization = hubAuthorization(url);
  std::string current = url;
  int redirects = 0;
  std::int64_t lastReported = 0;
  while (true) {
    char errorBuffer[CURL_ERROR_SIZE];
    HeaderList headers(nullptr, &curl_slist_free_all);
    IdleWatch idle(idleTimeout_);
    EasyHandle handle = makeRequest(current, authorization, headers, idle, errorBuffer);
    BodyFile body(destination);
    Hop hop;
    hop.handle = handle.get();
    hop.body = &body;
    hop.onBytes = &onBytes;
    hop.lastReported = &lastReported;
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, &receiveBody);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(handle.get(), CURLOPT_HEADERFUNCTION, &receiveHeader);
    curl_easy_setopt(handle.get(), CURLOPT_HEADERDATA, &hop);
    const CURLcode result = curl_easy_perform(handle.get());
    if (hop.failure) {
      // A caller that stopped an error page (say for outgrowing the file it expected) learns the
      // status, which is the cause.
      long status = 0;
      curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
      if (hop.decided && !hop.redirect && (status < 200 || status > 299))
        throw ModelStoreError::io("GET " + url + ": HTTP " + std::to_string(status));
      std::rethrow_exception(hop.failure);
    }
    if (hop.writeError != 0)
      throw std::system_error(hop.writeError, std::generic_category(), "write " + destination);
    if (result != CURLE_OK)
      throwCurl("GET " + url, result, errorBuffer, idle);
    char *location = nullptr;
    curl_easy_getinfo(handle.get(), CURLINFO_REDIRECT_URL, &location);
    if (!hop.decided && location == nullptr)
      hop.hasLocation = false; // a Location libcurl could not resolve is no redirect
    hop.decide();              // an empty body never reached the callback
    if (hop.redirect && location == nullptr)
      throw ModelStoreError::io("GET " + url + ": redirect without a usable location");

    if (hop.redirect) {
      if (redirects >= kMaxRedirects)
        throw ModelStoreError::io("GET " + url + ": more than 10 redirects");
      ++redirects;
      const std::string next = location;
      // The token is for the hub's own origin only: once a hop leaves it (another scheme, host
      // or port) it is gone for good.
      if (originOf(next) != originOf(current))
        authorization.reset();
      current = next;
      continue;
    }
    std::string digest = body.hexDigest();
    body.commit();
    long status = -1;
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299)
      throw ModelStoreError::io("GET " + url + ": HTTP " + std::to_string(status));
    return digest;
  }
}

std::string defaultHubBase() {
  std::lock_guard guard(testHubBaseLock);
  return testHubBase.value_or(kPublicHubBase);
}

void setTestHubBase(std::optional<std::string> base) {
  std::lock_guard guard(testHubBaseLock);
  testHubBase = std::move(base);
}

std::optional<std::string> hubAuthorization(const std::string &url) {
  if (url.rfind(defaultHubBase() + "/", 0) != 0)
    return std::nullopt;
  const std::optional<std::string> token = hubSetting("HF_TOKEN");
  if (!token)
    return std::nullopt;
  return "Bearer " + *token;
}

std::optional<std::string> hubSetting(const std::string &name) {
  std::optional<std::string> value = environmentVariable(name);
  if (value && value->empty())
    return std::nullopt;
  return value;
}

} // namespace vkl
