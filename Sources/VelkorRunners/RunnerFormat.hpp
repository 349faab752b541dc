#pragma once

#include "VelkorCLI/RunError.hpp"

#include <array>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vkl::runners {

// A score or probability as the runners print it: "%.2f".
inline std::string twoDecimals(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// The first check of every file runner: RunError "no file at <path>.".
inline void requireFile(const std::string &path) {
  std::error_code error;
  if (!std::filesystem::exists(path, error))
    throw RunError("no file at " + path + ".");
}

// What every runner says of a recording that decodes to no samples, in the words of the audio
// models' own error: RunError "Invalid audio: <path> decoded to no audio.".
inline RunError noAudioIn(const std::string &path) {
  return RunError("Invalid audio: " + path + " decoded to no audio.");
}

// `text` with the letters A to Z lower-cased byte by byte and every other byte as it is.
std::string asciiLowercased(std::string text);

// `text` without the white space (std::isspace) at either end.
std::string trimmed(const std::string &text);

// The pieces of `text` between the `separator`s, empty ones dropped (a piece of spaces is kept).
std::vector<std::string> pieces(const std::string &text, char separator);

// The lower-cased extension of the last component of `path`, without the dot; empty without
// one.
std::string extensionOf(const std::string &path);

// The position of `name`, in any case, among `names`; absent when it is none of them.
std::optional<std::size_t> nameIndex(std::span<const std::string_view> names,
                                     const std::string &name);

// RunError "format must be one of <names, comma-separated>, not <name>.".
[[noreturn]] void refuseFormat(std::span<const std::string_view> names, const std::string &name);

// The names of a runner's formats, one per case of its enumeration `Kind` in case order: the
// names a user gives, listed in that order by the format message.
template <class Kind, std::size_t N> class KindNames {
public:
  constexpr explicit KindNames(std::array<std::string_view, N> names) : names_(names) {}

  constexpr std::string_view name(Kind kind) const {
    return names_[static_cast<std::size_t>(kind)];
  }
  // The kind named `name`, in any case; absent when there is none.
  std::optional<Kind> find(const std::string &name) const {
    const std::optional<std::size_t> found = nameIndex(names_, name);
    return found ? std::optional<Kind>(static_cast<Kind>(*found)) : std::nullopt;
  }
  // The kind named `name`, in any case. Throws RunError "format must be one of …, not <name>.".
  Kind require(const std::string &name) const {
    if (const std::optional<Kind> found = find(name))
      return *found;
    refuseFormat(names_, name);
  }
  constexpr std::size_t size() const { return N; }

private:
  std::array<std::string_view, N> names_;
};

} // namespace vkl::runners
