/*
 * Decodes the first frame of a WebP file, still or animated, onto a transparent canvas of the
 * file's full size. The demuxer supplies the canvas size, the frame's place and the metadata
 * chunks; the size and memory checks then run before the output is asked for. The frame is decoded
 * straight into its place in the canvas's pixels, and the whole height is put at once.
 */
#include "ImageFormats/Formats.hpp"

#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>
#include <memory>

namespace vkl::image::internal {
namespace {

struct DemuxerReleaser {
  void operator()(WebPDemuxer *demuxer) const { WebPDemuxDelete(demuxer); }
};

// Copies the first chunk of that name, since the iterator's bytes are not ours to keep after its
// release. Empty when the file has none.
std::vector<std::uint8_t> chunk(WebPDemuxer *demuxer, const char *fourcc) {
  WebPChunkIterator iterator;
  if (!WebPDemuxGetChunk(demuxer, fourcc, 1, &iterator))
    return {};
  std::vector<std::uint8_t> bytes(iterator.chunk.bytes, iterator.chunk.bytes + iterator.chunk.size);
  WebPDemuxReleaseChunkIterator(&iterator);
  return bytes;
}

} // namespace

Found decodeWebP(std::span<const std::uint8_t> bytes, Canvas &canvas) {
  const WebPData data{bytes.data(), bytes.size()};
  std::unique_ptr<WebPDemuxer, DemuxerReleaser> demuxer(WebPDemux(&data));
  if (!demuxer)
    throw ImageCodecError("webp: corrupt or truncated data");
  const auto canvasWidth = WebPDemuxGetI(demuxer.get(), WEBP_FF_CANVAS_WIDTH);
  const auto canvasHeight = WebPDemuxGetI(demuxer.get(), WEBP_FF_CANVAS_HEIGHT);
  checkDimensions("webp", canvasWidth, canvasHeight);

  WebPIterator frame;
  if (!WebPDemuxGetFrame(demuxer.get(), 1, &frame))
    throw ImageCodecError("webp: no frame");
  // Made after WebPDemuxGetFrame has succeeded, because until then there is no filled iterator to
  // release.
  std::unique_ptr<WebPIterator, void (*)(WebPIterator *)> frameGuard(&frame,
                                                                     WebPDemuxReleaseIterator);
  checkDimensions("webp", frame.width, frame.height);
  if (frame.x_offset + frame.width > static_cast<int>(canvasWidth) ||
      frame.y_offset + frame.height > static_cast<int>(canvasHeight))
    throw ImageCodecError("webp: frame outside the canvas");
  checkBackground("webp", "the first frame",
                  static_cast<std::uint64_t>(frame.width) *
                      static_cast<std::uint64_t>(frame.height),
                  canvasWidth, canvasHeight);
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(frame.fragment.bytes, frame.fragment.size, &features) != VP8_STATUS_OK)
    throw ImageCodecError("webp: corrupt or truncated data");
  // The lossless decoder holds the whole frame as 32-bit pixels beside the output.
  if (features.format == 2)
    checkWorkingMemory("webp", "a lossless image",
                       std::uint64_t{4} * static_cast<std::uint64_t>(frame.width) * frame.height,
                       bytes.size());

  Found found;
  // Read before canvas.begin, which takes the orientation found in it.
  found.exif = chunk(demuxer.get(), "EXIF");
  const std::vector<std::uint8_t> icc = chunk(demuxer.get(), "ICCP");
  const int width = static_cast<int>(canvasWidth);
  const int height = static_cast<int>(canvasHeight);
  canvas.begin({"webp", width, height, Layout::rgba, icc, exifOrientation(found.exif)});
  // The first frame sits on a transparent canvas (an animation's frame may be smaller).
  std::uint8_t *all = canvas.rows(0, height);
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  const std::size_t size = stride * static_cast<std::size_t>(height);
  std::memset(all, 0, size);
  // For a canvas 100 pixels wide the stride is 400 bytes, so a frame at x 10, y 5 starts at 5 ×
  // 400 + 10 × 4 = 2040. Passing the canvas's stride to the decoder leaves the pixels beside a
  // narrower frame transparent.
  std::uint8_t *origin = all + static_cast<std::size_t>(frame.y_offset) * stride +
                         static_cast<std::size_t>(frame.x_offset) * 4;
  if (!WebPDecodeRGBAInto(frame.fragment.bytes, frame.fragment.size, origin,
                          size - static_cast<std::size_t>(origin - all), static_cast<int>(stride)))
    throw ImageCodecError("webp: corrupt or truncated data");
  canvas.put(0, height);
  return found;
}

} // namespace vkl::image::internal
