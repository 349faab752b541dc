/*
 * Turns packed 8-bit RGB rows into a complete JPEG, PNG, TIFF or HEIC file in memory, and reads
 * two text tags from an EXIF block. encode() checks the dimensions, then hands the image to the
 * encoder for the chosen format, which drives its library and returns the bytes. Errors that the
 * libraries report leave as ImageCodecError with the format's name in front. No state is kept
 * between calls.
 */
#include "ImageFormats/Encode.hpp"

#include "ImageFormats/Formats.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <jerror.h>
#include <jpeglib.h>
#include <libexif/exif-data.h>
#include <libheif/heif.h>
#include <png.h>
#include <tiffio.h>

namespace vkl::image::internal {
namespace {

// base must stay the first member: libjpeg holds only a pointer to it, and failJPEG casts that
// pointer back to the whole struct to reach jump and message.
struct JPEGErrors {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg requires that error_exit does not return. The text is formatted while info is still
// intact, then the jump lands in the setjmp branch of encodeJPEG, which destroys info and throws
// from there.
[[noreturn]] void failJPEG(j_common_ptr info) {
  auto *errors = reinterpret_cast<JPEGErrors *>(info->err);
  (*info->err->format_message)(info, errors->message);
  std::longjmp(errors->jump, 1);
}

std::vector<std::uint8_t> encodeJPEG(const RGBImage &image, int quality) {
  jpeg_compress_struct info{};
  JPEGErrors errors{};
  unsigned char *out = nullptr;
  unsigned long size = 0;
  // The error manager and the jump target must be in place before jpeg_create_compress, which can
  // itself fail. info starts zeroed so that destroying it is valid even if creation did not
  // finish.
  info.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = failJPEG;
  if (setjmp(errors.jump)) {
    jpeg_destroy_compress(&info);
    std::free(out);
    throw ImageCodecError(std::string("jpeg: ") + errors.message);
  }
  jpeg_create_compress(&info);
  // Given a null pointer and a zero size, libjpeg allocates the buffer and enlarges it as needed.
  // It belongs to the caller: jpeg_destroy_compress does not free it.
  jpeg_mem_dest(&info, &out, &size);
  info.image_width = static_cast<JDIMENSION>(image.width);
  info.image_height = static_cast<JDIMENSION>(image.height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  // The defaults depend on in_color_space, so that is set beforehand; they also reset the
  // quantisation tables, so the quality has to follow.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  const std::size_t stride = static_cast<std::size_t>(image.width) * 3;
  // jpeg_write_scanlines advances next_scanline, which both ends the loop and picks the row: at
  // width 100 the stride is 300, so row 2 starts at byte 600.
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(image.rgb + info.next_scanline * stride);
    jpeg_write_scanlines(&info, &row, 1);
  }
  // Finishing flushes the last data and settles out and size, so the bytes can be copied only
  // after it.
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::vector<std::uint8_t> bytes(out, out + size);
  std::free(out);
  return bytes;
}

std::vector<std::uint8_t> encodePNG(const RGBImage &image) {
  png_image png{};
  // libpng refuses the struct unless the version is set and the other fields start zeroed.
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(image.width);
  png.height = static_cast<png_uint_32>(image.height);
  png.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // A null buffer makes this call only report the size needed; the second call does the writing.
  // The row stride of 0 means rows packed without padding.
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, image.rgb, 0, nullptr))
    throw ImageCodecError(std::string("png: ") + png.message);
  std::vector<std::uint8_t> bytes(size);
  if (!png_image_write_to_memory(&png, bytes.data(), &size, 0, image.rgb, 0, nullptr))
    throw ImageCodecError(std::string("png: ") + png.message);
  bytes.resize(size);
  png_image_free(&png);
  return bytes;
}

// libtiff writes through these callbacks into a growing buffer.
struct MemoryFile {
  std::vector<std::uint8_t> bytes;
  toff_t position = 0;

