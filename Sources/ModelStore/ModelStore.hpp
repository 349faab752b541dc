#pragma once

#include "ModelStore/FileSystem.hpp"
#include "ModelStore/ModelSpec.hpp"
#include "ModelStore/Revision.hpp"
#include "ModelStore/StoredModel.hpp"

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vkl {

class ModelTransport;

// Bytes of a snapshot present so far, of all its files.
struct DownloadProgress {
  std::int64_t completedBytes = 0;
  std::int64_t totalBytes = 0;

  // completed / total capped at 1 when total >= 1; else 1 when anything completed, else 0.
  double fraction() const;
  bool operator==(const DownloadProgress &) const = default;
};

// Receives progress of one download; called one call at a time, possibly from another thread.
using DownloadProgressCallback = std::function<void(const DownloadProgress &)>;

// The model store: the hub transport, the file system (which also gives the cache root) and the
// hub base URL without a trailing "/". A value; copies share the transport and file system.
//
// Cache layout: `<cache root>/velkor-models/<repo>/<revision>/` holds the model files at their
// repository paths, and `.vkl-meta/manifest` inside it records a finished snapshot.
class ModelStore {
public:
  // All three fields as given: the way to plug in another transport or file system.
  ModelStore(std::shared_ptr<ModelTransport> transport, std::shared_ptr<const FileSystem> fs,
             std::string endpoint);
  // A FoundationTransport and a FoundationFileSystem with `cacheRoot` (empty counts as none).
  ModelStore(std::optional<std::string> cacheRoot, std::string endpoint);
  // The same with the default hub base as endpoint. Never throws.
  static ModelStore platformDefault(std::optional<std::string> cacheRoot = std::nullopt);
  static std::shared_ptr<ModelTransport> platformTransport();

  const std::shared_ptr<ModelTransport> &transport() const noexcept { return transport_; }
  const std::shared_ptr<const FileSystem> &fileSystem() const noexcept { return fs_; }
  const std::string &endpoint() const noexcept { return endpoint_; }

  // The snapshot folder: `spec.cacheDirectory` when present and not empty, else
  // `<cache root>/velkor-models/<repo>/<revision>`. Never throws; touches nothing.
  std::string location(const ModelSpec &spec) const;

  // Whether the snapshot is complete and intact: safe repo, revision and files, a readable
  // manifest whose `requested` equals `spec.files`, at least one entry, and every entry's file
  // with the recorded size and lower-case SHA-256. Hashes every file on every call. Never throws
  // and changes nothing on disk.
  bool isDownloaded(const ModelSpec &spec) const;

  // A stored model over `location(spec)`; checks nothing.
  StoredModel storedModel(const ModelSpec &spec) const;

  // Puts the snapshot in place and returns it. Checks the request first (safe repo, revision and
  // files, at least one file: else ModelStoreError.invalidSpec). A complete snapshot returns at
  // once with one progress report and no request. Otherwise lists the repository, chooses the
  // files (folder requests, de-duplication), refuses before any fetch a choice that cannot all be
  // placed (a path listed as a file and as a folder of another; a file or folder on disk in the
  // way, which is never removed), keeps files whose listed digest matches, fetches the rest one
  // by one into unique partial files under ".vkl-meta", checks size and SHA-256, moves each into
  // place and writes the manifest last, once every file it lists is checked in place.
  // Concurrent calls for one location in this process share one download (see
  // DownloadCoordinator). Throws ModelStoreError, the transport's and the file system's errors.
  // Thread-safe.
  StoredModel download(const ModelSpec &spec, const DownloadProgressCallback &progress = {}) const;

  // Removes from every snapshot folder of the cache (below `<cache root>/velkor-models`) the
  // partial files that killed transfers left behind, as a download does in its own snapshot
  // folder; those that a live transfer holds stay. Links are not followed. Never throws.
  void sweepStalePartials() const;

  // The revision to use: `exact` at once; for `from`, the best tag of the hub's refs listing,
  // else (hub failed or nothing fits) the best cached revision, else the lowest text unchanged.
  // Never throws.
  std::string resolveRevision(const RevisionRequirement &requirement,
                              const std::string &repo) const;
  // Revision folders of `repo` in the cache that hold a manifest (not checked), in code-point
  // order. Never throws.
  std::vector<std::string> downloadedRevisions(const std::string &repo) const;
  // The same revisions as snapshot folder paths.
  std::vector<std::string> downloadedModels(const std::string &repo) const;

  // endpoint + "/api/models/" + repo + suffix + "/tree/" + revision + "?recursive=true", the
  // suffix being $VKL_HF_REPO_SUFFIX; nothing is percent-encoded.
  std::string treeURL(const ModelSpec &spec) const;
  // endpoint + "/" + repo + suffix + "/resolve/" + revision + "/" + path.
  std::string fileURL(const ModelSpec &spec, const std::string &path) const;
  // endpoint + "/api/models/" + repo + suffix + "/refs".
  std::string refsURL(const std::string &repo) const;

private:
  StoredModel performDownload(const ModelSpec &spec,
                              const DownloadProgressCallback &progress) const;

  std::shared_ptr<ModelTransport> transport_;
  std::shared_ptr<const FileSystem> fs_;
  std::string endpoint_;
};

// One download per snapshot location within the process. Holds no lock while a download runs.
class DownloadCoordinator {
public:
  static DownloadCoordinator &shared();

  // Runs `operation` for `location`, or joins the download already running there. A caller whose
  // `files` equal the running download's waits and shares its result or error; one whose files
  // differ waits for it to end and then runs its own (never two on one location at once). The
  // entry is removed when the download ends. Thread-safe.
  StoredModel run(const std::string &location, const std::vector<std::string> &files,
                  const std::function<StoredModel()> &operation);

private:
  struct Flight {
    std::vector<std::string> files;
    std::shared_future<StoredModel> result;
  };
  std::mutex inFlightLock_;
  std::map<std::string, std::shared_ptr<Flight>> inFlight_; // guarded by inFlightLock_
};

} // namespace vkl
