#pragma once

#include "Glosk/Script.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vkl::glosk {

enum class Verdict { decisive, narrowing, ambiguous };

// "decisive", "narrowing", "ambiguous".
std::string_view textValue(Verdict verdict);

// What the writing systems of a text leave to decide.
struct Route {
  Verdict verdict = Verdict::ambiguous;
  // One code for decisive, the short list for narrowing, empty for ambiguous.
  std::vector<std::string> candidates;
  // The deciding script; for ambiguous the dominant script, or none.
  std::optional<Script> script;
  bool operator==(const Route &) const = default;
};

using ScriptHistogram = std::map<Script, std::int64_t>;

// Script routing over a normalised text. Every function is pure and thread-safe; none fails.
struct Router {
  // Script -> number of the text's scalars in it; scripts with none are absent.
  static ScriptHistogram histogram(std::string_view text);
  // The script of `among` that is present enough: a share of the whole histogram of at least
  // 0.5, or at least 0.25 with two scalars or more. Equal counts: the later raw value wins.
  static std::optional<Script> presence(const ScriptHistogram &histogram,
                                        const std::set<Script> &among);
  // The script with most scalars (equal counts: the later raw value), or none.
  static std::optional<Script> dominantScript(std::string_view text);
  static Route route(std::string_view text);
};

} // namespace vkl::glosk
