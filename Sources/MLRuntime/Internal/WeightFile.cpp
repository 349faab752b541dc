#include "MLRuntime/Internal/WeightFile.hpp"

#include "MLRuntime/ModelError.hpp"

#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vkl::mlrt {

namespace {

constexpr uint64_t kHeaderBytes = 64;
constexpr uint64_t kMetadataBytes = 64;
constexpr uint32_t kStorageVersion = 2;
constexpr uint32_t kSentinel = 0xDEADBEEFu;

uint32_t readU32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t readU64(const uint8_t *p) { return uint64_t(readU32(p)) | uint64_t(readU32(p + 4)) << 32; }

} // namespace

std::shared_ptr<const WeightFile> WeightFile::open(const std::filesystem::path &path,
                                                   const std::string &displayName) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    throw ModelError(ModelError::Kind::io,
                     "cannot open weight file " + displayName + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw ModelError(ModelError::Kind::io, "weight file " + displayName + " is not a regular file");
  }
  std::shared_ptr<WeightFile> file(new WeightFile());
  file->name_ = displayName;
  file->size_ = static_cast<uint64_t>(st.st_size);
  if (file->size_ < kHeaderBytes) {
    ::close(fd);
    throw ModelError(ModelError::Kind::invalidModel, "weight file " + displayName + " is " +
                                                         std::to_string(file->size_) +
                                                         " bytes, shorter than its 64-byte header");
  }
  void *map = ::mmap(nullptr, file->size_, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED)
    throw ModelError(ModelError::Kind::io,
                     "cannot map weight file " + displayName + ": " + std::strerror(errno));
  file->base_ = static_cast<const uint8_t *>(map);
  const uint32_t version = readU32(file->base_ + 4);
  if (version != kStorageVersion)
    throw ModelError(ModelError::Kind::invalidModel, "weight file " + displayName +
                                                         " has storage version " +
                                                         std::to_string(version) + ", expected 2");
  return file;
}

WeightFile::~WeightFile() {
  if (base_)
    ::munmap(const_cast<uint8_t *>(base_), size_);
}

WeightFile::Blob WeightFile::blob(uint64_t metadataOffset) const {
  const std::string at = "weight file " + name_ + " offset " + std::to_string(metadataOffset);
  if (metadataOffset < kHeaderBytes || metadataOffset > size_ ||
      size_ - metadataOffset < kMetadataBytes)
    throw ModelError(ModelError::Kind::invalidModel, at + ": no blob record there (the file is " +
                                                         std::to_string(size_) + " bytes)");
  const uint8_t *record = base_ + metadataOffset;
  const uint32_t sentinel = readU32(record);
  if (sentinel != kSentinel) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", sentinel);
    throw ModelError(ModelError::Kind::invalidModel,
                     at + ": invalid sentinel " + hex + " in blob metadata, expected 0xDEADBEEF");
  }
  Blob b;
  b.dataTypeCode = readU32(record + 4);
  b.sizeInBytes = readU64(record + 8);
  const uint64_t dataOffset = readU64(record + 16);
  if (dataOffset > size_ || b.sizeInBytes > size_ - dataOffset)
    throw ModelError(ModelError::Kind::invalidModel,
                     at + ": data of " + std::to_string(b.sizeInBytes) + " bytes at offset " +
                         std::to_string(dataOffset) + " runs past the end of the file (" +
                         std::to_string(size_) + " bytes)");
  b.data = base_ + dataOffset;
  return b;
}

} // namespace vkl::mlrt
