/*
 * Checks how fallback keys are spelled and that the one shared set remembers them.
 */
#include <string>

#include <gtest/gtest.h>

#include "ModelCatalog/RuntimeFallbacks.hpp"

namespace vkl {
namespace {

TEST(RuntimeFallbacksTests, KeysJoinRepoRevisionAndDirectory) {
  EXPECT_EQ(RuntimeFallbacks::key("velkor-labs/sonvel", "v0.3.0", ""),
            "velkor-labs/sonvel@v0.3.0@");
  EXPECT_EQ(RuntimeFallbacks::key("r", "v1", "/models/x"), "r@v1@/models/x");
  RuntimeFallbacks &fallbacks = RuntimeFallbacks::shared();
  EXPECT_EQ(&fallbacks, &RuntimeFallbacks::shared());
  // The shared set lasts as long as the process, so this key must be one that nothing else
  // inserts, or the first check fails.
  const std::string key = RuntimeFallbacks::key("test/one", "v9", "");
  EXPECT_FALSE(fallbacks.contains(key));
  fallbacks.insert(key);
  EXPECT_TRUE(fallbacks.contains(key));
  EXPECT_FALSE(fallbacks.contains(RuntimeFallbacks::key("test/one", "v9", "/elsewhere")));
}

} // namespace
} // namespace vkl
