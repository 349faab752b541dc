/*
 * Trims, splits and lower-cases text, takes extensions from paths and matches format names.
 * KindNames in the header casts the position from nameIndex to its enumeration and calls
 * refuseFormat when there is none.
 */
#include "VelkorRunners/RunnerFormat.hpp"

#include "TextNormalization/TextNormalization.hpp"

#include <algorithm>
#include <cctype>

namespace vkl::runners {

std::string asciiLowercased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string trimmed(const std::string &text) {
  const auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  auto begin = std::find_if_not(text.begin(), text.end(), space);
  // The backward search stops at begin, so a text of white space alone gives an empty range
  // instead of crossed iterators.
  auto end =
      std::find_if_not(text.rbegin(), std::string::const_reverse_iterator(begin), space).base();
  return std::string(begin, end);
}

std::vector<std::string> pieces(const std::string &text, char separator) {
  std::vector<std::string> found;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t next = text.find(separator, start);
    const std::size_t end = next == std::string::npos ? text.size() : next;
    // For "a,,b" the second round starts at 2 and finds the separator at 2, so the empty piece is
    // dropped; the third gives "b".
    if (end > start)
      found.push_back(text.substr(start, end - start));
    if (next == std::string::npos)
      break;
    start = next + 1;
  }
  return found;
}

std::string extensionOf(const std::string &path) {
  const std::string last = std::filesystem::path(path).filename().string();
  const std::size_t point = last.rfind('.');
  return point == std::string::npos ? "" : lowercased(last.substr(point + 1));
}

std::optional<std::size_t> nameIndex(std::span<const std::string_view> names,
                                     const std::string &name) {
  // Only the argument is lower-cased, so the entries of names must be lower case to match.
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
