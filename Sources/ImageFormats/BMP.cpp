#include "ImageFormats/Formats.hpp"

#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>

namespace vkl::image::internal {
namespace {

constexpr std::size_t kFileHeaderBytes = 14;
constexpr std::uint32_t kInfoHeaderBytes = 40; // BITMAPINFOHEADER; V4 and V5 are longer
constexpr std::size_t kMaskField = kFileHeaderBytes + kInfoHeaderBytes;

enum Compression : std::uint32_t { kRGB = 0, kRLE8 = 1, kRLE4 = 2, kBitfields = 3 };

[[noreturn]] void fail(const char *what) { throw ImageCodecError(std::string("bmp: ") + what); }

std::uint32_t u32At(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) |
         (std::uint32_t{b[at + 3]} << 24);
}
std::uint16_t u16At(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// One channel of a bitfields pixel: its mask's bits scaled to 8, as Pillow scales them (the high
// byte of a wider field, v × 255 / max of a narrower one).
struct Field {
  std::uint32_t mask = 0;
  int shift = 0;
  int bits = 0;
  std::array<std::uint8_t, 256> scale{}; // for fields of at most 8 bits

  static Field of(std::uint32_t mask) {
    Field f;
    f.mask = mask;
    if (mask == 0)
      return f;
    f.shift = std::countr_zero(mask);
    f.bits = std::popcount(mask);
    if ((mask >> f.shift) != (std::uint32_t{0xFFFFFFFF} >> (32 - f.bits)))
      fail("bitfield masks must be runs of bits");
    if (f.bits <= 8) {
      const unsigned max = (1u << f.bits) - 1;
      for (unsigned v = 0; v <= max; ++v)
        f.scale[v] = static_cast<std::uint8_t>(v * 255 / max);
    }
    return f;
  }
  std::uint8_t operator()(std::uint32_t pixel) const {
    if (mask == 0)
      return 0;
    const std::uint32_t v = (pixel & mask) >> shift;
    return bits <= 8 ? scale[v] : static_cast<std::uint8_t>(v >> (bits - 8));
  }
};

struct Header {
  std::uint32_t dataOffset = 0;
  std::uint32_t infoSize = 0;
  std::int32_t width = 0;
  std::int64_t height = 0;
  bool bottomUp = true;
  std::uint16_t bits = 0;
  std::uint32_t compression = kRGB;
  std::size_t paletteAt = 0;
  std::uint32_t paletteCount = 0;
  std::array<std::uint32_t, 4> masks{}; // red, green, blue, alpha
};

// The depths each compression allows, and its default masks.
bool depthAllowed(std::uint32_t compression, std::uint16_t bits) {
  switch (compression) {
  case kRGB:
    return bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
  case kRLE8:
    return bits == 8;
  case kRLE4:
    return bits == 4;
  case kBitfields:
    return bits == 16 || bits == 32;
  default:
    return false;
  }
}

Header readHeader(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kFileHeaderBytes + kInfoHeaderBytes)
    fail("truncated header");
  Header h;
  h.dataOffset = u32At(bytes, 10);
  h.infoSize = u32At(bytes, 14);
  if (h.infoSize < kInfoHeaderBytes || h.infoSize > bytes.size() - kFileHeaderBytes)
    fail("unsupported header");
  h.width = static_cast<std::int32_t>(u32At(bytes, 18));
  const std::int32_t rawHeight = static_cast<std::int32_t>(u32At(bytes, 22));
  h.bits = u16At(bytes, 28);
  h.compression = u32At(bytes, 30);
  h.paletteCount = u32At(bytes, 46);
  if (h.compression > kBitfields)
    fail("compressed bitmaps of this kind are not supported");
  if (!depthAllowed(h.compression, h.bits))
    fail("unsupported bit depth");
  h.bottomUp = rawHeight > 0;
  h.height = std::llabs(static_cast<long long>(rawHeight));
  checkDimensions("bmp", h.width, h.height);
  h.paletteAt = kFileHeaderBytes + h.infoSize;
  if (h.compression == kBitfields) {
    // In a V4 or V5 header (and the 52- and 56-byte ones) the masks are its own fields; after
    // a 40-byte header three of them follow it.
    if (h.infoSize == kInfoHeaderBytes) {
      if (bytes.size() < kMaskField + 12)
        fail("truncated header");
      h.paletteAt += 12;
    }
    const std::size_t fields = h.infoSize >= 56 ? 4 : 3;
    for (std::size_t k = 0; k < fields; ++k)
      h.masks[k] = u32At(bytes, kMaskField + 4 * k);
  } else if (h.bits == 16) {
    h.masks = {0x7C00, 0x03E0, 0x001F, 0}; // five bits each
  } else if (h.bits == 32) {
    h.masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0}; // the fourth byte is no alpha
  }
  if (h.bits <= 8) {
    if (h.paletteCount == 0 || h.paletteCount > (1u << h.bits))
      h.paletteCount = 1u << h.bits;
    if (h.paletteAt + std::size_t{h.paletteCount} * 4 > bytes.size())
      fail("truncated palette");
  } else {
    h.paletteCount = 0; // a palette beside direct colour only suggests colours for displays
  }
  if (h.dataOffset > bytes.size())
    fail("truncated pixels");
  return h;
}

