#include "ModelCatalog/Deliverable.hpp"

#include <gtest/gtest.h>

namespace {

TEST(DeliverableTests, TheCommandLineProgramUntilAProgramChoosesAnother) {
  EXPECT_EQ(vkl::currentDeliverable(), vkl::Deliverable::velkor);
  vkl::setCurrentDeliverable(vkl::Deliverable::worker);
  EXPECT_EQ(vkl::currentDeliverable(), vkl::Deliverable::worker);
  vkl::setCurrentDeliverable(vkl::Deliverable::velkor);
  EXPECT_EQ(vkl::currentDeliverable(), vkl::Deliverable::velkor);
}

} // namespace
