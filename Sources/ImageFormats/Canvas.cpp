#include "ImageFormats/Canvas.hpp"

#include "ImageFormats/Formats.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vkl::image::internal {
namespace {

// The output grows by at least this much at a time.
constexpr std::size_t kGrowthBytes = std::size_t{4} << 20;
// Columns converted and turned at a time: with a band of rows from the decoder, a tile of a few
// dozen kilobytes.
constexpr int kTileColumns = 64;

// Where source pixel (x, y) of a w × h image lands in the turned output (in pixels): first +
// x × across + y × down, the EXIF table read the other way round from Orientation.cpp's.
struct Placement {
  std::ptrdiff_t first;
  std::ptrdiff_t across;
  std::ptrdiff_t down;
};

Placement placementOf(int orientation, std::ptrdiff_t w, std::ptrdiff_t h) {
  switch (orientation) {
  case 2:
    return {w - 1, -1, w};
  case 3:
    return {(h - 1) * w + w - 1, -1, -w};
  case 4:
    return {(h - 1) * w, 1, -w};
  case 5:
    return {0, h, 1};
  case 6:
    return {h - 1, h, -1};
  case 7:
    return {(w - 1) * h + h - 1, -h, -1};
  case 8:
    return {(w - 1) * h, -h, 1};
  default:
    return {0, 1, w};
  }
}

// A tile of converted pixels: `columns` pixels from column `x` on of `count` rows from row `y`
// on, `stride` bytes from one row to the next.
struct Tile {
  const std::uint8_t *pixels;
  std::size_t stride;
  int x;
  int columns;
  int y;
  int count;
};

std::ptrdiff_t placeOf(const Placement &p, int x, int y) {
  return p.first + static_cast<std::ptrdiff_t>(x) * p.across +
         static_cast<std::ptrdiff_t>(y) * p.down;
}

#if defined(__SSE2__)
// Four source rows by four columns at a time, turned with one 4 × 4 transpose of whole pixels:
// each output row then takes four pixels in one store. Returns the columns done (a multiple of
// four; the rows past the last four are placed too).
int placeColumnsOfFour(const Tile &t, const Placement &p, std::uint8_t *out) {
  const std::size_t stride = t.stride;
  const int columns = t.columns & ~3;
  const int fours = t.count & ~3;
  for (int x = 0; x < columns; x += 4) {
    for (int r = 0; r < fours; r += 4) {
      const std::uint8_t *source = t.pixels + static_cast<std::size_t>(r) * stride + x * 4;
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(source));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(source + stride));
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(source + 2 * stride));
      const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i *>(source + 3 * stride));
      const __m128i ab0 = _mm_unpacklo_epi32(a, b), ab1 = _mm_unpackhi_epi32(a, b);
      const __m128i cd0 = _mm_unpacklo_epi32(c, d), cd1 = _mm_unpackhi_epi32(c, d);
      // Column k of the four rows, the first row's pixel first.
      __m128i column[4] = {_mm_unpacklo_epi64(ab0, cd0), _mm_unpackhi_epi64(ab0, cd0),
                           _mm_unpacklo_epi64(ab1, cd1), _mm_unpackhi_epi64(ab1, cd1)};
      for (int k = 0; k < 4; ++k) {
        std::ptrdiff_t at = placeOf(p, t.x + x + k, t.y + r);
        __m128i pixels = column[k];
        if (p.down < 0) { // later rows land further left: the four go in reverse
          pixels = _mm_shuffle_epi32(pixels, _MM_SHUFFLE(0, 1, 2, 3));
          at -= 3;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + at * 4), pixels);
      }
    }
    for (int r = fours; r < t.count; ++r)
      for (int k = 0; k < 4; ++k)
        std::memcpy(out + placeOf(p, t.x + x + k, t.y + r) * 4,
                    t.pixels + static_cast<std::size_t>(r) * stride + (x + k) * 4, 4);
  }
  return columns;
}
#endif

template <std::size_t Channels> void place(const Tile &t, const Placement &p, std::uint8_t *out) {
  constexpr auto size = static_cast<std::ptrdiff_t>(Channels);
  if (p.across == 1 || p.across == -1) {
    for (int r = 0; r < t.count; ++r) {
      const std::uint8_t *source = t.pixels + static_cast<std::size_t>(r) * t.stride;
      std::ptrdiff_t at = placeOf(p, t.x, t.y + r);
      for (int x = 0; x < t.columns; ++x, at += p.across)
        std::memcpy(out + at * size, source + x * Channels, Channels);
    }
    return;
  }
  // Columns of the output: the tile's rows land side by side in each output row.
  int x = 0;
#if defined(__SSE2__)
  if constexpr (Channels == 4)
    x = placeColumnsOfFour(t, p, out);
#endif
  for (; x < t.columns; ++x) {
    std::ptrdiff_t at = placeOf(p, t.x + x, t.y);
    for (int r = 0; r < t.count; ++r, at += p.down)
      std::memcpy(out + at * size, t.pixels + static_cast<std::size_t>(r) * t.stride + x * Channels,
                  Channels);
  }
}

} // namespace

