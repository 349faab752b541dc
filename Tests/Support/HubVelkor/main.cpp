#include "ModelStore/ModelTransport.hpp"
#include "PlatformSupport/Environment.hpp"
#include "VelkorCLI/Runners/ModelRunners.hpp"
#include "VelkorCLI/Velkor.hpp"

int main(int argc, char **argv) {
  if (auto base = vkl::environmentVariable("VKL_TEST_HUB_BASE"); base && !base->empty())
    vkl::setTestHubBase(*base);
  return vkl::velkorMain(argc, argv, vkl::modelRunners());
}
