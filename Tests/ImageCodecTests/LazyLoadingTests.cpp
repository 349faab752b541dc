#include "ImageFixtures/ImageFixtures.hpp"
#include "ModelWriter/ModelWriter.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <string>

namespace {

// A program linked to the codec starts without the format libraries and maps them only when it
// reads its first image.
TEST(ImageCodecLazyLoadingTests, FormatLibrariesLoadOnFirstImage) {
  vkl::modelwriter::ScratchFolder scratch;
  const std::string path = (scratch / "photo.png").string();
  vkl::testsupport::writeFile(
      path, vkl::testsupport::png({3, 2, PNG_COLOR_TYPE_GRAY, 8, {1, 2, 3, 4, 5, 6}}));
  FILE *pipe = ::popen((std::string(VKL_LAZY_PROBE) + " " + path).c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe))
    output += buffer;
  EXPECT_EQ(::pclose(pipe), 0) << output;
  EXPECT_NE(output.find("before: none\n"), std::string::npos) << output;
  EXPECT_NE(output.find("decoded: 3 x 2\n"), std::string::npos) << output;
  EXPECT_NE(output.find("after: "), std::string::npos) << output;
  EXPECT_NE(output.find("libpng", output.find("after: ")), std::string::npos) << output;
}

} // namespace
