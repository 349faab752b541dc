/*
 * Tests for the path from an image file or raw bytes to the tensor a model takes. ImagePixels
 * decodes, turns upright and checks sizes; Preprocess then makes an RGB or grey Plane, resizes it
 * with fixed-point weights, and pads, crops or picks a shape. Many expectations are built from the
 * simpler steps, so a combined function must give the same bytes as its parts called by hand. The
 * resize must also not depend on how rows are split over threads or on which kernels run. The
 * kernel choice is a shared switch that a test has to put back.
 */
#include "ImageFixtures/ImageFixtures.hpp"
#include "Lumek/ImagePixels.hpp"
#include "Lumek/LumekError.hpp"
#include "Lumek/Preprocess.hpp"
#include "ModelWriter/ModelWriter.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <numeric>

namespace vkl::lumek {
namespace {

using Plane = Preprocess::Plane;
using Filter = Preprocess::Filter;
using Chunking = Preprocess::Chunking;

constexpr Filter kFilters[] = {Filter::bilinear, Filter::bicubic, Filter::lanczos3};

const char *nameOf(Filter filter) {
  switch (filter) {
  case Filter::bilinear:
    return "bilinear";
  case Filter::bicubic:
    return "bicubic";
  case Filter::lanczos3:
    return "lanczos3";
  }
  // Reached just for a value outside the enumerators; it gives every path a return value.
  return "";
}

// A plane in which neighbouring pixels and channels differ.
Plane pattern(std::int64_t width, std::int64_t height, std::int64_t channels = 3) {
  // The x * y term makes the step between columns change from row to row, so swapped axes or a
  // shifted row show up. Pixel (1, 2) in channel 1 is 7 + 26 + 91 + 2 = 126.
  Plane plane{width, height, channels, {}};
  plane.bytes.reserve(static_cast<std::size_t>(width * height * channels));
  for (std::int64_t y = 0; y < height; ++y)
    for (std::int64_t x = 0; x < width; ++x)
      for (std::int64_t k = 0; k < channels; ++k)
        plane.bytes.push_back(static_cast<std::uint8_t>((x * 7 + y * 13 + k * 91 + x * y) % 256));
  return plane;
}

Plane uniform(std::int64_t width, std::int64_t height, std::int64_t channels, std::uint8_t value) {
  return {width, height, channels,
          std::vector<std::uint8_t>(static_cast<std::size_t>(width * height * channels), value)};
}

// Passes when make throws a LumekError with the invalidImage case and its message. A normal return
// is recorded as a failure, and an exception of another type is not caught here, so the test
// framework reports it.
void expectInvalidImage(const std::function<void()> &make) {
  try {
    make();
    ADD_FAILURE() << "accepted";
  } catch (const LumekError &error) {
    EXPECT_EQ(error.errorCase(), LumekError::Case::invalidImage);
    EXPECT_STREQ(error.what(), "Lumek could not read the image.");
  }
}

// 3 × 2 pixels whose three bytes are each the pixel's index.
ImagePixels numbered() {
  std::vector<std::uint8_t> bytes;
  for (std::uint8_t i = 0; i < 6; ++i)
    bytes.insert(bytes.end(), {i, i, i});
  return ImagePixels::rgb(3, 2, bytes);
}

// Reads one byte per three, so it suits three-channel pixels whose bytes repeat the index, as
// numbered() makes them.
std::vector<std::uint8_t> indices(const ImagePixels &pixels) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < pixels.bytes().size(); i += 3)
    out.push_back(pixels.bytes()[i]);
  return out;
}

