#pragma once

#include "PlatformSupport/TemporaryFile.hpp"

#include <cstdint>
#include <span>
#include <string>

namespace vkl {

// A file "vkl-audio-" + UUID in the temporary folder, created exclusively with mode 0600 and
// removed when the object goes, whatever happened in between.
class TemporaryAudioFile {
public:
  // Writes `bytes` to a fresh file. Throws std::system_error when it cannot be created or written
  // (nothing is left behind then).
  explicit TemporaryAudioFile(std::span<const std::uint8_t> bytes);

  const std::string &path() const { return file_.path(); }

private:
  TemporaryFile file_;
};

} // namespace vkl
