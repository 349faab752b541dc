#pragma once

#include "MLRuntime/Internal/Mil.hpp"
#include "MLRuntime/Internal/Tensor.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>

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

// Resolves BLOBFILE values against the model folder, mapping each weight file once: checks the
// path stays in the folder, the blob's type code and size against the declared type, and decodes
// the elements (fp32 in place, fp16/bf16 widened, integers and sub-byte types to int32).
class BlobLoader {
public:
  explicit BlobLoader(std::filesystem::path folder) : folder_(std::move(folder)) {}
  // The value of `BLOBFILE(path, offset)` declared `type`. Throws ModelError: io, invalidModel,
  // unsupported (a path outside @model_path, a dtype the runtime cannot hold).
  Tensor operator()(const std::string &path, uint64_t offset, const mil::Type &type);

private:
  static Tensor convert(const WeightFile::Blob &blob, mil::DType dtype, const Shape &shape,
                        int64_t n, const std::shared_ptr<const WeightFile> &file,
                        const std::string &ref);
  std::filesystem::path folder_;
  std::unordered_map<std::string, std::shared_ptr<const WeightFile>> files_;
};

} // namespace vkl::mlrt
