#include "ImageFormats/Raster.hpp"

#include <webp/decode.h>
#include <webp/demux.h>

#include <memory>

namespace vkl::image::internal {
namespace {

struct DemuxerReleaser {
  void operator()(WebPDemuxer *demuxer) const { WebPDemuxDelete(demuxer); }
};

std::vector<std::uint8_t> chunk(WebPDemuxer *demuxer, const char *fourcc) {
  WebPChunkIterator iterator;
  if (!WebPDemuxGetChunk(demuxer, fourcc, 1, &iterator))
    return {};
  std::vector<std::uint8_t> bytes(iterator.chunk.bytes, iterator.chunk.bytes + iterator.chunk.size);
  WebPDemuxReleaseChunkIterator(&iterator);
  return bytes;
}

} // namespace

Raster decodeWebP(std::span<const std::uint8_t> bytes) {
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
  std::unique_ptr<WebPIterator, void (*)(WebPIterator *)> frameGuard(&frame,
                                                                     WebPDemuxReleaseIterator);
  checkDimensions("webp", frame.width, frame.height);
  if (frame.x_offset + frame.width > static_cast<int>(canvasWidth) ||
      frame.y_offset + frame.height > static_cast<int>(canvasHeight))
    throw ImageCodecError("webp: frame outside the canvas");

  Raster raster;
  raster.width = static_cast<int>(canvasWidth);
  raster.height = static_cast<int>(canvasHeight);
  raster.layout = Layout::rgba;
  raster.samples = allocateSamples("webp", canvasWidth, canvasHeight, 4);
  // The first frame sits on a transparent canvas (an animation's frame may be smaller).
  const std::size_t stride = static_cast<std::size_t>(canvasWidth) * 4;
  std::uint8_t *origin = raster.samples.data() + static_cast<std::size_t>(frame.y_offset) * stride +
                         frame.x_offset * 4;
  if (!WebPDecodeRGBAInto(frame.fragment.bytes, frame.fragment.size, origin,
                          raster.samples.size() -
                              static_cast<std::size_t>(origin - raster.samples.data()),
                          static_cast<int>(stride)))
    throw ImageCodecError("webp: corrupt or truncated data");
  raster.icc = chunk(demuxer.get(), "ICCP");
  raster.exif = chunk(demuxer.get(), "EXIF");
  return raster;
}

} // namespace vkl::image::internal
