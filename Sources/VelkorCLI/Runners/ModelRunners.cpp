/*
 * Holds the table, built on first call, that pairs a runner's name with the function creating it.
 */
#include "VelkorCLI/Runners/ModelRunners.hpp"

#include "VelkorCLI/Runners/BlottiRunner.hpp"

namespace vkl {

const std::vector<RunnerMaker> &modelRunners() {
  static const std::vector<RunnerMaker> makers = {
      {"blotti", [] { return std::make_shared<const BlottiRunner>(); }},
  };
  return makers;
}

} // namespace vkl
