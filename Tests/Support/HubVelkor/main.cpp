/*
 * Starts the command-line program with its hub and code host optionally redirected by environment
 * variables, so tests can point it at their own servers.
 */
#include "ModelStore/ModelTransport.hpp"
#include "PlatformSupport/Environment.hpp"
#include "VelkorCLI/Catalog/Release.hpp"
#include "VelkorCLI/Commands/Schema.hpp"
#include "VelkorCLI/Velkor.hpp"
#include "VelkorFlows/FlowCommands.hpp"
#include "VelkorFlows/SchemaEntries.hpp"
#include "VelkorRunners/ModelRunners.hpp"

int main(int argc, char **argv) {
  // An empty variable counts as unset and leaves the default in place.
  if (auto base = vkl::environmentVariable("VKL_TEST_HUB_BASE"); base && !base->empty())
    vkl::setTestHubBase(*base);
  // The release check's code host: a loopback HTTPS server whose certificate the test made.
  if (auto base = vkl::environmentVariable("VKL_TEST_CODE_HOST_BASE"); base && !base->empty())
    vkl::catalog::Release::setTestHosts(vkl::catalog::Release::Hosts{
        *base, *base, vkl::environmentVariable("VKL_TEST_CA_FILE").value_or("")});
  // The flow steps and commands are installed before velkorMain takes control and reads the
  // arguments.
  vkl::Schema::installFlowSteps(&vkl::flows::schemaEntries);
  vkl::flows::installFlowCommands();
  return vkl::velkorMain(argc, argv, vkl::modelRunners());
}
