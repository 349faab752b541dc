// The flow file fuzzer reads flows and runs no step, so it is built without the command-line
// core that the steps' runs stand on: here no type has a run attached, and every
// step keeps the registry's "not built yet" run.
#include "VelkorFlows/FileSteps.hpp"
#include "VelkorFlows/InputSteps.hpp"
#include "VelkorFlows/LogicSteps.hpp"
#include "VelkorFlows/ModelSteps.hpp"
#include "VelkorFlows/OutputSteps.hpp"
#include "VelkorFlows/PhotoSteps.hpp"

namespace vkl::flows {

StepFunction InputSteps::runFor(std::string_view) { return {}; }
StepFunction LogicSteps::runFor(std::string_view) { return {}; }
StepFunction ModelSteps::runFor(std::string_view) { return {}; }
StepFunction OutputSteps::runFor(std::string_view) { return {}; }
StepFunction FileSteps::runFor(std::string_view) { return {}; }
StepFunction PhotoSteps::runFor(std::string_view) { return {}; }
std::optional<std::string> PhotoSteps::unavailable(std::string_view) { return std::nullopt; }

} // namespace vkl::flows
