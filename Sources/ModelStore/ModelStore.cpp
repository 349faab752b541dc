#include "ModelStore/ModelStore.hpp"

#include "ModelStore/Internal/DigestMemo.hpp"
#include "ModelStore/Internal/GitObjectId.hpp"
#include "ModelStore/Internal/Partials.hpp"
#include "ModelStore/Internal/Paths.hpp"
#include "ModelStore/Manifest.hpp"
#include "ModelStore/ModelStoreError.hpp"
#include "ModelStore/ModelTransport.hpp"
#include "PlatformSupport/RemovedOnSignal.hpp"
#include "PlatformSupport/UniqueFd.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <limits>
#include <map>
#include <set>

namespace vkl {
namespace {

constexpr std::string_view kModelsFolder = "velkor-models";
constexpr std::string_view kMetaFolder = ".vkl-meta";
constexpr std::string_view kManifestName = "manifest";
constexpr std::size_t kSHA256HexLength = 64;
// How far a body may run past its listed size before its download is stopped.
constexpr std::int64_t kOverlongSlackBytes = 512 * 1024;

bool isHexDigest(const std::string &text) {
  return text.size() == kSHA256HexLength && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

bool isValidSpec(const ModelSpec &spec) {
  return isSafeRelativePath(spec.repo) && isSafeRelativePath(spec.revision) &&
         !spec.files.empty() &&
         std::all_of(spec.files.begin(), spec.files.end(),
                     [](const std::string &file) { return isSafeRelativePath(file); });
}

std::string repoSuffix() { return hubSetting("VKL_HF_REPO_SUFFIX").value_or(""); }

// a + b, or none past the signed 64-bit range.
std::optional<std::int64_t> checkedAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum))
    return std::nullopt;
  return sum;
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

void checkEntry(const RemoteEntry &entry) {
  if (!isSafeRelativePath(entry.path) || entry.size < 0)
    throw ModelStoreError::invalidResponse("unsafe tree entry: " + entry.path);
}

// The listing entries the request names, each once, in the order first chosen.
std::vector<RemoteEntry> chooseFiles(const std::vector<std::string> &files,
                                     const std::vector<RemoteEntry> &listing,
                                     const std::string &repo) {
  std::vector<RemoteEntry> chosen;
  std::set<std::string> chosenPaths;
  auto add = [&](const RemoteEntry &entry) {
    checkEntry(entry);
    if (chosenPaths.insert(entry.path).second)
      chosen.push_back(entry);
  };
  for (const std::string &request : files) {
    bool matched = false;
    if (!request.empty() && request.back() == '/') {
      const std::string folder = request.substr(0, request.size() - 1);
      for (const RemoteEntry &entry : listing) {
        if (entry.path == folder || entry.path.rfind(request, 0) == 0) {
          add(entry);
          matched = true;
        }
      }
    } else {
      const auto it = std::find_if(listing.begin(), listing.end(),
                                   [&](const RemoteEntry &entry) { return entry.path == request; });
      if (it != listing.end()) {
        add(*it);
        matched = true;
      }
    }
    if (!matched)
      throw ModelStoreError::notInRepo(repo + "/" + request);
  }
  return chosen;
}

// Each proper prefix of a "/"-separated path ("a/b/c" gives "a" and "a/b").
std::vector<std::string_view> folderPrefixes(std::string_view path) {
  std::vector<std::string_view> prefixes;
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
       slash = path.find('/', slash + 1))
    prefixes.push_back(path.substr(0, slash));
  return prefixes;
}

// A listed path without the final "/" that names a folder whatever type the listing gives it.
std::string_view withoutFinalSlash(std::string_view path) {
  if (path.ends_with('/'))
    path.remove_suffix(1);
  return path;
}

// Refuses chosen entries that cannot all be files at once: a path listed as a file that another
// entry needs as its folder, or that names a folder by its final "/". Placing them would replace
// the folder with the file or fail half way.
void checkFilesAndFolders(const std::vector<RemoteEntry> &chosen) {
  std::map<std::string_view, std::string_view> files; // the path as a file → as listed
  for (const RemoteEntry &entry : chosen)
    files.emplace(withoutFinalSlash(entry.path), entry.path);
  for (const RemoteEntry &entry : chosen)
    for (const std::string_view folder : folderPrefixes(withoutFinalSlash(entry.path)))
      if (const auto file = files.find(folder); file != files.end())
        throw ModelStoreError::invalidResponse(
            "conflicting tree entries: " + std::string(file->second) +
            " is listed as a file and as the folder of " + entry.path);
  for (const RemoteEntry &entry : chosen)
    if (entry.path.ends_with('/'))
      throw ModelStoreError::invalidResponse("conflicting tree entries: " + entry.path +
                                             " is listed as a file and as a folder");
}

