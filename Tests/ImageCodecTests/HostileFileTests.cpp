// Files made to hurt: damaged HEVC that its decoder would hand out half-written, and headers
// declaring far more pixels than their data can fill, refused before anything is allocated.
#include "ImageCodec/ImageCodec.hpp"
#include "ImageFixtures/ImageFixtures.hpp"

#include <gtest/gtest.h>
#include <libheif/heif.h>
#include <png.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <sys/resource.h>

namespace vkl::image::hostile {
namespace {

using testsupport::Bytes;

Bytes noiseRGB(int width, int height) {
  Bytes out;
  std::mt19937 random(5);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int k = 0; k < 3; ++k)
        out.push_back(static_cast<std::uint8_t>((x * 9 + y * 5 + k * 60 + random() % 40) % 256));
  return out;
}

// The decode's pixels, or its error text.
struct Outcome {
  std::vector<std::uint8_t> rgba;
  std::string error;
  bool operator==(const Outcome &) const = default;
};

Outcome outcomeOf(const Bytes &file) {
  try {
    return {decode(file).rgba, {}};
  } catch (const ImageCodecError &failure) {
    return {{}, failure.what()};
  }
}

// libheif's own decoding, without the codec's checks: the reference for valid files.
std::optional<Bytes> libheifRGB(const Bytes &file) {
  std::unique_ptr<heif_context, void (*)(heif_context *)> context(heif_context_alloc(),
                                                                  heif_context_free);
  heif_image_handle *handle = nullptr;
  heif_image *image = nullptr;
  if (heif_context_read_from_memory_without_copy(context.get(), file.data(), file.size(), nullptr)
              .code != heif_error_Ok ||
      heif_context_get_primary_image_handle(context.get(), &handle).code != heif_error_Ok)
    return std::nullopt;
  const bool decoded =
      heif_decode_image(handle, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr)
          .code == heif_error_Ok;
  heif_image_handle_release(handle);
  if (!decoded)
    return std::nullopt;
  int stride = 0;
  const std::uint8_t *plane =
      heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
  const int width = heif_image_get_width(image, heif_channel_interleaved);
  const int height = heif_image_get_height(image, heif_channel_interleaved);
  Bytes rgb;
  for (int y = 0; y < height; ++y)
    rgb.insert(rgb.end(), plane + static_cast<std::ptrdiff_t>(y) * stride,
               plane + static_cast<std::ptrdiff_t>(y) * stride + width * 3);
  heif_image_release(image);
  return rgb;
}

TEST(HostileFileTests, ValidHEIFsDecodeAsLibheifDoes) {
  for (const bool lossless : {true, false}) {
    SCOPED_TRACE(lossless ? "lossless" : "lossy");
    const std::optional<Bytes> file = testsupport::heif(40, 24, noiseRGB(40, 24), {}, lossless);
    if (!file)
      GTEST_SKIP() << "no HEIF encoder plugin: HEIF reading is not tried";
    const std::optional<Bytes> reference = libheifRGB(*file);
    ASSERT_TRUE(reference);
    const DecodedImage image = decode(*file);
    Bytes rgb;
    for (std::size_t i = 0; i < image.rgba.size(); i += 4)
      rgb.insert(rgb.end(), image.rgba.begin() + static_cast<std::ptrdiff_t>(i),
                 image.rgba.begin() + static_cast<std::ptrdiff_t>(i) + 3);
    EXPECT_EQ(rgb, *reference);
  }
}

// One bit flipped in its HEVC data: libde265, through libheif, decodes part of the picture and
// hands out the rest as whatever its buffers held, different from one decode to the next.
TEST(HostileFileTests, APartlyDecodedHEVCPictureIsRefused) {
  std::ifstream in(std::string(VKL_SOURCE_DIR) +
                       "/Tests/ImageCodecTests/Fixtures/partly-decoded.heic",
                   std::ios::binary);
  const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(file.size(), 100u);
  const Outcome first = outcomeOf(file);
  EXPECT_NE(first.error.find("never decoded"), std::string::npos) << first.error;
  EXPECT_EQ(outcomeOf(file), first);
}

// Damage anywhere in the coded data: each copy is refused, or decodes to the same pixels every
// time.
TEST(HostileFileTests, DamagedHEIFsAreRefusedOrAlwaysDecodeAlike) {
  const std::optional<Bytes> file = testsupport::heif(48, 32, noiseRGB(48, 32), {}, false);
  if (!file)
    GTEST_SKIP() << "no HEIF encoder plugin: HEIF reading is not tried";
  const Bytes::const_iterator data = std::search(file->begin(), file->end(), "mdat", "mdat" + 4);
  ASSERT_NE(data, file->end());
  const std::size_t first = static_cast<std::size_t>(data - file->begin()) + 4;
  std::mt19937 random(11);
  int refused = 0;
  for (int copy = 0; copy < 150; ++copy) {
    Bytes damaged = *file;
    const std::size_t at = first + random() % (damaged.size() - first);
    damaged[at] ^= static_cast<std::uint8_t>(1u << (random() % 8));
    SCOPED_TRACE(testing::Message() << "bit flipped at " << at);
    const Outcome once = outcomeOf(damaged);
    EXPECT_EQ(outcomeOf(damaged), once);
    refused += once.error.empty() ? 0 : 1;
  }
  EXPECT_GT(refused, 0);
}

std::uint32_t crc32(const std::uint8_t *data, std::size_t size) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k)
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xFFFFFFFFu;
}

