#include "ImageFormats/Raster.hpp"

#include <png.h>

#include <array>
#include <csetjmp>
#include <cstring>

namespace vkl::image::internal {
namespace {

struct Source {
  std::span<const std::uint8_t> bytes;
  std::size_t offset = 0;
};

struct Failure {
  char message[200] = "corrupt data";
};

void readBytes(png_structp png, png_bytep out, png_size_t length) {
  auto *source = static_cast<Source *>(png_get_io_ptr(png));
  if (source->bytes.size() - source->offset < length)
    png_error(png, "truncated data");
  std::memcpy(out, source->bytes.data() + source->offset, length);
  source->offset += length;
}

void failPNG(png_structp png, png_const_charp message) {
  auto *failure = static_cast<Failure *>(png_get_error_ptr(png));
  std::strncpy(failure->message, message, sizeof failure->message - 1);
  png_longjmp(png, 1);
}

void ignoreWarning(png_structp, png_const_charp) {}

struct Reader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~Reader() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

// The grey each palette index stands for once composited over black, when every colour of the
// palette is grey: what expanding to RGBA and compositing would give in each channel.
struct GreyPalette {
  bool grey = false;
  std::array<std::uint8_t, 256> values{}; // indices past the palette stay black
};

GreyPalette greyPalette(png_structp png, png_infop info) {
  GreyPalette out;
  png_colorp colours = nullptr;
  int count = 0;
  if (!png_get_PLTE(png, info, &colours, &count) || count < 1 || count > 256)
    return out;
  png_bytep alpha = nullptr;
  int alphaCount = 0;
  if (!png_get_tRNS(png, info, &alpha, &alphaCount, nullptr))
    alphaCount = 0;
  for (int i = 0; i < count; ++i) {
    const png_color &c = colours[i];
    if (c.red != c.green || c.red != c.blue)
      return out;
    const unsigned a = i < alphaCount ? alpha[i] : 255;
    out.values[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>((c.red * a + 127) / 255);
  }
  out.grey = true;
  return out;
}

// Every libpng call that may fail; nothing here needs a destructor across the longjmp.
void readInto(Reader &r, Raster &raster, std::vector<png_bytep> &rows, VklImageSink *sink) {
  png_read_info(r.png, r.info);
  png_uint_32 width = 0, height = 0;
  int depth = 0, colour = 0, interlace = 0;
  png_get_IHDR(r.png, r.info, &width, &height, &depth, &colour, &interlace, nullptr, nullptr);
  checkDimensions("png", width, height);

  png_charp name = nullptr;
  int compression = 0;
  png_bytep profile = nullptr;
  png_uint_32 profileLength = 0;
  if (png_get_iCCP(r.png, r.info, &name, &compression, &profile, &profileLength) &&
      profileLength > 0)
    raster.icc.assign(profile, profile + profileLength);
  png_uint_32 exifLength = 0;
  png_bytep exif = nullptr;
  if (png_get_eXIf_1(r.png, r.info, &exifLength, &exif) && exifLength > 0)
    raster.exif.assign(exif, exif + exifLength);

  const bool greyFile = colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA;
  // Without a profile to apply, the pixels can be read as they are handed out.
  const bool direct = sink && !profileSuits(raster.icc, greyFile ? Layout::gray : Layout::rgb);
  const bool keepGrey = direct && sink->greyAllowed;
  // A palette of greys is read as its indices, one byte each, and looked up in place.
  GreyPalette palette;
  if (keepGrey && colour == PNG_COLOR_TYPE_PALETTE)
    palette = greyPalette(r.png, r.info);
  if (palette.grey) {
    png_set_packing(r.png);
  } else {
    png_set_expand(r.png); // palette to RGB, grey below 8 bits to 8, tRNS to alpha
    png_set_strip_16(r.png);
    if (direct && !(keepGrey && greyFile)) {
      // Straight to RGBA: grey copied to all three, a fourth byte of 255 where there is no alpha.
      png_set_gray_to_rgb(r.png);
      if (!(colour & PNG_COLOR_MASK_ALPHA) && !png_get_valid(r.png, r.info, PNG_INFO_tRNS))
        png_set_filler(r.png, 0xFF, PNG_FILLER_AFTER);
    }
  }
  png_set_interlace_handling(r.png);
  png_read_update_info(r.png, r.info);
  const int channels = png_get_channels(r.png, r.info);
  switch (channels) {
  case 1:
    raster.layout = Layout::gray;
    break;
  case 2:
    raster.layout = Layout::grayAlpha;
    break;
  case 3:
    raster.layout = Layout::rgb;
    break;
  default:
    // With the filler the fourth byte is no alpha.
    raster.layout = (colour & PNG_COLOR_MASK_ALPHA) || png_get_valid(r.png, r.info, PNG_INFO_tRNS)
                        ? Layout::rgba
                        : Layout::rgb;
    break;
  }
  raster.width = static_cast<int>(width);
  raster.height = static_cast<int>(height);
  const std::size_t count = static_cast<std::size_t>(width) * height;
  std::uint8_t *samples = nullptr;
  if (direct && ((keepGrey && channels == 1) || channels == 4)) {
    samples = sink->allocate(sink->context, 0, count * channels);
    if (!samples)
      png_error(r.png, "out of memory");
    raster.direct = samples;
    raster.directChannels = channels;
  } else {
    raster.samples.resize(count * channels);
    samples = raster.samples.data();
  }
  rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y)
    rows[y] = samples + static_cast<std::size_t>(y) * width * channels;
  png_read_image(r.png, rows.data());
  png_read_end(r.png, nullptr);
  if (palette.grey)
    for (std::size_t i = 0; i < count; ++i)
      samples[i] = palette.values[samples[i]];
}

} // namespace

Raster decodePNG(std::span<const std::uint8_t> bytes, VklImageSink *sink) {
  Failure failure;
  Source source{bytes};
  Reader r;
  r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &failure, failPNG, ignoreWarning);
  if (!r.png)
    throw ImageCodecError("png: out of memory");
  r.info = png_create_info_struct(r.png);
  if (!r.info)
    throw ImageCodecError("png: out of memory");
  // Dimensions are checked by our own limit; libpng's would refuse large images first.
  png_set_user_limits(r.png, 0x7FFFFFFF, 0x7FFFFFFF);
  png_set_read_fn(r.png, &source, readBytes);
  Raster raster;
  std::vector<png_bytep> rows;
  bool failed = false;
  if (setjmp(png_jmpbuf(r.png)) == 0)
    readInto(r, raster, rows, sink);
  else
    failed = true;
  if (failed)
    throw ImageCodecError(std::string("png: ") + failure.message);
  return raster;
}

} // namespace vkl::image::internal