// Removes a partial file on every path out of a fetch unless it was moved into place, and so
// does a signal that ends the process first.
class PartialFile {
public:
  PartialFile(const FileSystem &fs, std::string path)
      : fs_(fs), path_(std::move(path)), listed_(path_) {}
  ~PartialFile() {
    if (!path_.empty())
      fs_.remove(path_);
  }
  PartialFile(const PartialFile &) = delete;
  PartialFile &operator=(const PartialFile &) = delete;
  const std::string &path() const { return path_; }
  void release() {
    path_.clear();
    listed_.release();
  }

private:
  const FileSystem &fs_;
  std::string path_;
  RemovedOnSignal listed_;
};

} // namespace

double DownloadProgress::fraction() const {
  if (totalBytes >= 1)
    return std::min(1.0, static_cast<double>(completedBytes) / static_cast<double>(totalBytes));
  return completedBytes > 0 ? 1.0 : 0.0;
}

ModelStore::ModelStore(std::shared_ptr<ModelTransport> transport,
                       std::shared_ptr<const FileSystem> fs, std::string endpoint)
    : transport_(std::move(transport)), fs_(std::move(fs)), endpoint_(std::move(endpoint)) {}

ModelStore::ModelStore(std::optional<std::string> cacheRoot, std::string endpoint)
    : ModelStore(platformTransport(), std::make_shared<FoundationFileSystem>(std::move(cacheRoot)),
                 std::move(endpoint)) {}

ModelStore ModelStore::platformDefault(std::optional<std::string> cacheRoot) {
  return ModelStore(std::move(cacheRoot), defaultHubBase());
}

std::shared_ptr<ModelTransport> ModelStore::platformTransport() {
  return std::make_shared<FoundationTransport>();
}

std::string ModelStore::treeURL(const ModelSpec &spec) const {
  return endpoint_ + "/api/models/" + store::percentEncodedPath(spec.repo + repoSuffix()) +
         "/tree/" + store::percentEncodedPath(spec.revision) + "?recursive=true";
}

std::string ModelStore::fileURL(const ModelSpec &spec, const std::string &path) const {
  return endpoint_ + "/" + store::percentEncodedPath(spec.repo + repoSuffix()) + "/resolve/" +
         store::percentEncodedPath(spec.revision) + "/" + store::percentEncodedPath(path);
}

std::string ModelStore::refsURL(const std::string &repo) const {
  return endpoint_ + "/api/models/" + store::percentEncodedPath(repo + repoSuffix()) + "/refs";
}

std::string ModelStore::location(const ModelSpec &spec) const {
  // An empty folder text (a C host passing "") would put the snapshot in the working directory.
  if (spec.cacheDirectory && !spec.cacheDirectory->empty())
    return *spec.cacheDirectory;
  return store::joinPath({fs_->defaultCacheRoot(), kModelsFolder, spec.repo, spec.revision});
}

bool ModelStore::isDownloaded(const ModelSpec &spec) const {
  if (!isSafeRelativePath(spec.repo) || !isSafeRelativePath(spec.revision))
    return false;
  if (spec.files.empty() ||
      !std::all_of(spec.files.begin(), spec.files.end(),
                   [](const std::string &file) { return isSafeRelativePath(file); }))
    return false;
  const std::string loc = location(spec);
  try {
    const FileBytes bytes = fs_->read(store::joinPath({loc, kMetaFolder, kManifestName}));
    const std::optional<Manifest> manifest = Manifest::parse(std::span(bytes));
    if (!manifest || manifest->requested != spec.files || manifest->entries.empty())
      return false;
    for (const Manifest::Entry &entry : manifest->entries) {
      if (!isSafeRelativePath(entry.path) || entry.size < 0 || !isHexDigest(entry.sha256))
        return false;
      const FileDigest found = fs_->digest(store::joinPath({loc, entry.path}));
      if (found.size != entry.size || found.sha256 != entry.sha256)
        return false;
    }
    return true;
  } catch (...) {
    return false;
  }
}

