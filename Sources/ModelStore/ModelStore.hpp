#pragma once

#include "ModelStore/FileSystem.hpp"
#include "ModelStore/ModelSpec.hpp"
#include "ModelStore/StoredModel.hpp"

#include <memory>
#include <optional>
#include <string>

namespace vkl {

class ModelTransport;

// The model store: the hub transport, the file system (which also gives the cache root) and the
// hub base URL without a trailing "/". A value; copies share the transport and file system.
//
// Cache layout: `<cache root>/velkor-models/<repo>/<revision>/` holds the model files at their
// repository paths, and `.vkl-meta/manifest` inside it records a finished snapshot.
class ModelStore {
public:
  ModelStore(std::shared_ptr<ModelTransport> transport, std::shared_ptr<const FileSystem> fs,
             std::string endpoint);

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

private:
  std::shared_ptr<ModelTransport> transport_;
  std::shared_ptr<const FileSystem> fs_;
  std::string endpoint_;
};

} // namespace vkl
