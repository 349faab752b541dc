#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vkl::test {

// A model hub for tests: an HTTP server on 127.0.0.1 (free port) that answers the hub's three
// requests from a folder laid out as `<folder>/<org>/<model>/<revision>/<files>`:
//   GET /api/models/<repo>/tree/<revision>?recursive=true  a JSON listing of the files
//   GET /api/models/<repo>/refs                            {"tags": [{"name": ...}], ...}
//   GET /<repo>/resolve/<revision>/<path>                  the file's bytes
// Files are listed with an "lfs" block carrying their SHA-256 unless told otherwise. Faults
// (a status, a short body, a cut or stalled connection, redirects) are set per request path,
// and every request is recorded with its headers. All members are thread-safe.
//
//   LocalHub hub(folder.path());
//   hub.addFile("velkor-labs/tiny", "v1.0.0", "model.bin", bytes);
//   ModelStore store(cacheRoot, hub.url());      // a store of the test's own, or
//   DefaultHubScope useHub(hub);                 // the default store of this process
class LocalHub {
public:
  struct Request {
    std::string method;
    std::string path;                                // without the query
    std::string query;                               // without "?"; empty when there was none
    std::string host;                                // the Host header
    std::multimap<std::string, std::string> headers; // names lower-cased

    // The first value of a header (name in any case), or none.
    std::optional<std::string> header(const std::string &name) const;
  };

  // Starts serving `folder`; throws std::runtime_error when no port can be bound.
  explicit LocalHub(std::string folder);
  // Stops the server, cutting short any stall.
  ~LocalHub();
  LocalHub(const LocalHub &) = delete;
  LocalHub &operator=(const LocalHub &) = delete;

  int port() const;
  // "http://127.0.0.1:<port>", the base URL to give a store.
  std::string url() const;
  // The same server under another host name, such as "localhost".
  std::string url(const std::string &host) const;
  const std::string &folder() const;

  // Writes a file of a repository at a revision into the served folder.
  void addFile(const std::string &repo, const std::string &revision, const std::string &path,
               const std::string &content) const;
  // Copies every file below `source` (such as a tiny model folder a test built) into the
  // repository at the revision, below `prefix` ("Model.mlmodelc" gives "Model.mlmodelc/...").
  void addFolder(const std::string &repo, const std::string &revision, const std::string &source,
                 const std::string &prefix = "") const;

  // Request paths, as the store builds them (no query).
  static std::string treePath(const std::string &repo, const std::string &revision);
  static std::string refsPath(const std::string &repo);
  static std::string filePath(const std::string &repo, const std::string &revision,
                              const std::string &path);

  // The tags the refs listing names; by default the repository's revision folders in name order.
  void setTags(const std::string &repo, std::vector<std::string> tags);
  // The tree listing shows this file without an "lfs" block (so without a digest); its "oid" is
  // then the content's git object id, as the hub lists a small file.
  void listWithoutDigest(const std::string &repo, const std::string &path);
  // The tree listing gives this file another git object id.
  void listWithGitObjectId(const std::string &repo, const std::string &path, std::string oid);
  // The tree listing lists this file with another digest or size than its content has.
  void listWithDigest(const std::string &repo, const std::string &path, std::string sha256);
  void listWithSize(const std::string &repo, const std::string &path, long long size);
  // Answers the request path with this body and status 200 instead (a malformed listing).
  void replaceBody(const std::string &requestPath, std::string body);

  // Answers the request path with `status` and a short text body.
  void failWith(const std::string &requestPath, int status);
  // Sends only the first `keepBytes` of the body, with a matching Content-Length.
  void truncate(const std::string &requestPath, std::size_t keepBytes);
  // Announces the full length but closes the connection after `afterBytes`.
  void cutConnection(const std::string &requestPath, std::size_t afterBytes);
  // Sends `afterBytes`, then sends nothing for `seconds`, then the rest.
  void stall(const std::string &requestPath, std::size_t afterBytes, double seconds);
  // Answers with `hops` redirects (302, absolute Location) before the real answer; each hop
  // goes to `host` at this server's port.
  void redirect(const std::string &requestPath, int hops, const std::string &host = "127.0.0.1");
  // Answers with one redirect to the same request path on another server, `base` being its
  // "scheme://host:port" (another hub over the same folder answers it).
  void redirectTo(const std::string &requestPath, const std::string &base);
  // Forgets every fault and listing change.
  void clearFaults();

  std::vector<Request> requests() const;
  std::size_t requestCount() const;
  // Requests whose path equals `requestPath` exactly (redirect hops have paths of their own).
  std::size_t requestCount(const std::string &requestPath) const;
  void clearRequests();

private:
  struct State;
  std::unique_ptr<State> state_;
};

// Makes a hub the process's default hub for one scope, so code that always uses the default
// store (model distributions, model handles) reaches it; the public hub is restored after.
class DefaultHubScope {
public:
  explicit DefaultHubScope(const LocalHub &hub);
  ~DefaultHubScope();
  DefaultHubScope(const DefaultHubScope &) = delete;
  DefaultHubScope &operator=(const DefaultHubScope &) = delete;
};

} // namespace vkl::test
