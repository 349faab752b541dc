/*
 * Checks the OS floor presets, whether a floor is met and the text given when it is not. A fake
 * SystemInformation, installed process-wide, stands in for an older system, and the test fixture
 * removes it after each test.
 */
#include <memory>

#include <gtest/gtest.h>

#include "ModelCatalog/OSFloor.hpp"
#include "PlatformSupport/SystemInformation.hpp"

namespace vkl {
namespace {

// A system that provides macOS features up to one release.
class SystemUpTo final : public SystemInformation {
public:
  explicit SystemUpTo(int major) : major_(major) {}
  bool meetsFloor(SystemVersion floor) const override {
    // The 99s let every minor and patch release of the major pass: SystemUpTo(14) meets 14.6 but
    // not 15.0.
    return floor <= SystemVersion{major_, 99, 99};
  }

private:
  int major_;
};

class OSFloorTests : public ::testing::Test {
protected:
  // Runs even when an expectation fails, so the fake never reaches the next test.
  void TearDown() override { SystemInformation::setCurrent(nullptr); }
};

TEST_F(OSFloorTests, PresetsHoldTheirVersions) {
  EXPECT_EQ(OSFloor::packageFloor, (OSFloor{16, 13, 16, 1, 9}));
  EXPECT_EQ(OSFloor::multifunction, (OSFloor{18, 15, 18, 2, 11}));
  EXPECT_EQ(OSFloor::mlx, (OSFloor{17, 14, 17, 1, 11}));
  EXPECT_NE(OSFloor::mlx, (OSFloor{17, 14, 17, 1, 12}));
}

TEST_F(OSFloorTests, OurRuntimeMeetsEveryPreset) {
  for (const OSFloor &floor : {OSFloor::packageFloor, OSFloor::multifunction, OSFloor::mlx}) {
    EXPECT_TRUE(floor.isSatisfiedHere());
    EXPECT_EQ(floor.unmetReason("lumek"), std::nullopt);
  }
}

TEST_F(OSFloorTests, AnOlderSystemGetsTheReason) {
  SystemInformation::setCurrent(std::make_shared<SystemUpTo>(14));
  struct Case {
    const char *name;
    OSFloor floor;
    bool met;
  };
  // On macOS 14 the floors of 13 and 14 are met and multifunction's 15 is not. The last row sets
  // every other platform to 99 to show that those fields are ignored.
  const Case cases[] = {
      {"package floor", OSFloor::packageFloor, true},
      {"mlx", OSFloor::mlx, true},
      {"multifunction", OSFloor::multifunction, false},
      {"only the macOS field counts", OSFloor{99, 14, 99, 99, 99}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.floor.isSatisfiedHere(), c.met);
  }
  EXPECT_EQ(OSFloor::multifunction.unmetReason("lumek"),
            "lumek needs iOS 18 / macOS 15 / tvOS 18 / visionOS 2 / watchOS 11; this system is "
            "older");
  EXPECT_EQ(OSFloor::mlx.unmetReason("namora"), std::nullopt);
}

} // namespace
} // namespace vkl