StoredModel ModelStore::storedModel(const ModelSpec &spec) const {
  return StoredModel(location(spec), fs_);
}

StoredModel ModelStore::download(const ModelSpec &spec,
                                 const DownloadProgressCallback &progress) const {
  if (!isValidSpec(spec))
    throw ModelStoreError::invalidSpec();
  const ModelStore copy = *this;
  return DownloadCoordinator::shared().run(location(spec), spec.files, [&copy, &spec, &progress] {
    return copy.performDownload(spec, progress);
  });
}

namespace {

struct FetchContext {
  const ModelStore &store;
  const FileSystem &fs;
  ModelTransport &transport;
  const ModelSpec &spec;
  std::string location;
};

// Refuses, before anything is fetched, an entry that what is already in the snapshot folder
// leaves no place for: a file where one of its folders goes, or a folder where it goes. Neither
// is removed, since either may hold another request's files.
void checkPlaces(const FetchContext &context, const std::vector<RemoteEntry> &chosen) {
  const FileSystem &fs = context.fs;
  for (const RemoteEntry &entry : chosen) {
    for (const std::string_view folder : folderPrefixes(entry.path)) {
      const std::string path = store::joinPath({context.location, folder});
      if (fs.exists(path) && !fs.isDirectory(path))
        throw ModelStoreError::io("cannot place " + entry.path + ": " + path +
                                  " is a file, not a folder");
    }
    const std::string destination = store::joinPath({context.location, entry.path});
    if (fs.isDirectory(destination))
      throw ModelStoreError::io("cannot place " + entry.path + ": " + destination + " is a folder");
  }
}

// Fetches one file through a partial of its own and returns its SHA-256.
std::string fetchFile(const FetchContext &context, const RemoteEntry &entry,
                      const ByteProgress &onBytes) {
  const FileSystem &fs = context.fs;
  const std::string destination = store::joinPath({context.location, entry.path});
  const std::string partialName =
      store::joinPath({context.location, kMetaFolder, entry.path + ".part"});
  fs.makeDirectory(store::parentFolder(destination));
  fs.makeDirectory(store::parentFolder(partialName));
  // Another process may fetch the same snapshot: each fetch writes a partial of its own, so
  // neither can move the other's half-written file into place. Its unique name is all that is
  // needed: a transport renames the finished body onto the name, and a rename that replaces a
  // file, even an empty one, makes ext4 start writing the whole body to disk before it returns,
  // which stalls the transfer. So the placeholder goes before the body comes.
  PartialFile partial(fs, fs.createUniqueFile(partialName + "-"));
  fs.remove(partial.path());
  // A body far longer than its listing is stopped as it arrives, so a server cannot fill the
  // disk before the size check below; one only a little too long arrives whole and that check
  // names its size.
  const ByteProgress bounded = [&](std::int64_t bytes) {
    if (bytes - entry.size > kOverlongSlackBytes)
      throw ModelStoreError::integrityCheckFailed(entry.path + ": more than " +
                                                  std::to_string(entry.size) + " bytes");
    if (onBytes)
      onBytes(bytes);
  };
  const std::optional<std::string> streamed = context.transport.downloadWithDigest(
      context.store.fileURL(context.spec, entry.path), partial.path(), bounded);
  const std::optional<std::int64_t> size = fs.size(partial.path());
  if (!size || *size != entry.size)
    throw ModelStoreError::integrityCheckFailed(
        entry.path + ": size " + (size ? std::to_string(*size) : std::string("missing")) +
        " != " + std::to_string(entry.size));
  // A digest taken while the body was written saves reading the file again.
  const std::string sha256 = streamed ? *streamed : fs.digest(partial.path()).sha256;
  if (entry.sha256 && *entry.sha256 != sha256)
    throw ModelStoreError::integrityCheckFailed(entry.path + ": sha256 mismatch");
  // A file without a large-file digest still has its git object id to be checked against.
  if (!entry.sha256 && entry.gitObjectId && store::isGitObjectId(*entry.gitObjectId)) {
    const std::optional<std::string> oid = store::gitBlobObjectId(partial.path());
    if (!oid || !equalIgnoringCase(*oid, *entry.gitObjectId))
      throw ModelStoreError::integrityCheckFailed(entry.path + ": git object id mismatch");
  }
  // Opened before the move, so what is remembered below is the file this fetch placed.
  const UniqueFd placed(::open(partial.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  fs.move(partial.path(), destination);
  partial.release();
  // Its bytes were hashed as they arrived: checking it again before the manifest is written
  // costs a look at the file, not a second read, unless it changes meanwhile.
  if (placed.valid())
    store::rememberDigest(placed.get(), destination, {entry.size, sha256});
  return sha256;
}

// The manifest promises every file it lists: each is checked in place, with its size and
// digest, before the manifest is written.
void checkPlaced(const FetchContext &context, const std::vector<Manifest::Entry> &entries) {
  for (const Manifest::Entry &entry : entries) {
    const std::string path = store::joinPath({context.location, entry.path});
    if (!context.fs.exists(path))
      throw ModelStoreError::integrityCheckFailed(entry.path + ": " + path +
                                                  " is gone before the snapshot was complete");
    const FileDigest found = context.fs.digest(path);
    if (found.size != entry.size)
      throw ModelStoreError::integrityCheckFailed(entry.path + ": size " +
                                                  std::to_string(found.size) +
                                                  " != " + std::to_string(entry.size));
    if (found.sha256 != entry.sha256)
      throw ModelStoreError::integrityCheckFailed(entry.path + ": sha256 mismatch");
  }
}

std::vector<Manifest::Entry> fetchAll(const FetchContext &context,
                                      const std::vector<RemoteEntry> &chosen,
                                      const DownloadProgressCallback &progress) {
  std::int64_t total = 0;
  for (const RemoteEntry &entry : chosen) {
    const std::optional<std::int64_t> sum = checkedAdd(total, entry.size);
    if (!sum)
      throw ModelStoreError::invalidResponse(
          "listed file sizes add up to more than " +
          std::to_string(std::numeric_limits<std::int64_t>::max()) + " bytes");
    total = *sum;
  }
  auto report = [&](std::int64_t completed) {
    if (progress)
      progress(DownloadProgress{completed, total});
  };
  std::int64_t completed = 0;
  report(0);
  std::vector<Manifest::Entry> entries;
  for (const RemoteEntry &entry : chosen) {
    const std::string destination = store::joinPath({context.location, entry.path});
    bool keep = false;
    if (entry.sha256 && context.fs.exists(destination)) {
      try {
        keep = context.fs.digest(destination).sha256 == *entry.sha256;
      } catch (...) {
        keep = false; // an unreadable file is fetched again
      }
    }
    if (keep) {
      entries.push_back({entry.path, entry.size, *entry.sha256});
      completed += entry.size;
      report(completed);
      continue;
    }
    const std::int64_t before = completed;
    const std::string sha256 = fetchFile(context, entry, [&](std::int64_t bytes) {
      report(std::min(total, before + std::min(bytes, entry.size)));
    });
    completed += context.fs.size(destination).value_or(entry.size);
    entries.push_back({entry.path, entry.size, sha256});
    report(completed);
  }
  return entries;
}

} // namespace

StoredModel ModelStore::performDownload(const ModelSpec &spec,
                                        const DownloadProgressCallback &progress) const {
  const std::string loc = location(spec);
  fs_->makeDirectory(loc);
  const std::string manifestPath = store::joinPath({loc, kMetaFolder, kManifestName});
  // What killed transfers left behind goes now, whatever this download then fetches.
  store::sweepStalePartials(store::joinPath({loc, kMetaFolder}));
  if (isDownloaded(spec)) {
    try {
      const FileBytes bytes = fs_->read(manifestPath);
      if (const std::optional<Manifest> manifest = Manifest::parse(std::span(bytes))) {
        std::optional<std::int64_t> total = 0;
        for (const Manifest::Entry &entry : manifest->entries)
          total = total ? checkedAdd(*total, entry.size) : std::nullopt;
        if (total && progress)
          progress(DownloadProgress{*total, *total});
      }
    } catch (...) {
      // The snapshot is complete; a manifest that vanished since only costs the report.
    }
    return storedModel(spec);
  }

  const std::vector<RemoteEntry> listing = transport_->tree(treeURL(spec));
  const std::vector<RemoteEntry> chosen = chooseFiles(spec.files, listing, spec.repo);
  checkFilesAndFolders(chosen);
  const FetchContext context{*this, *fs_, *transport_, spec, loc};
  checkPlaces(context, chosen);
  std::vector<Manifest::Entry> entries;
  try {
    entries = fetchAll(context, chosen, progress);
  } catch (...) {
    transport_->finishDownloads();
    throw;
  }
  transport_->finishDownloads();
  checkPlaced(context, entries);

  fs_->makeDirectory(store::parentFolder(manifestPath));
  const std::string text = Manifest{spec.files, entries}.serialized();
  fs_->write(manifestPath,
             std::span(reinterpret_cast<const std::uint8_t *>(text.data()), text.size()));
  return storedModel(spec);
}

std::string ModelStore::resolveRevision(const RevisionRequirement &requirement,
                                        const std::string &repo) const {
  if (requirement.kind() == RevisionRequirement::Kind::exact)
    return requirement.text();
  try {
    if (std::optional<std::string> best = requirement.bestMatch(transport_->tags(refsURL(repo))))
      return *best;
  } catch (...) {
    // An unreachable or failing hub falls back to what the cache holds, silently.
  }
  if (std::optional<std::string> best = requirement.bestMatch(downloadedRevisions(repo)))
    return *best;
  return requirement.text();
}

std::vector<std::string> ModelStore::downloadedRevisions(const std::string &repo) const {
  const std::string base = store::joinPath({fs_->defaultCacheRoot(), kModelsFolder, repo});
  std::vector<std::string> names;
  for (const std::string &name : fs_->listDirectory(base)) {
    if (fs_->exists(store::joinPath({base, name, kMetaFolder, kManifestName})))
      names.push_back(name);
  }
  // std::string compares bytes, which orders UTF-8 by code point.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> ModelStore::downloadedModels(const std::string &repo) const {
  const std::string base = store::joinPath({fs_->defaultCacheRoot(), kModelsFolder, repo});
  std::vector<std::string> paths;
  for (const std::string &name : downloadedRevisions(repo))
    paths.push_back(store::joinPath({base, name}));
  return paths;
}

void ModelStore::sweepStalePartials() const {
  namespace stdfs = std::filesystem;
  std::error_code error;
  const stdfs::path models = store::joinPath({fs_->defaultCacheRoot(), kModelsFolder});
  stdfs::recursive_directory_iterator it(models, stdfs::directory_options::skip_permission_denied,
                                         error);
  if (error)
    return;
  for (const stdfs::recursive_directory_iterator end; it != end; it.increment(error)) {
    if (error)
      return;
    // Folders below a snapshot are its model's: only the snapshot's meta folder is looked into.
    if (it->is_symlink(error) || !it->is_directory(error))
      continue;
    const stdfs::path meta = it->path() / kMetaFolder;
    if (stdfs::is_directory(stdfs::symlink_status(meta, error))) {
      store::sweepStalePartials(meta.string());
      it.disable_recursion_pending();
    }
  }
}

DownloadCoordinator &DownloadCoordinator::shared() {
  static DownloadCoordinator coordinator;
  return coordinator;
}

StoredModel DownloadCoordinator::run(const std::string &location,
                                     const std::vector<std::string> &files,
                                     const std::function<StoredModel()> &operation) {
  while (true) {
    std::shared_ptr<Flight> running;
    std::promise<StoredModel> promise;
    {
      std::lock_guard guard(inFlightLock_);
      if (auto it = inFlight_.find(location); it != inFlight_.end()) {
        running = it->second;
      } else {
        auto flight = std::make_shared<Flight>();
        flight->files = files;
        flight->result = promise.get_future().share();
        inFlight_.emplace(location, flight);
      }
    }
    if (running) {
      if (running->files == files)
        return running->result.get();
      // Its files may not be ours: wait for it to end, then run our own.
      running->result.wait();
      continue;
    }
    auto finish = [&] {
      std::lock_guard guard(inFlightLock_);
      inFlight_.erase(location);
    };
    try {
      StoredModel result = operation();
      finish();
      promise.set_value(result);
      return result;
    } catch (...) {
      finish();
      promise.set_exception(std::current_exception());
      throw;
    }
  }
}

} // namespace vkl
