/*
 * Makes plain 4:2:0 frames for tests and reads single samples back. The frames free themselves
 * through FrameDeleter, and sample takes coordinates in the chosen plane, so callers halve luma
 * positions for chroma.
 */
#pragma once

extern "C" {
#include <libavutil/frame.h>
}

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace vkl::burntests {

struct FrameDeleter {
  void operator()(AVFrame *frame) const { av_frame_free(&frame); }
};
using Frame = std::unique_ptr<AVFrame, FrameDeleter>;

// A writable 8-bit 4:2:0 frame, every luma sample `luma` and every chroma sample `chroma`.
inline Frame plainFrame(int width, int height, int luma = 16, int chroma = 128) {
  Frame frame(av_frame_alloc());
  frame->format = 0; // AV_PIX_FMT_YUV420P
  frame->width = width;
  frame->height = height;
  // Format and size must be set before this call, which works out the planes from them.
  if (av_frame_get_buffer(frame.get(), 0) < 0) {
    throw std::runtime_error("no frame");
  }
  for (int y = 0; y < height; ++y) {
    // Only the visible width is filled; padding up to linesize stays unset.
    std::memset(frame->data[0] + y * frame->linesize[0], luma, static_cast<std::size_t>(width));
  }
  for (int plane = 1; plane < 3; ++plane) {
    for (int y = 0; y < (height + 1) / 2; ++y) {
      std::memset(frame->data[plane] + y * frame->linesize[plane], chroma,
                  static_cast<std::size_t>((width + 1) / 2));
    }
  }
  return frame;
}

inline int sample(const AVFrame &frame, int plane, int x, int y) {
  return frame.data[plane][y * frame.linesize[plane] + x];
}

} // namespace vkl::burntests
