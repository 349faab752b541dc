#include "VelkorRunners/RunnerFormat.hpp"

#include "TextNormalization/TextNormalization.hpp"

namespace vkl::runners {

std::string extensionOf(const std::string &path) {
  const std::string last = std::filesystem::path(path).filename().string();
  const std::size_t point = last.rfind('.');
  return point == std::string::npos ? "" : lowercased(last.substr(point + 1));
}

std::optional<std::size_t> nameIndex(std::span<const std::string_view> names,
                                     const std::string &name) {
  const std::string lower = lowercased(name);
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == lower)
      return i;
  return std::nullopt;
}

void refuseFormat(std::span<const std::string_view> names, const std::string &name) {
  std::string list;
  for (const std::string_view known : names)
    list += (list.empty() ? "" : ", ") + std::string(known);
  throw RunError("format must be one of " + list + ", not " + name + ".");
}

} // namespace vkl::runners
