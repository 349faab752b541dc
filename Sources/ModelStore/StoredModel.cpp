/*
 * Resolves names against one root path and reads or checks them through a shared file system.
 * Names pass through path first, and no result is kept between calls.
 */
#include "ModelStore/StoredModel.hpp"

#include "ModelStore/Internal/Paths.hpp"
#include "ModelStore/ModelStoreError.hpp"
#include "PlatformSupport/UTF8.hpp"

namespace vkl {

StoredModel::StoredModel(std::string rootPath, std::shared_ptr<const FileSystem> fileSystem)
    : rootPath_(std::move(rootPath)), fileSystem_(std::move(fileSystem)) {}

StoredModel StoredModel::platformLocal(std::string rootPath) {
  return StoredModel(std::move(rootPath), std::make_shared<FoundationFileSystem>());
}

std::string StoredModel::path(const std::string &name) const {
  return store::joinPath({rootPath_, name});
}

bool StoredModel::exists(const std::string &name) const { return fileSystem_->exists(path(name)); }

FileBytes StoredModel::read(const std::string &name) const { return fileSystem_->read(path(name)); }

std::string StoredModel::readString(const std::string &name) const {
  const FileBytes bytes = read(name);
  // The bytes are copied into the string unchanged and checked afterwards, so nothing is repaired
  // or replaced.
  std::string text(bytes.begin(), bytes.end());
  if (!isValidUTF8(text))
    throw ModelStoreError::io(name + " is not valid UTF-8");
  return text;
}

void StoredModel::requireFiles(const std::vector<std::string> &files) const {
  for (const std::string &file : files) {
    std::string name = file;
    // The empty check comes first because back() needs at least one character. One slash goes at
    // most: "voices/" is looked up as "voices", "a//" as "a/".
    if (!name.empty() && name.back() == '/')
      name.pop_back();
    const std::string full = path(name);
    if (!fileSystem_->exists(full))
      throw ModelStoreError::localFileMissing(full);
  }
}

} // namespace vkl
