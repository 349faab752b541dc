#include "ImageFormats/HEVCDecoder.hpp"

#include "ImageCodec/ImageCodec.hpp"

#include <libheif/heif_plugin.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace vkl::image::internal {
namespace {

// libheif's own HEVC path (libde265) hands out pictures that a damaged stream left partly
// undecoded, with whatever its buffers held: different pixels on every run, and no error. Here
// FFmpeg's decoder runs twice on the same data, into buffers filled with 0x00 and then with 0xFF
// before it writes them: a picture it wrote whole comes out the same both times, and any pixel
// the two disagree on was never written, so the picture is refused as damaged.
constexpr std::uint8_t kFills[2] = {0x00, 0xFF};

heif_error ok() { return {heif_error_Ok, heif_suberror_Unspecified, "ok"}; }
heif_error failure(const char *message) {
  return {heif_error_Decoder_plugin_error, heif_suberror_Unspecified, message};
}

// The planes FFmpeg's HEVC decoder gives, as libheif takes them.
struct PlaneFormat {
  AVPixelFormat format;
  heif_colorspace space;
  heif_chroma chroma;
  int bits;
  int shiftX, shiftY; // chroma subsampling
};

const PlaneFormat kFormats[] = {
    {AV_PIX_FMT_YUV420P, heif_colorspace_YCbCr, heif_chroma_420, 8, 1, 1},
    {AV_PIX_FMT_YUVJ420P, heif_colorspace_YCbCr, heif_chroma_420, 8, 1, 1},
    {AV_PIX_FMT_YUV422P, heif_colorspace_YCbCr, heif_chroma_422, 8, 1, 0},
    {AV_PIX_FMT_YUVJ422P, heif_colorspace_YCbCr, heif_chroma_422, 8, 1, 0},
    {AV_PIX_FMT_YUV444P, heif_colorspace_YCbCr, heif_chroma_444, 8, 0, 0},
    {AV_PIX_FMT_YUVJ444P, heif_colorspace_YCbCr, heif_chroma_444, 8, 0, 0},
    {AV_PIX_FMT_GRAY8, heif_colorspace_monochrome, heif_chroma_monochrome, 8, 0, 0},
    {AV_PIX_FMT_YUV420P10LE, heif_colorspace_YCbCr, heif_chroma_420, 10, 1, 1},
    {AV_PIX_FMT_YUV422P10LE, heif_colorspace_YCbCr, heif_chroma_422, 10, 1, 0},
    {AV_PIX_FMT_YUV444P10LE, heif_colorspace_YCbCr, heif_chroma_444, 10, 0, 0},
    {AV_PIX_FMT_GRAY10LE, heif_colorspace_monochrome, heif_chroma_monochrome, 10, 0, 0},
    {AV_PIX_FMT_YUV420P12LE, heif_colorspace_YCbCr, heif_chroma_420, 12, 1, 1},
    {AV_PIX_FMT_YUV422P12LE, heif_colorspace_YCbCr, heif_chroma_422, 12, 1, 0},
    {AV_PIX_FMT_YUV444P12LE, heif_colorspace_YCbCr, heif_chroma_444, 12, 0, 0},
    {AV_PIX_FMT_GRAY12LE, heif_colorspace_monochrome, heif_chroma_monochrome, 12, 0, 0},
};

const PlaneFormat *formatOf(int format) {
  for (const PlaneFormat &row : kFormats)
    if (row.format == format)
      return &row;
  return nullptr;
}

struct FrameFree {
  void operator()(AVFrame *frame) const { av_frame_free(&frame); }
};
struct ContextFree {
  void operator()(AVCodecContext *context) const { avcodec_free_context(&context); }
};
struct PacketFree {
  void operator()(AVPacket *packet) const { av_packet_free(&packet); }
};
using Frame = std::unique_ptr<AVFrame, FrameFree>;

// Every buffer FFmpeg decodes into is filled first, so that what it never wrote is known.
int filledBuffer(AVCodecContext *context, AVFrame *frame, int flags) {
  const int result = avcodec_default_get_buffer2(context, frame, flags);
  if (result < 0)
    return result;
  const std::uint8_t fill = *static_cast<const std::uint8_t *>(context->opaque);
  for (AVBufferRef *buffer : frame->buf)
    if (buffer)
      std::memset(buffer->data, fill, buffer->size);
  return result;
}

// The stream's one picture, or null when FFmpeg finds it damaged.
Frame decodeOnce(const std::vector<std::uint8_t> &stream, const std::uint8_t &fill) {
  const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
  if (!codec)
    return nullptr;
  std::unique_ptr<AVCodecContext, ContextFree> context(avcodec_alloc_context3(codec));
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  if (!context || !packet)
    return nullptr;
  context->thread_count = 1;
  context->err_recognition = AV_EF_EXPLODE | AV_EF_CRCCHECK | AV_EF_BITSTREAM | AV_EF_BUFFER;
  context->max_pixels = kMaxPixels;
  context->opaque = const_cast<std::uint8_t *>(&fill);
  context->get_buffer2 = filledBuffer;
  if (avcodec_open2(context.get(), codec, nullptr) < 0)
    return nullptr;
  // Not reference counted: the decoder copies the data, padded as it needs.
  packet->data = const_cast<std::uint8_t *>(stream.data());
  packet->size = static_cast<int>(stream.size());
  if (avcodec_send_packet(context.get(), packet.get()) < 0 ||
      avcodec_send_packet(context.get(), nullptr) < 0)
    return nullptr;
  Frame frame(av_frame_alloc());
  if (!frame || avcodec_receive_frame(context.get(), frame.get()) < 0 ||
      frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT))
    return nullptr;
  return frame;
}

struct PlaneSize {
  int width, height;
  std::size_t rowBytes;
};

