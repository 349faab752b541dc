#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vkl {

// One file of a hub listing.
struct RemoteEntry {
  // "/"-separated path inside the repository, as listed.
  std::string path;
  // Byte count, as listed.
  std::int64_t size = 0;
  // The large-file-storage object id (the content's SHA-256 in lower-case hex), unchecked;
  // absent for files without one.
  std::optional<std::string> sha256;
  // The git object id the listing gives every file (the SHA-1 of "blob <size>\0" and the
  // content), as listed; absent when the listing has none.
  std::optional<std::string> gitObjectId{};
  bool operator==(const RemoteEntry &) const = default;
};

// Called with the cumulative byte count of a download in progress.
using ByteProgress = std::function<void(std::int64_t)>;

// The store's network interface. Implementations must allow calls from several threads at once.
class ModelTransport {
public:
  virtual ~ModelTransport() = default;

  // The file entries of a repository snapshot, in listing order. Throws on failure.
  virtual std::vector<RemoteEntry> tree(const std::string &url) = 0;
  // The repository's tag names, in listing order. The default throws ModelStoreError.io
  // "tag listing not supported by this transport".
  virtual std::vector<std::string> tags(const std::string &url);
  // Fetches one file into `destination` (whose folder must exist), reporting cumulative byte
  // counts through `onBytes` on the calling thread. Returns only when the whole body is there.
  virtual void download(const std::string &url, const std::string &destination,
                        const ByteProgress &onBytes) = 0;
  // The same as `download`, also returning the lower-case hex SHA-256 of the body as it was
  // written when the transport computes it on the way (saving a second pass over the file). The
  // default calls `download` and returns none.
  virtual std::optional<std::string> downloadWithDigest(const std::string &url,
                                                        const std::string &destination,
                                                        const ByteProgress &onBytes);
  // Called once after the file fetching of a snapshot ends, success or not. Default: nothing.
  virtual void finishDownloads() {}
};

// A failure below HTTP (no connection, a time-out, a cut transfer): the request ("GET <url>",
// "tree <url>", "refs <url>"), then libcurl's own text or how long no data came.
class HubConnectionError : public std::runtime_error {
public:
  HubConnectionError(int curlCode, const std::string &message)
      : std::runtime_error(message), curlCode_(curlCode) {}
  int curlCode() const noexcept { return curlCode_; }

private:
  int curlCode_;
};

// A listing body that does not decode (not JSON, a required key missing, a wrong type), named
// by its request ("tree <url>: …"). No partial listing is ever returned.
class HubListingError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The hub transport over libcurl. Listings are read into memory (redirects followed by libcurl);
// file bodies stream to a temporary file beside the destination that is renamed over it when the
// body is complete. File redirects are followed here, at most 10, and the "Authorization" header
// is dropped for good once a hop leaves the origin (scheme, host and port) it was sent to, as
// libcurl itself does for the listings' redirects. Every request has an idle time-out: it fails
// when no byte moves for that long, so a large download is never cut for its total time. One
// connection cache is shared by every transport of the process. Thread-safe.
class FoundationTransport final : public ModelTransport {
public:
  static constexpr std::chrono::seconds kIdleTimeout{60};
  static constexpr int kMaxRedirects = 10;
  static constexpr std::int64_t kProgressStepBytes = 512 * 1024;

  // `idleTimeout` exists so tests need not wait a minute for a stalled hub.
  explicit FoundationTransport(std::chrono::milliseconds idleTimeout = kIdleTimeout);

  // Throws ModelStoreError.io "bad url: <url>", "tree <url>: HTTP <status>"; HubListingError;
  // HubConnectionError.
  std::vector<RemoteEntry> tree(const std::string &url) override;
  // Throws ModelStoreError.io "bad url: <url>", "refs <url>: HTTP <status>"; HubListingError;
  // HubConnectionError.
  std::vector<std::string> tags(const std::string &url) override;
  // `onBytes` is called each time at least 512 KiB more arrived and when the count reaches the
  // announced length. A response outside 2xx still lands at `destination`, then throws
  // ModelStoreError.io "GET <url>: HTTP <status>" (also when `onBytes` threw to stop such a
  // body, which then does not land); an eleventh redirect throws
  // "GET <url>: more than 10 redirects" (always the caller's URL). Also throws "bad url: <url>",
  // HubConnectionError and std::system_error for local file failures.
  void download(const std::string &url, const std::string &destination,
                const ByteProgress &onBytes) override;
  // Hashes the body while it is written.
  std::optional<std::string> downloadWithDigest(const std::string &url,
                                                const std::string &destination,
                                                const ByteProgress &onBytes) override;

private:
  std::string fetch(const std::string &url, const std::string &destination,
                    const ByteProgress &onBytes);

  std::chrono::milliseconds idleTimeout_;
};

// The public hub's base URL, or the test hub set below.
std::string defaultHubBase();

// For tests only: makes `base` the default hub base of this process (none restores the public
// hub). Nothing in the programs calls it, and no environment variable can move the default hub.
void setTestHubBase(std::optional<std::string> base);

// "Bearer " + $HF_TOKEN when `url` begins with the default hub base followed by "/" and the token
// is set and not empty; else none. Reads the environment on every call. Never logs the token.
std::optional<std::string> hubAuthorization(const std::string &url);

// The value of an environment variable, or none when it is unset or empty.
std::optional<std::string> hubSetting(const std::string &name);

} // namespace vkl
