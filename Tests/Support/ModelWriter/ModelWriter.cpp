/*
 * Creates a uniquely named temporary folder and deletes it with its owner.
 */
#include "ModelWriter/ModelWriter.hpp"

#include <cstdlib>
#include <stdexcept>

namespace vkl::modelwriter {

ScratchFolder::ScratchFolder() {
  const char *tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/mlrt-XXXXXX";
  if (!::mkdtemp(pattern.data()))
    throw std::runtime_error("cannot create a scratch folder");
  path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
  // Taking an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

} // namespace vkl::modelwriter
