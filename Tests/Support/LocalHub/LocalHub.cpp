#include "LocalHub/LocalHub.hpp"

#include "ModelStore/ModelTransport.hpp"
#include "ModelStore/SHA256.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>

namespace vkl::test {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kHopPrefix = "/__hop/";
// Both the read size for hashing and the upper limit for one call of a body provider.
constexpr std::size_t kServeChunkBytes = 1024 * 1024;

// status uses the status field, truncate and cut use bytes, stall uses bytes and seconds. A
// truncated body is a complete response with a smaller announced length; a cut one announces the
// full length and then breaks off; a stalled one pauses and goes on.
struct Fault {
  enum class Kind { status, truncate, cut, stall } kind;
  int status = 0;
  std::size_t bytes = 0;
  double seconds = 0;
};

// hops is the number of 302 answers a client gets before the real response.
struct Redirect {
  int hops = 0;
  std::string base; // "scheme://host:port" of every hop
};

std::string lower(std::string text) {
  for (char &c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The last read usually fills part of the buffer and sets the stream's fail state; gcount() still
// gives the bytes to hash before the loop ends.
std::string fileSHA256(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  vkl::SHA256 sha;
  std::vector<char> buffer(kServeChunkBytes);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    sha.update(buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  return vkl::SHA256::hex(sha.finalize());
}

// What git names the file's content: the SHA-1 of "blob <size>\0" and the bytes, in hex.
std::string gitBlobId(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The zero byte is added as a one-character string because a "\0" literal would append nothing.
  // Content "hi" gives "blob 2", the zero byte and "hi", 9 bytes in all.
  const std::string object = "blob " + std::to_string(content.size()) + std::string(1, '\0') + content;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char *>(object.data()), object.size(), digest);
  return vkl::SHA256::hex(std::span<const std::uint8_t>(digest, SHA_DIGEST_LENGTH));
}

} // namespace

// Header names are stored in lower case by record(), so any spelling of the name finds them.
std::optional<std::string> LocalHub::Request::header(const std::string &name) const {
  const auto it = headers.find(lower(name));
  if (it == headers.end())
    return std::nullopt;
  return it->second;
}

struct LocalHub::State {
  std::string folder;
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::atomic<bool> stopping{false};

  mutable std::mutex lock; // guards everything below
  std::vector<Request> requests;
  std::map<std::string, Fault> faults;
  std::map<std::string, Redirect> redirects;
  std::map<std::string, std::string> bodies;
  std::map<std::string, std::vector<std::string>> tags;
  // This set and the three maps after it are keyed by repository and path inside the revision, so
  // an entry applies to that path in every revision.
  std::set<std::pair<std::string, std::string>> withoutDigest;
  std::map<std::pair<std::string, std::string>, std::string> digests;
  std::map<std::pair<std::string, std::string>, long long> sizes;
  std::map<std::pair<std::string, std::string>, std::string> gitObjectIds;

  // Content digests by path, size and modification time, so large served files are hashed once.
  std::map<std::tuple<std::string, std::uintmax_t, stdfs::file_time_type>, std::string> hashed;

  // A repository name may contain a slash: "org/name" is simply two folder levels.
  std::string repoFolder(const std::string &repo) const { return folder + "/" + repo; }

  // Called with `lock` held.
  std::string cachedSHA256(const stdfs::directory_entry &entry) {
    const auto key =
        std::make_tuple(entry.path().string(), entry.file_size(), entry.last_write_time());
    if (auto it = hashed.find(key); it != hashed.end())
      return it->second;
    // A rewritten file with a new size or modification time gets a new key and is hashed again.
    // The hash runs under the lock, so other requests that need the lock wait for it.
    return hashed[key] = fileSHA256(entry.path());
  }

  void record(const httplib::Request &req) {
    Request entry;
    entry.method = req.method;
    entry.path = req.path;
    // The query is cut from the raw target, since path does not carry it: "/a?b=c" gives path "/a"
    // and query "b=c".
    const std::size_t question = req.target.find('?');
    if (question != std::string::npos)
      entry.query = req.target.substr(question + 1);
    entry.host = req.get_header_value("Host");
    for (const auto &[name, value] : req.headers)
      entry.headers.emplace(lower(name), value);
    std::lock_guard guard(lock);
    requests.push_back(std::move(entry));
  }

  void handle(const httplib::Request &req, httplib::Response &res) {
    // Recorded before the hop prefix is removed, so each hop is logged under the path the client
    // really asked for.
    record(req);
    std::string path = req.path;
    int hop = 0;
    if (path.rfind(kHopPrefix, 0) == 0) {
      // "/__hop/<k>/<original path>"
      const std::size_t slash = path.find('/', kHopPrefix.size());
      // For "/__hop/2/org/x" the prefix is 7 characters and the next slash is at 8, so hop becomes
      // 2 and path becomes "/org/x", the form used as key in the tables.
      hop = std::stoi(path.substr(kHopPrefix.size(), slash - kHopPrefix.size()));
      path = path.substr(slash);
    }
    std::optional<Fault> fault;
    std::optional<Redirect> redirect;
    std::optional<std::string> body;
    {
      // The entries are copied so the lock is free again before route(), whose listings lock the
      // same non-recursive mutex.
      std::lock_guard guard(lock);
      if (auto it = faults.find(path); it != faults.end())
        fault = it->second;
      if (auto it = redirects.find(path); it != redirects.end())
        redirect = it->second;
      if (auto it = bodies.find(path); it != bodies.end())
        body = it->second;
    }
    // With hops = 2 the original path (hop 0) leads to "/__hop/1/…", that one to "/__hop/2/…", and
    // hop 2 falls through to the answer. Faults and replaced bodies thus show up after the last
    // hop.
    if (redirect && hop < redirect->hops) {
      res.status = 302;
      res.set_header("Location",
                     redirect->base + std::string(kHopPrefix) + std::to_string(hop + 1) + path);
      res.set_content("redirecting", "text/plain");
      return;
    }
    // The other kinds concern the body and travel on with the response.
    if (fault && fault->kind == Fault::Kind::status) {
      res.status = fault->status;
      res.set_content("error " + std::to_string(fault->status), "text/plain");
      return;
    }
    // A replaced body is served even when the folder has nothing at that path, and it is still
    // subject to body faults.
    if (body) {
      serveBytes(res, std::make_shared<std::string>(*body), fault);
      return;
    }
    route(req, path, res, fault);
  }

  void route(const httplib::Request &req, const std::string &path, httplib::Response &res,
             const std::optional<Fault> &fault) {
    static const std::string kApi = "/api/models/";
    if (path.rfind(kApi, 0) == 0) {
      const std::string rest = path.substr(kApi.size());
      // "org/name/tree/main" has the marker at 8, so the repository is "org/name" and the revision
      // starts at 8 + 6 = 14.
      if (const std::size_t at = rest.find("/tree/"); at != std::string::npos) {
        const std::string repo = rest.substr(0, at);
        const std::string revision = rest.substr(at + 6);
        // A missing parameter reads as an empty string and gives the flat listing.
        const bool recursive = req.get_param_value("recursive") == "true";
        if (!stdfs::is_directory(repoFolder(repo) + "/" + revision))
          return notFound(res, "{\"error\":\"Revision not found\"}");
        return serveBytes(
            res, std::make_shared<std::string>(treeListing(repo, revision, recursive)), fault);
      }
      // The length check rules out an empty repository name and keeps the suffix comparison inside
      // the string.
      if (rest.size() > 5 && rest.compare(rest.size() - 5, 5, "/refs") == 0) {
        const std::string repo = rest.substr(0, rest.size() - 5);
        if (!stdfs::is_directory(repoFolder(repo)))
          return notFound(res, "{\"error\":\"Repository not found\"}");
        return serveBytes(res, std::make_shared<std::string>(refsListing(repo)), fault);
      }
      return notFound(res, "{\"error\":\"not found\"}");
    }
    const std::size_t at = path.find("/resolve/");
    if (at == std::string::npos || path.size() < 2)
      return notFound(res, "Entry not found");
    // For "/org/name/resolve/main/a/b.bin" the marker is at 9: characters 1 to 8 are the
    // repository, and "main/a/b.bin" from 18 on is already revision and path in the folder's own
    // layout.
    const std::string file = repoFolder(path.substr(1, at - 1)) + "/" + path.substr(at + 9);
    if (!stdfs::is_regular_file(file))
      return notFound(res, "Entry not found");
    serveFile(res, file, fault);
  }

  static void notFound(httplib::Response &res, const std::string &body) {
    res.status = 404;
    res.set_content(body, "text/plain");
  }

  // The revision folder must exist, because the directory iterators throw otherwise; route()
  // checks that before calling.
  std::string treeListing(const std::string &repo, const std::string &revision, bool recursive) {
    const std::string base = repoFolder(repo) + "/" + revision;
    std::vector<stdfs::directory_entry> entries;
    if (recursive) {
      for (const auto &entry : stdfs::recursive_directory_iterator(base))
        entries.push_back(entry);
    } else {
      for (const auto &entry : stdfs::directory_iterator(base))
        entries.push_back(entry);
    }
    // Directory iteration has no defined order, so sorting keeps listings repeatable.
    std::sort(entries.begin(), entries.end(),
              [](const auto &a, const auto &b) { return a.path() < b.path(); });
    nlohmann::json listing = nlohmann::json::array();
    for (const auto &entry : entries) {
      const std::string relative = stdfs::relative(entry.path(), base).generic_string();
      nlohmann::json item;
      if (entry.is_directory()) {
        item = {{"type", "directory"}, {"oid", "0000"}, {"size", 0}, {"path", relative}};
      } else {
        const auto key = std::make_pair(repo, relative);
        // Taken per file, since the override tables and cachedSHA256 both need it.
        std::lock_guard guard(lock);
        // An overridden size changes the listing alone; a download still sends the bytes on disk.
        // For the object id a set one comes first, then the computed blob id for files listed
        // without a digest, then a fixed filler.
        const long long size =
            sizes.count(key) ? sizes[key] : static_cast<long long>(entry.file_size());
        // The hub's object id of a large file is its pointer's, which the content cannot match.
        const std::string oid = gitObjectIds.count(key)   ? gitObjectIds[key]
                                : withoutDigest.count(key) ? gitBlobId(entry.path().string())
                                                           : "1111";
        item = {{"type", "file"}, {"oid", oid}, {"size", size}, {"path", relative}};
        // Files carry an lfs entry unless listWithoutDigest named them, in which case a digest set
        // through listWithDigest is not shown either.
        if (!withoutDigest.count(key)) {
          const std::string sha = digests.count(key) ? digests[key] : cachedSHA256(entry);
          item["lfs"] = {{"oid", sha}, {"size", size}, {"pointerSize", 134}};
        }
      }
      listing.push_back(item);
    }
    return listing.dump();
  }

  std::string refsListing(const std::string &repo) {
    std::vector<std::string> names;
    {
      std::lock_guard guard(lock);
      if (auto it = tags.find(repo); it != tags.end())
        names = it->second;
    }
    // A repository given an empty tag list keeps it and reports no tags; one with no entry in tags
    // reports its revision folders as tags.
    if (names.empty() && !tags.count(repo)) {
      for (const auto &entry : stdfs::directory_iterator(repoFolder(repo)))
        if (entry.is_directory())
          names.push_back(entry.path().filename().string());
      std::sort(names.begin(), names.end());
    }
    // main is reported as the single branch whether or not such a folder exists.
    nlohmann::json refs = {{"branches", {{{"name", "main"}, {"ref", "refs/heads/main"}}}},
                           {"converts", nlohmann::json::array()},
                           {"tags", nlohmann::json::array()}};
    for (const std::string &name : names)
      refs["tags"].push_back(
          {{"name", name}, {"ref", "refs/tags/" + name}, {"targetCommit", "c0"}});
    return refs.dump();
  }

  // Serves `total` bytes produced by `read(offset, buffer, count)`, applying a body fault.
  template <typename Read>
  void serveWith(httplib::Response &res, std::size_t total, Read read,
                 const std::optional<Fault> &fault) {
    // This becomes the Content-Length. With 100 bytes and truncate at 40 the client gets a
    // well-formed 40-byte response; a limit above 100 changes nothing.
    std::size_t announced = total;
    if (fault && fault->kind == Fault::Kind::truncate)
      announced = std::min(total, fault->bytes);
    if (announced == 0) {
      // httplib streams a zero-length provider as a body of unknown length: send none instead.
      res.set_content("", "application/octet-stream");
      return;
    }
    // httplib calls the provider after the handler has returned, so it needs its own copy of the
    // fault rather than the reference.
    const std::optional<Fault> active = fault;
    res.set_content_provider(
        announced, "application/octet-stream",
        [this, read, active, announced](std::size_t offset, std::size_t length,
                                        httplib::DataSink &sink) {
          std::size_t count = std::min(length, kServeChunkBytes);
          // Chunks are trimmed to end exactly at the fault's position, so a later call arrives
          // with offset equal to it. For a fault at 1500000 in a 3 MiB body the calls send 1048576
          // and 451424 bytes, and the third cuts or pauses. After a pause the same call sends data
          // and moves past the point, so a stall happens once per response. A position at or past
          // the end is never reached.
          if (active && (active->kind == Fault::Kind::cut || active->kind == Fault::Kind::stall)) {
            if (offset < active->bytes)
              count = std::min(count, active->bytes - offset);
            else if (offset == active->bytes && active->kind == Fault::Kind::cut)
              return false;
            else if (offset == active->bytes)
              pause(active->seconds);
          }
          // Checked after the pause, so a stall interrupted by shutdown ends the response instead
          // of sending more.
          if (stopping)
            return false;
          std::string buffer(count, '\0');
          const std::size_t got = read(offset, buffer.data(), count);
          // A file that became shorter than announced ends the response here; otherwise the offset
          // would stop advancing and the provider would be called again and again.
          if (got == 0 && offset < announced)
            return false;
          return sink.write(buffer.data(), got);
        });
  }

  // Sleeps in steps of 10 ms so that a long stall notices stopping quickly.
  void pause(double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!stopping && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // The shared pointer is captured by the provider and keeps the bytes alive until the response
  // has been sent.
  void serveBytes(httplib::Response &res, std::shared_ptr<std::string> bytes,
                  const std::optional<Fault> &fault) {
    serveWith(
        res, bytes->size(),
        [bytes](std::size_t offset, char *out, std::size_t count) {
          // Limiting offset to the size first keeps the unsigned subtraction from wrapping; an
          // offset past the end yields 0 bytes.
          const std::size_t n = std::min(count, bytes->size() - std::min(offset, bytes->size()));
          std::copy_n(bytes->data() + offset, n, out);
          return n;
        },
        fault);
  }

  void serveFile(httplib::Response &res, const std::string &file,
                 const std::optional<Fault> &fault) {
    // httplib keeps the provider in a std::function, which must be copyable; a stream is not, so
    // the copies share one through a pointer.
    auto stream = std::make_shared<std::ifstream>(file, std::ios::binary);
    auto streamLock = std::make_shared<std::mutex>();
    serveWith(
        res, static_cast<std::size_t>(stdfs::file_size(file)),
        [stream, streamLock](std::size_t offset, char *out, std::size_t count) {
          // Seek and read must stay together, because copies of the provider share one stream
          // position.
          std::lock_guard guard(*streamLock);
          // A read that hit the end leaves the fail state set, and seekg would then do nothing.
          stream->clear();
          stream->seekg(static_cast<std::streamoff>(offset));
          stream->read(out, static_cast<std::streamsize>(count));
          return static_cast<std::size_t>(stream->gcount());
        },
        fault);
  }
};

LocalHub::LocalHub(std::string folder) : state_(std::make_unique<State>()) {
  state_->folder = std::move(folder);
  State *state = state_.get();
  state->server.Get(".*", [state](const httplib::Request &req, httplib::Response &res) {
    state->handle(req, res);
  });
  // One request per connection: a kept-alive connection would hold the server's stop for seconds.
  state->server.set_keep_alive_max_count(1);
  // The port is bound before the thread starts, so it is known, and a failure throws while there
  // is no thread to join.
  state->port = state->server.bind_to_any_port("127.0.0.1");
  if (state->port <= 0)
    throw std::runtime_error("local hub: cannot bind a port on 127.0.0.1");
  state->thread = std::thread([state] { state->server.listen_after_bind(); });
  // Returns once the server is running, so a test can connect right away.
  while (!state->server.is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LocalHub::~LocalHub() {
  // Set before stop(), because the join waits for running responses and a stalled one would
  // otherwise hold it for the rest of its pause.
  state_->stopping = true;
  state_->server.stop();
  if (state_->thread.joinable())
    state_->thread.join();
}

int LocalHub::port() const { return state_->port; }
std::string LocalHub::url() const { return url("127.0.0.1"); }
std::string LocalHub::url(const std::string &host) const {
  return "http://" + host + ":" + std::to_string(state_->port);
}
const std::string &LocalHub::folder() const { return state_->folder; }

// Creates missing parent folders and replaces an existing file. Requests read the disk each time,
// so a file added while the server runs is served from then on.
void LocalHub::addFile(const std::string &repo, const std::string &revision,
                       const std::string &path, const std::string &content) const {
  const stdfs::path file = stdfs::path(state_->repoFolder(repo)) / revision / path;
  stdfs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out)
    throw std::runtime_error("local hub: cannot write " + file.string());
}

void LocalHub::addFolder(const std::string &repo, const std::string &revision,
                         const std::string &source, const std::string &prefix) const {
  const stdfs::path target = stdfs::path(state_->repoFolder(repo)) / revision / prefix;
  stdfs::create_directories(target);
  // Copies what is inside source, not the folder itself. Files of the same name are overwritten
  // and others already in the target stay.
  stdfs::copy(source, target,
              stdfs::copy_options::recursive | stdfs::copy_options::overwrite_existing);
}

DefaultHubScope::DefaultHubScope(const LocalHub &hub) { vkl::setTestHubBase(hub.url()); }
// Passes nullopt rather than an earlier value, so the end of a nested scope does not bring back
// the outer hub's address.
DefaultHubScope::~DefaultHubScope() { vkl::setTestHubBase(std::nullopt); }

// The path builders give the strings that route() takes apart and that the fault, redirect and
// body tables use as keys. They hold no query, so a fault on a tree path hits flat and recursive
// listings alike.
std::string LocalHub::treePath(const std::string &repo, const std::string &revision) {
  return "/api/models/" + repo + "/tree/" + revision;
}
std::string LocalHub::refsPath(const std::string &repo) { return "/api/models/" + repo + "/refs"; }
std::string LocalHub::filePath(const std::string &repo, const std::string &revision,
                               const std::string &path) {
  return "/" + repo + "/resolve/" + revision + "/" + path;
}

void LocalHub::setTags(const std::string &repo, std::vector<std::string> tags) {
  std::lock_guard guard(state_->lock);
  state_->tags[repo] = std::move(tags);
}
void LocalHub::listWithoutDigest(const std::string &repo, const std::string &path) {
  std::lock_guard guard(state_->lock);
  state_->withoutDigest.insert({repo, path});
}
void LocalHub::listWithDigest(const std::string &repo, const std::string &path,
                              std::string sha256) {
  std::lock_guard guard(state_->lock);
  state_->digests[{repo, path}] = std::move(sha256);
}
void LocalHub::listWithGitObjectId(const std::string &repo, const std::string &path,
                                   std::string oid) {
  std::lock_guard guard(state_->lock);
  state_->gitObjectIds[{repo, path}] = std::move(oid);
}
void LocalHub::listWithSize(const std::string &repo, const std::string &path, long long size) {
  std::lock_guard guard(state_->lock);
  state_->sizes[{repo, path}] = size;
}
void LocalHub::replaceBody(const std::string &requestPath, std::string body) {
  std::lock_guard guard(state_->lock);
  state_->bodies[requestPath] = std::move(body);
}
// A path holds one fault at a time: a later failWith, truncate, cutConnection or stall on it
// replaces the earlier one.
void LocalHub::failWith(const std::string &requestPath, int status) {
  std::lock_guard guard(state_->lock);
  state_->faults[requestPath] = {Fault::Kind::status, status, 0, 0};
}
void LocalHub::truncate(const std::string &requestPath, std::size_t keepBytes) {
  std::lock_guard guard(state_->lock);
  state_->faults[requestPath] = {Fault::Kind::truncate, 0, keepBytes, 0};
}
void LocalHub::cutConnection(const std::string &requestPath, std::size_t afterBytes) {
  std::lock_guard guard(state_->lock);
  state_->faults[requestPath] = {Fault::Kind::cut, 0, afterBytes, 0};
}
void LocalHub::stall(const std::string &requestPath, std::size_t afterBytes, double seconds) {
  std::lock_guard guard(state_->lock);
  state_->faults[requestPath] = {Fault::Kind::stall, 0, afterBytes, seconds};
}
// Each hop points at the given host with this server's own port, so the redirects come back here
// under another host name.
void LocalHub::redirect(const std::string &requestPath, int hops, const std::string &host) {
  std::lock_guard guard(state_->lock);
  state_->redirects[requestPath] = {hops, "http://" + host + ":" + std::to_string(state_->port)};
}
// One hop to any server. base must not end in a slash, because "/__hop/1" and the original path
// are appended; that server has to answer the prefixed path.
void LocalHub::redirectTo(const std::string &requestPath, const std::string &base) {
  std::lock_guard guard(state_->lock);
  state_->redirects[requestPath] = {1, base};
}
// Clears tags and listing overrides as well as faults, redirects and bodies. Recorded requests,
// cached digests and the files on disk stay.
void LocalHub::clearFaults() {
  std::lock_guard guard(state_->lock);
  state_->faults.clear();
  state_->redirects.clear();
  state_->bodies.clear();
  state_->tags.clear();
  state_->withoutDigest.clear();
  state_->digests.clear();
  state_->gitObjectIds.clear();
  state_->sizes.clear();
}

// Returns a copy taken under the lock, so the caller can walk it while new requests arrive.
std::vector<LocalHub::Request> LocalHub::requests() const {
  std::lock_guard guard(state_->lock);
  return state_->requests;
}
std::size_t LocalHub::requestCount() const {
  std::lock_guard guard(state_->lock);
  return state_->requests.size();
}
// Compares the recorded path exactly: redirected follow-ups are logged with their "/__hop/" prefix
// and do not count towards the original path.
std::size_t LocalHub::requestCount(const std::string &requestPath) const {
  std::lock_guard guard(state_->lock);
  return static_cast<std::size_t>(
      std::count_if(state_->requests.begin(), state_->requests.end(),
                    [&](const Request &r) { return r.path == requestPath; }));
}
void LocalHub::clearRequests() {
  std::lock_guard guard(state_->lock);
  state_->requests.clear();
}

} // namespace vkl::test
