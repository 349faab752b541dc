#include "ModelStore/Internal/Paths.hpp"

namespace vkl::store {
namespace {

template <typename Range> std::string joinRange(const Range &parts) {
  std::string result;
  for (std::string_view part : parts) {
    if (part.empty())
      continue;
    if (!result.empty() && result.back() != '/')
      result.push_back('/');
    result.append(part);
  }
  return result;
}

} // namespace

std::string joinPath(std::initializer_list<std::string_view> parts) { return joinRange(parts); }

std::string joinPath(const std::vector<std::string> &parts) { return joinRange(parts); }

std::string parentFolder(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos)
    return ".";
  if (slash == 0)
    return "/";
  return std::string(path.substr(0, slash));
}

} // namespace vkl::store
