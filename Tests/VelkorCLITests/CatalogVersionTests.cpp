/*
 * Pins the exact version strings and the ordering that Version::isNewer gives. One test checks
 * fixed text and then rebuilds it from its parts; the other runs a table of version pairs through
 * the comparison.
 */
#include <string>

#include <gtest/gtest.h>

#include "VelkorCLI/Catalog/Manifest.hpp"
#include "VelkorCLI/Catalog/Version.hpp"

namespace vkl::catalog {
namespace {

TEST(CatalogVersionTests, CurrentAndFull) {
  // These literals must change together with the version or the bundled core's version.
  EXPECT_EQ(Version::current(), "0.5.0");
  EXPECT_EQ(Version::full(), "0.5.0 (velkor-core 4.1.0)");
  // Ties the core number to the manifest, so the two cannot drift apart unnoticed.
  EXPECT_EQ(Version::full(),
            Version::current() + " (velkor-core " + Manifest::shared().sdkVersion + ")");
}

TEST(CatalogVersionTests, IsNewerComparesNumberLists) {
  struct Case {
    const char *candidate;
    const char *than;
    // False means older or equal, so a tie needs both directions: "1.0" and "1.0.0" give false
    // either way.
    bool newer;
  };
  // Pieces compare as numbers: 0.10.0 beats 0.9.9 because 10 > 9, though as text "10" sorts before
  // "9".
  const Case cases[] = {
      {"0.10.0", "0.9.9", true},
      {"0.9.9", "0.10.0", false},
      {"1.0", "1.0.0", false},
      {"1.0.0", "1.0", false},
      {"v0.6.0", "0.6.0", false},
      {"0.6.0", "v0.6.0", false},
      {"v0.6.0v", "0.5.0", true},
      {"vv1.0", "0.9", true},
      {"V1.0", "0.9", false}, // only the lower-case letter is trimmed; "V1" reads 0
      {"0.6.0", "0.5.0", true},
      {"0.5.1", "0.5.0", true},
      {"0.5.0", "0.5.0", false},
      {"0.5.0.1", "0.5.0", true},
      {"", "0.5.0", false},
      {"", "", false},
      {"0.5.0", "", true},
      {"1..2", "1.2", false}, // empty pieces are dropped
      {"1.x.0", "1.0.0", false},
      {"-1.0", "0.0", false},
      {"+2.0", "1.0", true},
      {"1.-2", "1.0", false},
      {"99999999999999999999.0", "1.0", false}, // does not fit 64 bits: 0
      {"0.6.0-rc1", "0.6.0", false},
      // A release is newer than its own pre-release, and a pre-release is not newer than it.
      {"0.6.0-beta.1", "0.6.0", false},
      {"0.6.0", "0.6.0-beta.1", true},
      {"0.6.0-beta.1", "0.5.9", true},
      {"0.6.1-beta.1", "0.6.0", true},
      {"0.6.0-beta.2", "0.6.0-beta.1", false},
      {"0.6.0+build.5", "0.6.0", false},
      {"0.6.0", "0.6.0+build.5", false},
      {"0.6.0+build-5", "0.6.0", false},
      {"0.6.0-rc+b", "0.6.0+b", false},
  };
  for (const Case &c : cases) {
    // Names the pair in a failure, since every row shares one expectation.
    SCOPED_TRACE(std::string(c.candidate) + " vs " + c.than);
    EXPECT_EQ(Version::isNewer(c.candidate, c.than), c.newer);
  }
}

} // namespace
} // namespace vkl::catalog
