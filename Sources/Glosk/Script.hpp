#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vkl::glosk {

// The writing systems that script routing tells apart, in declaration order. `japanese` is
// never assigned to a character: it names the script of a route decided by kana.
enum class Script {
  arabic,
  armenian,
  bengali,
  cherokee,
  cyrillic,
  devanagari,
  ethiopic,
  georgian,
  greek,
  gujarati,
  gurmukhi,
  han,
  hangul,
  hebrew,
  hiragana,
  japanese,
  kannada,
  katakana,
  khmer,
  lao,
  latin,
  malayalam,
  mongolian,
  myanmar,
  oriya,
  sinhala,
  syriac,
  tamil,
  telugu,
  thaana,
  thai,
  tibetan,
};

inline constexpr std::size_t kScriptCount = 32;
// Every case in declaration order.
extern const std::array<Script, kScriptCount> kAllScripts;

// "Arabic", "Armenian" … "Tibetan".
std::string_view textValue(Script script);
// The script of a raw value, or none for a text outside the table.
std::optional<Script> scriptFromText(std::string_view text);

// One entry of the scalar-range table; both ends inclusive.
struct ScriptRange {
  char32_t first;
  char32_t last;
  Script script;
};

// The routing tables, built once and never changed.
struct ScriptTables {
  // 47 ranges sorted by first scalar, non-overlapping.
  static const std::vector<ScriptRange> &ranges();
  // Script -> the one language the script settles (26 entries).
  static const std::map<Script, std::string> &decisive();
  // Script -> the ordered languages that share it (4 entries).
  static const std::map<Script, std::vector<std::string>> &narrowing();
};

} // namespace vkl::glosk
