/*
 * Finds the fonts folder by climbing from the program's real location, and separately checks that
 * a folder has both font files with content.
 */
#include "VelkorCLI/Execution/ShippedTypeface.hpp"

#include <system_error>

namespace vkl::ShippedTypeface {
namespace fs = std::filesystem;
namespace {

// The executable's own folder and five above it.
constexpr int kFoldersSearched = 6;

bool holdsContent(const fs::path &file) {
  std::error_code error;
  if (!fs::is_regular_file(file, error))
    return false;
  const auto size = fs::file_size(file, error);
  return !error && size > 0;
}

} // namespace

std::optional<fs::path> folder() { return folder("/proc/self/exe"); }

std::optional<fs::path> folder(const fs::path &executable) {
  std::error_code error;
  // Resolving links first makes the climb start where the program is installed, not where a link
  // to it sits.
  const fs::path real = fs::canonical(executable, error);
  if (error)
    return std::nullopt;
  fs::path at = real.parent_path();
  for (int i = 0; i < kFoldersSearched; ++i) {
    const fs::path fonts = at / folderName;
    if (fs::exists(fonts / boldFile, error))
      return fonts;
    // The root is its own parent, so a shallow path ends the climb early.
    if (at == at.parent_path())
      break;
    at = at.parent_path();
  }
  return std::nullopt;
}

bool complete(const fs::path &folder) {
  return holdsContent(folder / regularFile) && holdsContent(folder / boldFile);
}

} // namespace vkl::ShippedTypeface
