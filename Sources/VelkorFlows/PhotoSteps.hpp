#pragma once

#include "VelkorFlows/Steps.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vkl::lumek {
struct Analysis;
}

namespace vkl::flows {

// The photo group of the registry: lumek, guardel, duplicates and readtext. All functions are
// thread-safe.
struct PhotoSteps {
  // The run of a photo type; empty for every other type.
  static StepFunction runFor(std::string_view type);
  // Why a photo type cannot run on this machine; none when it can and for other types.
  static std::optional<std::string> unavailable(std::string_view type);

  // The path of the `image` input when it is an image value. Throws StepError "<id> takes a
  // photo, and got <kind>." naming "nothing" when there is no input and "list" for a stream.
  static std::string photo(const StepRun &run);
  // The analysis of the photo at `path`, made at most once per command (see LumekReadings).
  static lumek::Analysis reading(const std::string &path, const StepRun &run);
};

} // namespace vkl::flows