TEST(LumekPixelsTests, OrientationsTurnThePixelsUpright) {
  struct Case {
    int exif;
    int width, height;
    std::vector<std::uint8_t> order; // source pixel of each result pixel, row by row
  };
  // Values 5 to 8 swap width and height. For 6 the source rows 0 1 2 and 3 4 5 become 3 0, 4 1 and
  // 5 2, a quarter turn clockwise. Values outside 1 to 8 leave the pixels as they are.
  const Case cases[] = {
      {0, 3, 2, {0, 1, 2, 3, 4, 5}}, {1, 3, 2, {0, 1, 2, 3, 4, 5}},  {2, 3, 2, {2, 1, 0, 5, 4, 3}},
      {3, 3, 2, {5, 4, 3, 2, 1, 0}}, {4, 3, 2, {3, 4, 5, 0, 1, 2}},  {5, 2, 3, {0, 3, 1, 4, 2, 5}},
      {6, 2, 3, {3, 0, 4, 1, 5, 2}}, {7, 2, 3, {5, 2, 4, 1, 3, 0}},  {8, 2, 3, {2, 5, 1, 4, 0, 3}},
      {9, 3, 2, {0, 1, 2, 3, 4, 5}}, {-1, 3, 2, {0, 1, 2, 3, 4, 5}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.exif);
    const ImagePixels turned = numbered().oriented(c.exif);
    EXPECT_EQ(turned.width(), c.width);
    EXPECT_EQ(turned.height(), c.height);
    EXPECT_EQ(turned.channels(), 3);
    EXPECT_EQ(indices(turned), c.order);
  }
}

// Steps by four bytes because decoded files come out with four channels; three-channel pixels
// would be misread.
std::vector<std::uint8_t> rgbOf(const ImagePixels &pixels) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < pixels.bytes().size(); i += 4)
    out.insert(out.end(), pixels.bytes().begin() + static_cast<std::ptrdiff_t>(i),
               pixels.bytes().begin() + static_cast<std::ptrdiff_t>(i + 3));
  return out;
}

TEST(LumekPixelsTests, FilesAreReadUprightByTheirOrientation) {
  modelwriter::ScratchFolder scratch;
  // Stored 3 wide and 2 high; red grows along the row, green down the column.
  testsupport::Bytes samples;
  // Each stored pixel carries its own column and row, so its place after turning can be read from
  // its colour.
  for (std::uint8_t y = 0; y < 2; ++y)
    for (std::uint8_t x = 0; x < 3; ++x)
      samples.insert(samples.end(),
                     {static_cast<std::uint8_t>(10 * x), static_cast<std::uint8_t>(100 * y), 7});
  const auto plain =
      testsupport::png({.width = 3, .height = 2, .colour = PNG_COLOR_TYPE_RGB, .samples = samples});
  const auto turned = testsupport::png({.width = 3,
                                        .height = 2,
                                        .colour = PNG_COLOR_TYPE_RGB,
                                        .samples = samples,
                                        .exif = testsupport::exifWithOrientation(6)});
  // The same bytes go to disk and stay in memory, so that reading by path and decoding from memory
  // can be compared at the end.
  testsupport::writeFile((scratch / "turned.png").string(), turned);

  // No orientation: as stored.
  const ImagePixels upright = ImagePixels::data(plain);
  EXPECT_EQ(upright.width(), 3);
  EXPECT_EQ(rgbOf(upright), samples);

  const ImagePixels fromFile = ImagePixels::contentsOf((scratch / "turned.png").string());
  EXPECT_EQ(fromFile.width(), 2);
  EXPECT_EQ(fromFile.height(), 3);
  EXPECT_EQ(fromFile.channels(), 4);
  // The first row is the stored first column read from the bottom up.
  const std::vector<std::uint8_t> rows = rgbOf(fromFile);
  // Under orientation 6 the top row starts with the stored pixel at x = 0, y = 1, which is {0,
  // 100, 7}, followed by the one at x = 0, y = 0.
  EXPECT_EQ(std::vector<std::uint8_t>(rows.begin(), rows.begin() + 6),
            (std::vector<std::uint8_t>{0, 100, 7, 0, 0, 7}));
  EXPECT_EQ(ImagePixels::data(turned), fromFile);
}

