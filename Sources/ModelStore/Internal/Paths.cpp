/*
 * Builds cache paths and URL paths purely as text, without looking at the disk. Both joinPath
 * overloads run one template, so a list of views and a vector of strings join by the same rules.
 */
#include "ModelStore/Internal/Paths.hpp"

namespace vkl::store {
namespace {

template <typename Range> std::string joinRange(const Range &parts) {
  std::string result;
  for (std::string_view part : parts) {
    if (part.empty())
      continue;
    // Looks at the result so far, not at the part: "/" then "a" gives "/a", and leading empty
    // parts leave no "/" in front.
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

std::string percentEncodedPath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(path.size());
  for (const char c : path) {
    // A plain char may be signed, and a negative value shifted right would index before kHex. As
    // unsigned, byte 0xC3 splits into 12 and 3 and gives "%C3".
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                            byte == '_' || byte == '~' || byte == '/';
    if (unreserved) {
      encoded.push_back(c);
    } else {
      encoded.push_back('%');
      encoded.push_back(kHex[byte >> 4]);
      encoded.push_back(kHex[byte & 0xF]);
    }
  }
  return encoded;
}

} // namespace vkl::store
