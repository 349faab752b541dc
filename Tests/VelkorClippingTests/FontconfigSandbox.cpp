// Every test of this program sees the same installed fonts, whatever the machine holds: a
// fontconfig configuration over the DejaVu folder of Debian's fonts-dejavu-core, with its cache
// in a temporary folder. fontconfig reads FONTCONFIG_FILE when first used, so this is set
// before any test runs.
#include "FontconfigSandbox.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace vkl::testsupport {
namespace fs = std::filesystem;

namespace {

class Sandbox : public testing::Environment {
public:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vkl-fontconfig-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
      throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    const fs::path config = root_ / "fonts.conf";
    std::ofstream(config) << "<?xml version=\"1.0\"?>\n"
                             "<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
                             "<fontconfig>\n  <dir>"
                          << dejaVuFolder().string() << "</dir>\n  <cachedir>"
                          << (root_ / "cache").string() << "</cachedir>\n</fontconfig>\n";
    setenv("FONTCONFIG_FILE", config.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

private:
  fs::path root_;
};

[[maybe_unused]] testing::Environment *const sandbox =
    testing::AddGlobalTestEnvironment(new Sandbox);

} // namespace

fs::path dejaVuFolder() { return "/usr/share/fonts/truetype/dejavu"; }

} // namespace vkl::testsupport
