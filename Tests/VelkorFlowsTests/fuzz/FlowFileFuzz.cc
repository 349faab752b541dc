// The flow file fuzz entry point, shared by the libFuzzer target and the unit tests.

#include "FlowFileFuzz.hpp"

#include "VelkorFlows/FlowFile.hpp"

#include <new>
#include <set>
#include <string_view>

namespace {

// Traps instead of using assert, which a build with NDEBUG would remove.
void check(bool holds) {
  if (!holds)
    __builtin_trap();
}

void checkFlow(const vkl::flows::Flow &flow) {
  std::set<std::string> earlier;
  for (const vkl::flows::FlowStep &step : flow.steps) {
    // The step's own id joins `earlier` only after this loop, so a wire to itself or to a later
    // step traps.
    for (const auto &[input, wire] : step.uses)
      check(earlier.count(wire.step) == 1);
    for (const std::string &input : step.implied)
      check(step.uses.count(input) == 1);
    check(earlier.insert(step.id).second);
  }
  for (const vkl::flows::FlowProblem &problem : flow.problems) {
    // By now `earlier` holds the ids of all steps, so a problem may name any of them.
    check(earlier.count(problem.step) == 1);
    check(problem.message.rfind(problem.step + ": ", 0) == 0);
  }
}

} // namespace

FlowFuzzOutcome fuzzFlowFile(const uint8_t *data, size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  try {
    checkFlow(vkl::flows::FlowFile::read(text));
    return FlowFuzzOutcome::read;
  } catch (const vkl::flows::FlowFile::ReadError &error) {
    check(!error.description().empty());
  } catch (const std::bad_alloc &) {
  }
  // Running out of memory also counts as refused.
  return FlowFuzzOutcome::refused;
}
