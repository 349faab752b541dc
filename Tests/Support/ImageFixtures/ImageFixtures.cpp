/*
 * Encodes raw pixels into image files held in memory, and decodes files through Pillow to give
 * pixels to compare with. PNG, GIF and HEIF writers append to a byte vector through callbacks,
 * JPEG and WebP copy out of library memory, TIFF goes through a temporary file, and BMP is laid
 * out by hand. The EXIF and ICC builders return plain blocks that the image writers can embed.
 * Failed checks throw std::runtime_error, while an empty optional tells a test that a codec or
 * tool is not available, or for HEIF that encoding failed.
 */
#include "ImageFixtures/ImageFixtures.hpp"

#include <gif_lib.h>
#include <jpeglib.h>
#include <lcms2.h>
#include <libexif/exif-data.h>
#include <libheif/heif.h>
#include <png.h>
#include <tiffio.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program; pillowDecode passes it on so the child inherits
// the environment.
extern char **environ;

namespace vkl::testsupport {
namespace {

// Turns a failed library call into an exception whose text names the step, so a broken fixture
// stops the test at once.
void require(bool ok, const char *what) {
  if (!ok)
    throw std::runtime_error(std::string("test image: ") + what);
}

// Takes over the profile and closes it after saving, so callers hand in a fresh handle and must
// not use it again.
Bytes profileBytes(cmsHPROFILE profile) {
  require(profile != nullptr, "profile not created");
  cmsUInt32Number size = 0;
  // With a null buffer this call just reports the size needed; the second call fills a buffer of
  // that size.
  cmsSaveProfileToMem(profile, nullptr, &size);
  Bytes bytes(size);
  require(cmsSaveProfileToMem(profile, bytes.data(), &size), "profile not saved");
  cmsCloseProfile(profile);
  return bytes;
}

// libpng hands over the file in pieces, so each one is appended to the vector given to
// png_set_write_fn.
void pngWrite(png_structp png, png_bytep data, png_size_t length) {
  auto *out = static_cast<Bytes *>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}
// The bytes are already in the vector, so there is nothing to flush; passing a function keeps
// libpng from using its default one for stdio files.
void pngFlush(png_structp) {}

// giflib takes a return value other than the requested length as a failed write, hence the length
// comes back unchanged.
int gifWrite(GifFileType *gif, const GifByteType *data, int length) {
  auto *out = static_cast<Bytes *>(gif->UserData);
  out->insert(out->end(), data, data + length);
  return length;
}

// The userdata is the vector that heif() passes to heif_context_write.
heif_error heifWrite(heif_context *, const void *data, size_t size, void *userdata) {
  auto *out = static_cast<Bytes *>(userdata);
  const auto *bytes = static_cast<const std::uint8_t *>(data);
  out->insert(out->end(), bytes, bytes + size);
  return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

Bytes readAll(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

} // namespace

// Gives a block with a single orientation tag, either as the usual short or, with asText, as an
// ASCII digit for testing readers that meet the wrong type.
Bytes exifWithOrientation(int orientation, bool asText) {
  ExifData *data = exif_data_new();
  require(data != nullptr, "no exif data");
  // With this option on, libexif adds and corrects entries to suit the specification, which would
  // spoil a block meant to hold one, possibly odd, tag.
  exif_data_unset_option(data, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_set_byte_order(data, EXIF_BYTE_ORDER_INTEL);
  ExifEntry *entry = exif_entry_new();
  // The entry joins its directory before it is filled, because exif_entry_initialize finds the
  // byte order through the entry's parent.
  exif_content_add_entry(data->ifd[EXIF_IFD_0], entry);
  if (asText) {
    // The fields are set by hand here, since exif_entry_initialize would pick the tag's standard
    // short format.
    entry->tag = EXIF_TAG_ORIENTATION;
    entry->format = EXIF_FORMAT_ASCII;
    entry->components = 2;
    entry->size = 2;
    // The two bytes are a digit and the terminating zero. They come from calloc because libexif
    // frees the entry's data itself. Orientation 6 is stored as '6'; the remainder keeps larger
    // numbers to one digit.
    entry->data = static_cast<unsigned char *>(std::calloc(2, 1));
    entry->data[0] = static_cast<unsigned char>('0' + orientation % 10);
  } else {
    exif_entry_initialize(entry, EXIF_TAG_ORIENTATION);
    // The byte order has to match the one set on the data above, or the value would be read back
    // with its bytes swapped.
    exif_set_short(entry->data, EXIF_BYTE_ORDER_INTEL, static_cast<ExifShort>(orientation));
  }
  // The directory holds its own reference, so the entry lives on until the data is released.
  exif_entry_unref(entry);
  unsigned char *saved = nullptr;
  unsigned int length = 0;
  exif_data_save_data(data, &saved, &length);
  exif_data_unref(data);
  require(saved != nullptr && length > 6, "exif not saved");
  // What remains begins at the TIFF header, the form the image writers expect; jpeg() puts the
  // six-byte prefix back itself.
  Bytes block(saved + 6, saved + length); // after "Exif\0\0"
  std::free(saved);
  return block;
}

namespace {
// Adds an ASCII entry with its terminating zero counted in: "+02:00" has six characters and is
// stored as seven components. The entry is filled by hand so that tag, format and size are exactly
// those given.
void addText(ExifContent *content, ExifTag tag, const std::string &text) {
  ExifEntry *entry = exif_entry_new();
  exif_content_add_entry(content, entry);
  entry->tag = tag;
  entry->format = EXIF_FORMAT_ASCII;
  entry->components = text.size() + 1;
  entry->size = static_cast<unsigned int>(text.size() + 1);
  // calloc zeroes one byte more than the text, so copying the text alone leaves it terminated.
  entry->data = static_cast<unsigned char *>(std::calloc(text.size() + 1, 1));
  std::memcpy(entry->data, text.data(), text.size());
  exif_entry_unref(entry);
}
} // namespace

// Builds a block holding the capture time and, if given, its offset. It is big-endian where
// exifWithOrientation is little-endian, so the two together cover both byte orders.
Bytes exifWithCaptureDate(const std::string &dateTime, const std::string &offset) {
  ExifData *data = exif_data_new();
  require(data != nullptr, "no exif data");
  exif_data_unset_option(data, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_set_byte_order(data, EXIF_BYTE_ORDER_MOTOROLA);
  addText(data->ifd[EXIF_IFD_EXIF], EXIF_TAG_DATE_TIME_ORIGINAL, dateTime);
  // An empty offset leaves the tag out altogether, rather than storing a tag with empty text.
  if (!offset.empty())
    addText(data->ifd[EXIF_IFD_EXIF], static_cast<ExifTag>(0x9011), offset);
  unsigned char *saved = nullptr;
  unsigned int length = 0;
  exif_data_save_data(data, &saved, &length);
  exif_data_unref(data);
  require(saved != nullptr && length > 6, "exif not saved");
  Bytes block(saved + 6, saved + length); // after "Exif\0\0"
  std::free(saved);
  return block;
}

// Makes an RGB profile whose curve has gamma 1.0, so sample values are proportional to light and a
// reader that ignores the profile gets visibly different colours.
Bytes linearRGBProfile() {
  const cmsCIExyY white{0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE primaries{{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
  cmsToneCurve *linear = cmsBuildGamma(nullptr, 1.0);
  // The three channels share one curve, so it is freed once, after the profile has been saved and
  // closed.
  cmsToneCurve *curves[3] = {linear, linear, linear};
  Bytes bytes = profileBytes(cmsCreateRGBProfile(&white, &primaries, curves));
  cmsFreeToneCurve(linear);
  return bytes;
}

// The grey counterpart of linearRGBProfile, with the D50 white that ICC profiles use as their
// reference.
Bytes linearGrayProfile() {
  cmsToneCurve *linear = cmsBuildGamma(nullptr, 1.0);
  Bytes bytes = profileBytes(cmsCreateGrayProfile(cmsD50_xyY(), linear));
  cmsFreeToneCurve(linear);
  return bytes;
}

// Writes the samples as they are given, already packed for the chosen bit depth and colour type;
// nothing is converted on the way.
Bytes png(const PNGImage &image) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  Bytes out;
  // With no error handler supplied, libpng reports an error by jumping back to this point, so it
  // has to stand ahead of the writing calls. The jump is then turned into an exception.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("test image: png not written");
  }
  png_set_write_fn(png, &out, pngWrite, pngFlush);
  png_set_IHDR(png, info, image.width, image.height, image.bitDepth, image.colour,
               image.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // The palette arrives as flat red, green, blue triples; an incomplete last triple is ignored, so
  // 7 bytes give 2 colours.
  std::vector<png_color> palette;
  for (std::size_t i = 0; i + 2 < image.palette.size(); i += 3)
    palette.push_back(png_color{image.palette[i], image.palette[i + 1], image.palette[i + 2]});
  if (!palette.empty())
    png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  // The alpha list may be shorter than the palette: PNG treats the entries beyond it as opaque.
  if (!image.paletteAlpha.empty())
    png_set_tRNS(png, info, image.paletteAlpha.data(), static_cast<int>(image.paletteAlpha.size()),
                 nullptr);
  if (!image.icc.empty())
    png_set_iCCP(png, info, "test", PNG_COMPRESSION_TYPE_BASE, image.icc.data(),
                 static_cast<png_uint_32>(image.icc.size()));
  if (!image.exif.empty())
    png_set_eXIf_1(png, info, static_cast<png_uint_32>(image.exif.size()),
                   const_cast<png_bytep>(image.exif.data()));
  // This writes the header and the chunks set above, so palette, transparency, profile and EXIF
  // must be in place before it.
  png_write_info(png, info);
  // The row length follows from width, bit depth and channels: five 1-bit grey pixels take one
  // byte, five 8-bit RGB pixels take 15. The samples must hold height rows of this length with no
  // further padding.
  const std::size_t rowBytes = png_get_rowbytes(png, info);
  // For Adam7, libpng wants the full set of rows once per pass and picks out the pixels that
  // belong to the pass, so the same rows are sent seven times.
  const int passes = image.interlaced ? png_set_interlace_handling(png) : 1;
  for (int pass = 0; pass < passes; ++pass)
    for (int y = 0; y < image.height; ++y)
      png_write_row(png, image.samples.data() + static_cast<std::size_t>(y) * rowBytes);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Compresses interleaved 8-bit samples: one component is grey, four are CMYK, and other counts are
// treated as RGB.
Bytes jpeg(const JPEGImage &image) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  // The error manager is attached before the compressor is created, because creation can already
  // report errors.
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  // Starting from null and zero makes libjpeg allocate and grow the buffer itself; it then belongs
  // to this function, which frees it at the end.
  unsigned char *buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(image.width);
  info.image_height = static_cast<JDIMENSION>(image.height);
  info.input_components = image.components;
  info.in_color_space = image.components == 1   ? JCS_GRAYSCALE
                        : image.components == 4 ? JCS_CMYK
                                                : JCS_RGB;
  // The defaults depend on the input colour space, so that is set first. They also overwrite other
  // settings, so quality, marker and progression come after.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, image.quality, TRUE);
  // This decides just whether the Adobe marker is written. The samples are not inverted here, so
  // the caller supplies them in the form the file should hold.
  if (image.components == 4)
    info.write_Adobe_marker = image.adobeInverted ? TRUE : FALSE;
  if (image.progressive)
    jpeg_simple_progression(&info);
  jpeg_start_compress(&info, TRUE);
  // Extra markers are accepted after jpeg_start_compress and before the first scanline, so EXIF
  // and the profile go in here.
  if (!image.exif.empty()) {
    // A JPEG carries EXIF in an APP1 segment that starts with this six-byte prefix, which the EXIF
    // builders cut off.
    Bytes app1{'E', 'x', 'i', 'f', 0, 0};
    app1.insert(app1.end(), image.exif.begin(), image.exif.end());
    jpeg_write_marker(&info, JPEG_APP0 + 1, app1.data(), static_cast<unsigned>(app1.size()));
  }
  if (!image.icc.empty())
    jpeg_write_icc_profile(&info, image.icc.data(), static_cast<unsigned>(image.icc.size()));
  const std::size_t stride = static_cast<std::size_t>(image.width) * image.components;
  // libjpeg advances next_scanline with each row written, which is what moves the loop on and
  // selects the next source row.
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(image.samples.data() + info.next_scanline * stride);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  // The buffer pointer and size are final once compression has finished, so the copy waits until
  // then.
  Bytes out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

// Encodes RGBA without loss and, when an EXIF block is given, rebuilds the file around it. Colour
// under fully transparent pixels need not survive, as the simple encoder may change it.
Bytes webp(int width, int height, const Bytes &rgba, const Bytes &exif) {
  std::uint8_t *encoded = nullptr;
  const std::size_t size = WebPEncodeLosslessRGBA(rgba.data(), width, height, width * 4, &encoded);
  require(size > 0, "webp not encoded");
  Bytes out(encoded, encoded + size);
  WebPFree(encoded);
  if (exif.empty())
    return out;
  const WebPData image{out.data(), out.size()};
  // The flag 1 makes the mux keep its own copy of the data rather than point into the vector.
  WebPMux *mux = WebPMuxCreate(&image, 1);
  require(mux != nullptr, "webp mux");
  const WebPData chunk{exif.data(), exif.size()};
  require(WebPMuxSetChunk(mux, "EXIF", &chunk, 1) == WEBP_MUX_OK, "webp exif chunk");
  WebPData assembled{};
  require(WebPMuxAssemble(mux, &assembled) == WEBP_MUX_OK, "webp assemble");
  Bytes withExif(assembled.bytes, assembled.bytes + assembled.size);
  // The assembled file is library memory, released after its bytes have been copied.
  WebPDataClear(&assembled);
  WebPMuxDelete(mux);
  return withExif;
}

// Writes a single frame that fills the screen, from one palette index per pixel.
Bytes gif(int width, int height, const Bytes &indices, const std::vector<std::uint8_t> &palette,
          int transparentIndex) {
  Bytes out;
  int error = 0;
  GifFileType *file = EGifOpen(&out, gifWrite, &error);
  require(file != nullptr, "gif open");
  // A GIF colour table's size is a power of two, so a full 256 entries are used; those the palette
  // does not reach stay black.
  std::vector<GifColorType> colours(256);
  for (std::size_t i = 0; i * 3 + 2 < palette.size() && i < 256; ++i)
    colours[i] = GifColorType{palette[i * 3], palette[i * 3 + 1], palette[i * 3 + 2]};
  ColorMapObject *map = GifMakeMapObject(256, colours.data());
  // Selects GIF89a, the version that defines the graphic control extension used for transparency.
  EGifSetGifVersion(file, true);
  require(EGifPutScreenDesc(file, width, height, 8, 0, map) == GIF_OK, "gif screen");
  if (transparentIndex >= 0) {
    // The bytes are flags with the transparency bit set, a two-byte delay of zero, and the
    // transparent index. The block applies to the image that follows, so it precedes the image
    // descriptor; a negative index leaves it out.
    const GifByteType control[4] = {1, 0, 0, static_cast<GifByteType>(transparentIndex)};
    require(EGifPutExtension(file, GRAPHICS_EXT_FUNC_CODE, 4, control) == GIF_OK, "gif gce");
  }
  require(EGifPutImageDesc(file, 0, 0, width, height, false, nullptr) == GIF_OK, "gif image");
  for (int y = 0; y < height; ++y)
    require(EGifPutLine(file, const_cast<GifPixelType *>(indices.data() + y * width), width) ==
                GIF_OK,
            "gif line");
  // Closing writes the end of the file, so the vector is complete only after this call.
  EGifCloseFile(file, &error);
  GifFreeMapObject(map);
  return out;
}

// Like the simpler overload, but the frame has its own size and position on the screen and may be
// interlaced.
Bytes gif(const GIFImage &image) {
  Bytes out;
  int error = 0;
  GifFileType *file = EGifOpen(&out, gifWrite, &error);
  require(file != nullptr, "gif open");
  std::vector<GifColorType> colours(256);
  for (std::size_t i = 0; i * 3 + 2 < image.palette.size() && i < 256; ++i)
    colours[i] =
        GifColorType{image.palette[i * 3], image.palette[i * 3 + 1], image.palette[i * 3 + 2]};
  ColorMapObject *map = GifMakeMapObject(256, colours.data());
  EGifSetGifVersion(file, true);
  require(EGifPutScreenDesc(file, image.screenWidth, image.screenHeight, 8, 0, map) == GIF_OK,
          "gif screen");
  if (image.transparentIndex >= 0) {
    const GifByteType control[4] = {1, 0, 0, static_cast<GifByteType>(image.transparentIndex)};
    require(EGifPutExtension(file, GRAPHICS_EXT_FUNC_CODE, 4, control) == GIF_OK, "gif gce");
  }
  require(EGifPutImageDesc(file, image.left, image.top, image.width, image.height, image.interlaced,
                           nullptr) == GIF_OK,
          "gif image");
  // An interlaced frame's rows go in the order of its four passes.
  std::vector<int> order;
  // giflib records the interlace flag but leaves the row order to the caller. For a height of 10
  // the rows go out as 0, 8, 4, 2, 6, 1, 3, 5, 7, 9.
  if (image.interlaced) {
    for (const auto &[start, step] : {std::pair{0, 8}, {4, 8}, {2, 4}, {1, 2}})
      for (int y = start; y < image.height; y += step)
        order.push_back(y);
  } else {
    for (int y = 0; y < image.height; ++y)
      order.push_back(y);
  }
  for (int y : order)
    require(EGifPutLine(file, const_cast<GifPixelType *>(image.indices.data() + y * image.width),
                        image.width) == GIF_OK,
            "gif line");
  EGifCloseFile(file, &error);
  GifFreeMapObject(map);
  return out;
}

// Writes 8-bit RGB as one strip. The orientation is stored as a tag alone; the rows keep the order
// given.
Bytes tiff(int width, int height, const Bytes &rgb, int orientation) {
  char path[] = "/tmp/vkl-tiff-XXXXXX";
  // mkstemp creates the file and puts its real name into the array, which therefore must be
  // writable. The descriptor is closed because libtiff opens the file by name.
  const int fd = mkstemp(path);
  require(fd >= 0, "tiff temporary file");
  close(fd);
  TIFF *file = TIFFOpen(path, "w");
  require(file != nullptr, "tiff open");
  TIFFSetField(file, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(width));
  TIFFSetField(file, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(height));
  TIFFSetField(file, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(file, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(file, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(file, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(file, TIFFTAG_ORIENTATION, static_cast<std::uint16_t>(orientation));
  TIFFSetField(file, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(height));
  for (int y = 0; y < height; ++y)
    TIFFWriteScanline(file, const_cast<std::uint8_t *>(rgb.data() + y * width * 3),
                      static_cast<std::uint32_t>(y), 0);
  // Closing writes the directory that describes the strips, so the file is read back only
  // afterwards.
  TIFFClose(file);
  Bytes out = readAll(path);
  std::remove(path);
  return out;
}

// Writes strips or tiles of the requested layout. The source samples are interleaved in either
// case; for separate planes the strip branch picks them apart.
Bytes tiff(const TIFFImage &image) {
  char path[] = "/tmp/vkl-tiff-XXXXXX";
  const int fd = mkstemp(path);
  require(fd >= 0, "tiff temporary file");
  close(fd);
  TIFF *file = TIFFOpen(path, "w");
  require(file != nullptr, "tiff open");
  TIFFSetField(file, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(image.width));
  TIFFSetField(file, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(image.height));
  TIFFSetField(file, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(image.samplesPerPixel));
  TIFFSetField(file, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(image.bits));
  TIFFSetField(file, TIFFTAG_PHOTOMETRIC, static_cast<std::uint16_t>(image.photometric));
  TIFFSetField(file, TIFFTAG_PLANARCONFIG,
               image.separatePlanes ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  TIFFSetField(file, TIFFTAG_COMPRESSION, static_cast<std::uint16_t>(image.compression));
  TIFFSetField(file, TIFFTAG_ORIENTATION, static_cast<std::uint16_t>(image.orientation));
  // The tag takes a count and a pointer, and says what the samples beyond the colour ones mean,
  // such as alpha.
  if (!image.extra.empty())
    TIFFSetField(file, TIFFTAG_EXTRASAMPLES, static_cast<std::uint16_t>(image.extra.size()),
                 image.extra.data());
  if (!image.icc.empty())
    TIFFSetField(file, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(image.icc.size()),
                 image.icc.data());
  // Sizes are in whole bytes, so three 16-bit samples make a 6-byte pixel.
  const std::size_t sampleBytes = static_cast<std::size_t>(image.bits) / 8;
  const std::size_t pixelBytes = sampleBytes * image.samplesPerPixel;
  // Finds sample s of pixel (x, y). With width 4 and three 8-bit samples, sample 1 of pixel (1, 2)
  // is at (2 × 4 + 1) × 3 + 1 = 28.
  const auto sampleAt = [&](int x, int y, int s) {
    return image.samples.data() + (static_cast<std::size_t>(y) * image.width + x) * pixelBytes +
           s * sampleBytes;
  };
  if (image.tileSide > 0) {
    TIFFSetField(file, TIFFTAG_TILEWIDTH, static_cast<std::uint32_t>(image.tileSide));
    TIFFSetField(file, TIFFTAG_TILELENGTH, static_cast<std::uint32_t>(image.tileSide));
    // The tile size depends on the dimensions, sample layout and tile fields, so it is asked for
    // after they are set.
    Bytes tile(static_cast<std::size_t>(TIFFTileSize(file)));
    for (int top = 0; top < image.height; top += image.tileSide)
      for (int left = 0; left < image.width; left += image.tileSide) {
        // Tiles have full size even at the right and bottom edges. Clearing keeps the previous
        // tile's pixels out of the padding: at width 40 with 16-pixel tiles, the third one has
        // just 8 columns of image.
        std::fill(tile.begin(), tile.end(), 0);
        for (int y = top; y < std::min(image.height, top + image.tileSide); ++y)
          for (int x = left; x < std::min(image.width, left + image.tileSide); ++x)
            std::memcpy(&tile[((y - top) * image.tileSide + (x - left)) * pixelBytes],
                        sampleAt(x, y, 0), pixelBytes);
        require(TIFFWriteTile(file, tile.data(), static_cast<std::uint32_t>(left),
                              static_cast<std::uint32_t>(top), 0, 0) > 0,
                "tiff tile");
      }
  } else {
    // Without a strip height the whole image becomes one strip.
    TIFFSetField(
        file, TIFFTAG_ROWSPERSTRIP,
        static_cast<std::uint32_t>(image.rowsPerStrip > 0 ? image.rowsPerStrip : image.height));
    const int planes = image.separatePlanes ? image.samplesPerPixel : 1;
    // The row has room for interleaved pixels; with separate planes just its first width ×
    // sampleBytes bytes are filled and written.
    Bytes row(static_cast<std::size_t>(image.width) * pixelBytes);
    // The plane is the outer loop because separate planes are stored in strips of their own, so
    // one plane's rows are finished before the next begins.
    for (int plane = 0; plane < planes; ++plane)
      for (int y = 0; y < image.height; ++y) {
        if (image.separatePlanes)
          for (int x = 0; x < image.width; ++x)
            std::memcpy(&row[static_cast<std::size_t>(x) * sampleBytes], sampleAt(x, y, plane),
                        sampleBytes);
        else
          std::memcpy(row.data(), sampleAt(0, y, 0), row.size());
        require(TIFFWriteScanline(file, row.data(), static_cast<std::uint32_t>(y),
                                  static_cast<std::uint16_t>(plane)) == 1,
                "tiff scanline");
      }
  }
  TIFFClose(file);
  Bytes out = readAll(path);
  std::remove(path);
  return out;
}

// Writes an RGB image with a separate EXIF directory for the capture time. The image directory
// goes first, then the EXIF one, and last the image directory is updated to point to it.
Bytes tiffWithCaptureDate(int width, int height, const Bytes &rgb, const std::string &dateTime,
                          const std::string &offset) {
  char path[] = "/tmp/vkl-tiff-XXXXXX";
  const int fd = mkstemp(path);
  require(fd >= 0, "tiff temporary file");
  close(fd);
  TIFF *file = TIFFOpen(path, "w");
  require(file != nullptr, "tiff open");
  TIFFSetField(file, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(width));
  TIFFSetField(file, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(height));
  TIFFSetField(file, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(file, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(file, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(file, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(file, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(height));
  // The pointer to the EXIF directory is written once that directory has its place.
  std::uint64_t exifOffset = 0;
  TIFFSetField(file, TIFFTAG_EXIFIFD, exifOffset);
  for (int y = 0; y < height; ++y)
    TIFFWriteScanline(file, const_cast<std::uint8_t *>(rgb.data() + y * width * 3),
                      static_cast<std::uint32_t>(y), 0);
  // This finishes the image directory, so the handle is free to start the EXIF directory next.
  require(TIFFWriteDirectory(file) == 1, "tiff directory");
  require(TIFFCreateEXIFDirectory(file) == 0, "tiff exif directory");
  TIFFSetField(file, EXIFTAG_DATETIMEORIGINAL, dateTime.c_str());
  if (!offset.empty())
    TIFFSetField(file, EXIFTAG_OFFSETTIMEORIGINAL, offset.c_str());
  // Writing the directory also reports its place in the file through exifOffset.
  require(TIFFWriteCustomDirectory(file, &exifOffset) == 1, "tiff exif write");
  // Until this call the EXIF directory is the current one, and the pointer set next would land
  // there instead of in the image's directory.
  require(TIFFSetDirectory(file, 0) == 1, "tiff first directory");
  TIFFSetField(file, TIFFTAG_EXIFIFD, exifOffset);
  TIFFClose(file);
  Bytes out = readAll(path);
  std::remove(path);
  return out;
}

// Writes a 24-bit uncompressed file: a 14-byte file header, a 40-byte info header, then the pixels
// at offset 54.
Bytes bmp(int width, int height, const Bytes &rgb) {
  // Rows are padded to a multiple of four bytes: width 3 needs 9 bytes and gets (72 + 31) / 32 × 4
  // = 12.
  const std::size_t rowBytes = ((static_cast<std::size_t>(width) * 24 + 31) / 32) * 4;
  const std::size_t pixelBytes = rowBytes * height;
  Bytes out(54 + pixelBytes);
  // Stores the value low byte first, as BMP requires, whatever the host's own byte order.
  const auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k)
      out[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
  };
  out[0] = 'B';
  out[1] = 'M';
  put32(2, static_cast<std::uint32_t>(out.size()));
  put32(10, 54);
  put32(14, 40);
  put32(18, static_cast<std::uint32_t>(width));
  put32(22, static_cast<std::uint32_t>(height));
  // Plane count and bit depth are two-byte fields; their high bytes stay zero from the vector's
  // initial fill.
  out[26] = 1;
  out[28] = 24;
  put32(34, static_cast<std::uint32_t>(pixelBytes));
  for (int y = 0; y < height; ++y) {
    // A positive height means the rows are stored bottom up, so in a 4-row image source row 0 goes
    // to slot 3.
    std::uint8_t *row = out.data() + 54 + static_cast<std::size_t>(height - 1 - y) * rowBytes;
    for (int x = 0; x < width; ++x) {
      const std::uint8_t *p = rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3;
      // BMP stores a pixel as blue, green, red, the reverse of the source.
      row[x * 3] = p[2];
      row[x * 3 + 1] = p[1];
      row[x * 3 + 2] = p[0];
    }
  }
  return out;
}

// Builds the headers, masks and palette around pixel data that the caller has already packed,
// padded or compressed, so unusual variants can be made.
Bytes bmp(const BMPImage &image) {
  // Compression 3 means colour masks. A header under 52 bytes has no fields for them, so they
  // follow it as 12 extra bytes.
  const bool masksAfter = image.compression == 3 && image.headerBytes < 52;
  // With a 40-byte header and masks, the palette would begin at 14 + 40 + 12 = 66. Two palette
  // colours, 6 bytes in the source, take 8 in the file.
  const std::size_t paletteAt = 14 + image.headerBytes + (masksAfter ? 12 : 0);
  const std::size_t dataAt = paletteAt + image.palette.size() / 3 * 4;
  Bytes out(dataAt);
  const auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k)
      out[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
  };
  out[0] = 'B';
  out[1] = 'M';
  put32(2, static_cast<std::uint32_t>(dataAt + image.pixels.size()));
  put32(10, static_cast<std::uint32_t>(dataAt));
  put32(14, image.headerBytes);
  put32(18, static_cast<std::uint32_t>(image.width));
  put32(22, static_cast<std::uint32_t>(image.height));
  out[26] = 1;
  out[28] = static_cast<std::uint8_t>(image.bits);
  put32(30, image.compression);
  put32(34, static_cast<std::uint32_t>(image.pixels.size()));
  put32(46, static_cast<std::uint32_t>(image.palette.size() / 3));
  if (image.compression == 3) {
    // A header of 56 bytes or more also has a field for a fourth mask, alpha. Inside a larger
    // header or after a 40-byte one, the masks begin at 54 alike.
    const std::size_t fields = masksAfter ? 3 : image.headerBytes >= 56 ? 4 : 3;
    for (std::size_t k = 0; k < fields && k < image.masks.size(); ++k)
      put32(54 + 4 * k, image.masks[k]);
  }
  for (std::size_t i = 0; i + 2 < image.palette.size(); i += 3) {
    // Entries are blue, green, red and a fourth byte that stays zero.
    std::uint8_t *entry = out.data() + paletteAt + i / 3 * 4;
    entry[0] = image.palette[i + 2];
    entry[1] = image.palette[i + 1];
    entry[2] = image.palette[i];
  }
  out.insert(out.end(), image.pixels.begin(), image.pixels.end());
  return out;
}

// Returns an empty optional when libheif has no suitable encoder or when encoding or writing
// fails, so the caller decides what that means.
std::optional<Bytes> heif(int width, int height, const Bytes &rgb, const Bytes &exif,
                          bool lossless) {
  heif_context *context = heif_context_alloc();
  heif_encoder *encoder = nullptr;
  // HEVC is tried first and AV1 second, so the codec in the file depends on how the installed
  // libheif was built.
  for (heif_compression_format format : {heif_compression_HEVC, heif_compression_AV1})
    if (heif_context_get_encoder_for_format(context, format, &encoder).code == heif_error_Ok)
      break;
  if (!encoder) {
    heif_context_free(context);
    return std::nullopt;
  }
  if (lossless)
    heif_encoder_set_lossless(encoder, true);
  else
    heif_encoder_set_lossy_quality(encoder, 50);
  heif_image *image = nullptr;
  heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image);
  heif_image_add_plane(image, heif_channel_interleaved, width, height, 8);
  int stride = 0;
  std::uint8_t *plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
  // The library may pad its rows, so they are copied one by one with its stride, not as a single
  // block.
  for (int y = 0; y < height; ++y)
    std::memcpy(plane + y * stride, rgb.data() + y * width * 3,
                static_cast<std::size_t>(width) * 3);
  heif_image_handle *handle = nullptr;
  bool encoded =
      heif_context_encode_image(context, image, encoder, nullptr, &handle).code == heif_error_Ok;
  // Metadata is attached to the handle of an encoded image, so this has to follow a successful
  // encode.
  if (encoded && !exif.empty())
    encoded =
        heif_context_add_exif_metadata(context, handle, exif.data(), static_cast<int>(exif.size()))
            .code == heif_error_Ok;
  if (handle)
    heif_image_handle_release(handle);
  Bytes out;
  heif_writer writer{1, heifWrite};
  // A failed earlier step skips the write, yet control still passes the releases below before the
  // function returns.
  const bool written = encoded && heif_context_write(context, &writer, &out).code == heif_error_Ok;
  heif_image_release(image);
  heif_encoder_release(encoder);
  heif_context_free(context);
  if (!written)
    return std::nullopt;
  return out;
}

void writeFile(const std::string &path, const Bytes &bytes) {
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char *>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  // One check covers both steps, because a stream that did not open stays in a failed state
  // through the write.
  if (!file)
    throw std::runtime_error("cannot write " + path);
}

namespace {

// Reads the files named by its arguments; exits 3 when Pillow is missing.
constexpr const char *kPillowScript = R"(
import sys
try:
    from PIL import Image
except ImportError:
    sys.exit(3)
for path in sys.argv[1:]:
    im = Image.open(path)
    im.load()
    if im.mode == 'CMYK':
        im = im.convert('RGB')
    im = im.convert('RGBA')
    sys.stdout.buffer.write(b'%d %d\n' % im.size + im.tobytes())
)";

// Keeps a temporary file on disk for as long as the object lives. Copying is deleted, since a
// copy's destructor would remove the file under the other object.
struct ScratchFile {
  std::string path;
  explicit ScratchFile(const Bytes &bytes) {
    char pattern[] = "/tmp/vkl-pillow-XXXXXX";
    const int fd = mkstemp(pattern);
    require(fd >= 0, "pillow temporary file");
    close(fd);
    path = pattern;
    writeFile(path, bytes);
  }
  ScratchFile(const ScratchFile &) = delete;
  ~ScratchFile() { std::remove(path.c_str()); }
};

} // namespace

// Decodes the files with one Python process and returns the images in the same order. An empty
// optional means Python or Pillow is missing; other failures throw.
std::optional<std::vector<PillowImage>> pillowDecode(const std::vector<Bytes> &files) {
  if (access("/usr/bin/python3", X_OK) != 0)
    return std::nullopt;
  // The files stay on disk until the function returns. Holding them by pointer fixes their
  // addresses, so the path pointers in argv stay valid while this vector grows.
  std::vector<std::unique_ptr<ScratchFile>> inputs;
  std::string python = "/usr/bin/python3", flag = "-c", script = kPillowScript;
  // With -c, Python sees "-c" as sys.argv[0], so the script's own arguments begin at the first
  // path.
  std::vector<char *> argv = {python.data(), flag.data(), script.data()};
  for (const Bytes &file : files) {
    inputs.push_back(std::make_unique<ScratchFile>(file));
    argv.push_back(inputs.back()->path.data());
  }
  argv.push_back(nullptr);
  int out[2];
  require(pipe(out) == 0, "pillow pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the pipe's write end, and it drops the read end, which
  // belongs to the parent.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  const int started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent gives up its write end, or the read loop would never see the end of the data.
  close(out[1]);
  Bytes output;
  std::uint8_t buffer[65536];
  // The output is drained before waiting for the child: a child blocked on a full pipe would never
  // exit.
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
    output.insert(output.end(), buffer, buffer + n);
  close(out[0]);
  require(started == 0, "python3 did not start");
  int status = 0;
  waitpid(pid, &status, 0);
  // Exit code 3 is how the script reports that Pillow is not installed.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3)
    return std::nullopt;
  require(WIFEXITED(status) && WEXITSTATUS(status) == 0, "Pillow could not read an image");
  std::vector<PillowImage> images;
  // Each record is a "width height" line followed by width × height × 4 bytes. Pixel bytes may
  // equal a newline, so after the header the position moves on by the computed size, not by
  // searching.
  auto at = output.begin();
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto newline = std::find(at, output.end(), '\n');
    require(newline != output.end(), "Pillow gave no size");
    PillowImage image;
    require(std::sscanf(std::string(at, newline).c_str(), "%d %d", &image.width, &image.height) ==
                2,
            "Pillow gave no size");
    const std::size_t size = static_cast<std::size_t>(image.width) * image.height * 4;
    require(static_cast<std::size_t>(output.end() - newline - 1) >= size,
            "Pillow gave fewer pixels than its size");
    image.rgba.assign(newline + 1, newline + 1 + static_cast<std::ptrdiff_t>(size));
    at = newline + 1 + static_cast<std::ptrdiff_t>(size);
    // Colours are multiplied by alpha with rounding and made opaque, as if laid over black: 200 at
    // alpha 128 gives (25600 + 127) / 255 = 100.
    for (std::size_t p = 0; p < size; p += 4) {
      const unsigned alpha = image.rgba[p + 3];
      for (int k = 0; k < 3; ++k)
        image.rgba[p + k] = static_cast<std::uint8_t>((image.rgba[p + k] * alpha + 127) / 255);
      image.rgba[p + 3] = 255;
    }
    images.push_back(std::move(image));
  }
  return images;
}

std::optional<PillowImage> pillowDecode(const Bytes &file) {
  std::optional<std::vector<PillowImage>> images = pillowDecode(std::vector<Bytes>{file});
  if (!images)
    return std::nullopt;
  // One file in gives exactly one image out, so the front element exists.
  return std::move(images->front());
}

} // namespace vkl::testsupport
