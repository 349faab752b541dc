#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vkl {

// The snapshot manifest kept in "<snapshot>/.vkl-meta/manifest". Its text is the cache's
// contract between every program that shares the cache:
//   "VKL1", then one "R\t<requested path>" line per requested path, then one
//   "F\t<path>\t<size>\t<sha256>" line per placed file, joined by single LFs, no final LF.
struct Manifest {
  struct Entry {
    // Relative to the snapshot folder, never ending in "/".
    std::string path;
    std::int64_t size = 0;
    // 64 lower-case hex characters.
    std::string sha256;
    bool operator==(const Entry &) const = default;
  };

  // The request's `files`, unchanged (folders keep their final "/").
  std::vector<std::string> requested;
  // One entry per file placed in the snapshot, in download order.
  std::vector<Entry> entries;

  bool operator==(const Manifest &) const = default;

  // The manifest's bytes (UTF-8, LF-separated, no BOM, no CR, no final LF).
  std::string serialized() const;

  // The manifest in `bytes`, or none when they are not a well-formed manifest. Invalid UTF-8 is
  // repaired to U+FFFD first; empty lines after the header are skipped; sizes accept one optional
  // sign and must fit 64 bits. Never throws.
  static std::optional<Manifest> parse(std::string_view bytes);
  static std::optional<Manifest> parse(std::span<const std::uint8_t> bytes);
};

} // namespace vkl
