#pragma once

// Small RAII layer over the FFmpeg libraries, private to AudioIO.

#include "PlatformSupport/UniqueFd.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <memory>
#include <stdexcept>
#include <string>

namespace vkl::ffmpeg {

// A failure inside FFmpeg or the file system; what() is the library's own description.
class Error : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// FFmpeg's text for an error code ("Invalid data found when processing input").
std::string errorText(int code);

// Throws Error(errorText(code)) when `code` is negative; returns it otherwise.
int check(int code);

// FFmpeg logs to stderr by default; a library must not print, so logging is switched off once.
void silenceLogs();

struct FormatInputDeleter {
  void operator()(AVFormatContext *c) const { avformat_close_input(&c); }
};
struct FormatOutputDeleter {
  void operator()(AVFormatContext *c) const { avformat_free_context(c); }
};
struct CodecDeleter {
  void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
  void operator()(AVFrame *f) const { av_frame_free(&f); }
};
struct PacketDeleter {
  void operator()(AVPacket *p) const { av_packet_free(&p); }
};
struct ResamplerDeleter {
  void operator()(SwrContext *s) const { swr_free(&s); }
};
struct IODeleter {
  void operator()(AVIOContext *io) const {
    if (io != nullptr) {
      av_freep(&io->buffer);
    }
    avio_context_free(&io);
  }
};

using InputPtr = std::unique_ptr<AVFormatContext, FormatInputDeleter>;
using OutputPtr = std::unique_ptr<AVFormatContext, FormatOutputDeleter>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using ResamplerPtr = std::unique_ptr<SwrContext, ResamplerDeleter>;
using IOPtr = std::unique_ptr<AVIOContext, IODeleter>;

FramePtr makeFrame();
PacketPtr makePacket();

// An AVIOContext over a file descriptor (not owned), readable or writable and seekable. Every
// FFmpeg input and output of this library goes through one, so FFmpeg itself opens no path.
IOPtr makeFileIO(int fd, bool writable);

} // namespace vkl::ffmpeg