void Canvas::begin(const Frame &frame) {
  checkDimensions(frame.format, frame.width, frame.height);
  frame_ = frame;
  frame_.icc = {}; // the decoder's, used once here
  const std::shared_ptr<const ProfileTransform> profile = profileTransform(frame.icc, frame.layout);
  const bool grey = frame.layout == Layout::gray || frame.layout == Layout::grayAlpha;
  converter_.emplace(frame.layout, profile, sink_.greyAllowed && grey);
  outChannels_ = converter_->outChannels();
  sampleStride_ = static_cast<std::size_t>(frame.width) * channelsOf(frame.layout);
  const int orientation = frame.orientation.value_or(1);
  turn_ = sink_.upright && orientation >= 2 && orientation <= 8 ? orientation : 1;
  passesThrough_ = turn_ == 1 && converter_->identity();
  // Rows of as many channels as the output are converted where they lie.
  inPlace_ = turn_ == 1 && channelsOf(frame.layout) == outChannels_;
  const std::size_t bytes = static_cast<std::size_t>(frame.width) * frame.height * outChannels_;
  pixels_ = sink_.allocate(sink_.context, 2, bytes);
  if (!pixels_)
    throw std::bad_alloc();
  // A turned row lands across the whole output.
  if (turn_ != 1)
    grow(frame.height);
}

std::uint8_t *Canvas::grow(int rows) {
  if (rows > grown_) {
    const std::size_t stride = static_cast<std::size_t>(frame_.width) * outChannels_;
    const int step = static_cast<int>(std::max<std::size_t>(1, kGrowthBytes / stride));
    const int target = std::min(frame_.height, std::max(rows, grown_ + step));
    pixels_ = sink_.allocate(sink_.context, 0, stride * static_cast<std::size_t>(target));
    if (!pixels_)
      throw std::bad_alloc();
    grown_ = target;
  }
  return pixels_;
}

std::uint8_t *Canvas::rows(int y, int count) {
  if (inPlace_)
    return grow(y + count) + static_cast<std::size_t>(y) * sampleStride_;
  scratch_.resize(sampleStride_ * static_cast<std::size_t>(count));
  return scratch_.data();
}

void Canvas::put(int y, int count) {
  if (!inPlace_) {
    put(y, count, scratch_.data(), sampleStride_);
    return;
  }
  written_ += count;
  if (passesThrough_)
    return;
  std::uint8_t *row = pixels_ + static_cast<std::size_t>(y) * sampleStride_;
  for (int r = 0; r < count; ++r, row += sampleStride_)
    converter_->convert(row, row, static_cast<std::size_t>(frame_.width));
}

void Canvas::put(int y, int count, const std::uint8_t *samples, std::size_t stride) {
  written_ += count;
  const std::size_t width = static_cast<std::size_t>(frame_.width);
  const std::size_t outStride = width * outChannels_;
  if (turn_ == 1) {
    std::uint8_t *out = grow(y + count) + static_cast<std::size_t>(y) * outStride;
    for (int r = 0; r < count; ++r, out += outStride, samples += stride)
      converter_->convert(samples, out, width);
    return;
  }
  // A tile of columns at a time, converted and then turned into place while it is still in the
  // first-level cache, instead of a whole converted band written out and read back.
  const std::size_t inPixel = static_cast<std::size_t>(channelsOf(frame_.layout));
  const std::size_t tileStride = static_cast<std::size_t>(kTileColumns) * outChannels_;
  converted_.resize(tileStride * static_cast<std::size_t>(count));
  const Placement p = placementOf(turn_, frame_.width, frame_.height);
  for (int x = 0; x < frame_.width; x += kTileColumns) {
    const int columns = std::min(kTileColumns, frame_.width - x);
    for (int r = 0; r < count; ++r)
      converter_->convert(samples + r * stride + x * inPixel, converted_.data() + r * tileStride,
                          static_cast<std::size_t>(columns));
    const Tile tile{converted_.data(), tileStride, x, columns, y, count};
    if (outChannels_ == 1)
      place<1>(tile, p, pixels_);
    else
      place<4>(tile, p, pixels_);
  }
}

void Canvas::finish(std::span<const std::uint8_t> exif, std::optional<int> orientation) {
  if (written_ != frame_.height)
    throw ImageCodecError(std::string(frame_.format) + ": rows missing from the image");
  grow(frame_.height);
  const std::vector<std::uint8_t> block = exifFromTIFFHeader(exif);
  if (!block.empty()) {
    std::uint8_t *to = sink_.allocate(sink_.context, 1, block.size());
    if (!to)
      throw std::bad_alloc();
    std::memcpy(to, block.data(), block.size());
  }
  const bool swaps = turn_ >= 5;
  sink_.width = swaps ? frame_.height : frame_.width;
  sink_.height = swaps ? frame_.width : frame_.height;
  sink_.channels = outChannels_;
  sink_.orientation =
      turn_ != 1 ? 1 : frame_.orientation.value_or(orientation.value_or(exifOrientation(exif)));
}

} // namespace vkl::image::internal
