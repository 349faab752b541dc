#include "MLRuntime/Processors.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>
#include <vector>

namespace vkl::mlrt::tests {
namespace {

// The CPUs the calling thread may run on, in order.
std::vector<int> allowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &set))
        cpus.push_back(cpu);
  return cpus;
}

// A pinned process (taskset, a cpuset) counts only its CPUs, not the machine's.
TEST(ProcessorsTests, CountsTheCpusOfTheAffinityMask) {
  const std::vector<int> cpus = allowedCpus();
  ASSERT_FALSE(cpus.empty());
  EXPECT_EQ(usableProcessorCount(), static_cast<int>(cpus.size()));
  for (size_t pinned : {size_t{1}, size_t{2}}) {
    SCOPED_TRACE(pinned);
    if (cpus.size() < pinned)
      GTEST_SKIP() << "this process may use " << cpus.size() << " CPU(s), fewer than " << pinned;
    int seen = 0;
    // A thread of its own, so the pinning does not outlive the case.
    std::thread([&] {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (size_t k = 0; k < pinned; ++k)
        CPU_SET(cpus[k], &set);
      if (sched_setaffinity(0, sizeof set, &set) == 0)
        seen = usableProcessorCount();
    }).join();
    EXPECT_EQ(seen, static_cast<int>(pinned));
  }
}

} // namespace
} // namespace vkl::mlrt::tests