PlaneSize planeSize(const AVFrame &frame, const PlaneFormat &format, int plane) {
  const int width =
      plane == 0 ? frame.width : (frame.width + (1 << format.shiftX) - 1) >> format.shiftX;
  const int height =
      plane == 0 ? frame.height : (frame.height + (1 << format.shiftY) - 1) >> format.shiftY;
  return {width, height, static_cast<std::size_t>(width) * (format.bits > 8 ? 2 : 1)};
}

int planesOf(const PlaneFormat &format) {
  return format.space == heif_colorspace_monochrome ? 1 : 3;
}

bool samePixels(const AVFrame &a, const AVFrame &b, const PlaneFormat &format) {
  if (a.width != b.width || a.height != b.height || a.format != b.format)
    return false;
  for (int p = 0; p < planesOf(format); ++p) {
    const PlaneSize size = planeSize(a, format, p);
    for (int y = 0; y < size.height; ++y)
      if (std::memcmp(a.data[p] + static_cast<std::ptrdiff_t>(y) * a.linesize[p],
                      b.data[p] + static_cast<std::ptrdiff_t>(y) * b.linesize[p],
                      size.rowBytes) != 0)
        return false;
  }
  return true;
}

heif_error toHeifImage(const AVFrame &frame, const PlaneFormat &format, heif_image **out) {
  heif_image *image = nullptr;
  if (heif_image_create(frame.width, frame.height, format.space, format.chroma, &image).code !=
      heif_error_Ok)
    return failure("cannot make the image");
  const heif_channel channels[3] = {heif_channel_Y, heif_channel_Cb, heif_channel_Cr};
  for (int p = 0; p < planesOf(format); ++p) {
    const PlaneSize size = planeSize(frame, format, p);
    if (heif_image_add_plane(image, channels[p], size.width, size.height, format.bits).code !=
        heif_error_Ok) {
      heif_image_release(image);
      return failure("cannot make the image");
    }
    int stride = 0;
    std::uint8_t *to = heif_image_get_plane(image, channels[p], &stride);
    for (int y = 0; y < size.height; ++y)
      std::memcpy(to + static_cast<std::ptrdiff_t>(y) * stride,
                  frame.data[p] + static_cast<std::ptrdiff_t>(y) * frame.linesize[p],
                  size.rowBytes);
  }
  // The stream's own colour description, as libheif's libde265 path gives it; a colour box in the
  // container still takes precedence.
  heif_color_profile_nclx *nclx = heif_nclx_color_profile_alloc();
  if (nclx) {
    nclx->color_primaries = static_cast<heif_color_primaries>(frame.color_primaries);
    nclx->transfer_characteristics = static_cast<heif_transfer_characteristics>(frame.color_trc);
    nclx->matrix_coefficients = static_cast<heif_matrix_coefficients>(frame.colorspace);
    nclx->full_range_flag = frame.color_range == AVCOL_RANGE_JPEG;
    heif_image_set_nclx_color_profile(image, nclx);
    heif_nclx_color_profile_free(nclx);
  }
  *out = image;
  return ok();
}

// One decoder per image (a grid's tiles and an alpha plane each have their own).
struct Decoder {
  std::vector<std::uint8_t> stream; // Annex B: each unit after a start code
};

heif_error newDecoder(void **decoder) {
  try {
    *decoder = new Decoder;
    return ok();
  } catch (...) {
    return failure("out of memory");
  }
}

void freeDecoder(void *decoder) { delete static_cast<Decoder *>(decoder); }

// libheif hands over units each after its 4-byte big-endian length.
heif_error pushData(void *decoder, const void *data, size_t size) {
  try {
    auto &stream = static_cast<Decoder *>(decoder)->stream;
    const auto *at = static_cast<const std::uint8_t *>(data);
    while (size >= 4) {
      const std::size_t length = (std::size_t{at[0]} << 24) | (std::size_t{at[1]} << 16) |
                                 (std::size_t{at[2]} << 8) | at[3];
      at += 4;
      size -= 4;
      if (length > size)
        return failure("truncated data");
      static constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};
      stream.insert(stream.end(), std::begin(kStartCode), std::end(kStartCode));
      stream.insert(stream.end(), at, at + length);
      at += length;
      size -= length;
    }
    return size == 0 ? ok() : failure("truncated data");
  } catch (...) {
    return failure("out of memory");
  }
}

heif_error decodeImage(void *decoder, heif_image **out) {
  try {
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
    const auto &stream = static_cast<Decoder *>(decoder)->stream;
    if (stream.size() > static_cast<std::size_t>(INT32_MAX))
      return failure("stream too large");
    const Frame first = decodeOnce(stream, kFills[0]);
    if (!first)
      return failure("damaged data");
    const PlaneFormat *format = formatOf(first->format);
    if (!format)
      return failure("unsupported pixel format");
    const Frame second = decodeOnce(stream, kFills[1]);
    if (!second || !samePixels(*first, *second, *format))
      return failure("damaged data: part of the picture was never decoded");
    return toHeifImage(*first, *format, out);
  } catch (...) {
    // FFmpeg missing (its loader throws) or out of memory.
    return failure("no HEVC decoder");
  }
}

const heif_decoder_plugin kPlugin = {
    3,
    [] { return "velkor HEVC"; },
    nullptr,
    nullptr,
    // Above libheif's own decoders (100).
    [](heif_compression_format format) { return format == heif_compression_HEVC ? 1000 : 0; },
    newDecoder,
    freeDecoder,
    pushData,
    decodeImage,
    [](void *, int) {},
    "velkor-hevc",
};

} // namespace

void useCheckedHEVCDecoder(heif_context *context) { heif_register_decoder(context, &kPlugin); }

} // namespace vkl::image::internal
