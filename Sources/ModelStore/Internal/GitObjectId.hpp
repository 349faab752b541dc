#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vkl::store {

// True for a git object id as the hub lists it: 40 hexadecimal digits.
bool isGitObjectId(std::string_view text);

// The git blob object id of the file's content: the lower-case hex SHA-1 of "blob <size>\0"
// followed by the bytes. Absent when the file cannot be read. Never throws.
std::optional<std::string> gitBlobObjectId(const std::string &path);

} // namespace vkl::store
