#pragma once

#include <functional>
#include <map>
#include <string>

namespace vkl {

struct Output;
class Progress;

namespace runners {

// Seconds on the steady clock: the runners' default clock for the times they report.
double steadySeconds();

// Loads a runner's model under the first-load label of `id` on `progress`, and once it loaded
// remembers that the model has run; gives the seconds `load` took on `clock`. Errors of `load`
// pass through.
double timedFirstLoad(const std::string &id, Progress &progress, const std::function<void()> &load,
                      const std::function<double()> &clock = steadySeconds);

// The files a run wrote, as notes "<kind>  <path>" in kind order, after a gap from the result.
void noteFiles(const std::map<std::string, std::string> &files, const Output &out);

} // namespace runners
} // namespace vkl
