/*
 * Starts the program: the flow schema entries and flow commands are installed before velkorMain
 * parses and runs anything.
 */
#include "VelkorCLI/Commands/Schema.hpp"
#include "VelkorCLI/Velkor.hpp"
#include "VelkorFlows/FlowCommands.hpp"
#include "VelkorFlows/SchemaEntries.hpp"
#include "VelkorRunners/ModelRunners.hpp"

int main(int argc, char **argv) {
  vkl::Schema::installFlowSteps(&vkl::flows::schemaEntries);
  vkl::flows::installFlowCommands();
  return vkl::velkorMain(argc, argv, vkl::modelRunners());
}
