#pragma once

#include <filesystem>

namespace vkl::testsupport {

// The folder of Debian's fonts-dejavu-core, the only fonts fontconfig knows in these tests.
std::filesystem::path dejaVuFolder();

} // namespace vkl::testsupport
