#include "ImageFormats/Formats.hpp"

#include <png.h>

#include <array>
#include <csetjmp>
#include <cstring>

namespace vkl::image::internal {
namespace {

constexpr std::size_t kSignatureBytes = 8;
// Rows asked of libpng at a time.
constexpr int kRowsAtOnce = 16;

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

std::uint32_t u32At(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
         (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// What the chunks say before libpng reads them: the header, how much compressed image data there
// is, and the EXIF block (which may follow the image data, yet its orientation is wanted first).
struct Chunks {
  std::uint32_t width = 0, height = 0;
  int depth = 0, colour = 0, interlace = 0;
  std::uint64_t imageData = 0;
  std::span<const std::uint8_t> exif;
};

Chunks walkChunks(std::span<const std::uint8_t> bytes) {
  Chunks chunks;
  std::size_t at = kSignatureBytes;
  while (bytes.size() - at >= 12) {
    const std::uint32_t length = u32At(bytes, at);
    if (length > bytes.size() - at - 12)
      break;
    const std::uint8_t *type = bytes.data() + at + 4;
    const std::span<const std::uint8_t> data = bytes.subspan(at + 8, length);
    if (std::memcmp(type, "IHDR", 4) == 0 && length >= 13) {
      chunks.width = u32At(data, 0);
      chunks.height = u32At(data, 4);
      chunks.depth = data[8];
      chunks.colour = data[9];
      chunks.interlace = data[12];
    } else if (std::memcmp(type, "IDAT", 4) == 0) {
      chunks.imageData += length;
    } else if (std::memcmp(type, "eXIf", 4) == 0 && chunks.exif.empty()) {
      chunks.exif = data;
    } else if (std::memcmp(type, "IEND", 4) == 0) {
      break;
    }
    at += 12 + std::size_t{length};
  }
  return chunks;
}

int channelsOfColour(int colour) {
  switch (colour) {
  case PNG_COLOR_TYPE_GRAY_ALPHA:
    return 2;
  case PNG_COLOR_TYPE_RGB:
    return 3;
  case PNG_COLOR_TYPE_RGB_ALPHA:
    return 4;
  default:
    return 1;
  }
}

// The filtered rows the compressed data must inflate to (each pass of an interlaced image has
// rows of its own), refused when deflate could not make them of what the file holds.
void checkFill(const Chunks &chunks) {
  const std::uint64_t bits = std::uint64_t(channelsOfColour(chunks.colour)) * chunks.depth;
  const auto rowsOf = [&](std::uint64_t width, std::uint64_t height) {
    return width == 0 || height == 0 ? 0 : height * (1 + (width * bits + 7) / 8);
  };
  std::uint64_t raw = 0;
  if (chunks.interlace == PNG_INTERLACE_ADAM7) {
    // Adam7: first column and row of each pass, and their steps.
    const int pass[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                            {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    for (const auto &p : pass)
      raw += rowsOf((std::uint64_t{chunks.width} + p[2] - 1 - p[0]) / p[2],
                    (std::uint64_t{chunks.height} + p[3] - 1 - p[1]) / p[3]);
  } else {
    raw = rowsOf(chunks.width, chunks.height);
  }
  // The zlib header and checksum and a final block are beside the data.
  if (raw > (chunks.imageData + 64) * kDeflateMaxExpansion)
    throw ImageCodecError("png: image data too short for " + std::to_string(chunks.width) + " × " +
                          std::to_string(chunks.height) + " pixels");
}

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

// The libpng transforms for the samples the canvas will take, and those samples' layout: as the
// output is (grey or RGBA with a fourth byte) where no profile applies, else as the file has them.
Layout setTransforms(png_structp png, png_infop info, int colour, bool greyAllowed, bool profile,
                     GreyPalette &palette) {
  const bool greyFile = colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA;
  const bool alpha = (colour & PNG_COLOR_MASK_ALPHA) || png_get_valid(png, info, PNG_INFO_tRNS);
  if (!profile && greyAllowed && colour == PNG_COLOR_TYPE_PALETTE)
    palette = greyPalette(png, info);
  if (palette.grey) {
    // Read as indices, one byte each, and looked up in place.
    png_set_packing(png);
    return Layout::gray;
  }
  png_set_expand(png); // palette to RGB, grey below 8 bits to 8, tRNS to alpha
  png_set_strip_16(png);
  if (profile || (greyAllowed && greyFile)) {
    if (greyFile)
      return alpha ? Layout::grayAlpha : Layout::gray;
    return alpha ? Layout::rgba : Layout::rgb;
  }
  png_set_gray_to_rgb(png);
  if (alpha)
    return Layout::rgba;
  png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
  return Layout::rgbx;
}

// Every libpng call that may fail; the objects with destructors are the caller's.
void readInto(Reader &r, const Chunks &chunks, Canvas &canvas, std::vector<png_bytep> &rows,
              std::vector<std::uint8_t> &icc) {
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
    icc.assign(profile, profile + profileLength);
  // A profile of another colour space than the file's is ignored, not applied to its expansion.
  const bool greyFile = colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA;
  if (!profileTransform(icc, greyFile ? Layout::gray : Layout::rgb))
    icc.clear();
  GreyPalette palette;
  const Layout layout =
      setTransforms(r.png, r.info, colour, canvas.greyAllowed(), !icc.empty(), palette);
  png_set_interlace_handling(r.png);
  png_read_update_info(r.png, r.info);
  canvas.begin({"png", static_cast<int>(width), static_cast<int>(height), layout, icc,
                exifOrientation(chunks.exif)});
  const std::size_t stride = canvas.sampleStride();
  const auto lookUp = [&](std::uint8_t *samples, std::size_t count) {
    if (palette.grey)
      for (std::size_t i = 0; i < count; ++i)
        samples[i] = palette.values[samples[i]];
  };
  if (interlace == PNG_INTERLACE_ADAM7) {
    // Every pass touches rows all over the image.
    std::uint8_t *all = canvas.rows(0, static_cast<int>(height));
    rows.resize(height);
    for (png_uint_32 y = 0; y < height; ++y)
      rows[y] = all + y * stride;
    png_read_image(r.png, rows.data());
    lookUp(all, stride * height);
    canvas.put(0, static_cast<int>(height));
  } else {
    rows.resize(kRowsAtOnce);
    for (png_uint_32 y = 0; y < height; y += kRowsAtOnce) {
      const int count = static_cast<int>(std::min<png_uint_32>(kRowsAtOnce, height - y));
      std::uint8_t *block = canvas.rows(static_cast<int>(y), count);
      for (int k = 0; k < count; ++k)
        rows[static_cast<std::size_t>(k)] = block + static_cast<std::size_t>(k) * stride;
      png_read_rows(r.png, rows.data(), nullptr, static_cast<png_uint_32>(count));
      lookUp(block, stride * static_cast<std::size_t>(count));
      canvas.put(static_cast<int>(y), count);
    }
  }
  png_read_end(r.png, nullptr);
}

} // namespace

Found decodePNG(std::span<const std::uint8_t> bytes, Canvas &canvas) {
  const Chunks chunks = walkChunks(bytes);
  checkDimensions("png", chunks.width, chunks.height);
  checkFill(chunks);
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
  std::vector<png_bytep> rows;
  std::vector<std::uint8_t> icc;
  bool failed = false;
  if (setjmp(png_jmpbuf(r.png)) == 0)
    readInto(r, chunks, canvas, rows, icc);
  else
    failed = true;
  if (failed)
    throw ImageCodecError(std::string("png: ") + failure.message);
  return {std::vector<std::uint8_t>(chunks.exif.begin(), chunks.exif.end()), std::nullopt};
}

} // namespace vkl::image::internal
