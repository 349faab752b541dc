#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vkl::flows {

// The named blanks in double braces that templates, file names and rename patterns share:
// {{name}}, {{ name }} and {{name|lang}}. "date" and "time" mean the same everywhere; every other
// name is the caller's.
struct Placeholders {
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using Lookup = std::function<std::optional<std::string>(const std::string &name)>;

  // The text with each placeholder replaced: "date" and "time" by `stamp` of one instant (`at`
  // is called at most once, and only when one of them occurs), any other name by the lookup's
  // text (its language name after "|lang"), or left exactly as written when the lookup has none.
  static std::string fill(std::string_view text, const Clock &at, const Lookup &lookup);
  static std::string fill(std::string_view text, const Lookup &lookup);

  // "HH.mm.ss" for "time", else "yyyy-MM-dd", in the machine's time zone.
  static std::string stamp(std::string_view name, std::chrono::system_clock::time_point date);

  // The English name of a language code: "French" for fr, "Unknown" for "", the code itself when
  // none is known.
  static std::string languageName(std::string_view code);

  // Consistent placeholders for the texts one step replaces: the same label and text (in any
  // letter case) always get the same "[LABEL_n]", and each label counts on its own from 1.
  struct Numbering {
    std::map<std::string, std::string> tags;
    std::map<std::string, long long> counts;

    std::string tag(const std::string &label, std::string_view text);
  };
};

} // namespace vkl::flows
