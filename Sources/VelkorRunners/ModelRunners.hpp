#pragma once

#include "VelkorCLI/Execution/Runners.hpp"

#include <vector>

namespace vkl {

// The registration table of this build's model runners: one row per runner, each under the id
// of its registry row. The program's main hands it to `velkorMain`.
const std::vector<RunnerMaker> &modelRunners();

} // namespace vkl
