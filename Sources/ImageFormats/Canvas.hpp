#pragma once

#include "ImageCodec/Internal/FormatsModule.hpp"
#include "ImageFormats/Colour.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vkl::image::internal {

// What a decoder has learnt of its image before the first pixel.
struct Frame {
  const char *format = "image"; // names the format in errors
  int width = 0;
  int height = 0;
  Layout layout = Layout::rgb; // the samples it will hand over
  std::span<const std::uint8_t> icc;
  // Known before the pixels (EXIF, or the container's own): an upright decode then writes each
  // row where it belongs. Otherwise the decoder names it when it finishes.
  std::optional<int> orientation;
};

// Where a decoder writes one image: the sink's pixel buffer, converted from the decoder's samples
// row by row (profile, alpha over black, grey), turned upright when the sink asks for it, and
// grown as rows arrive, so a file whose data ends early has cost only what it held.
class Canvas {
public:
  explicit Canvas(VklImageSink &sink) : sink_(sink) {}
  Canvas(const Canvas &) = delete;
  Canvas &operator=(const Canvas &) = delete;

  // Whether the caller takes grey images as one byte a pixel.
  bool greyAllowed() const { return sink_.greyAllowed != 0; }

  // Settles the output (grey or RGBA) and reserves it. Throws ImageCodecError for dimensions
  // outside 1 … kMaxPixels and std::bad_alloc.
  void begin(const Frame &frame);

  // Whether the samples are the output as they are, so rows written at `rows()` need no copy.
  bool passesThrough() const { return passesThrough_; }

  // Room for `count` rows of the frame's layout from row `y` on: the output itself when the
  // samples pass through, else a scratch buffer (replaced by the next call).
  std::uint8_t *rows(int y, int count);
  // The rows last handed out by `rows()` are written.
  void put(int y, int count);
  // `count` rows of the frame's layout from elsewhere, `stride` bytes apart.
  void put(int y, int count, const std::uint8_t *samples, std::size_t stride);

  // Row bytes of the frame's layout.
  std::size_t sampleStride() const { return sampleStride_; }

  // Completes the image: the sink's sizes, the EXIF block (from its TIFF header on) and the
  // orientation, `orientation` when the frame did not know it. Throws ImageCodecError when a row
  // was never put.
  void finish(std::span<const std::uint8_t> exif, std::optional<int> orientation);

private:
  std::uint8_t *grow(int rows);

  VklImageSink &sink_;
  Frame frame_;
  std::optional<RowConverter> converter_;
  std::size_t sampleStride_ = 0;
  int outChannels_ = 4;
  bool passesThrough_ = false;
  bool inPlace_ = false;
  int turn_ = 1;    // the orientation applied while writing
  int grown_ = 0;   // output rows that exist
  int written_ = 0; // rows put
  std::uint8_t *pixels_ = nullptr;
  std::vector<std::uint8_t> scratch_;
  std::vector<std::uint8_t> converted_;
};

} // namespace vkl::image::internal
