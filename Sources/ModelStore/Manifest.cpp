/*
 * Turns a snapshot manifest into text and back. Parsing repairs the bytes, cuts them into lines
 * and then tab-separated fields, and gives up on the whole manifest at the first line it does not
 * know. Paths and digests are taken as they stand; ModelStore::isDownloaded checks them before
 * relying on them.
 */
#include "ModelStore/Manifest.hpp"

#include "PlatformSupport/UTF8.hpp"

#include <limits>

namespace vkl {
namespace {

constexpr std::string_view kHeader = "VKL1";

// Gives one piece more than there are separators, empty ones included, so the result is never
// empty. The pieces are views into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// An optional single "+" or "-" and one or more ASCII digits, within signed 64 bits.
std::optional<std::int64_t> parseSize(std::string_view field) {
  bool negative = false;
  if (!field.empty() && (field.front() == '+' || field.front() == '-')) {
    negative = field.front() == '-';
    field.remove_prefix(1);
  }
  if (field.empty())
    return std::nullopt;
  std::uint64_t magnitude = 0;
  for (char c : field) {
    if (c < '0' || c > '9')
      return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. After
    // 1844674407370955161 a digit 5 still fits 64 bits and a 6 is refused.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
      return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  constexpr std::uint64_t kMaxPositive = std::numeric_limits<std::int64_t>::max();
  if (negative) {
    if (magnitude > kMaxPositive + 1)
      return std::nullopt;
    // The lowest value has no positive counterpart in 64 bits, so it is returned directly;
    // negating it after the cast would overflow.
    return magnitude == kMaxPositive + 1 ? std::numeric_limits<std::int64_t>::min()
                                         : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMaxPositive)
    return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

} // namespace

std::string Manifest::serialized() const {
  std::string text(kHeader);
  for (const std::string &path : requested) {
    text += "\nR\t";
    text += path;
  }
  for (const Entry &entry : entries) {
    text += "\nF\t";
    text += entry.path;
    text += '\t';
    text += std::to_string(entry.size);
    text += '\t';
    text += entry.sha256;
  }
  return text;
}

std::optional<Manifest> Manifest::parse(std::span<const std::uint8_t> bytes) {
  return parse(std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
}

std::optional<Manifest> Manifest::parse(std::string_view bytes) {
  // Has to stay alive through the loop: `lines` and `fields` only view it, and the manifest takes
  // copies.
  const std::string text = repairUTF8(bytes);
  const std::vector<std::string_view> lines = split(text, '\n');
  if (lines.front() != kHeader)
    return std::nullopt;
  Manifest manifest;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].empty())
      continue;
    const std::vector<std::string_view> fields = split(lines[i], '\t');
    // The field count must match exactly, so a stray tab within a path makes the manifest
    // malformed instead of shifting its fields.
    if (fields[0] == "R" && fields.size() == 2) {
      manifest.requested.emplace_back(fields[1]);
    } else if (fields[0] == "F" && fields.size() == 4) {
      // A negative size such as "-5" parses here; ModelStore::isDownloaded is what turns it down.
      const std::optional<std::int64_t> size = parseSize(fields[2]);
      if (!size)
        return std::nullopt;
      manifest.entries.push_back({std::string(fields[1]), *size, std::string(fields[3])});
    } else {
      return std::nullopt;
    }
  }
  return manifest;
}

} // namespace vkl
