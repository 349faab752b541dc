#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

namespace vkl::lm {

// A regular file mapped read-only for the object's life. Move-only.
class MappedFile {
public:
  // Throws DecoderLoadError (unreadable) naming the file when it is missing, not a regular file
  // or cannot be mapped.
  explicit MappedFile(const std::filesystem::path &path);
  ~MappedFile();
  MappedFile(MappedFile &&other) noexcept;
  MappedFile &operator=(MappedFile &&) = delete;
  MappedFile(const MappedFile &) = delete;

  std::span<const uint8_t> bytes() const { return {data_, size_}; }

private:
  const uint8_t *data_ = nullptr;
  size_t size_ = 0;
};

} // namespace vkl::lm
