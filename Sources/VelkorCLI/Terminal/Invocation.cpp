#include "VelkorCLI/Terminal/Invocation.hpp"

#include <fstream>
#include <iterator>

namespace vkl {

std::string Invocation::nameFor(std::string_view programPath) {
  auto slash = programPath.rfind('/');
  std::string_view last =
      slash == std::string_view::npos ? programPath : programPath.substr(slash + 1);
  return last == "vk" ? "vk" : "velkor";
}

const std::string &Invocation::name() {
  // argv[0] as the kernel keeps it, so no caller has to hand the arguments down.
  static const std::string value = [] {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::string first;
    std::getline(file, first, '\0');
    return nameFor(first);
  }();
  return value;
}

} // namespace vkl