  static tsize_t read(thandle_t, tdata_t, tsize_t) { return 0; }
  // Overwrites from position and grows the buffer only when the write ends past it: with 100 bytes
  // held, 20 bytes at position 90 end at 110, so 10 are added. Overwriting matters because libtiff
  // returns to patch offsets it wrote earlier.
  static tsize_t write(thandle_t handle, tdata_t data, tsize_t size) {
    auto &file = *static_cast<MemoryFile *>(handle);
    const std::size_t end =
        static_cast<std::size_t>(file.position) + static_cast<std::size_t>(size);
    if (end > file.bytes.size())
      file.bytes.resize(end);
    std::memcpy(file.bytes.data() + file.position, data, static_cast<std::size_t>(size));
    file.position = end;
    return size;
  }
  static toff_t seek(thandle_t handle, toff_t offset, int whence) {
    auto &file = *static_cast<MemoryFile *>(handle);
    const toff_t base = whence == SEEK_CUR   ? file.position
                        : whence == SEEK_END ? static_cast<toff_t>(file.bytes.size())
                                             : 0;
    // toff_t is unsigned, so a negative offset arrives wrapped and the addition wraps it back. A
    // position past the end is allowed; the next write fills the gap with zeros.
    file.position = base + offset;
    return file.position;
  }
  static int close(thandle_t) { return 0; }
  static toff_t size(thandle_t handle) {
    return static_cast<toff_t>(static_cast<MemoryFile *>(handle)->bytes.size());
  }
  // Returning 0 says that the file cannot be mapped.
  static int map(thandle_t, tdata_t *, toff_t *) { return 0; }
  static void unmap(thandle_t, tdata_t, toff_t) {}
};

std::vector<std::uint8_t> encodeTIFF(const RGBImage &image) {
  MemoryFile file;
  TIFF *tiff =
      TIFFClientOpen("memory", "w", &file, MemoryFile::read, MemoryFile::write, MemoryFile::seek,
                     MemoryFile::close, MemoryFile::size, MemoryFile::map, MemoryFile::unmap);
  if (!tiff)
    throw ImageCodecError("tiff: cannot start the file");
  const auto width = static_cast<std::uint32_t>(image.width);
  const auto height = static_cast<std::uint32_t>(image.height);
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  // The default strip size is worked out from the bytes in a row, so width, samples, depth and
  // planar layout must be set first.
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff, 0));
  const std::size_t stride = static_cast<std::size_t>(image.width) * 3;
  for (std::uint32_t row = 0; row < height; ++row) {
    if (TIFFWriteScanline(tiff, const_cast<std::uint8_t *>(image.rgb + row * stride), row, 0) < 0) {
      TIFFClose(tiff);
      throw ImageCodecError("tiff: cannot write a row");
    }
  }
  // Written explicitly because TIFFClose returns nothing and could not report a failure here.
  if (!TIFFWriteDirectory(tiff)) {
    TIFFClose(tiff);
    throw ImageCodecError("tiff: cannot finish the file");
  }
  TIFFClose(tiff);
  // A member of a local is not moved implicitly on return; without std::move the whole file would
  // be copied.
  return std::move(file.bytes);
}

void checkHEIF(const heif_error &error) {
  if (error.code != heif_error_Ok)
    throw ImageCodecError(std::string("heic: ") + error.message);
}

