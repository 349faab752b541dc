#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace vkl::testsupport {

// A fresh folder, removed with everything in it at the end of the test; files are written
// with their parent folders.
class TemporaryTree {
public:
  TemporaryTree() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "vkl-captionfont-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
      throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
  }
  ~TemporaryTree() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  TemporaryTree(const TemporaryTree &) = delete;
  TemporaryTree &operator=(const TemporaryTree &) = delete;

  const std::filesystem::path &root() const { return root_; }
  std::filesystem::path write(const std::filesystem::path &relative,
                              const std::string &bytes) const {
    const auto file = root_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }

private:
  std::filesystem::path root_;
};

} // namespace vkl::testsupport
