#include "ImageFormats/Formats.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jerror.h>
#include <jpeglib.h>

namespace vkl::image::internal {
namespace {

constexpr int kAPP1 = JPEG_APP0 + 1;
// Rows asked of libjpeg at a time: few enough to stay in the cache on their way to the output.
constexpr int kRowsAtOnce = 16;
// Huffman codes are at least a bit long, and a block needs two: its DC and its end of block.
constexpr std::uint64_t kHuffmanBlocksPerByte = 4;

struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void failJPEG(j_common_ptr info) {
  auto *manager = reinterpret_cast<ErrorManager *>(info->err);
  (*info->err->format_message)(info, manager->message);
  std::longjmp(manager->jump, 1);
}

// A warning (premature end of data, a corrupt marker) would give a half-drawn image: fail.
void warnJPEG(j_common_ptr info, int level) {
  if (level < 0)
    failJPEG(info);
}

// The decompressor and everything it allocated, released on every path.
struct Decompressor {
  jpeg_decompress_struct info{};
  ErrorManager errors{};
  JOCTET *icc = nullptr;
  unsigned int iccLength = 0;
  ~Decompressor() {
    std::free(icc);
    jpeg_destroy_decompress(&info);
  }
};

// The coefficients a multi-scan image keeps for all its blocks until the last scan.
std::uint64_t blocksOf(const jpeg_decompress_struct &info) {
  std::uint64_t blocks = 0;
  for (int c = 0; c < info.num_components; ++c)
    blocks += std::uint64_t{info.comp_info[c].width_in_blocks} * info.comp_info[c].height_in_blocks;
  return blocks;
}

// Refuses, before anything is allocated for it, a size the file cannot hold: a single-scan
// Huffman image needs two bits a block, and a multi-scan one keeps all its coefficients.
// Throws our own error, outside any libjpeg call.
void checkFill(jpeg_decompress_struct &info, std::size_t fileBytes) {
  const std::uint64_t blocks = blocksOf(info);
  if (jpeg_has_multiple_scans(&info))
    checkWorkingMemory("jpeg", "a progressive image", blocks * DCTSIZE2 * sizeof(JCOEF), fileBytes);
  else if (!info.arith_code && blocks > fileBytes * kHuffmanBlocksPerByte)
    throw ImageCodecError("jpeg: image data too short for " + std::to_string(info.image_width) +
                          " × " + std::to_string(info.image_height) + " pixels");
}

// The samples handed to the canvas: without a profile to apply, grey (unless kept grey) and RGB
// come from libjpeg-turbo as RGB with a fourth byte of 255, which is the output itself.
Layout layoutFor(const jpeg_decompress_struct &info, bool profile, bool greyAllowed) {
  switch (info.jpeg_color_space) {
  case JCS_GRAYSCALE:
    return profile || greyAllowed ? Layout::gray : Layout::rgbx;
  case JCS_CMYK:
  case JCS_YCCK:
    // Inverted whether or not an Adobe marker says so, as libjpeg-based readers take it.
    return Layout::cmykInverted;
  default:
    return profile ? Layout::rgb : Layout::rgbx;
  }
}

Layout storedLayout(const jpeg_decompress_struct &info) {
  switch (info.jpeg_color_space) {
  case JCS_GRAYSCALE:
    return Layout::gray;
  case JCS_CMYK:
  case JCS_YCCK:
    return Layout::cmykInverted;
  default:
    return Layout::rgb;
  }
}

J_COLOR_SPACE outputSpace(Layout layout) {
  switch (layout) {
  case Layout::gray:
    return JCS_GRAYSCALE;
  case Layout::cmykInverted:
    return JCS_CMYK;
  case Layout::rgb:
    return JCS_RGB;
  default:
    return JCS_EXT_RGBA;
  }
}

// Runs after setjmp: every libjpeg call that may fail lives here, with no object that needs a
// destructor across a longjmp. Our own checks and the canvas throw from between those calls,
// through our own frames only.
void readInto(Decompressor &d, std::span<const std::uint8_t> bytes, Canvas &canvas, Found &found) {
  jpeg_mem_src(&d.info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_save_markers(&d.info, kAPP1, 0xFFFF);
  jpeg_save_markers(&d.info, JPEG_APP0 + 2, 0xFFFF);
  jpeg_read_header(&d.info, TRUE);
  checkDimensions("jpeg", d.info.image_width, d.info.image_height);
  checkFill(d.info, bytes.size());
  for (jpeg_saved_marker_ptr m = d.info.marker_list; m; m = m->next)
    if (m->marker == kAPP1 && m->data_length >= 6 && std::memcmp(m->data, "Exif\0\0", 6) == 0 &&
        found.exif.empty())
      found.exif.assign(m->data, m->data + m->data_length);
  if (!jpeg_read_icc_profile(&d.info, &d.icc, &d.iccLength))
    d.iccLength = 0;
  std::span<const std::uint8_t> icc(d.icc, d.icc ? d.iccLength : 0);
  // A profile of another colour space than the file's is ignored, not applied to its expansion.
  const bool profile = profileTransform(icc, storedLayout(d.info)) != nullptr;
  if (!profile)
    icc = {};
  const Layout layout = layoutFor(d.info, profile, canvas.greyAllowed());
  d.info.out_color_space = outputSpace(layout);
  jpeg_start_decompress(&d.info);
  Frame frame{"jpeg",
              static_cast<int>(d.info.output_width),
              static_cast<int>(d.info.output_height),
              layout,
              icc,
              exifOrientation(found.exif)};
  canvas.begin(frame);
  const std::size_t stride = canvas.sampleStride();
  JSAMPROW rows[kRowsAtOnce];
  while (d.info.output_scanline < d.info.output_height) {
    const int y = static_cast<int>(d.info.output_scanline);
    const int count = static_cast<int>(
        std::min<JDIMENSION>(kRowsAtOnce, d.info.output_height - d.info.output_scanline));
    std::uint8_t *block = canvas.rows(y, count);
    for (int r = 0; r < count; ++r)
      rows[r] = block + static_cast<std::size_t>(r) * stride;
    for (int done = 0; done < count;) {
      const JDIMENSION read =
          jpeg_read_scanlines(&d.info, rows + done, static_cast<JDIMENSION>(count - done));
      if (read == 0)
        ERREXIT(&d.info, JERR_INPUT_EOF);
      done += static_cast<int>(read);
    }
    canvas.put(y, count);
  }
  jpeg_finish_decompress(&d.info);
}

} // namespace

Found decodeJPEG(std::span<const std::uint8_t> bytes, Canvas &canvas) {
  Decompressor d;
  d.info.err = jpeg_std_error(&d.errors.base);
  d.errors.base.error_exit = failJPEG;
  d.errors.base.emit_message = warnJPEG;
  jpeg_create_decompress(&d.info);
  Found found;
  bool failed = false;
  if (setjmp(d.errors.jump) == 0)
    readInto(d, bytes, canvas, found);
  else
    failed = true;
  if (failed)
    throw ImageCodecError(std::string("jpeg: ") + d.errors.message);
  return found;
}

} // namespace vkl::image::internal