// The palette as RGBA with a fourth byte of 255.
std::array<std::uint8_t, 256 * 4> paletteOf(std::span<const std::uint8_t> bytes, const Header &h) {
  std::array<std::uint8_t, 256 * 4> rgba{};
  for (std::uint32_t i = 0; i < h.paletteCount; ++i) {
    const std::uint8_t *bgr = bytes.data() + h.paletteAt + std::size_t{i} * 4;
    rgba[i * 4] = bgr[2];
    rgba[i * 4 + 1] = bgr[1];
    rgba[i * 4 + 2] = bgr[0];
    rgba[i * 4 + 3] = 255;
  }
  return rgba;
}

std::size_t rowBytesOf(const Header &h) {
  return ((static_cast<std::size_t>(h.width) * h.bits + 31) / 32) * 4;
}

// Stored rows, each padded to a multiple of four bytes.
void readUncompressed(std::span<const std::uint8_t> bytes, const Header &h, Canvas &canvas) {
  const std::size_t rowBytes = rowBytesOf(h);
  const auto palette = paletteOf(bytes, h);
  const std::array<Field, 4> fields = {Field::of(h.masks[0]), Field::of(h.masks[1]),
                                       Field::of(h.masks[2]), Field::of(h.masks[3])};
  const bool alpha = h.masks[3] != 0;
  // Only indexed pixels have one; shifting by 32 for direct colour would be undefined.
  const unsigned indexMask = h.bits <= 8 ? (1u << h.bits) - 1 : 0;
  for (std::int64_t y = 0; y < h.height; ++y) {
    const std::size_t stored = static_cast<std::size_t>(h.bottomUp ? h.height - 1 - y : y);
    const std::uint8_t *row = bytes.data() + h.dataOffset + stored * rowBytes;
    std::uint8_t *out = canvas.rows(static_cast<int>(y), 1);
    for (std::int32_t x = 0; x < h.width; ++x, out += 4) {
      if (h.bits <= 8) {
        const std::size_t bit = static_cast<std::size_t>(x) * h.bits;
        const unsigned index = (row[bit / 8] >> (8 - h.bits - bit % 8)) & indexMask;
        if (index >= h.paletteCount)
          fail("palette index out of range");
        std::memcpy(out, &palette[std::size_t{index} * 4], 4);
      } else if (h.bits == 24) {
        const std::uint8_t *bgr = row + static_cast<std::size_t>(x) * 3;
        out[0] = bgr[2];
        out[1] = bgr[1];
        out[2] = bgr[0];
        out[3] = 255;
      } else {
        const std::uint32_t pixel =
            h.bits == 16 ? u16At({row, rowBytes}, x * 2u) : u32At({row, rowBytes}, x * 4u);
        out[0] = fields[0](pixel);
        out[1] = fields[1](pixel);
        out[2] = fields[2](pixel);
        out[3] = alpha ? fields[3](pixel) : 255;
      }
    }
    canvas.put(static_cast<int>(y), 1);
  }
}

