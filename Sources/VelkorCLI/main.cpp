#include "VelkorCLI/Runners/ModelRunners.hpp"
#include "VelkorCLI/Velkor.hpp"

int main(int argc, char **argv) { return vkl::velkorMain(argc, argv, vkl::modelRunners()); }
