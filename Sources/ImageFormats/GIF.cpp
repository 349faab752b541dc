/*
 * Decodes the first frame of a GIF onto its full screen as RGBX rows, with black wherever the
 * frame draws nothing. findFirstFrame first walks the raw blocks, so that sizes which the
 * compressed data cannot justify are refused before giflib or the canvas allocates for them.
 * giflib then reads the same bytes again from the start, and its records are followed up to the
 * first image. Rows go to the canvas one at a time, or all together when the frame is interlaced.
 */
#include "ImageFormats/Formats.hpp"

#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace vkl::image::internal {
namespace {

constexpr std::size_t kHeaderBytes = 13; // signature and logical screen descriptor
constexpr std::uint8_t kExtension = 0x21;
constexpr std::uint8_t kImage = 0x2C;
constexpr std::uint8_t kTrailer = 0x3B;
constexpr std::uint8_t kGraphicControl = 0xF9;

// A read cursor over bytes it does not own. giflib keeps a pointer to it, so it must outlive the
// GifFileType; decodeGIF declares it first for that reason.
struct Source {
  std::span<const std::uint8_t> bytes;
  std::size_t offset = 0;
};

// Returns fewer bytes than asked at the end of the data, which giflib takes as a failed read.
// offset never passes the size, so the subtraction cannot wrap.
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

[[noreturn]] void fail(const std::string &what) { throw ImageCodecError("gif: " + what); }

// Little-endian: the bytes 2C 01 give 300. The caller must have checked that both bytes exist.
unsigned u16At(std::span<const std::uint8_t> b, std::size_t at) { return b[at] | (b[at + 1] << 8); }

// The first frame as the blocks lay it out, found before anything is allocated: its place on the
// screen, and how many bytes of compressed data it has, all there up to its terminator.
struct FirstFrame {
  unsigned width = 0, height = 0;
  std::uint64_t dataBytes = 0;
  unsigned screenWidth = 0, screenHeight = 0;
};

FirstFrame findFirstFrame(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kHeaderBytes)
    fail("truncated data");
  std::size_t at = kHeaderBytes;
  const std::uint8_t flags = bytes[10];
  // The low three bits give the palette size as 2^(n+1) colours of 3 bytes: n = 7 means 256
  // colours, so 768 bytes are skipped and the blocks start at 781.
  if (flags & 0x80)
    at += 3u << ((flags & 7) + 1);
  // Sub-blocks up to their empty terminator; the bytes they hold, or nothing when cut short.
  const auto subBlocks = [&](std::uint64_t &held) {
    for (;;) {
      if (at >= bytes.size())
        return false;
      const std::uint8_t length = bytes[at++];
      if (length == 0)
        return true;
      // Compared with what is left, not added to at, so at never moves past the end.
      if (length > bytes.size() - at)
        return false;
      held += length;
      at += length;
    }
  };
  while (at < bytes.size()) {
    const std::uint8_t kind = bytes[at++];
    std::uint64_t held = 0;
    if (kind == kExtension) {
      // ++at steps over the extension's label, which is not part of its sub-blocks.
      if (at >= bytes.size() || (++at, !subBlocks(held)))
        fail("truncated data");
    } else if (kind == kImage) {
      // Ten bytes are the nine of the rest of the image descriptor and the LZW code size. A local
      // palette can still push at past the end, hence the second test below.
      if (bytes.size() - at < 10)
        fail("truncated data");
      FirstFrame frame{u16At(bytes, at + 4), u16At(bytes, at + 6), 0, u16At(bytes, 6),
                       u16At(bytes, 8)};
      const std::uint8_t imageFlags = bytes[at + 8];
      at += 9;
      if (imageFlags & 0x80)
        at += 3u << ((imageFlags & 7) + 1);
      ++at; // the LZW code size
      if (at > bytes.size() || !subBlocks(frame.dataBytes))
        fail("truncated data");
      return frame;
    } else if (kind == kTrailer) {
      fail("no image");
    } else {
      fail("corrupt data");
    }
  }
  fail("truncated data");
}

// The transparent palette index of a graphic control extension, or -1.
int transparentIndex(GifByteType *extension) {
  GraphicsControlBlock control;
  if (extension && extension[0] >= 4 &&
      DGifExtensionToGCB(extension[0], extension + 1, &control) == GIF_OK)
    return control.TransparentColor;
  return -1;
}

