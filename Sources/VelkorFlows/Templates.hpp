#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vkl::flows {

// The ready-made flows compiled into the program.
struct Templates {
  struct Entry {
    // Lower case with hyphens.
    std::string name;
    // The whole flow file, without a final newline.
    std::string yaml;
    bool operator==(const Entry &) const = default;
  };

  // The nine templates in their fixed (alphabetical) order, a fresh copy each call. Never
  // throws except std::bad_alloc; thread-safe.
  static std::vector<Entry> all();

  // What a user's name is matched with: lower-cased, every ".yml" in it removed.
  static std::string key(std::string_view name);

  // The first template whose name equals `key(name)`; none when there is none. Thread-safe.
  static std::optional<Entry> find(std::string_view name);
};

} // namespace vkl::flows