std::vector<std::uint8_t> encodeHEIC(const RGBImage &image, int quality) {
  std::unique_ptr<heif_context, decltype(&heif_context_free)> context(heif_context_alloc(),
                                                                      heif_context_free);
  heif_encoder *rawEncoder = nullptr;
  checkHEIF(heif_context_get_encoder_for_format(context.get(), heif_compression_HEVC, &rawEncoder));
  // Each raw pointer gets its owner right after its check, so a later throw releases it.
  // Destruction runs in reverse: picture, encoder, context.
  std::unique_ptr<heif_encoder, decltype(&heif_encoder_release)> encoder(rawEncoder,
                                                                         heif_encoder_release);
  checkHEIF(heif_encoder_set_lossy_quality(encoder.get(), quality));
  heif_image *rawImage = nullptr;
  checkHEIF(heif_image_create(image.width, image.height, heif_colorspace_RGB,
                              heif_chroma_interleaved_RGB, &rawImage));
  std::unique_ptr<heif_image, decltype(&heif_image_release)> picture(rawImage, heif_image_release);
  checkHEIF(
      heif_image_add_plane(picture.get(), heif_channel_interleaved, image.width, image.height, 8));
  int stride = 0;
  std::uint8_t *plane = heif_image_get_plane(picture.get(), heif_channel_interleaved, &stride);
  if (!plane)
    throw ImageCodecError("heic: no image plane");
  const std::size_t rowBytes = static_cast<std::size_t>(image.width) * 3;
  // libheif chooses the stride and may pad rows, so they are copied one by one: at width 101 a row
  // has 303 bytes, while the plane's rows may lie further apart.
  for (int row = 0; row < image.height; ++row)
    std::memcpy(plane + static_cast<std::size_t>(row) * stride, image.rgb + row * rowBytes,
                rowBytes);
  checkHEIF(
      heif_context_encode_image(context.get(), picture.get(), encoder.get(), nullptr, nullptr));
  std::vector<std::uint8_t> bytes;
  heif_writer writer{};
  writer.writer_api_version = 1;
  // The lambda captures nothing so that it converts to a C function pointer; the vector comes in
  // through userdata. assign replaces earlier contents, so the file has to arrive in one call.
  writer.write = [](heif_context *, const void *data, size_t size, void *userdata) {
    auto &out = *static_cast<std::vector<std::uint8_t> *>(userdata);
    const auto *begin = static_cast<const std::uint8_t *>(data);
    out.assign(begin, begin + size);
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
  };
  checkHEIF(heif_context_write(context.get(), &writer, &bytes));
  return bytes;
}

// Gives an empty string for a missing, non-ASCII or empty entry. The text ends at the first NUL or
// at the entry's size, as a terminator is not guaranteed: 20 bytes ending in NUL give 19
// characters.
std::string exifText(ExifData *data, ExifIfd ifd, ExifTag tag) {
  ExifEntry *entry = exif_content_get_entry(data->ifd[ifd], tag);
  if (!entry || entry->format != EXIF_FORMAT_ASCII || !entry->data || entry->size == 0)
    return {};
  const char *text = reinterpret_cast<const char *>(entry->data);
  return std::string(text, strnlen(text, entry->size));
}

} // namespace

std::vector<std::uint8_t> encode(EncodeFormat format, const RGBImage &image, int quality) {
  // Runs before any encoder allocates or casts the sizes to unsigned types.
  checkDimensions("encode", image.width, image.height);
  switch (format) {
  case EncodeFormat::png:
    return encodePNG(image);
  case EncodeFormat::tiff:
    return encodeTIFF(image);
  case EncodeFormat::heic:
    return encodeHEIC(image, quality);
  case EncodeFormat::jpeg:
    break;
  }
  return encodeJPEG(image, quality);
}

CaptureTexts captureTexts(std::span<const std::uint8_t> exif) {
  CaptureTexts texts;
  if (exif.empty())
    return texts;
  std::unique_ptr<ExifData, decltype(&exif_data_unref)> data(exif_data_new(), exif_data_unref);
  if (!data)
    return texts;
  // The block starts at its TIFF header; libexif wants the "Exif\0\0" prefix before it.
  std::vector<std::uint8_t> block = {'E', 'x', 'i', 'f', 0, 0};
  block.insert(block.end(), exif.begin(), exif.end());
  exif_data_load_data(data.get(), block.data(), static_cast<unsigned int>(block.size()));
  texts.dateTime = exifText(data.get(), EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL);
  // OffsetTimeOriginal (0x9011) postdates libexif's tag table.
  texts.offset = exifText(data.get(), EXIF_IFD_EXIF, static_cast<ExifTag>(0x9011));
  return texts;
}

} // namespace vkl::image::internal
