#pragma once

#include "VelkorFlows/Steps.hpp"
#include "VelkorFlows/Value.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vkl::flows {

class StepContext;

// The file operations of the rename and copy steps. Without --apply they only plan; with it they
// never replace a file that is already there.
struct FileOps {
  enum class Action { copy, move };

  // One name per path: the pattern filled (the file's own name when that leaves nothing), the
  // lower-cased extension, and "-2", "-3" … where two names would differ only in letter case.
  static std::vector<std::string> names(const std::vector<std::string> &paths,
                                        std::string_view pattern,
                                        const std::vector<std::optional<Value>> &a);
  // The pattern with {{name}}, {{n}} (padded to `width`), {{a}}, {{date}} and {{time}} filled,
  // cut at "/" into cleaned pieces, the empty ones dropped: a relative path, possibly empty.
  static std::string fill(std::string_view pattern, const std::string &path, long long number,
                          int width, const std::optional<Value> &a);
  // The photo's capture date, else the file's birth time, else its modification time, else now.
  static std::chrono::system_clock::time_point date(const std::string &path);
  // Colons, backslashes, control characters and line breaks as "-"; white space, then ".",
  // trimmed from both ends.
  static std::string clean(std::string_view part);
  // The same device and inode; false when either cannot be read.
  static bool sameFile(const std::string &a, const std::string &b);
  // Carries out each pair in order and gives the targets written. Throws StepError; the pairs
  // before a failure stay done.
  static std::vector<std::string> apply(const std::vector<std::string> &sources,
                                        const std::vector<std::string> &targets, Action action,
                                        const std::string &verb);
  // Plans (shows the pairs and asks for --apply) or, under --apply, applies and records.
  static void carry(const std::vector<std::string> &sources,
                    const std::vector<std::string> &targets, Action action, StepContext &context);
};

struct FileSteps {
  // The run of `rename` or `copy`; empty for any other type.
  static StepFunction runFor(std::string_view type);
};

} // namespace vkl::flows
