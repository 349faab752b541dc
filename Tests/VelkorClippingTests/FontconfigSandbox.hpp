#pragma once

#include <filesystem>
#include <memory>
#include <vector>

namespace vkl::testsupport {

class TemporaryTree;

// The folder of Debian's fonts-dejavu-core, the only fonts fontconfig knows in these tests
// unless a test chooses others.
std::filesystem::path dejaVuFolder();

// For its life fontconfig knows only `files` (linked into a folder of their own); the DejaVu
// fonts return afterwards. Every configuration of these tests carries fontconfig's rule that
// marks a regular face chosen for a bold request to be emboldened. One at a time.
class ChosenFonts {
public:
  explicit ChosenFonts(const std::vector<std::filesystem::path> &files);
  ~ChosenFonts();
  ChosenFonts(const ChosenFonts &) = delete;
  ChosenFonts &operator=(const ChosenFonts &) = delete;

private:
  std::unique_ptr<TemporaryTree> tree_;
};

} // namespace vkl::testsupport
