#include "VelkorCLI/Catalog/Version.hpp"

#include <charconv>
#include <cstdint>
#include <string_view>
#include <vector>

#include "VelkorCLI/Catalog/Manifest.hpp"

namespace vkl::catalog {
namespace {

constexpr std::string_view kCurrent = "0.5.0";

struct Parsed {
  std::vector<std::int64_t> numbers;
  bool preRelease = false;
};

// A piece reads as a signed decimal integer fitting 64 bits, or counts as 0.
std::int64_t readPiece(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+')
    piece.remove_prefix(1);
  std::string_view digits = piece;
  if (!digits.empty() && digits.front() == '-')
    digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return 0;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (error != std::errc() || end != piece.data() + piece.size())
    return 0;
  return value;
}

Parsed parse(std::string_view text) {
  while (!text.empty() && text.front() == 'v')
    text.remove_prefix(1);
  while (!text.empty() && text.back() == 'v')
    text.remove_suffix(1);

  // A pre-release ("-…") or build ("+…") suffix starts at the first sign that does not open a
  // piece; a sign at the start of a piece is that piece's own sign.
  Parsed parsed;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if ((c == '-' || c == '+') && i > 0 && text[i - 1] != '.') {
      parsed.preRelease = c == '-';
      text = text.substr(0, i);
      break;
    }
  }

  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t dot = text.find('.', start);
    const std::size_t end = dot == std::string_view::npos ? text.size() : dot;
    if (end > start)
      parsed.numbers.push_back(readPiece(text.substr(start, end - start)));
    if (dot == std::string_view::npos)
      break;
    start = dot + 1;
  }
  return parsed;
}

} // namespace

std::string Version::current() { return std::string(kCurrent); }

std::string Version::full() {
  return current() + " (velkor-core " + std::string(embeddedSDKVersion()) + ")";
}

bool Version::isNewer(const std::string &candidate, const std::string &than) {
  const Parsed a = parse(candidate);
  const Parsed b = parse(than);
  const std::size_t length = std::max(a.numbers.size(), b.numbers.size());
  for (std::size_t i = 0; i < length; ++i) {
    const std::int64_t x = i < a.numbers.size() ? a.numbers[i] : 0;
    const std::int64_t y = i < b.numbers.size() ? b.numbers[i] : 0;
    if (x != y)
      return x > y;
  }
  // The same numbers: a release is newer than its own pre-release, never the other way round.
  return b.preRelease && !a.preRelease;
}

} // namespace vkl::catalog
