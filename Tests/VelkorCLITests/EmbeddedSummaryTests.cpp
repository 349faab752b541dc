// The build-time table of the embedded catalog (SDK version and summaries, read at start-up)
// says what decoding the document says, for every model and for ids it does not hold.
#include "VelkorCLI/Catalog/Manifest.hpp"
#include "VelkorCLI/Catalog/Version.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace vkl::catalog;

TEST(EmbeddedSummaryTests, AgreesWithTheDecodedDocument) {
  const Manifest &decoded = Manifest::shared();
  EXPECT_EQ(std::string(embeddedSDKVersion()), decoded.sdkVersion);
  EXPECT_EQ(Version::full(), Version::current() + " (velkor-core " + decoded.sdkVersion + ")");
  ASSERT_FALSE(decoded.models.empty());
  for (const Model &model : decoded.models) {
    SCOPED_TRACE(model.id);
    const auto summary = embeddedSummary(model.id);
    ASSERT_TRUE(summary.has_value());
    // The first model of that id, as Manifest::model finds it.
    EXPECT_EQ(std::string(*summary), decoded.model(model.id)->summary);
  }
  for (const char *absent : {"", "no-such-model", "PIKTO"}) {
    SCOPED_TRACE(absent);
    EXPECT_FALSE(embeddedSummary(absent).has_value());
  }
}

} // namespace
