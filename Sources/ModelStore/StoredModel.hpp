#pragma once

#include "ModelStore/FileSystem.hpp"

#include <memory>
#include <string>
#include <vector>

namespace vkl {

// A snapshot folder handed from the store to a model: a root path and the file system to read it
// through. A value; copies share the (stateless) file system. All members are thread-safe.
class StoredModel {
public:
  StoredModel(std::string rootPath, std::shared_ptr<const FileSystem> fileSystem);

  // A stored model over `rootPath` read through a FoundationFileSystem without a cache root.
  static StoredModel platformLocal(std::string rootPath);

  const std::string &rootPath() const noexcept { return rootPath_; }
  const std::shared_ptr<const FileSystem> &fileSystem() const noexcept { return fileSystem_; }

  // The full path of `name` inside the snapshot: root and name joined by exactly one "/" (none
  // added when the root ends in "/"); an empty root gives the name, an empty name the root.
  std::string path(const std::string &name) const;
  bool exists(const std::string &name) const;
  // The whole file; the file system's failure propagates.
  FileBytes read(const std::string &name) const;
  // The file as text. Throws ModelStoreError.io "<name> is not valid UTF-8" (the name as passed)
  // for bytes that are not UTF-8; a read failure propagates.
  std::string readString(const std::string &name) const;
  // Succeeds when every listed file or folder (one final "/" dropped) exists; otherwise throws
  // ModelStoreError.localFileMissing with the full path of the first missing one.
  void requireFiles(const std::vector<std::string> &files) const;

  bool operator==(const StoredModel &other) const {
    return rootPath_ == other.rootPath_ && fileSystem_ == other.fileSystem_;
  }

private:
  std::string rootPath_;
  std::shared_ptr<const FileSystem> fileSystem_;
};

} // namespace vkl
