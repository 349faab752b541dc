#include "ImageFormats/Raster.hpp"

#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace vkl::image::internal {
namespace {

struct Source {
  std::span<const std::uint8_t> bytes;
  std::size_t offset = 0;
};

int readBytes(GifFileType *gif, GifByteType *out, int length) {
  auto *source = static_cast<Source *>(gif->UserData);
  const std::size_t n =
      std::min(static_cast<std::size_t>(length), source->bytes.size() - source->offset);
  std::memcpy(out, source->bytes.data() + source->offset, n);
  source->offset += n;
  return static_cast<int>(n);
}

struct GifCloser {
  void operator()(GifFileType *gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};

[[noreturn]] void fail(const char *what) { throw ImageCodecError(std::string("gif: ") + what); }

// The transparent palette index of a graphic control extension, or -1.
int transparentIndex(GifFileType *gif, GifByteType *extension) {
  GraphicsControlBlock control;
  if (extension && extension[0] >= 4 &&
      DGifExtensionToGCB(extension[0], extension + 1, &control) == GIF_OK)
    return control.TransparentColor;
  (void)gif;
  return -1;
}

} // namespace

Raster decodeGIF(std::span<const std::uint8_t> bytes) {
  Source source{bytes};
  int error = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&source, readBytes, &error));
  if (!gif)
    fail("corrupt data");
  checkDimensions("gif", gif->SWidth, gif->SHeight);
  int transparent = -1;
  for (;;) {
    GifRecordType record;
    if (DGifGetRecordType(gif.get(), &record) != GIF_OK)
      fail("truncated data");
    if (record == TERMINATE_RECORD_TYPE)
      fail("no image");
    if (record == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType *extension = nullptr;
      if (DGifGetExtension(gif.get(), &code, &extension) != GIF_OK)
        fail("truncated data");
      if (code == GRAPHICS_EXT_FUNC_CODE)
        transparent = transparentIndex(gif.get(), extension);
      while (extension)
        if (DGifGetExtensionNext(gif.get(), &extension) != GIF_OK)
          fail("truncated data");
      continue;
    }
    if (record != IMAGE_DESC_RECORD_TYPE)
      continue;
    if (DGifGetImageDesc(gif.get()) != GIF_OK)
      fail("truncated data");
    const GifImageDesc &frame = gif->Image;
    const ColorMapObject *palette = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
    if (!palette)
      fail("no palette");
    if (frame.Width < 1 || frame.Height < 1 || frame.Left < 0 || frame.Top < 0 ||
        frame.Left + frame.Width > gif->SWidth || frame.Top + frame.Height > gif->SHeight)
      fail("frame outside the screen");
    // The first frame on a transparent screen.
    Raster raster;
    raster.width = gif->SWidth;
    raster.height = gif->SHeight;
    raster.layout = Layout::rgba;
    raster.samples = allocateSamples("gif", raster.width, raster.height, 4);
    std::vector<GifPixelType> line(static_cast<std::size_t>(frame.Width));
    std::vector<int> order(static_cast<std::size_t>(frame.Height));
    if (frame.Interlace) {
      std::size_t at = 0;
      for (const auto &[start, step] : {std::pair{0, 8}, {4, 8}, {2, 4}, {1, 2}})
        for (int y = start; y < frame.Height; y += step)
          order[at++] = y;
    } else {
      for (int y = 0; y < frame.Height; ++y)
        order[static_cast<std::size_t>(y)] = y;
    }
    for (int row : order) {
      if (DGifGetLine(gif.get(), line.data(), frame.Width) != GIF_OK)
        fail("truncated data");
      std::uint8_t *out =
          raster.samples.data() +
          (static_cast<std::size_t>(frame.Top + row) * raster.width + frame.Left) * 4;
      for (int x = 0; x < frame.Width; ++x, out += 4) {
        const int index = line[static_cast<std::size_t>(x)];
        if (index == transparent || index >= palette->ColorCount)
          continue;
        const GifColorType &colour = palette->Colors[index];
        out[0] = colour.Red;
        out[1] = colour.Green;
        out[2] = colour.Blue;
        out[3] = 255;
      }
    }
    return raster;
  }
}

} // namespace vkl::image::internal
