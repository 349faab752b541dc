#include "VelkorCLI/Commands/Schema.hpp"
#include "VelkorCLI/Flows/FlowCommands.hpp"
#include "VelkorCLI/Flows/SchemaEntries.hpp"
#include "VelkorCLI/Runners/ModelRunners.hpp"
#include "VelkorCLI/Velkor.hpp"

int main(int argc, char **argv) {
  vkl::Schema::installFlowSteps(&vkl::flows::schemaEntries);
  vkl::flows::installFlowCommands();
  return vkl::velkorMain(argc, argv, vkl::modelRunners());
}