void putBE(Bytes &bytes, std::size_t at, std::uint32_t value, int size) {
  for (int k = 0; k < size; ++k)
    bytes[at + k] = static_cast<std::uint8_t>(value >> (8 * (size - 1 - k)));
}
void putLE(Bytes &bytes, std::size_t at, std::uint32_t value, int size) {
  for (int k = 0; k < size; ++k)
    bytes[at + k] = static_cast<std::uint8_t>(value >> (8 * k));
}

// A small PNG whose header now declares `side` × `side`.
Bytes pngDeclaring(std::uint32_t side, bool interlaced) {
  testsupport::PNGImage image{1, 1, PNG_COLOR_TYPE_RGB, 8, {1, 2, 3}};
  image.interlaced = interlaced;
  Bytes file = testsupport::png(image);
  putBE(file, 16, side, 4);
  putBE(file, 20, side, 4);
  putBE(file, 29, crc32(file.data() + 12, 17), 4);
  return file;
}

// A GIF whose screen (and first frame, unless `frameToo` is false) now declare `width` ×
// `height`, cut to `keep` bytes.
Bytes gifDeclaring(int width, int height, std::size_t keep = SIZE_MAX, bool frameToo = true) {
  Bytes file = testsupport::gif(2, 1, {0, 1}, {0, 0, 0, 255, 0, 0});
  const std::size_t frame = 13 + 256 * 3; // after the screen and its 256 colours
  EXPECT_EQ(file[frame], 0x2C);
  for (std::size_t at : {std::size_t{6}, frame + 5}) {
    if (at != 6 && !frameToo)
      break;
    putLE(file, at, static_cast<std::uint32_t>(width), 2);
    putLE(file, at + 2, static_cast<std::uint32_t>(height), 2);
  }
  file.resize(std::min(keep, file.size()));
  return file;
}

// A deflate TIFF whose directory now declares `side` × `side` in one strip.
Bytes tiffDeclaring(std::uint32_t side) {
  Bytes samples(16 * 16 * 3, 7);
  Bytes file = testsupport::tiff(
      {16, 16, 3, 8, 2, {}, false, 8 /* COMPRESSION_ADOBE_DEFLATE */, 0, 0, samples});
  EXPECT_EQ(file[0], 'I');
  std::uint32_t ifd = 0;
  std::memcpy(&ifd, &file[4], 4);
  const std::uint16_t entries = static_cast<std::uint16_t>(file[ifd] | file[ifd + 1] << 8);
  for (std::uint16_t e = 0; e < entries; ++e) {
    const std::size_t at = ifd + 2 + e * 12u;
    const unsigned tag = file[at] | file[at + 1] << 8;
    const unsigned type = file[at + 2] | file[at + 3] << 8;
    if (tag == 256 || tag == 257 || tag == 278) // width, length, rows per strip
      putLE(file, at + 8, side, type == 3 ? 2 : 4);
  }
  return file;
}

// A small JPEG whose frame header now declares `side` × `side`.
Bytes jpegDeclaring(std::uint16_t side, bool progressive) {
  testsupport::JPEGImage image{8, 8, 3, noiseRGB(8, 8), 90};
  image.progressive = progressive;
  Bytes file = testsupport::jpeg(image);
  for (std::size_t at = 2; at + 9 < file.size(); ++at)
    if (file[at] == 0xFF && (file[at + 1] == 0xC0 || file[at + 1] == 0xC2)) {
      putBE(file, at + 5, side, 2);
      putBE(file, at + 7, side, 2);
      break;
    }
  return file;
}

