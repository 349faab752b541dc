/*
 * Checks how a picture becomes square 384 × 384 RGB crops, and which pictures are accepted in the
 * first place. The tests follow the data: a quality chooses windows, each window is resampled with
 * fixed-point filter weights, and the accurate quality adds a mirror after each crop. Small
 * synthetic pictures let expected values be worked out by hand, and Pillow, where installed,
 * serves as an outside reference. The last tests cover raw caller bytes, file orientation and
 * unreadable input, where a refusal has to arrive as a GuardelError with the invalidImage case.
 */
#include "Guardel/GuardelError.hpp"
#include "Guardel/Preprocess.hpp"
#include "ImageFixtures/ImageFixtures.hpp"
#include "ModelWriter/ModelWriter.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <fstream>
#include <iterator>

namespace vkl::guardel {
namespace preprocess_tests {
namespace {

using Window = Preprocess::Window;

ImagePixels solid(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < width * height; ++i)
    bytes.insert(bytes.end(), {r, g, b});
  return ImagePixels::rgb(width, height, bytes);
}

// A pattern whose every window and mirror differs.
ImagePixels pattern(int width, int height) {
  // Red grows by 7 a column and green by 3 a row, both wrapping at 256, and blue is the product:
  // pixel (40, 10) is 24, 30, 144. The low constant alpha of 9 matters too, because a resampler
  // that scaled colours by alpha would turn them nearly black and miss the values Pillow gives for
  // plain RGB.
  std::vector<std::uint8_t> bytes;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      bytes.insert(bytes.end(),
                   {static_cast<std::uint8_t>(x * 7 % 256), static_cast<std::uint8_t>(y * 3 % 256),
                    static_cast<std::uint8_t>((x * y) % 256), 9});
  return ImagePixels::rgba(width, height, bytes);
}

TEST(GuardelWindowsTests, PlacesTheWindowsOfEachQuality) {
  struct Case {
    const char *name;
    int width, height;
    Quality quality;
    std::vector<Window> windows;
  };
  // Each origin is half the difference between the side and the window size, cut towards zero:
  // (200 − 85) / 2 gives 57, and (100 − 199) / 2 gives −49, not −50. The first window of balanced
  // and accurate spans the long side, so it starts at a negative coordinate on the short one. The
  // others take 85, 70 and 55 percent of the short side, which for a side of 1 comes to size 0.
  // Fast uses one centred square of the short side. Accurate lists no extra windows, as mirrors
  // are added later.
  const Case cases[] = {
      {"square balanced",
       100,
       100,
       Quality::balanced,
       {{0, 0, 100}, {7, 7, 85}, {15, 15, 70}, {22, 22, 55}}},
      {"wide balanced",
       200,
       100,
       Quality::balanced,
       {{0, -50, 200}, {57, 7, 85}, {65, 15, 70}, {72, 22, 55}}},
      {"odd difference leaves the extra row at the bottom",
       199,
       100,
       Quality::balanced,
       {{0, -49, 199}, {57, 7, 85}, {64, 15, 70}, {72, 22, 55}}},
      {"tall accurate",
       100,
       300,
       Quality::accurate,
       {{-100, 0, 300}, {7, 107, 85}, {15, 115, 70}, {22, 122, 55}}},
      {"wide fast", 200, 100, Quality::fast, {{50, 0, 100}}},
      {"one pixel fast", 1, 1, Quality::fast, {{0, 0, 1}}},
      {"short side of one", 5, 1, Quality::balanced, {{0, -2, 5}, {2, 0, 0}, {2, 0, 0}, {2, 0, 0}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Preprocess::windows(solid(c.width, c.height, 1, 2, 3), c.quality), c.windows);
  }
}

TEST(GuardelTapsTests, WeightsOfEachOutputSumToOne) {
  for (const auto &[in, out] :
       {std::pair{1000, 384}, {384, 384}, {100, 384}, {3, 384}, {4000, 384}}) {
    SCOPED_TRACE(std::to_string(in) + " to " + std::to_string(out));
    const Preprocess::Taps taps = Preprocess::taps(in, out);
    // When shrinking, the filter widens with the scale so that no input pixel is skipped; when
    // enlarging it stays at 1. For 1000 to 384 the support is 2.604, rounded up to 3, so each
    // output owns 2 × 3 + 1 = 7 weight slots.
    const double support = in > out ? static_cast<double>(in) / out : 1.0;
    EXPECT_EQ(taps.stride, 2 * static_cast<std::int64_t>(std::ceil(support)) + 1);
    for (int i = 0; i < out; ++i) {
      std::int64_t sum = 0;
      // The sum runs over the full stride and not just counts[i] slots, so leftover slots must not
      // hold stray values.
      for (std::int64_t k = 0; k < taps.stride; ++k)
        sum += taps.weights[static_cast<std::size_t>(i * taps.stride + k)];
      // Weights are fixed point with 1 << 22 standing for 1.0. Each one is rounded on its own, so
      // the sum may drift by a few units; the stride bounds that drift.
      EXPECT_NEAR(sum, 1 << 22, taps.stride) << "output " << i;
      // Together these two bounds keep every read inside the input line, including at the first
      // and last outputs where the filter would hang over the edge.
      EXPECT_GE(taps.starts[i], 0);
      EXPECT_LE(taps.starts[i] + taps.counts[i], in);
    }
  }
  // A window of size 0 contributes nothing.
  const Preprocess::Taps empty = Preprocess::taps(0, 384);
  for (std::int64_t count : empty.counts)
    EXPECT_EQ(count, 0);
}

TEST(GuardelCropsTests, OnePixelInFastFillsTheCropWithItsColour) {
  // With a single source pixel, every output lies at an edge of the window. The colour comes out
  // exact only if the weights are normalised over the pixels that exist; counting the missing
  // neighbours as black would darken the crop.
  const auto crops = Preprocess::crops(solid(1, 1, 200, 100, 50), Quality::fast);
  ASSERT_EQ(crops.size(), 1u);
  ASSERT_EQ(crops[0].size(), Preprocess::cropBytes);
  for (std::size_t i = 0; i < crops[0].size(); i += 3)
    ASSERT_EQ((std::array{crops[0][i], crops[0][i + 1], crops[0][i + 2]}),
              (std::array<std::uint8_t, 3>{200, 100, 50}))
        << "byte " << i;
}

TEST(GuardelCropsTests, AShortSideOfOneGivesALetterboxAndThreeBlackCrops) {
  const auto crops = Preprocess::crops(solid(5, 1, 255, 255, 255), Quality::balanced);
  ASSERT_EQ(crops.size(), 4u);
  // The letterbox: a white band across the middle, black above and below.
  const auto at = [&](int x, int y, int k) { return crops[0][(y * 384 + x) * 3 + k]; };
  // The window is {0, -2, 5}, so the only picture row is the third of five and is enlarged 76.8
  // times, covering output rows 154 to 230 or so. Rows 0 and 383 therefore lie well inside the
  // padding.
  EXPECT_EQ(at(190, 0, 0), 0);
  EXPECT_EQ(at(190, 383, 0), 0);
  // Only a non-zero value is asked for: the centre of output row 192 falls at 192.5 / 76.8 =
  // 2.507, slightly off the picture row's own centre at 2.5, so a trace of black is mixed in.
  EXPECT_GT(at(190, 192, 0), 0);
  // The 85, 70 and 55 percent windows have size 0 here. They still have to yield full-sized black
  // crops, so that the number of crops does not depend on the picture.
  for (std::size_t i = 1; i < 4; ++i)
    EXPECT_EQ(crops[i], std::vector<std::uint8_t>(Preprocess::cropBytes, 0)) << "crop " << i;
}

TEST(GuardelCropsTests, PaddingFadesToBlackAtTheImageEdge) {
  // A uniform wide image letterboxed: rows inside stay exact, the band's border rows are darker.
  const auto crops = Preprocess::crops(solid(400, 200, 240, 240, 240), Quality::balanced);
  // The window is {0, -100, 400}, and 100 padded rows shrink by 384 / 400 to 96. The band thus
  // covers output rows 96 to 287, which is why row 10 is black and row 192 is untouched.
  const auto red = [&](int y) { return crops[0][(y * 384 + 192) * 3]; };
  EXPECT_EQ(red(192), 240);
  EXPECT_EQ(red(10), 0);
  EXPECT_LT(red(96), 240); // the first row of the band mixes with the black above
  EXPECT_GT(red(96), 0);
}

TEST(GuardelCropsTests, AccurateInterleavesEachCropWithItsMirror) {
  const ImagePixels pixels = pattern(300, 200);
  const auto balanced = Preprocess::crops(pixels, Quality::balanced);
  const auto accurate = Preprocess::crops(pixels, Quality::accurate);
  ASSERT_EQ(accurate.size(), 8u);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(accurate[2 * i], balanced[i]);
    EXPECT_EQ(accurate[2 * i + 1], Preprocess::mirrored(balanced[i]));
    // Guards the line above: if mirrored() returned its input unchanged, that comparison would
    // still pass, but this one would fail.
    EXPECT_NE(accurate[2 * i], accurate[2 * i + 1]);
    // Pixel (x, y) of the mirror is pixel (383 − x, y) of the crop.
    for (int k = 0; k < 3; ++k)
      EXPECT_EQ(accurate[2 * i + 1][(5 * 384 + 10) * 3 + k], balanced[i][(5 * 384 + 373) * 3 + k]);
  }
  // Window order, whatever order the children finish in.
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_EQ(balanced[i],
              Preprocess::resample(pixels, Preprocess::windows(pixels, Quality::balanced)[i]));
}

TEST(GuardelCropsTests, ACancelledAnalysisEndsTheCrops) {
  // The stop is requested before the call, so the result does not depend on timing: the crops must
  // throw instead of returning a partial list.
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(Preprocess::crops(pattern(50, 40), Quality::balanced, stop.get_token()), Cancelled);
}

// Pillow's padded crop and bilinear resize are the arithmetic the resampler follows; where
// Debian's python3-pil is installed (for /usr/bin/python3) every byte must agree within 1.
TEST(GuardelCropsTests, ResamplingMatchesPillowWhereItIsInstalled) {
  // The exit status is non-zero both when the interpreter is missing and when the import fails, so
  // either one skips the test.
  if (std::system("/usr/bin/python3 -c 'import PIL' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "python3-pil is not installed";
  modelwriter::ScratchFolder scratch;
  // These dimensions are repeated as literals in the Python script below and must be changed
  // together with it.
  const ImagePixels pixels = pattern(523, 311);
  std::vector<std::uint8_t> rgb;
  // Drops every fourth byte, the alpha, because the script reads the file as three bytes a pixel.
  for (std::size_t i = 0; i < pixels.bytes().size(); i += 4)
    rgb.insert(rgb.end(), pixels.bytes().begin() + static_cast<std::ptrdiff_t>(i),
               pixels.bytes().begin() + static_cast<std::ptrdiff_t>(i + 3));
  testsupport::writeFile((scratch / "in.rgb").string(), rgb);
  for (const Window &window : Preprocess::windows(pixels, Quality::balanced)) {
    SCOPED_TRACE(std::to_string(window.x0) + ", " + std::to_string(window.y0) + ", " +
                 std::to_string(window.size));
    const std::string out = (scratch / "out.rgb").string();
    // Pillow's crop takes left, top, right and bottom, hence origin plus size, and fills the area
    // outside the picture with black. The first window needs that: its y0 is (311 − 523) / 2 =
    // −106. The script uses single quotes throughout because the shell command wraps it in double
    // quotes.
    const std::string script =
        "from PIL import Image; im = Image.frombytes('RGB', (523, 311), open('" +
        (scratch / "in.rgb").string() + "', 'rb').read()); c = im.crop((" +
        std::to_string(window.x0) + ", " + std::to_string(window.y0) + ", " +
        std::to_string(window.x0 + window.size) + ", " + std::to_string(window.y0 + window.size) +
        ")); open('" + out + "', 'wb').write(c.resize((384, 384), Image.BILINEAR).tobytes())";
    ASSERT_EQ(std::system(("/usr/bin/python3 -c \"" + script + "\"").c_str()), 0);
    std::ifstream file(out, std::ios::binary);
    const std::vector<std::uint8_t> pillow((std::istreambuf_iterator<char>(file)),
                                           std::istreambuf_iterator<char>());
    const std::vector<std::uint8_t> ours = Preprocess::resample(pixels, window);
    ASSERT_EQ(pillow.size(), ours.size());
    // Keeps the largest difference of the window, so a mismatch is reported once and not for each
    // of the 442,368 bytes.
    int worst = 0;
    for (std::size_t i = 0; i < ours.size(); ++i)
      worst = std::max(worst, std::abs(int{ours[i]} - int{pillow[i]}));
    EXPECT_LE(worst, 1);
  }
}

TEST(GuardelPixelsTests, CallerBytesMustMatchTheirSizes) {
  struct Case {
    const char *name;
    std::int64_t width, height;
    std::size_t bytes;
    int channels;
    bool accepted;
  };
  // The byte count must equal width × height × channels: 3 × 2 × 4 = 24. Two cases have a count
  // that a bare comparison would let through: width 0 really does need 0 bytes, and 2^40 × 2^40 is
  // 2^80, which wraps to 0 in 64 bits and would match the empty buffer.
  const Case cases[] = {
      {"RGBA exact", 3, 2, 24, 4, true},
      {"RGBA one short", 3, 2, 23, 4, false},
      {"RGB exact", 3, 2, 18, 3, true},
      {"RGB as RGBA", 3, 2, 18, 4, false},
      {"width 0", 0, 2, 0, 4, false},
      {"negative height", 3, -2, 24, 4, false},
      {"overflowing product", std::int64_t{1} << 40, std::int64_t{1} << 40, 0, 4, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bytes(c.bytes, 7);
    try {
      const ImagePixels pixels = c.channels == 4 ? ImagePixels::rgba(c.width, c.height, bytes)
                                                 : ImagePixels::rgb(c.width, c.height, bytes);
      EXPECT_TRUE(c.accepted);
      EXPECT_EQ(pixels.channels(), c.channels);
      EXPECT_EQ(pixels.bytes(), bytes);
    } catch (const GuardelError &error) {
      EXPECT_FALSE(c.accepted);
      EXPECT_EQ(error.errorCase(), GuardelError::Case::invalidImage);
    }
  }
}

TEST(GuardelPixelsTests, FilesAreTurnedUprightByTheirOrientation) {
  // 3 × 2 grey values 10 … 60 row by row, with orientation 6.
  const std::vector<std::uint8_t> grey{10, 20, 30, 40, 50, 60};
  // Stored as rows 10 20 30 and 40 50 60, the picture turns clockwise into 40 10, 50 20 and 60 30,
  // so width and height swap.
  const auto file = testsupport::png(
      {3, 2, PNG_COLOR_TYPE_GRAY, 8, grey, {}, {}, {}, testsupport::exifWithOrientation(6)});
  const ImagePixels pixels = ImagePixels::data(file);
  EXPECT_EQ(pixels.width(), 2);
  EXPECT_EQ(pixels.height(), 3);
  EXPECT_EQ(pixels.channels(), 4);
  // The top row is the stored left column read from bottom to top.
  EXPECT_EQ(pixels.bytes()[0], 40);
  // Decoded files have four channels even when the source is grey, so byte 4 is the red of the
  // second pixel.
  EXPECT_EQ(pixels.bytes()[4], 10);
  // 1 means already upright, while 0 and 9 lie outside the EXIF range of 1 to 8; all three leave
  // the pixels as they are.
  for (int orientation : {1, 0, 9}) {
    SCOPED_TRACE(orientation);
    EXPECT_EQ(pixels.oriented(orientation), pixels);
  }
  const ImagePixels text = ImagePixels::data(testsupport::png(
      {3, 2, PNG_COLOR_TYPE_GRAY, 8, grey, {}, {}, {}, testsupport::exifWithOrientation(6, true)}));
  // With the helper's second argument set, the orientation is not applied and the picture is still
  // read: the width stays 3 where the turned file gave 2.
  EXPECT_EQ(text.width(), 3);
}

TEST(GuardelPixelsTests, UnreadableImagesAreInvalid) {
  modelwriter::ScratchFolder scratch;
  testsupport::writeFile((scratch / "notes.png").string(), {'n', 'o', 't', 'e', 's'});
  const auto good = testsupport::png({2, 2, PNG_COLOR_TYPE_GRAY, 8, {1, 2, 3, 4}});
  // A PNG begins with an 8-byte signature and a 25-byte header chunk, 33 bytes in all, so 30 bytes
  // end inside the header.
  const std::vector<std::uint8_t> cut(good.begin(), good.begin() + 30);
  struct Case {
    const char *name;
    std::function<void()> read;
  };
  const Case cases[] = {
      {"missing path", [&] { ImagePixels::contentsOf((scratch / "missing.jpg").string()); }},
      {"not an image", [&] { ImagePixels::contentsOf((scratch / "notes.png").string()); }},
      {"truncated bytes", [&] { ImagePixels::data(cut); }},
      {"no bytes", [&] { ImagePixels::data({}); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.read();
      // Reached only when the read returns normally, which would otherwise let the case pass
      // unnoticed.
      ADD_FAILURE() << "read";
    } catch (const GuardelError &error) {
      EXPECT_EQ(error.errorCase(), GuardelError::Case::invalidImage);
    }
  }
}

} // namespace
}  // namespace preprocess_tests
} // namespace vkl::guardel
