/*
 * Decodes a TIFF held in memory: libtiff reads it through callbacks over a byte span, and the
 * pixels leave through a Canvas. decodeTIFF opens the file, checks the declared size and asks
 * ownLayout whether the sample format is one handled here. If so, a reader for tiles, separate
 * planes or plain strips fetches the stored rows and toEightBits turns them into canvas rows;
 * otherwise libtiff's RGBA reader fills the whole canvas in one call. The canvas is begun before
 * rows are asked for, and rows are put after they are written.
 */
#include "ImageFormats/Formats.hpp"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

namespace vkl::image::internal {
namespace {

// The handle libtiff passes back to the callbacks. It owns nothing, so the caller's bytes must
// outlive the open TIFF.
struct Source {
  std::span<const std::uint8_t> bytes;
  toff_t offset = 0;
};

tsize_t readBytes(thandle_t handle, tdata_t out, tsize_t length) {
  auto *source = static_cast<Source *>(handle);
  // seekTo accepts positions beyond the end; without this test the subtraction below would wrap to
  // a huge count.
  if (length < 0 || source->offset > source->bytes.size())
    return 0;
  const std::size_t n =
      std::min(static_cast<std::size_t>(length), source->bytes.size() - source->offset);
  std::memcpy(out, source->bytes.data() + source->offset, n);
  source->offset += n;
  return static_cast<tsize_t>(n);
}
tsize_t writeBytes(thandle_t, tdata_t, tsize_t) { return 0; }
// toff_t is unsigned, so a backward step arrives as a wrapped number and the addition wraps back:
// at 10, a step of -4 gives 6. A position past the end is kept and shows up as an empty read in
// readBytes.
toff_t seekTo(thandle_t handle, toff_t offset, int whence) {
  auto *source = static_cast<Source *>(handle);
  switch (whence) {
  case SEEK_SET:
    source->offset = offset;
    break;
  case SEEK_CUR:
    source->offset += offset;
    break;
  case SEEK_END:
    source->offset = source->bytes.size() + offset;
    break;
  default:
    return static_cast<toff_t>(-1);
  }
  return source->offset;
}
int closeSource(thandle_t) { return 0; }
toff_t sizeOf(thandle_t handle) { return static_cast<Source *>(handle)->bytes.size(); }
// The bytes are in memory already: libtiff reads them in place. (Unmapped, libtiff 4.5's RGBA
// reader also refuses every tiled image: it asks for more bytes of a tile than it has.)
int mapBytes(thandle_t handle, tdata_t *base, toff_t *size) {
  const std::span<const std::uint8_t> bytes = static_cast<Source *>(handle)->bytes;
  *base = const_cast<std::uint8_t *>(bytes.data()); // read only: the file is opened to read
  *size = bytes.size();
  return 1;
}
void unmapNothing(thandle_t, tdata_t, toff_t) {}

// A library never prints: libtiff's messages go nowhere, its failures come back as results.
int quiet(TIFF *, void *, const char *, const char *, va_list) { return 1; }

struct TIFFCloser {
  void operator()(TIFF *tiff) const { TIFFClose(tiff); }
};
struct OptionsReleaser {
  void operator()(TIFFOpenOptions *options) const { TIFFOpenOptionsFree(options); }
};

[[noreturn]] void corrupt() { throw ImageCodecError("tiff: corrupt or truncated data"); }

// T must be the exact type libtiff stores for the tag (16 bits for the compression, 32 for the
// tile width), because the value is written through an untyped pointer. The fallback survives when
// the tag is absent and libtiff has no default for it.
template <class T> T field(TIFF *tiff, ttag_t tag, T fallback) {
  T value = fallback;
  TIFFGetFieldDefaulted(tiff, tag, &value);
  return value;
}

// How much each compression can expand its data at most, 0 for those without a useful bound.
std::uint64_t maxExpansion(std::uint16_t compression) {
  switch (compression) {
  case COMPRESSION_NONE:
    return 1;
  case COMPRESSION_PACKBITS:
    return kPackBitsMaxExpansion;
  case COMPRESSION_LZW:
    return kLZWMaxExpansion;
  case COMPRESSION_DEFLATE:
  case COMPRESSION_ADOBE_DEFLATE:
    return kDeflateMaxExpansion;
  default:
    return 0;
  }
}

// Refuses a declared size the strips or tiles cannot hold, before anything is allocated.
void checkFill(TIFF *tiff, std::uint32_t width, std::uint32_t height) {
  const std::uint64_t expansion = maxExpansion(field<std::uint16_t>(tiff, TIFFTAG_COMPRESSION, 1));
  if (expansion == 0)
    return;
  const std::uint32_t pieces =
      TIFFIsTiled(tiff) ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
  std::uint64_t stored = 0;
  for (std::uint32_t i = 0; i < pieces; ++i)
    stored += TIFFGetStrileByteCount(tiff, i);
  // This fits 64 bits: checkDimensions has held width × height to 2^28, and two 16-bit factors
  // keep the bit count below 2^60.
  const std::uint64_t samples =
      std::uint64_t{width} * height * field<std::uint16_t>(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
  // Rounded up to whole bytes. An uncompressed 1000 × 1000 RGB image of 8 bits needs 3,000,000
  // bytes, so with the 64 spare bytes its strips must add up to at least 2,999,936.
  const std::uint64_t raw =
      (samples * field<std::uint16_t>(tiff, TIFFTAG_BITSPERSAMPLE, 1) + 7) / 8;
  // Row and tile padding is beside the samples; a few bytes cover the codec's own.
  if (raw > (stored + 64) * expansion)
    throw ImageCodecError("tiff: image data too short for " + std::to_string(width) + " × " +
                          std::to_string(height) + " pixels");
}

// Samples we read ourselves (so that 16-bit ones follow the same rule as every other format):
// unsigned 8- or 16-bit grey, RGB and CMYK, with or without alpha. Anything else goes through
// libtiff's RGBA reader.
struct Own {
  Layout layout = Layout::rgb;
  int samples = 0; // per pixel
  int bits = 8;
  bool whiteIsZero = false;
  bool separate = false;
};

// Returns nullopt for whatever must go to libtiff's RGBA reader. A missing photometric tag becomes
// 0xFFFF, matches no case and ends there too.
std::optional<Own> ownLayout(TIFF *tiff) {
  Own own;
  own.bits = field<std::uint16_t>(tiff, TIFFTAG_BITSPERSAMPLE, 1);
  own.samples = field<std::uint16_t>(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
  const auto format = field<std::uint16_t>(tiff, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
  const auto photometric = field<std::uint16_t>(tiff, TIFFTAG_PHOTOMETRIC, 0xFFFF);
  own.separate = field<std::uint16_t>(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) ==
                 PLANARCONFIG_SEPARATE;
  // Tiles with separate planes are turned away here, so readTiles can count on interleaved
  // samples.
  if ((own.bits != 8 && own.bits != 16) || format != SAMPLEFORMAT_UINT ||
      (own.separate && TIFFIsTiled(tiff)))
    return std::nullopt;
  std::uint16_t extraCount = 0;
  std::uint16_t *extra = nullptr;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_EXTRASAMPLES, &extraCount, &extra);
  // libtiff's own reading: an alpha of unspecified kind is taken as premultiplied.
  const bool straight = extraCount == 1 && extra && extra[0] == EXTRASAMPLE_UNASSALPHA;
  switch (photometric) {
  case PHOTOMETRIC_MINISWHITE:
  case PHOTOMETRIC_MINISBLACK:
    own.whiteIsZero = photometric == PHOTOMETRIC_MINISWHITE;
    // White-is-zero grey with alpha is refused because the inversion in toEightBits runs over
    // every sample of a row and would flip the alpha too.
    if (own.samples == 1)
      own.layout = Layout::gray;
    else if (own.samples == 2 && straight && !own.whiteIsZero)
      own.layout = Layout::grayAlpha;
    else
      return std::nullopt;
    return own;
  case PHOTOMETRIC_RGB:
    if (own.samples == 3)
      own.layout = Layout::rgb;
    else if (own.samples == 4 && extraCount == 1)
      own.layout = straight ? Layout::rgba : Layout::rgbaPremultiplied;
    else
      return std::nullopt;
    return own;
  case PHOTOMETRIC_SEPARATED:
    if (own.samples != 4 || field<std::uint16_t>(tiff, TIFFTAG_INKSET, INKSET_CMYK) != INKSET_CMYK)
      return std::nullopt;
    own.layout = Layout::cmyk;
    return own;
  default:
    return std::nullopt;
  }
}

// One row of stored samples to 8 bits each, in the canvas's layout.
void toEightBits(const std::uint8_t *stored, std::uint8_t *out, std::size_t samples,
                 const Own &own) {
  // XOR with 255 is 255 - v for a byte: a white-is-zero 10 becomes 245. With 0 it changes nothing,
  // so the 16-bit loop serves both cases.
  const std::uint8_t flip = own.whiteIsZero ? 255 : 0;
  if (own.bits == 16) {
    const auto *wide = reinterpret_cast<const std::uint16_t *>(stored);
    for (std::size_t i = 0; i < samples; ++i)
      out[i] = eightBits(wide[i]) ^ flip;
  } else if (flip) {
    for (std::size_t i = 0; i < samples; ++i)
      out[i] = stored[i] ^ flip;
  } else if (stored != out) {
    std::memcpy(out, stored, samples);
  }
}

void readStrips(TIFF *tiff, const Own &own, std::uint32_t width, std::uint32_t height,
                Canvas &canvas) {
  const std::size_t samples = std::size_t{width} * static_cast<std::size_t>(own.samples);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(TIFFScanlineSize64(tiff)));
  // libtiff's row must hold at least what toEightBits will read: 100 RGB pixels of 16 bits need
  // 600 bytes.
  if (row.size() < samples * own.bits / 8)
    corrupt();
  for (std::uint32_t y = 0; y < height; ++y) {
    if (TIFFReadScanline(tiff, row.data(), y, 0) < 0)
      corrupt();
    toEightBits(row.data(), canvas.rows(static_cast<int>(y), 1), samples, own);
    canvas.put(static_cast<int>(y), 1);
  }
}

// Each plane's strip read whole, the rows then interleaved.
void readSeparateStrips(TIFF *tiff, const Own &own, std::uint32_t width, std::uint32_t height,
                        Canvas &canvas) {
  // libtiff's default for a missing tag is the largest 32-bit number, meaning one strip; the cap
  // at the height keeps the plane buffers in proportion to the image.
  const std::uint32_t rowsPerStrip =
      std::min(height, field<std::uint32_t>(tiff, TIFFTAG_ROWSPERSTRIP, height));
  const std::uint32_t stripsPerPlane = (height + rowsPerStrip - 1) / rowsPerStrip;
  if (rowsPerStrip == 0 || TIFFNumberOfStrips(tiff) < stripsPerPlane * own.samples)
    corrupt();
  const std::size_t planeRow = std::size_t{width} * own.bits / 8;
  std::vector<std::vector<std::uint8_t>> planes(static_cast<std::size_t>(own.samples),
                                                std::vector<std::uint8_t>(planeRow * rowsPerStrip));
  std::vector<std::uint8_t> interleaved(planeRow * own.samples);
  const std::size_t bytesPerSample = own.bits / 8;
  for (std::uint32_t strip = 0; strip < stripsPerPlane; ++strip) {
    // Strips are numbered plane after plane. With 10 rows at 4 a strip there are (10 + 3) / 4 = 3
    // strips a plane, strip 1 of plane 2 is number 2 × 3 + 1 = 7, and the last strip holds 10 - 8
    // = 2 rows.
    const std::uint32_t first = strip * rowsPerStrip;
    const std::uint32_t rows = std::min(rowsPerStrip, height - first);
    for (int p = 0; p < own.samples; ++p)
      if (TIFFReadEncodedStrip(tiff, static_cast<std::uint32_t>(p) * stripsPerPlane + strip,
                               planes[static_cast<std::size_t>(p)].data(),
                               static_cast<tmsize_t>(planeRow * rows)) < 0)
        corrupt();
    for (std::uint32_t r = 0; r < rows; ++r) {
      // Samples move as stored, before conversion: in 16-bit RGB, sample 1 of pixel 2 goes from
      // byte 4 of plane 1's row to byte (2 × 3 + 1) × 2 = 14.
      for (std::size_t x = 0; x < width; ++x)
        for (int p = 0; p < own.samples; ++p)
          std::memcpy(&interleaved[(x * own.samples + p) * bytesPerSample],
                      &planes[static_cast<std::size_t>(p)][r * planeRow + x * bytesPerSample],
                      bytesPerSample);
      const int y = static_cast<int>(first + r);
      toEightBits(interleaved.data(), canvas.rows(y, 1),
                  std::size_t{width} * static_cast<std::size_t>(own.samples), own);
      canvas.put(y, 1);
    }
  }
}

// A row of tiles at a time, so that memory beside the output is a tile's height of rows.
void readTiles(TIFF *tiff, const Own &own, std::uint32_t width, std::uint32_t height,
               Canvas &canvas) {
  // Tile sizes have no default in libtiff, so an absent tag leaves 0, and the loops below would
  // not advance by 0.
  const std::uint32_t tileWidth = field<std::uint32_t>(tiff, TIFFTAG_TILEWIDTH, 0);
  const std::uint32_t tileHeight = field<std::uint32_t>(tiff, TIFFTAG_TILELENGTH, 0);
  if (tileWidth == 0 || tileHeight == 0)
    corrupt();
  const std::size_t pixelBytes = static_cast<std::size_t>(own.samples) * own.bits / 8;
  const std::size_t tileRow = std::size_t{tileWidth} * pixelBytes;
  std::vector<std::uint8_t> tile(static_cast<std::size_t>(TIFFTileSize64(tiff)));
  if (tile.size() < tileRow * tileHeight)
    corrupt();
  const std::size_t imageRow = std::size_t{width} * pixelBytes;
  std::vector<std::uint8_t> band(imageRow * tileHeight);
  for (std::uint32_t top = 0; top < height; top += tileHeight) {
    const std::uint32_t rows = std::min(tileHeight, height - top);
    for (std::uint32_t left = 0; left < width; left += tileWidth) {
      if (TIFFReadTile(tiff, tile.data(), left, top, 0, 0) < 0)
        corrupt();
      // Tiles at the right and bottom edges are padded to full size, and the padding is left
      // behind. For a width of 100 and tiles of 64, the second tile gives min(64, 36) = 36 pixels
      // a row.
      const std::size_t columns = std::min(tileWidth, width - left) * pixelBytes;
      for (std::uint32_t r = 0; r < rows; ++r)
        std::memcpy(&band[r * imageRow + left * pixelBytes], &tile[r * tileRow], columns);
    }
    // A row is complete once the last tile across has been copied, so conversion waits for the
    // whole band.
    for (std::uint32_t r = 0; r < rows; ++r) {
      const int y = static_cast<int>(top + r);
      toEightBits(&band[r * imageRow], canvas.rows(y, 1),
                  std::size_t{width} * static_cast<std::size_t>(own.samples), own);
      canvas.put(y, 1);
    }
  }
}

} // namespace

Found decodeTIFF(std::span<const std::uint8_t> bytes, Canvas &canvas) {
  // Declared before the TIFF, so that it still exists when the TIFF closes.
  Source source{bytes};
  std::unique_ptr<TIFFOpenOptions, OptionsReleaser> options(TIFFOpenOptionsAlloc());
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), quiet, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), quiet, nullptr);
  // libtiff's own buffers (a strip, a tile, a directory's arrays) within the working memory.
  TIFFOpenOptionsSetMaxSingleMemAlloc(
      options.get(), static_cast<tmsize_t>(std::max<std::uint64_t>(64u << 20, 64 * bytes.size())));
  std::unique_ptr<TIFF, TIFFCloser> tiff(TIFFClientOpenExt("memory", "r", &source, readBytes,
                                                           writeBytes, seekTo, closeSource, sizeOf,
                                                           mapBytes, unmapNothing, options.get()));
  if (!tiff)
    throw ImageCodecError("tiff: corrupt data");
  // A missing size tag leaves 0, which checkDimensions refuses. It also holds both sides to 2^28,
  // so the casts to int below fit.
  std::uint32_t width = 0, height = 0;
  TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height);
  checkDimensions("tiff", width, height);
  checkFill(tiff.get(), width, height);
  std::uint16_t orientation = ORIENTATION_TOPLEFT;
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_ORIENTATION, &orientation);
  if (orientation < ORIENTATION_TOPLEFT || orientation > ORIENTATION_LEFTBOT)
    orientation = ORIENTATION_TOPLEFT;
  // The profile stays in libtiff's memory, so this view is valid while the TIFF is open.
  std::uint32_t iccLength = 0;
  void *iccData = nullptr;
  std::span<const std::uint8_t> icc;
  if (TIFFGetField(tiff.get(), TIFFTAG_ICCPROFILE, &iccLength, &iccData) && iccData)
    icc = {static_cast<const std::uint8_t *>(iccData), iccLength};

  const std::optional<Own> own = ownLayout(tiff.get());
  // libtiff multiplies colour by alpha while reading into RGBA.
  Frame frame{"tiff",
              static_cast<int>(width),
              static_cast<int>(height),
              own ? own->layout : Layout::rgbaPremultiplied,
              icc,
              orientation};
  canvas.begin(frame);
  if (!own) {
    // The RGBA reader needs the whole image as one block of 32-bit pixels. It packs red into the
    // lowest byte, which on a little-endian machine gives the byte order R, G, B, A. The last
    // argument, 1, makes it stop at the first error.
    std::uint8_t *all = canvas.rows(0, static_cast<int>(height));
    // Asking for the file's own orientation keeps the pixels as stored, top row first.
    if (!TIFFReadRGBAImageOriented(tiff.get(), width, height,
                                   reinterpret_cast<std::uint32_t *>(all), orientation, 1))
      corrupt();
    canvas.put(0, static_cast<int>(height));
  } else if (TIFFIsTiled(tiff.get())) {
    readTiles(tiff.get(), *own, width, height, canvas);
  } else if (own->separate) {
    readSeparateStrips(tiff.get(), *own, width, height, canvas);
  } else {
    readStrips(tiff.get(), *own, width, height, canvas);
  }
  return {{}, orientation};
}

} // namespace vkl::image::internal
