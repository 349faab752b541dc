#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vkl {

// A file "vkl-audio-" + UUID in $TMPDIR (else /tmp), created exclusively with mode 0600 and
// removed when the object goes, whatever happened in between.
class TemporaryAudioFile {
public:
  // Writes `bytes` to a fresh file. Throws std::system_error when it cannot be created or written
  // (nothing is left behind then).
  explicit TemporaryAudioFile(std::span<const std::uint8_t> bytes);
  ~TemporaryAudioFile();
  TemporaryAudioFile(const TemporaryAudioFile &) = delete;
  TemporaryAudioFile &operator=(const TemporaryAudioFile &) = delete;

  const std::string &path() const { return path_; }

private:
  std::string path_;
};

// A random (version 4) UUID in upper-case hexadecimal with hyphens.
std::string makeUUID();

// The folder for temporary files: $TMPDIR when set and not empty, else /tmp.
std::string temporaryFolder();

} // namespace vkl
