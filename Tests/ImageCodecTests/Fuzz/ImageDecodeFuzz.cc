// Any byte string given to the decoder either decodes to a well-formed image or is refused with
// ImageCodecError; it never crashes, hangs or returns a buffer that does not match its size, and
// the same bytes always give the same result (no pixel is left to whatever memory held).
// Built once per format (VKL_FUZZ_FORMAT), each target mutating seeds of that format.
#include "../../BlottiTests/Fuzz/FuzzDriver.hpp"

#include "ImageCodec/ImageCodec.hpp"
#include "ImageCodec/Orientation.hpp"
#include "ImageFixtures/ImageFixtures.hpp"

#include <png.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using vkl::testsupport::Bytes;

Bytes checkerRGB(int width, int height) {
  Bytes out;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const std::uint8_t v = (x + y) % 2 ? 230 : 20;
      out.insert(out.end(), {v, static_cast<std::uint8_t>(255 - v), 77});
    }
  return out;
}

Bytes withAlpha(const Bytes &rgb) {
  Bytes out;
  for (std::size_t i = 0; i < rgb.size(); i += 3)
    out.insert(out.end(), {rgb[i], rgb[i + 1], rgb[i + 2], static_cast<std::uint8_t>(i % 255)});
  return out;
}

} // namespace

std::vector<std::vector<std::uint8_t>> fuzzSeeds() {
  namespace ts = vkl::testsupport;
  const std::string_view format = VKL_FUZZ_FORMAT;
  const Bytes rgb = checkerRGB(6, 5);
  const Bytes exif = ts::exifWithOrientation(6);
  if (format == "JPEG")
    return {ts::jpeg({6, 5, 3, rgb, 90, exif, ts::linearRGBProfile()}),
            ts::jpeg({6, 5, 1, Bytes(30, 99)}),
            ts::jpeg({2, 2, 4, Bytes(16, 40), 90, {}, {}, true}),
            ts::jpeg({3, 3, 4, Bytes(36, 200), 90}),
            ts::jpeg({6, 5, 3, rgb, 90, exif, {}, false, true})};
  if (format == "PNG")
    return {ts::png({6, 5, PNG_COLOR_TYPE_RGB, 8, rgb, {}, {}, ts::linearRGBProfile(), exif}),
            ts::png({2, 1, PNG_COLOR_TYPE_PALETTE, 8, {0, 1}, {1, 2, 3, 4, 5, 6}, {128}}),
            ts::png({1, 1, PNG_COLOR_TYPE_RGBA, 16, Bytes(8, 200)}),
            ts::png({3, 2, PNG_COLOR_TYPE_GRAY, 16, Bytes(12, 150), {}, {}, {}, exif}),
            ts::png({3, 2, PNG_COLOR_TYPE_GRAY_ALPHA, 8, Bytes(12, 90)}),
            ts::png({2, 1, PNG_COLOR_TYPE_PALETTE, 2, {0b0110'0000}, {7, 7, 7, 80, 80, 80}, {9}})};
  if (format == "WebP")
    return {ts::webp(6, 5, withAlpha(rgb), exif), ts::webp(1, 1, Bytes(4, 9))};
  if (format == "GIF")
    return {ts::gif(6, 5, Bytes(30, 1), {0, 0, 0, 255, 0, 0}, 0)};
  if (format == "TIFF")
    return {ts::tiff(6, 5, rgb, 6), ts::tiff({3, 2, 3, 16, 2, {}, false, 1, 0, 0, Bytes(36, 0x81)}),
            ts::tiff({3, 2, 4, 8, 5, {}, false, 8, 0, 0, Bytes(24, 0x40)}),
            ts::tiff({5, 3, 3, 8, 2, {}, true, 5, 2, 0, Bytes(45, 9)}),
            ts::tiff({5, 5, 2, 8, 1, {2}, false, 1, 0, 16, Bytes(50, 77)})};
  if (format == "BMP") {
    ts::BMPImage bitfields{3, 2, 32, 3, 124, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}};
    bitfields.pixels = Bytes(24, 0x80);
    ts::BMPImage rle8{4, 2, 8, 1, 40, {}, {1, 2, 3, 4, 5, 6}};
    rle8.pixels = {0x03, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x01, 0x01, 0x00, 0x00, 0x01};
    ts::BMPImage rle4{5, 2, 4, 2, 40, {}, {1, 2, 3, 4, 5, 6, 7, 8, 9}};
    rle4.pixels = {0x05, 0x12, 0x00, 0x00, 0x00, 0x02, 0x4C,
                   0x12, 0x00, 0x02, 0x01, 0x00, 0x00, 0x01};
    ts::BMPImage indexed{5, -2, 4, 0, 40, {}, {1, 2, 3, 4, 5, 6}};
    indexed.pixels = Bytes(8, 0x10);
    return {ts::bmp(6, 5, rgb), ts::bmp(bitfields), ts::bmp(rle8), ts::bmp(rle4), ts::bmp(indexed)};
  }
  if (std::optional<Bytes> heif = ts::heif(6, 5, rgb))
    return {*heif};
  return {};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // A second decode of the same bytes: the same image, or the same refusal.
  std::string refusal;
  vkl::image::DecodedImage again;
  try {
    again = vkl::image::decode({data, size});
  } catch (const vkl::image::ImageCodecError &error) {
    refusal = error.what();
  }
  try {
    const vkl::image::DecodedImage image = vkl::image::decode({data, size});
    if (!refusal.empty() || again.rgba != image.rgba || again.width != image.width ||
        again.height != image.height || again.orientation != image.orientation ||
        again.exif != image.exif)
      std::abort();
    if (image.width < 1 || image.height < 1 ||
        static_cast<std::int64_t>(image.width) * image.height > vkl::image::kMaxPixels ||
        image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4)
      std::abort();
    for (std::size_t i = 3; i < image.rgba.size(); i += 4)
      if (image.rgba[i] != 255)
        std::abort();
    // Kept grey, the same image: one channel equal to every colour channel of the RGBA decode,
    // or, for a file that is not grey, the RGBA decode itself.
    const vkl::image::DecodedImage grey = vkl::image::decode({data, size}, {.keepGrey = true});
    if (grey.width != image.width || grey.height != image.height ||
        grey.orientation != image.orientation || grey.exif != image.exif)
      std::abort();
    if (grey.channels == 4 && grey.rgba != image.rgba)
      std::abort();
    if (grey.channels == 1) {
      if (grey.rgba.size() * 4 != image.rgba.size())
        std::abort();
      for (std::size_t i = 0; i < grey.rgba.size(); ++i)
        for (int k = 0; k < 3; ++k)
          if (image.rgba[i * 4 + k] != grey.rgba[i])
            std::abort();
    }
    // Turned while decoding, the pixels oriented() makes of the stored ones.
    const vkl::image::DecodedImage upright = vkl::image::decode({data, size}, {.upright = true});
    const vkl::image::Pixels turned =
        vkl::image::oriented({image.width, image.height, 4, image.rgba}, image.orientation);
    if (upright.orientation != 1 || upright.width != turned.width ||
        upright.height != turned.height || upright.rgba != turned.bytes)
      std::abort();
  } catch (const vkl::image::ImageCodecError &error) {
    if (refusal != error.what())
      std::abort();
  }
  return 0;
}
