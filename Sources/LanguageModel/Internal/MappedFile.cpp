/*
 * Maps a whole regular file read-only and unmaps it when the owner goes. The descriptor is closed
 * within the constructor, since a mapping outlives it.
 */
#include "LanguageModel/Internal/MappedFile.hpp"

#include "LanguageModel/DecoderLoadError.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace vkl::lm {

MappedFile::MappedFile(const std::filesystem::path &path) {
  const auto fail = [&](const std::string &why) {
    throw DecoderLoadError(DecoderLoadError::Kind::unreadable,
                           path.filename().string() + ": " + why);
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    fail(std::strerror(errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    fail("not a regular file");
  }
  size_ = static_cast<size_t>(info.st_size);
  // mmap refuses a length of zero, so an empty file keeps a null pointer and yields an empty span.
  if (size_ > 0) {
    void *map = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    // Saved at once, because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (map == MAP_FAILED)
      fail(std::strerror(error));
    data_ = static_cast<const uint8_t *>(map);
  } else {
    ::close(fd);
  }
}

MappedFile::~MappedFile() {
  if (data_)
    ::munmap(const_cast<uint8_t *>(data_), size_);
}

// Leaves the source null and empty, so that its destructor does not unmap the range a second time.
MappedFile::MappedFile(MappedFile &&other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

} // namespace vkl::lm
