#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace vkl {

// The default caption typeface, shipped as a "fonts" folder beside velkor (Tools/setup makes it,
// the install puts it beside the program). Here, not with the caption code, so `doctor` can
// report it. All functions may be called from several threads; none throws.
namespace ShippedTypeface {

inline constexpr std::string_view folderName = "fonts";
inline constexpr std::string_view regularFile = "InclusiveSans-Regular.ttf";
inline constexpr std::string_view boldFile = "InclusiveSans-Bold.ttf";

// The fonts folder beside the real path of the running program or in one of the five folders
// above it, the nearest that holds the bold cut; absent when none does.
std::optional<std::filesystem::path> folder();
// The same search starting from `executable` (its symbolic links resolved).
std::optional<std::filesystem::path> folder(const std::filesystem::path &executable);

// True when `folder` holds both cuts as regular files with some content.
bool complete(const std::filesystem::path &folder);

} // namespace ShippedTypeface
} // namespace vkl
