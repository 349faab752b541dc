// One pull as a process of its own, for the tests that kill a pull halfway: a test process that
// forked while its hub's threads run could not pull in the child (a lock another thread held at
// the fork stays taken there).
// Usage: ModelStorePull CACHE HUB REPO REVISION FILE...
#include "ModelStore/ModelStore.hpp"

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

int main(int argc, char **argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s CACHE HUB REPO REVISION FILE...\n", argv[0]);
    return 2;
  }
  try {
    const vkl::ModelSpec spec{argv[3], argv[4], std::vector<std::string>(argv + 5, argv + argc),
                              std::nullopt};
    vkl::ModelStore(std::string(argv[1]), argv[2]).download(spec);
  } catch (const std::exception &error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}
