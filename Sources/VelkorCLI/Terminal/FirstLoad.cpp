/*
 * Remembers through empty marker files which models have already run, so that label can drop its
 * first-time note. label and remember both take the path from marker, which keeps them in
 * agreement.
 */
#include "VelkorCLI/Terminal/FirstLoad.hpp"

#include "PlatformSupport/TemporaryFile.hpp"
#include "VelkorCLI/Catalog/Manifest.hpp"

#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace vkl {

std::string FirstLoad::marker(const std::string &id) {
  std::string revision = "unknown";
  // With the revision in the file name, a new catalog revision has no marker yet and the note
  // returns.
  if (auto model = catalog::Manifest::shared().model(id); model && model->weights.revision)
    revision = *model->weights.revision;
  return userCachesFolder(CachesFallback::temporaryFolder) + "/velkor/loaded/" + id + "-" +
         revision;
}

std::string FirstLoad::label(const std::string &id) {
  std::error_code error;
  // The error_code overload reports a failed lookup as false, which selects the longer label
  // instead of throwing.
  if (std::filesystem::exists(marker(id), error))
    return "loading " + id;
  return "loading " + id + ", slower the first time on this machine";
}

void FirstLoad::remember(const std::string &id) {
  try {
    const std::filesystem::path path = marker(id);
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    // Without O_EXCL an existing marker opens normally, so repeated calls are harmless.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0)
      ::close(fd);
  } catch (...) {
    // A marker that cannot be written only brings the note back next time.
  }
}

} // namespace vkl
