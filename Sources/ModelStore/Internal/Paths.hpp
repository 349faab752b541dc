#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace vkl::store {

// Joins path parts the way every cache path is built: empty parts are skipped, the first part is
// taken as it is, and each later part follows one "/" unless the result already ends in "/".
// Nothing else is normalised ("." and ".." stay, a part starting with "/" doubles it).
std::string joinPath(std::initializer_list<std::string_view> parts);
std::string joinPath(const std::vector<std::string> &parts);

// The path up to its last "/", or "." when it has none ("/x" gives "/").
std::string parentFolder(std::string_view path);

// The path with each "/"-separated segment percent-encoded for a URL: every byte but RFC 3986's
// unreserved characters (letters, digits, "-", ".", "_", "~") becomes "%XX".
std::string percentEncodedPath(std::string_view path);

} // namespace vkl::store