// A lossless WebP whose stream header now declares 16384 × 16384.
Bytes webpDeclaringLargest() {
  Bytes file = testsupport::webp(2, 2, Bytes(16, 200));
  const Bytes::iterator chunk = std::search(file.begin(), file.end(), "VP8L", "VP8L" + 4);
  EXPECT_NE(chunk, file.end());
  const std::size_t header = static_cast<std::size_t>(chunk - file.begin()) + 9;
  std::uint32_t bits = 0;
  std::memcpy(&bits, &file[header], 4);
  bits = (bits & ~0x0FFFFFFFu) | 0x3FFFu | (0x3FFFu << 14);
  putLE(file, header, bits, 4);
  return file;
}

// A BMP of run lengths declaring 16384 × 16384 with a few rows of codes, then its end or not.
Bytes bmpRunsOfAFewRows(bool ended) {
  testsupport::BMPImage image{16384, 16384, 8, 1, 40};
  image.palette = {1, 2, 3, 4, 5, 6};
  for (int row = 0; row < 3; ++row)
    image.pixels.insert(image.pixels.end(), {0xFF, 0x01, 0x00, 0x00});
  if (ended)
    image.pixels.insert(image.pixels.end(), {0x00, 0x01});
  return testsupport::bmp(image);
}

struct Bomb {
  const char *name;
  Bytes file;
  const char *detail; // in the error text
};

std::vector<Bomb> bombs() {
  return {
      {"PNG of 16384 × 16384 RGB from a dozen bytes of data", pngDeclaring(16384, false),
       "image data too short"},
      {"interlaced PNG likewise", pngDeclaring(16384, true), "image data too short"},
      {"GIF screen and frame of 16000 × 10000 from a few bytes", gifDeclaring(16000, 10000),
       "image data too short"},
      {"GIF of 16000 × 10000 whose frame data is cut off",
       gifDeclaring(16000, 10000, 13 + 768 + 13), "truncated data"},
      {"deflate TIFF of 16384 × 16384 in one tiny strip", tiffDeclaring(16384),
       "image data too short"},
      {"baseline JPEG of 16384 × 16384", jpegDeclaring(16384, false), "image data too short"},
      {"progressive JPEG of 16000 × 16000", jpegDeclaring(16000, true), "working memory"},
      {"lossless WebP of 16384 × 16384", webpDeclaringLargest(), "working memory"},
      {"BMP run lengths of 16384 × 16384 cut short", bmpRunsOfAFewRows(false), "truncated pixels"},
      // Legal, the rest being background, but a few bytes must not fill gigabytes.
      {"BMP run lengths of 16384 × 16384 ending after three rows", bmpRunsOfAFewRows(true),
       "too few to fill"},
      {"GIF screen of 16000 × 10000 around a frame of 2 × 1",
       gifDeclaring(16000, 10000, SIZE_MAX, false), "too few to fill"},
  };
}

TEST(HostileFileTests, SizesTheDataCannotFillAreRefusedByName) {
  for (const Bomb &bomb : bombs()) {
    SCOPED_TRACE(bomb.name);
    const Outcome outcome = outcomeOf(bomb.file);
    EXPECT_NE(outcome.error.find(bomb.detail), std::string::npos) << outcome.error;
  }
}

// Refused early means before the image is allocated: in a fresh process, decoding every one of
// them raises its peak resident memory by less than 64 MB (a gigabyte each, were they allocated).
TEST(HostileFileTests, RefusingThemAllocatesNothingLarge) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto decodeAll = [] {
    // The format libraries mapped first, so only what the decodes allocate is counted.
    outcomeOf(testsupport::png({1, 1, PNG_COLOR_TYPE_GRAY, 8, {0}}));
    const std::vector<Bomb> files = bombs();
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    for (const Bomb &bomb : files)
      outcomeOf(bomb.file);
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    const long grownKiB = after.ru_maxrss - before.ru_maxrss;
    std::fprintf(stderr, "peak grew by %ld KiB\n", grownKiB);
    std::exit(grownKiB < 64 * 1024 ? 0 : 1);
  };
  EXPECT_EXIT(decodeAll(), testing::ExitedWithCode(0), "peak grew by");
}

} // namespace
} // namespace vkl::image::hostile
