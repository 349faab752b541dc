/*
 * Checks the process-wide deliverable setting and the model runtime that follows from it together
 * with the system version. The deliverable and the version probe are both global state, so a test
 * that changes them has to put them back for whatever runs next in the same process. The table
 * test sets both before each question, which keeps its rows independent of their order.
 */
#include "ModelCatalog/Deliverable.hpp"
#include "ModelStore/ModelDistribution.hpp"
#include "PlatformSupport/SystemVersionProbe.hpp"

#include <gtest/gtest.h>

namespace {

TEST(DeliverableTests, TheCommandLineProgramUntilAProgramChoosesAnother) {
  EXPECT_EQ(vkl::currentDeliverable(), vkl::Deliverable::velkor);
  vkl::setCurrentDeliverable(vkl::Deliverable::worker);
  EXPECT_EQ(vkl::currentDeliverable(), vkl::Deliverable::worker);
  vkl::setCurrentDeliverable(vkl::Deliverable::velkor);
  EXPECT_EQ(vkl::currentDeliverable(), vkl::Deliverable::velkor);
}

TEST(DeliverableTests, TheWorkerChoosesItsModelRuntimeWithItsDeclarations) {
  struct FromRelease : vkl::SystemVersionProbe {
    explicit FromRelease(int major) : major(major) {}
    // Only the major number is compared, so FromRelease(26) accepts 26.4 and refuses 27.0.
    bool isAtLeast(vkl::SystemVersion version) const override { return version.major <= major; }
    int major;
  };
  struct Case {
    const char *name;
    std::shared_ptr<const vkl::SystemVersionProbe> probe; // null: this machine's
    vkl::Deliverable deliverable;
    vkl::ModelRuntime runtime;
  };
  const Case cases[] = {
      {"worker here", nullptr, vkl::Deliverable::worker, vkl::ModelRuntime::coreML},
      {"worker on 27", std::make_shared<FromRelease>(27), vkl::Deliverable::worker,
       vkl::ModelRuntime::coreAI},
      {"worker on 26", std::make_shared<FromRelease>(26), vkl::Deliverable::worker,
       vkl::ModelRuntime::coreML},
      {"velkor on 27", std::make_shared<FromRelease>(27), vkl::Deliverable::velkor,
       vkl::ModelRuntime::coreML},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    vkl::SystemVersionProbe::setCurrent(c.probe);
    vkl::setCurrentDeliverable(c.deliverable);
    EXPECT_EQ(vkl::currentModelRuntime(), c.runtime);
  }
  // A null probe brings back this machine's own, so later tests don't see the last row's release
  // 27.
  vkl::SystemVersionProbe::setCurrent(nullptr);
  vkl::setCurrentDeliverable(vkl::Deliverable::velkor);
  EXPECT_EQ(vkl::currentModelRuntime(), vkl::ModelRuntime::coreML);
}

} // namespace
