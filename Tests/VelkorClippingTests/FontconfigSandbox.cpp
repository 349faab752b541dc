// Every test of this program sees the same installed fonts, whatever the machine holds: a
// fontconfig configuration over the DejaVu folder of Debian's fonts-dejavu-core, with its cache
// in a temporary folder. fontconfig reads FONTCONFIG_FILE when first used, so this is set
// before any test runs; a test that chooses other fonts has fontconfig read its own file anew.
#include "FontconfigSandbox.hpp"

#include "TemporaryTree.hpp"

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>

namespace vkl::testsupport {
namespace fs = std::filesystem;

namespace {

// fonts.conf in `root` over `folder`, its cache beside it; FONTCONFIG_FILE names it.
void configure(const fs::path &root, const fs::path &folder) {
  const fs::path config = root / "fonts.conf";
  // The synthetic-bold rule is the one Debian's fontconfig ships in conf.d.
  std::ofstream(config) << "<?xml version=\"1.0\"?>\n"
                           "<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
                           "<fontconfig>\n  <dir>"
                        << folder.string() << "</dir>\n  <cachedir>" << (root / "cache").string()
                        << "</cachedir>\n"
                           "  <match target=\"font\">\n"
                           "    <test name=\"weight\" compare=\"less_eq\"><const>medium</const>"
                           "</test>\n"
                           "    <test target=\"pattern\" name=\"weight\" compare=\"more_eq\">"
                           "<const>bold</const></test>\n"
                           "    <edit name=\"embolden\" mode=\"assign\"><bool>true</bool></edit>\n"
                           "    <edit name=\"weight\" mode=\"assign\"><const>bold</const></edit>\n"
                           "  </match>\n"
                           "</fontconfig>\n";
  setenv("FONTCONFIG_FILE", config.c_str(), 1);
}

std::unique_ptr<TemporaryTree> sandboxTree;

class Sandbox : public testing::Environment {
public:
  void SetUp() override {
    sandboxTree = std::make_unique<TemporaryTree>();
    configure(sandboxTree->root(), dejaVuFolder());
  }
  void TearDown() override { sandboxTree.reset(); }
};

[[maybe_unused]] testing::Environment *const sandbox =
    testing::AddGlobalTestEnvironment(new Sandbox);

} // namespace

fs::path dejaVuFolder() { return "/usr/share/fonts/truetype/dejavu"; }

ChosenFonts::ChosenFonts(const std::vector<fs::path> &files)
    : tree_(std::make_unique<TemporaryTree>()) {
  const fs::path folder = tree_->root() / "fonts";
  fs::create_directory(folder);
  for (const auto &file : files)
    fs::create_symlink(file, folder / file.filename());
  configure(tree_->root(), folder);
  FcInitReinitialize();
}

ChosenFonts::~ChosenFonts() {
  configure(sandboxTree->root(), dejaVuFolder());
  FcInitReinitialize();
}

} // namespace vkl::testsupport