// Run-length coded indices (RLE8, or RLE4 of two indices a byte), walked in stored row order
// (the bottom row first) with `paint(x, y, index)` for every pixel inside the image. Pixels a
// delta, an end of line or the end of the bitmap skip keep the colour of index 0. Returns false
// when the data ends before the bitmap does.
template <class Paint>
bool walkRunLengths(std::span<const std::uint8_t> data, const Header &h, Paint &&paint) {
  const bool nibbles = h.compression == kRLE4;
  std::int64_t x = 0, y = 0;
  std::size_t at = 0;
  const auto inside = [&](std::int64_t px) { return px < h.width && y < h.height; };
  while (y < h.height) {
    if (data.size() - at < 2)
      return y == h.height - 1 && x >= h.width;
    const unsigned count = data[at], value = data[at + 1];
    at += 2;
    if (count > 0) {
      for (unsigned i = 0; i < count && inside(x); ++i, ++x)
        paint(x, y, nibbles ? (i % 2 ? value & 15 : value >> 4) : value);
      continue;
    }
    if (value == 0) { // end of line
      x = 0;
      ++y;
    } else if (value == 1) { // end of bitmap
      return true;
    } else if (value == 2) { // delta
      if (data.size() - at < 2)
        return false;
      x += data[at];
      y += data[at + 1];
      at += 2;
    } else { // a literal run, padded to a whole number of 16-bit words
      const std::size_t stored = nibbles ? (value + 1) / 2 : value;
      const std::size_t padded = (stored + 1) & ~std::size_t{1};
      if (data.size() - at < padded)
        return false;
      for (unsigned i = 0; i < value; ++i, ++x) {
        const unsigned byte = data[at + (nibbles ? i / 2 : i)];
        if (inside(x))
          paint(x, y, nibbles ? (i % 2 ? byte & 15 : byte >> 4) : byte);
      }
      at += padded;
    }
  }
  return true;
}

// The whole stream is walked once before the image is allocated: a few bytes can declare any
// size, and a stream cut short is refused before it costs anything.
void checkRunLengths(std::span<const std::uint8_t> bytes, const Header &h) {
  std::uint64_t coded = 0;
  if (!walkRunLengths(bytes.subspan(h.dataOffset), h,
                      [&](std::int64_t, std::int64_t, unsigned index) {
                        if (index >= h.paletteCount)
                          fail("palette index out of range");
                        ++coded;
                      }))
    fail("truncated pixels");
  checkBackground("bmp", "the run lengths", coded, h.width, h.height);
}

void readRunLengths(std::span<const std::uint8_t> bytes, const Header &h, Canvas &canvas) {
  const auto palette = paletteOf(bytes, h);
  const int height = static_cast<int>(h.height);
  std::uint8_t *all = canvas.rows(0, height);
  const std::size_t pixels = static_cast<std::size_t>(h.width) * height;
  for (std::size_t i = 0; i < pixels; ++i)
    std::memcpy(all + i * 4, &palette[0], 4);
  walkRunLengths(bytes.subspan(h.dataOffset), h,
                 [&](std::int64_t x, std::int64_t y, unsigned index) {
                   const std::int64_t row = h.bottomUp ? h.height - 1 - y : y;
                   std::memcpy(all + (static_cast<std::size_t>(row) * h.width + x) * 4,
                               &palette[index * 4], 4);
                 });
  canvas.put(0, height);
}

} // namespace

// Windows bitmaps: uncompressed at 1, 4, 8 (palette), 16, 24 and 32 bits, bitfields at 16 and
// 32 (V4 and V5 headers with an alpha mask included), and RLE8 and RLE4.
Found decodeBMP(std::span<const std::uint8_t> bytes, Canvas &canvas) {
  const Header h = readHeader(bytes);
  const bool runLengths = h.compression == kRLE8 || h.compression == kRLE4;
  if (runLengths)
    checkRunLengths(bytes, h);
  else if (rowBytesOf(h) * static_cast<std::size_t>(h.height) > bytes.size() - h.dataOffset)
    fail("truncated pixels");
  canvas.begin({"bmp",
                h.width,
                static_cast<int>(h.height),
                h.masks[3] != 0 ? Layout::rgba : Layout::rgbx,
                {},
                1});
  if (runLengths)
    readRunLengths(bytes, h, canvas);
  else
    readUncompressed(bytes, h, canvas);
  return {};
}

} // namespace vkl::image::internal
