#pragma once

#include <string>

namespace vkl::runners {

// Writes `text` as the file at `path` (absolute) and gives the path written. Without `force` a
// new file is created exclusively, so a name taken meanwhile steps aside to the next free one
// and nothing is replaced; with it the text goes into a file beside the target that is renamed
// over it, so a failed write leaves the old file whole. A failed write removes what it began.
// Throws RunError or std::system_error.
std::string writeOutput(const std::string &path, const std::string &text, bool force);

} // namespace vkl::runners
