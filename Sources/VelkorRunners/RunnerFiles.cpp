/*
 * Writes a run's output through a temporary file beside the target and resolves the --transcript
 * argument to a path. Both rely on an owning temporary file: keep() releases the placed output,
 * while the standard input copy stays owned by its TranscriptInput.
 */
#include "VelkorRunners/RunnerFiles.hpp"

#include "PlatformSupport/TemporaryFile.hpp"
#include "VelkorCLI/Execution/Destination.hpp"
#include "VelkorCLI/Execution/ModelRunner.hpp"
#include "VelkorClipping/TranscriptFile.hpp"

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace vkl::runners {

namespace fs = std::filesystem;

std::string writeOutput(const std::string &path, std::string_view text, bool force) {
  const fs::path target = fs::absolute(path);
  const std::string folder = target.parent_path().string();
  const std::string name = "." + target.filename().string() + "-";
  try {
    TemporaryFile pending([&] { return folder + "/" + randomFileName(name, ".tmp"); }, 0644);
    pending.write({reinterpret_cast<const std::uint8_t *>(text.data()), text.size()});
    // Closed before it is placed, because a delayed write error may surface only here, with errno
    // naming it.
    if (pending.close() != 0)
      throw std::system_error(errno, std::generic_category(), target.string());
    const std::string written = Destination::place(pending.path(), target.string(), force);
    pending.keep();
    return written;
  } catch (const TemporaryFileError &error) {
    throw std::system_error(error.code(), target.string());
  }
}

TranscriptInput::TranscriptInput(const RunArguments &arguments) {
  const std::optional<std::string> option = arguments.value("transcript");
  if (!option)
    return;
  if (*option != "-") {
    path_ = TranscriptFile::url(*option);
    return;
  }
  copy_ = TranscriptFile::copyOfStandardInput();
  path_ = copy_->path();
}

// Defined here, where TemporaryFile is complete; the header only forward-declares it, and
// unique_ptr needs the full type to delete it.
TranscriptInput::~TranscriptInput() = default;

} // namespace vkl::runners
