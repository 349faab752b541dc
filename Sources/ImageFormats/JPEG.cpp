#include "ImageFormats/Raster.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jerror.h>
#include <jpeglib.h>

namespace vkl::image::internal {
namespace {

constexpr int kAPP1 = JPEG_APP0 + 1;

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
  ~Decompressor() {
    std::free(icc);
    jpeg_destroy_decompress(&info);
  }
};

// Runs after setjmp: every libjpeg call that may fail lives here, with no C++ object that
// needs a destructor across a longjmp.
void readInto(Decompressor &d, std::span<const std::uint8_t> bytes, Raster &raster,
              unsigned int &iccLength, VklImageSink *sink) {
  jpeg_mem_src(&d.info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_save_markers(&d.info, kAPP1, 0xFFFF);
  jpeg_save_markers(&d.info, JPEG_APP0 + 2, 0xFFFF);
  jpeg_read_header(&d.info, TRUE);
  checkDimensions("jpeg", d.info.image_width, d.info.image_height);
  for (jpeg_saved_marker_ptr m = d.info.marker_list; m; m = m->next)
    if (m->marker == kAPP1 && m->data_length >= 6 && std::memcmp(m->data, "Exif\0\0", 6) == 0 &&
        raster.exif.empty())
      raster.exif.assign(m->data, m->data + m->data_length);
  if (!jpeg_read_icc_profile(&d.info, &d.icc, &iccLength))
    iccLength = 0;
  switch (d.info.jpeg_color_space) {
  case JCS_GRAYSCALE:
    d.info.out_color_space = JCS_GRAYSCALE;
    raster.layout = Layout::gray;
    break;
  case JCS_CMYK:
  case JCS_YCCK:
    d.info.out_color_space = JCS_CMYK;
    raster.layout = d.info.saw_Adobe_marker ? Layout::cmykInverted : Layout::cmyk;
    break;
  default:
    d.info.out_color_space = JCS_RGB;
    raster.layout = Layout::rgb;
    break;
  }
  // Without a profile to apply, grey (when the sink allows it) and RGB are decoded as they are
  // handed out: libjpeg-turbo writes RGBA with a fourth byte of 255 itself.
  int directChannels = 0;
  if (sink && raster.layout != Layout::cmyk && raster.layout != Layout::cmykInverted &&
      !profileSuits({d.icc, iccLength}, raster.layout)) {
    directChannels = raster.layout == Layout::gray && sink->greyAllowed ? 1 : 4;
    if (directChannels == 4)
      d.info.out_color_space = JCS_EXT_RGBA;
  }
  jpeg_start_decompress(&d.info);
  raster.width = static_cast<int>(d.info.output_width);
  raster.height = static_cast<int>(d.info.output_height);
  const std::size_t stride = static_cast<std::size_t>(raster.width) *
                             (directChannels ? directChannels : channelsOf(raster.layout));
  std::uint8_t *samples = nullptr;
  if (directChannels) {
    samples = sink->allocate(sink->context, 0, stride * raster.height);
    if (!samples)
      ERREXIT(&d.info, JERR_OUT_OF_MEMORY);
    raster.direct = samples;
    raster.directChannels = directChannels;
  } else {
    raster.samples.resize(stride * raster.height);
    samples = raster.samples.data();
  }
  while (d.info.output_scanline < d.info.output_height) {
    JSAMPROW row = samples + d.info.output_scanline * stride;
    if (jpeg_read_scanlines(&d.info, &row, 1) != 1)
      ERREXIT(&d.info, JERR_INPUT_EOF);
  }
  jpeg_finish_decompress(&d.info);
}

} // namespace

Raster decodeJPEG(std::span<const std::uint8_t> bytes, VklImageSink *sink) {
  Decompressor d;
  d.info.err = jpeg_std_error(&d.errors.base);
  d.errors.base.error_exit = failJPEG;
  d.errors.base.emit_message = warnJPEG;
  jpeg_create_decompress(&d.info);
  Raster raster;
  unsigned int iccLength = 0;
  bool failed = false;
  if (setjmp(d.errors.jump) == 0)
    readInto(d, bytes, raster, iccLength, sink);
  else
    failed = true;
  if (failed)
    throw ImageCodecError(std::string("jpeg: ") + d.errors.message);
  if (iccLength > 0 && d.icc)
    raster.icc.assign(d.icc, d.icc + iccLength);
  return raster;
}

} // namespace vkl::image::internal
