#pragma once

#include "PlatformSupport/RemovedOnSignal.hpp"
#include "PlatformSupport/UniqueFd.hpp"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <system_error>

namespace vkl {

// The folder for temporary files: $TMPDIR when set and not empty, else /tmp. Any thread.
std::string temporaryFolder();

// A random (version 4) UUID in upper-case hexadecimal with hyphens. Throws std::system_error when
// the system has no randomness to give. Any thread.
std::string randomUUID();

// `prefix` followed by six random letters and digits and `suffix`, as mkstemps(3) names them.
std::string randomFileName(const std::string &prefix, const std::string &suffix = "");

// Why a temporary file could not be made or written: the errno value and the path tried.
class TemporaryFileError : public std::system_error {
public:
  TemporaryFileError(int error, std::string path)
      : std::system_error(error, std::generic_category(), path), path(std::move(path)) {}
  const std::string path;
};

// A new file, created exclusively (O_CREAT|O_EXCL, mode 0600 unless another is given; the umask
// applies) at the first free path that `nextPath` gives, and removed when the object goes unless it
// is kept; until then a signal that ends the process removes it too (RemovedOnSignal). One thread
// at a time.
class TemporaryFile {
public:
  // How many taken paths are tried before giving up with EEXIST.
  static constexpr int createAttempts = 8;

  // Throws TemporaryFileError for a path that cannot be created (EEXIST once every attempt
  // found its path taken).
  explicit TemporaryFile(const std::function<std::string()> &nextPath, unsigned mode = 0600);
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile &) = delete;
  TemporaryFile &operator=(const TemporaryFile &) = delete;

  const std::string &path() const { return path_; }
  int fd() const { return fd_.get(); }
  // Writes every byte, retrying short writes; throws TemporaryFileError (the file stays owned,
  // so it is still removed).
  void write(std::span<const std::uint8_t> bytes);
  // Closes the descriptor now; returns close(2)'s result.
  int close() { return fd_.close(); }
  // Leaves the file in place when the object goes, also on a signal; returns its path. Keep it
  // once it is whole under the name it keeps.
  std::string keep();

private:
  std::string path_;
  UniqueFd fd_;
  bool kept_ = false;
  RemovedOnSignal listed_;
};

// Makes a new folder readable by its owner only (mkdtemp, mode 0700) from `pattern`, which ends
// in "XXXXXX" and comes back filled in, and lists it for a signal that ends the process. Removing
// it is the caller's; dropping the entry only unlists it. Throws TemporaryFileError.
RemovedOnSignal makePrivateFolder(std::string &pattern);

// The user's Caches folder: $XDG_CACHE_HOME when it is an absolute path, else $HOME + "/.cache"
// when HOME is set and not empty. Where neither says, the model store uses the home folder of
// the password database + "/.cache" (`homeCache`), while first-load markers use the temporary
// folder (`temporaryFolder`). Never throws.
enum class CachesFallback { homeCache, temporaryFolder };
std::string userCachesFolder(CachesFallback fallback);

} // namespace vkl
