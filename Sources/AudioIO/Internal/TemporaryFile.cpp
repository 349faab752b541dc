/*
 * Puts a block of bytes into a uniquely named file and closes it during construction, so a failed
 * close reaches the caller as an exception.
 */
#include "AudioIO/Internal/TemporaryFile.hpp"

#include <cerrno>

namespace vkl {

namespace {

constexpr const char *kPrefix = "vkl-audio-";

std::string nextAudioPath() {
  std::string folder = temporaryFolder();
  if (folder.back() != '/')
    folder += '/';
  return folder + kPrefix + randomUUID();
}

} // namespace

TemporaryAudioFile::TemporaryAudioFile(std::span<const std::uint8_t> bytes) : file_(nextAudioPath) {
  file_.write(bytes);
  if (file_.close() != 0)
    throw TemporaryFileError(errno, file_.path());
}

} // namespace vkl
