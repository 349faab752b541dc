#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace vkl::mlrt {

// A memory-mapped weight blob file (MILBlob storage, version 2).
class WeightFile {
public:
  struct Blob {
    uint32_t dataTypeCode = 0;
    const uint8_t *data = nullptr;
    uint64_t sizeInBytes = 0;
  };

  // Maps `path` and checks its header. Throws ModelError: io (cannot open or map),
  // invalidModel (shorter than a header, wrong version).
  static std::shared_ptr<const WeightFile> open(const std::filesystem::path &path,
                                                const std::string &displayName);
  ~WeightFile();

  // The blob whose metadata record starts at `metadataOffset`. Throws ModelError(invalidModel)
  // naming the offset when the record or its data lie outside the file or the sentinel is wrong.
  Blob blob(uint64_t metadataOffset) const;
  uint64_t size() const { return size_; }

private:
  WeightFile() = default;
  std::string name_;
  const uint8_t *base_ = nullptr;
  uint64_t size_ = 0;
};

} // namespace vkl::mlrt