TEST(LumekPixelsTests, AlphaIsCompositedOverBlack) {
  // Alpha 0 must give black rather than the hidden colour 200, 100, 50, and alpha 255 must leave
  // that colour unchanged.
  const auto bytes = testsupport::png({.width = 2,
                                       .height = 1,
                                       .colour = PNG_COLOR_TYPE_RGBA,
                                       .samples = {200, 100, 50, 0, 200, 100, 50, 255}});
  const ImagePixels pixels = ImagePixels::data(bytes);
  EXPECT_EQ(rgbOf(pixels), (std::vector<std::uint8_t>{0, 0, 0, 200, 100, 50}));
}

TEST(LumekPixelsTests, BytesThatDoNotMatchTheirSizesAreRefused) {
  struct Case {
    const char *name;
    std::int64_t width, height;
    std::size_t bytes;
    int channels;
    bool accepted;
  };
  // The byte count must equal width × height × channels exactly, and neither side may be 0, even
  // when the empty buffer would match. In the last case 2^40 × 2^40 is 2^80, which is 0 modulo
  // 2^64. A wrapped product would therefore agree with the empty buffer, so the overflow itself
  // has to be detected.
  const Case cases[] = {
      {"RGBA 3 x 2 of 24 bytes", 3, 2, 24, 4, true},
      {"RGBA 3 x 2 of 23 bytes", 3, 2, 23, 4, false},
      {"RGB 3 x 2 of 18 bytes", 3, 2, 18, 3, true},
      {"RGB 3 x 2 of 24 bytes", 3, 2, 24, 3, false},
      {"width 0", 0, 2, 0, 4, false},
      {"height 0", 3, 0, 0, 3, false},
      {"overflowing product", std::int64_t{1} << 40, std::int64_t{1} << 40, 0, 4, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bytes(c.bytes);
    // Increasing values let the later comparison notice moved or altered bytes, which a buffer of
    // zeros would hide.
    std::iota(bytes.begin(), bytes.end(), std::uint8_t{1});
    // Delays the construction, so that refused sizes throw inside expectInvalidImage and not in
    // the loop.
    const auto make = [&] {
      return c.channels == 4 ? ImagePixels::rgba(c.width, c.height, bytes)
                             : ImagePixels::rgb(c.width, c.height, bytes);
    };
    if (!c.accepted) {
      expectInvalidImage([&] { make(); });
      continue;
    }
    const ImagePixels pixels = make();
    EXPECT_EQ(pixels.channels(), c.channels); // RGB stays three channels
    EXPECT_EQ(pixels.bytes(), bytes);
  }
}

TEST(LumekPixelsTests, UnreadableImagesAreInvalid) {
  modelwriter::ScratchFolder scratch;
  // The temporary stream is destroyed at the end of this statement, so the text is on disk before
  // it is read back.
  std::ofstream(scratch / "notes.txt") << "not a picture";
  // 4 × 4 pixels of 3 bytes make the 48 samples. The image is valid as a whole, so the refusal
  // further down comes from cutting it in half.
  const auto good = testsupport::png({.width = 4,
                                      .height = 4,
                                      .colour = PNG_COLOR_TYPE_RGB,
                                      .samples = testsupport::Bytes(48, 9)});
  expectInvalidImage([&] { ImagePixels::contentsOf((scratch / "notes.txt").string()); });
  expectInvalidImage([&] { ImagePixels::contentsOf((scratch / "missing.png").string()); });
  expectInvalidImage([] { ImagePixels::data(std::vector<std::uint8_t>{}); });
  // A picture that breaks off midway must be refused, not returned partly filled.
  expectInvalidImage(
      [&] { ImagePixels::data(std::span<const std::uint8_t>(good.data(), good.size() / 2)); });
}

TEST(LumekPlaneTests, RGBDropsTheFourthByteAndGreyWeighsTheChannels) {
  // The fourth bytes, 4 and 8, are dropped without scaling the colours. Compositing over black
  // belongs to decoding, not to this step.
  const ImagePixels four = ImagePixels::rgba(2, 1, {1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(Preprocess::rgb(four), (Plane{2, 1, 3, {1, 2, 3, 5, 6, 7}}));
  const ImagePixels three = ImagePixels::rgb(2, 1, {1, 2, 3, 5, 6, 7});
  EXPECT_EQ(Preprocess::rgb(three), (Plane{2, 1, 3, {1, 2, 3, 5, 6, 7}}));

  // Pure red, green and blue show the weights 0.299, 0.587 and 0.114: 76.2 becomes 76, 149.7
  // becomes 150 and 29.1 becomes 29. White stays 255, so the weights add up to one.
  const Plane colours{4, 1, 3, {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255}};
  EXPECT_EQ(Preprocess::gray(colours), (Plane{4, 1, 1, {76, 150, 29, 255}}));
}

TEST(LumekResizeTests, TapsAreNormalisedFixedPointWeights) {
  // Halving widens the bilinear triangle to a reach of 2 source pixels. Output 0 is centred at
  // 1.0, so pixels 0, 1 and 2 lie 0.5, 0.5 and 1.5 away and weigh 0.75, 0.75 and 0.25. Divided by
  // their sum 1.75 and multiplied by 2^22, they give 1797559, 1797559 and 599186. Each output owns
  // stride entries, and those past its count are 0.
  const Preprocess::Taps taps = Preprocess::taps(4, 2, Filter::bilinear);
  EXPECT_EQ(taps.stride, 5);
  EXPECT_EQ(taps.starts, (std::vector<std::int64_t>{0, 1}));
  EXPECT_EQ(taps.counts, (std::vector<std::int64_t>{3, 3}));
  EXPECT_EQ(taps.weights, (std::vector<std::int32_t>{1797559, 1797559, 599186, 0, 0, 599186,
                                                     1797559, 1797559, 0, 0}));
  // Every filter and ratio: each output's weights add up to one within rounding.
  for (Filter filter : kFilters)
    for (auto [in, out] : {std::pair{100, 7}, {7, 100}, {4032, 384}, {3, 3}}) {
      SCOPED_TRACE(std::string(nameOf(filter)) + " " + std::to_string(in) + " to " +
                   std::to_string(out));
      const auto t = Preprocess::taps(in, out, filter);
      for (std::int64_t i = 0; i < out; ++i) {
        // These two are fatal checks because the weights are read right after. The second also
        // shows that no output reaches beyond the last source pixel.
        ASSERT_LE(t.counts[i], t.stride);
        ASSERT_LE(t.starts[i] + t.counts[i], in);
        const auto first = t.weights.begin() + i * t.stride;
        // Adds the whole stride, padding included, so a stray weight past the count would show.
        // One is 2^22 = 4194304, and each weight is off by at most half a unit from rounding, so
        // the sum stays within stride.
        const std::int64_t sum = std::accumulate(first, first + t.stride, std::int64_t{0});
        EXPECT_NEAR(static_cast<double>(sum), 4194304.0, static_cast<double>(t.stride));
      }
    }
}

TEST(LumekResizeTests, AUniformImageStaysUniformUnderEveryFilter) {
  for (Filter filter : kFilters)
    for (std::int64_t channels : {1, 3})
      for (auto [w, h] : {std::pair{5, 3}, {640, 17}, {384, 384}, {1, 1}}) {
        SCOPED_TRACE(std::string(nameOf(filter)) + " channels " + std::to_string(channels) +
                     " to " + std::to_string(w) + " x " + std::to_string(h));
        // Each result is 201 times the sum of the weights. That sum misses one by a few parts in
        // four million at most, so rounding must return exactly 201, also for filters with
        // negative weights.
        const Plane out = Preprocess::resize(uniform(97, 61, channels, 201), w, h, filter);
        EXPECT_EQ(out, uniform(w, h, channels, 201));
      }
}

TEST(LumekResizeTests, ResizeTakesOnlyThePassesItNeeds) {
  const Plane plane = pattern(40, 30);
  // With both sizes unchanged neither pass runs, so the bytes come back as they were, without
  // filtering.
  EXPECT_EQ(Preprocess::resize(plane, 40, 30, Filter::bicubic), plane);

  const auto across = Preprocess::taps(40, 17, Filter::bicubic);
  const auto down = Preprocess::taps(30, 11, Filter::bicubic);
  // The arguments 0 and 30 make the horizontal pass cover all the source rows. With the height
  // unchanged, this pass alone must equal resize.
  EXPECT_EQ(Preprocess::resize(plane, 17, 30, Filter::bicubic),
            Preprocess::resizeHorizontal(plane, across, 17, 0, 30));
  EXPECT_EQ(Preprocess::resize(plane, 40, 11, Filter::bicubic),
            Preprocess::resizeVertical(plane, down, 11));
  // Both directions: the horizontal pass over the rows the vertical one reads gives what a full
  // horizontal pass followed by the vertical one gives.
  EXPECT_EQ(
      Preprocess::resize(plane, 17, 11, Filter::bicubic),
      Preprocess::resizeVertical(Preprocess::resizeHorizontal(plane, across, 17, 0, 30), down, 11));
  // Upscaling reads rows past the first and last outputs' centres but never outside the image.
  const auto up = Preprocess::taps(30, 77, Filter::lanczos3);
  // Enlarging 30 rows to 77 makes the outermost outputs reach past the edge, so their taps are cut
  // off there and normalised again.
  EXPECT_EQ(
      Preprocess::resize(plane, 91, 77, Filter::lanczos3),
      Preprocess::resizeVertical(Preprocess::resizeHorizontal(
                                     plane, Preprocess::taps(40, 91, Filter::lanczos3), 91, 0, 30),
                                 up, 77));
}

TEST(LumekResizeTests, ParallelChunksGiveTheSameBytesAsOneThread) {
  // Twelve million pixels give the rows plenty of work to split; the last case enlarges a small
  // plane instead.
  const Plane photo = pattern(4000, 3000);
  struct Case {
    const char *name;
    Plane plane;
    std::int64_t width, height;
    Filter filter;
  };
  const Case cases[] = {
      {"bicubic 384 square", photo, 384, 384, Filter::bicubic},
      {"lanczos3 grey 768 x 576", Preprocess::gray(photo), 768, 576, Filter::lanczos3},
      {"bilinear upscale", pattern(300, 200), 1500, 1100, Filter::bilinear},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Plane serial = Preprocess::resize(c.plane, c.width, c.height, c.filter, Chunking::serial);
    const Plane parallel =
        Preprocess::resize(c.plane, c.width, c.height, c.filter, Chunking::parallel);
    EXPECT_EQ(serial, parallel);
    // The default chunking may choose either way of running, so it has to agree as well.
    EXPECT_EQ(serial, Preprocess::resize(c.plane, c.width, c.height, c.filter));
  }
}

TEST(LumekResizeTests, ThePlainKernelsGiveTheSameBytes) {
  struct Case {
    const char *name;
    Plane plane;
    std::int64_t width, height;
    Filter filter;
  };
  // The odd sizes leave pixels over after full vector lanes, which exercises the tail handling.
  // The last case keeps the height at 9, so it tests the horizontal kernel alone.
  const Case cases[] = {
      {"bicubic colour down", pattern(1003, 701), 384, 384, Filter::bicubic},
      {"lanczos3 grey", pattern(640, 480, 1), 211, 157, Filter::lanczos3},
      {"bilinear up to odd sizes", pattern(37, 23), 101, 67, Filter::bilinear},
      {"width only", pattern(300, 9), 17, 9, Filter::bicubic},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Plane vector = Preprocess::resize(c.plane, c.width, c.height, c.filter);
    Preprocess::useVectorKernels(false);
    const Plane plain = Preprocess::resize(c.plane, c.width, c.height, c.filter);
    // The switch keeps its value between calls. Without this line the next case would compare the
    // plain kernels with themselves, and later tests would run without vector code.
    Preprocess::useVectorKernels(true);
    EXPECT_EQ(vector, plain);
  }
}

TEST(LumekResizeTests, ChunksFollowTheWorkAndTheRows) {
  const std::int64_t cpus = Preprocess::processors();
  ASSERT_GE(cpus, 1);
  // Automatic chunking stays on one thread until the work reaches 0x200000. From there it makes
  // two chunks per processor, but never more chunks than rows: with 8 processors, 16 for 1000 rows
  // and 3 for 3 rows. Serial ignores the work and gives 1; parallel ignores it and splits even for
  // a work of 1.
  EXPECT_EQ(Preprocess::chunkCount(1000, 0x200000 - 1, Chunking::automatic), 1);
  EXPECT_EQ(Preprocess::chunkCount(1000, 0x200000, Chunking::automatic), std::min(2 * cpus, 1000l));
  EXPECT_EQ(Preprocess::chunkCount(3, 0x7fffffff, Chunking::automatic), std::min(2 * cpus, 3l));
  EXPECT_EQ(Preprocess::chunkCount(1000, 1 << 30, Chunking::serial), 1);
  EXPECT_EQ(Preprocess::chunkCount(1000, 1, Chunking::parallel), std::min(2 * cpus, 1000l));

  // Every row is visited once, whatever the split.
  for (std::int64_t rows : {1, 2, 7, 1000}) {
    SCOPED_TRACE(rows);
    // Chunks may run at the same time, so the counters are atomic. They start at zero.
    std::vector<std::atomic<int>> seen(static_cast<std::size_t>(rows));
    // Each chunk gets a half-open range, with end belonging to the next one. The counts are read
    // right after the call, so it must not return before the last chunk has finished.
    Preprocess::parallelChunks(
        rows, 1,
        [&](std::int64_t start, std::int64_t end) {
          for (std::int64_t r = start; r < end; ++r)
            ++seen[static_cast<std::size_t>(r)];
        },
        Chunking::parallel);
    for (const auto &count : seen)
      EXPECT_EQ(count.load(), 1);
  }
}

TEST(LumekResizeTests, LetterboxPadsRightAndBelow) {
  const Plane plane = pattern(1000, 500);
  // The longer side sets the scale: 768 / 1000 = 0.768, which makes the picture 768 × 384 and
  // leaves 384 rows to fill.
  const auto [canvas, scale] = Preprocess::letterbox(plane, 768);
  EXPECT_DOUBLE_EQ(scale, 0.768);
  ASSERT_EQ(canvas.width, 768);
  ASSERT_EQ(canvas.height, 768);
  const Plane scaled = Preprocess::resize(plane, 768, 384, Filter::bilinear);
  // The scaled picture is as wide as the canvas, so its bytes are simply the first part of the
  // canvas bytes.
  EXPECT_TRUE(std::equal(scaled.bytes.begin(), scaled.bytes.end(), canvas.bytes.begin()));
  EXPECT_TRUE(std::all_of(canvas.bytes.begin() + 384 * 768 * 3, canvas.bytes.end(),
                          [](std::uint8_t b) { return b == 114; }));

  // A tall image: the padding lies to the right.
  const auto [tall, tallScale] = Preprocess::letterbox(pattern(50, 200), 100);
  EXPECT_DOUBLE_EQ(tallScale, 0.5);
  const Plane tallScaled = Preprocess::resize(pattern(50, 200), 25, 100, Filter::bilinear);
  // A canvas row has 100 × 3 = 300 bytes, and the picture fills the first 25 × 3 = 75. The two
  // buffers have different row lengths, so they are compared row by row.
  for (std::int64_t y = 0; y < 100; ++y) {
    const auto row = tall.bytes.begin() + y * 300;
    ASSERT_TRUE(std::equal(row, row + 75, tallScaled.bytes.begin() + y * 75));
    ASSERT_TRUE(std::all_of(row + 75, row + 300, [](std::uint8_t b) { return b == 114; }));
  }
  // Sizes round half to even: 5 × 0.5 = 2.5 gives 2.
  const auto [small, smallScale] = Preprocess::letterbox(pattern(5, 10), 5);
  EXPECT_DOUBLE_EQ(smallScale, 0.5);
  EXPECT_EQ(Preprocess::resize(pattern(5, 10), 2, 5, Filter::bilinear).bytes[0], small.bytes[0]);
  // Byte 6 starts the third pixel of the top row. It is padding because the width became 2;
  // rounding 2.5 up to 3 would put picture data here.
  EXPECT_EQ(small.bytes[2 * 3], 114);
}

TEST(LumekResizeTests, CentreCropTakesTheMiddleOfTheScaledImage) {
  const Plane plane = pattern(1000, 500);
  const Plane crop = Preprocess::centreCrop(plane, 384);
  // The shorter side, 500, is scaled to 384, so the width becomes 768 and the crop cuts columns.
  const Plane scaled = Preprocess::resize(plane, 768, 384, Filter::bicubic);
  ASSERT_EQ(crop.width, 384);
  ASSERT_EQ(crop.height, 384);
  for (std::int64_t y = 0; y < 384; ++y) {
    // The crop begins (768 − 384) / 2 = 192 pixels into each scaled row, and every pixel takes 3
    // bytes.
    const auto row = scaled.bytes.begin() + (y * 768 + 192) * 3;
    ASSERT_TRUE(std::equal(row, row + 384 * 3, crop.bytes.begin() + y * 384 * 3)) << y;
  }
  // A tall image crops rows: 300 × 500 scales to 384 × 640 and keeps rows 128 to 511.
  const Plane tall = Preprocess::centreCrop(pattern(300, 500), 384);
  const Plane tallScaled = Preprocess::resize(pattern(300, 500), 384, 640, Filter::bicubic);
  EXPECT_TRUE(
      std::equal(tall.bytes.begin(), tall.bytes.end(), tallScaled.bytes.begin() + 128 * 384 * 3));
}

TEST(LumekResizeTests, SharpChoosesTheNearestShape) {
  struct Case {
    const char *name;
    std::int64_t width, height;
    const char *function;
    std::int64_t outWidth, outHeight;
  };
  // The results fit a distance taken on height over width. For 640 × 420 that is 0.65625, exactly
  // 0.09375 from both 0.75 (4:3) and 0.5625 (16:9), and the tie goes to 4:3. A square is 0.25 from
  // 4:3 but 0.333 from 3:4, so it becomes landscape.
  const Case cases[] = {
      {"4:3 landscape", 400, 300, "sharp_4x3", 768, 576},
      {"3:4 portrait", 300, 400, "sharp_3x4", 576, 768},
      {"16:9", 192, 108, "sharp_16x9", 768, 432},
      {"9:16", 108, 192, "sharp_9x16", 432, 768},
      {"square, nearer 4:3", 64, 64, "sharp_4x3", 768, 576},
      {"tie between 4:3 and 16:9", 640, 420, "sharp_4x3", 768, 576},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Plane plane = pattern(c.width, c.height);
    const auto [grey, function] = Preprocess::sharp(plane);
    EXPECT_EQ(function, c.function);
    // Grey comes before the resize. Both steps round to bytes, so the opposite order could change
    // some values.
    EXPECT_EQ(grey, Preprocess::resize(Preprocess::gray(plane), c.outWidth, c.outHeight,
                                       Filter::lanczos3));
  }
}

TEST(LumekResizeTests, TensorIsChannelMajorInZeroToOne) {
  // A red and a green pixel, stored together as RGB, come out one channel after another: red 1, 0,
  // then green 0, 1, then blue 0, 0. The shape is batch, channels, height, width.
  const Tensor tensor = Preprocess::tensor(Plane{2, 1, 3, {255, 0, 0, 0, 255, 0}});
  EXPECT_EQ(tensor.element(), Tensor::Element::float32);
  EXPECT_EQ(tensor.shape(), (std::vector<std::int64_t>{1, 3, 1, 2}));
  EXPECT_EQ(tensor.float32Values(), (std::vector<float>{1, 0, 0, 1, 0, 0}));
  // Dividing by 255 turns 51 into 0.2 and 102 into 0.4. One column of two rows shows that height
  // comes before width in the shape.
  const Tensor grey = Preprocess::tensor(Plane{1, 2, 1, {51, 102}});
  EXPECT_EQ(grey.shape(), (std::vector<std::int64_t>{1, 1, 2, 1}));
  EXPECT_EQ(grey.float32Values(), (std::vector<float>{0.2f, 0.4f}));
}

// Pillow's resampler is the arithmetic ours follows; where Debian's python3-pil is installed
// (for /usr/bin/python3) every byte must agree within 1.
TEST(LumekResizeTests, ResizeMatchesPillowWhereItIsInstalled) {
  // Any status other than 0, including a missing interpreter, skips the test instead of failing
  // it.
  if (std::system("/usr/bin/python3 -c 'import PIL' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "python3-pil is not installed";
  modelwriter::ScratchFolder scratch;
  struct Case {
    const char *name;
    std::int64_t channels, width, height;
    Filter filter;
    const char *pillowFilter;
  };
  const Case cases[] = {
      {"bicubic down", 3, 384, 384, Filter::bicubic, "BICUBIC"},
      {"lanczos3 grey", 1, 300, 225, Filter::lanczos3, "LANCZOS"},
      {"bilinear letterbox size", 3, 768, 512, Filter::bilinear, "BILINEAR"},
      {"bicubic up", 3, 1500, 300, Filter::bicubic, "BICUBIC"},
      {"width only", 3, 200, 611, Filter::lanczos3, "LANCZOS"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Plane plane = pattern(1021, 611, c.channels);
    // The file holds bare pixel bytes with no header, so the script has to state the mode and the
    // size 1021 × 611 itself. Both must match the plane made above.
    testsupport::writeFile((scratch / "in.raw").string(), plane.bytes);
    const std::string out = (scratch / "out.raw").string();
    // The Python strings use single quotes because the whole script is passed to the shell inside
    // double quotes.
    const std::string script =
        std::string("from PIL import Image; im = Image.frombytes('") +
        (c.channels == 3 ? "RGB" : "L") + "', (1021, 611), open('" + (scratch / "in.raw").string() +
        "', 'rb').read()); open('" + out + "', 'wb').write(im.resize((" + std::to_string(c.width) +
        ", " + std::to_string(c.height) + "), Image." + c.pillowFilter + ").tobytes())";
    ASSERT_EQ(std::system(("/usr/bin/python3 -c \"" + script + "\"").c_str()), 0);
    std::ifstream file(out, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::vector<std::uint8_t> pillow((std::istreambuf_iterator<char>(file)),
                                           std::istreambuf_iterator<char>());
    const Plane ours = Preprocess::resize(plane, c.width, c.height, c.filter);
    // Must be fatal: the loop below indexes both buffers by the same position.
    ASSERT_EQ(pillow.size(), ours.bytes.size());
    // Keeps the largest difference, so a mismatch gives one failure per case instead of one per
    // byte.
    int worst = 0;
    for (std::size_t i = 0; i < pillow.size(); ++i)
      worst = std::max(worst, std::abs(int{ours.bytes[i]} - int{pillow[i]}));
    EXPECT_LE(worst, 1);
  }
}

} // namespace
} // namespace vkl::lumek