// Screen rows outside the frame, and pixels that are transparent or past the palette, are the
// transparent screen composited over black.
void blacken(std::uint8_t *row, std::size_t pixels) {
  static constexpr std::uint8_t kBlack[4] = {0, 0, 0, 255};
  for (std::size_t i = 0; i < pixels; ++i)
    std::memcpy(row + i * 4, kBlack, 4);
}

} // namespace

Found decodeGIF(std::span<const std::uint8_t> bytes, Canvas &canvas) {
  const FirstFrame first = findFirstFrame(bytes);
  // A 12-bit code takes 1.5 bytes and stands for at most 4096 pixels, about 2731 a byte. The extra
  // 4096 leaves slack for tiny frames: 10 data bytes allow 31406 pixels, so 200 × 200 is refused.
  if (std::uint64_t{first.width} * first.height > first.dataBytes * kLZWMaxExpansion + 4096)
    fail("image data too short for " + std::to_string(first.width) + " × " +
         std::to_string(first.height) + " pixels");
  // For example, a 4096 × 4096 screen needs a first frame of at least 65536 pixels.
  checkBackground("gif", "the first frame", std::uint64_t{first.width} * first.height,
                  first.screenWidth, first.screenHeight);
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
      // The last graphic control before the image wins; one without transparency resets the index
      // to -1.
      if (code == kGraphicControl)
        transparent = transparentIndex(extension);
      // The remaining sub-blocks must be read to the end, where giflib sets extension to null,
      // before the next record can be read.
      while (extension)
        if (DGifGetExtensionNext(gif.get(), &extension) != GIF_OK)
          fail("truncated data");
      continue;
    }
    if (record != IMAGE_DESC_RECORD_TYPE)
      continue;
    if (DGifGetImageDesc(gif.get()) != GIF_OK)
      fail("truncated data");
    break;
  }
  const GifImageDesc &frame = gif->Image;
  // A frame's own palette takes precedence over the screen's.
  const ColorMapObject *palette = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
  if (!palette)
    fail("no palette");
  // drawLine writes at Left without checks of its own and relies on the frame lying wholly inside
  // the screen.
  if (frame.Width < 1 || frame.Height < 1 || frame.Left < 0 || frame.Top < 0 ||
      frame.Left + frame.Width > gif->SWidth || frame.Top + frame.Height > gif->SHeight)
    fail("frame outside the screen");
  const int width = gif->SWidth;
  const int height = gif->SHeight;
  // Transparency is already resolved to black, so the fourth byte is declared as no alpha.
  canvas.begin({"gif", width, height, Layout::rgbx, {}, 1});
  std::vector<GifPixelType> line(static_cast<std::size_t>(frame.Width));
  // Each call decodes the next line in stored order, so it must run once per frame row, in that
  // order. Skipped pixels keep the black that blacken put there, which therefore has to run first.
  const auto drawLine = [&](std::uint8_t *row) {
    if (DGifGetLine(gif.get(), line.data(), frame.Width) != GIF_OK)
      fail("truncated data");
    std::uint8_t *out = row + static_cast<std::size_t>(frame.Left) * 4;
    for (int x = 0; x < frame.Width; ++x, out += 4) {
      const int index = line[static_cast<std::size_t>(x)];
      if (index == transparent || index >= palette->ColorCount)
        continue;
      const GifColorType &colour = palette->Colors[index];
      out[0] = colour.Red;
      out[1] = colour.Green;
      out[2] = colour.Blue;
    }
  };
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  if (frame.Interlace) {
    // The passes come in an order of their own: the whole screen is there first.
    std::uint8_t *all = canvas.rows(0, height);
    blacken(all, static_cast<std::size_t>(width) * height);
    // For a frame 10 rows high the passes draw rows 0 and 8, then 4, then 2 and 6, then 1, 3, 5, 7
    // and 9.
    for (const auto &[start, step] : {std::pair{0, 8}, {4, 8}, {2, 4}, {1, 2}})
      for (int y = start; y < frame.Height; y += step)
        drawLine(all + static_cast<std::size_t>(frame.Top + y) * stride);
    canvas.put(0, height);
  } else {
    for (int y = 0; y < height; ++y) {
      std::uint8_t *row = canvas.rows(y, 1);
      blacken(row, static_cast<std::size_t>(width));
      // Rows above and below the frame stay black and take no line from the decoder.
      if (y >= frame.Top && y < frame.Top + frame.Height)
        drawLine(row);
      canvas.put(y, 1);
    }
  }
  return {};
}

} // namespace vkl::image::internal
