#include "VelkorMedia/VideoFrames.hpp"

#include "VelkorCLI/RunError.hpp"
#include "VelkorMedia/Internal/Export.hpp"

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace vkl {

namespace {

using ffmpeg::check;

constexpr int kRowAlignment = 64; // bytes; lets the scaler write whole vector registers
// How far back a seek steps again when it lands on a keyframe after the wanted time (B-frames
// make a keyframe's decoding time earlier than the time it is shown at), doubling each time.
constexpr double kSeekBackSeconds = 1.0;
constexpr int kSeekRetries = 4;

struct SwsDeleter {
  void operator()(SwsContext *context) const { sws_freeContext(context); }
};

// A display matrix that turns or mirrors the picture by quarter turns, as whole numbers:
// x' = a·x + c·y, y' = b·x + d·y (the stream's 16.16 matrix rounded). Any other matrix (a turn
// by another angle, a scale) is left unapplied.
struct Orientation {
  int a = 1, b = 0, c = 0, d = 1;

  static Orientation of(const std::optional<std::array<std::int32_t, 9>> &matrix) {
    if (!matrix)
      return {};
    const auto &m = *matrix;
    const double entries[4] = {m[0] / 65536.0, m[1] / 65536.0, m[3] / 65536.0, m[4] / 65536.0};
    int rounded[4];
    for (int i = 0; i < 4; ++i) {
      rounded[i] = static_cast<int>(std::lround(entries[i]));
      if (std::fabs(entries[i] - rounded[i]) > 0.01 || std::abs(rounded[i]) > 1)
        return {};
    }
    const Orientation o{rounded[0], rounded[1], rounded[2], rounded[3]};
    const bool straight = std::abs(o.a) == 1 && std::abs(o.d) == 1 && o.b == 0 && o.c == 0;
    const bool quarter = o.a == 0 && o.d == 0 && std::abs(o.b) == 1 && std::abs(o.c) == 1;
    return straight || quarter ? o : Orientation{};
  }

  bool swapsSides() const { return a == 0; }
  bool identity() const { return a == 1 && b == 0 && c == 0 && d == 1; }
};

int swsColorspace(AVColorSpace space, int height) {
  switch (space) {
  case AVCOL_SPC_BT709:
    return SWS_CS_ITU709;
  case AVCOL_SPC_BT470BG:
  case AVCOL_SPC_SMPTE170M:
    return SWS_CS_ITU601;
  case AVCOL_SPC_SMPTE240M:
    return SWS_CS_SMPTE240M;
  case AVCOL_SPC_FCC:
    return SWS_CS_FCC;
  case AVCOL_SPC_BT2020_NCL:
  case AVCOL_SPC_BT2020_CL:
    return SWS_CS_BT2020;
  default:
    // Untagged video: high definition is BT.709 by convention, smaller pictures BT.601.
    return height >= 720 ? SWS_CS_ITU709 : SWS_CS_ITU601;
  }
}

} // namespace

struct VideoFrames::State {
  std::string path;
  ffmpeg::LocalMediaFile media;
  int index = -1;
  AVStream *stream = nullptr;
  ffmpeg::CodecPtr decoder;
  ffmpeg::PacketPtr packet;
  std::optional<double> maxSide;
  std::int64_t toleranceTicks = 0;
  double duration = 0;
  std::int64_t origin = 0; // in the stream's time base
  Orientation orientation;
  std::unique_ptr<SwsContext, SwsDeleter> scaler;

  // The decoding run since the last seek: the frames it gave, in display order, of which the
  // last two are held.
  bool running = false;
  bool flushed = false; // the end of the file reached the decoder
  bool ended = false;   // and the decoder has given its last frame
  ffmpeg::FramePtr previous, current, scratch;
  bool hasPrevious = false, hasCurrent = false;
  std::int64_t previousTicks = 0, currentTicks = 0;

  [[noreturn]] void noFrame() const { throw RunError("could not read a frame of " + path + "."); }

  std::int64_t ticksOf(const AVFrame &frame) const {
    std::int64_t pts = frame.best_effort_timestamp;
    if (pts == AV_NOPTS_VALUE)
      pts = frame.pts;
    if (pts == AV_NOPTS_VALUE)
      pts = origin;
    return av_rescale_q(pts - origin, stream->time_base, AVRational{1, timescale});
  }

  double secondsOf(const AVFrame &frame) const {
    std::int64_t pts = frame.best_effort_timestamp;
    if (pts == AV_NOPTS_VALUE)
      pts = frame.pts;
    if (pts == AV_NOPTS_VALUE)
      pts = origin;
    return static_cast<double>(pts - origin) * av_q2d(stream->time_base);
  }

  // The next frame in display order into `scratch`; false once the decoder is done.
  bool decodeNext() {
    for (;;) {
      const int received = avcodec_receive_frame(decoder.get(), scratch.get());
      if (received == 0)
        return true;
      if (received == AVERROR_EOF) {
        ended = true;
        return false;
      }
      // A picture the decoder cannot make is dropped; the next one may decode.
      if (ffmpeg::isSkippableDecodeError(received))
        continue;
      if (received != AVERROR(EAGAIN))
        check(received);
      if (flushed) {
        ended = true;
        return false;
      }
      const int read = av_read_frame(media.format.get(), packet.get());
      if (read == AVERROR_EOF) {
        check(avcodec_send_packet(decoder.get(), nullptr));
        flushed = true;
        continue;
      }
      check(read);
      if (packet->stream_index != index) {
        av_packet_unref(packet.get());
        continue;
      }
      const int sent = avcodec_send_packet(decoder.get(), packet.get());
      av_packet_unref(packet.get());
      if (sent < 0 && !ffmpeg::isSkippableDecodeError(sent))
        check(sent);
    }
  }

  // Decodes one frame on: the held pair moves up by one. False at the end.
  bool advance() {
    if (ended || !decodeNext())
      return false;
    std::swap(previous, current);
    std::swap(current, scratch);
    av_frame_unref(scratch.get());
    hasPrevious = hasCurrent;
    previousTicks = currentTicks;
    hasCurrent = true;
    currentTicks = ticksOf(*current);
    return true;
  }

  void seek(std::int64_t ticks) {
    const std::int64_t target =
        av_rescale_q(ticks, AVRational{1, timescale}, stream->time_base) + origin;
    if (avformat_seek_file(media.format.get(), index, std::numeric_limits<std::int64_t>::min(),
                           target, target, 0) < 0)
      check(avformat_seek_file(media.format.get(), index, std::numeric_limits<std::int64_t>::min(),
                               target, std::numeric_limits<std::int64_t>::max(), 0));
    avcodec_flush_buffers(decoder.get());
    av_frame_unref(previous.get());
    av_frame_unref(current.get());
    hasPrevious = hasCurrent = false;
    flushed = ended = false;
    running = true;
  }

  // Whether a keyframe lies between the held frame and `ticks`, so that seeking skips decoding.
  bool keyframeBetween(std::int64_t ticks) const {
    const std::int64_t target =
        av_rescale_q(ticks, AVRational{1, timescale}, stream->time_base) + origin;
    const int found = av_index_search_timestamp(stream, target, AVSEEK_FLAG_BACKWARD);
    if (found < 0)
      return false;
    const AVIndexEntry *entry = avformat_index_get_entry(stream, found);
    if (entry == nullptr)
      return false;
    const std::int64_t keyTicks =
        av_rescale_q(entry->timestamp - origin, stream->time_base, AVRational{1, timescale});
    return keyTicks > currentTicks;
  }

  // Starts a run at the keyframe at or before `low` and decodes up to the first frame at or
  // after it. A keyframe shown after `low` is no start (the frames shown before it are missed):
  // the seek then steps back further.
  void startRun(std::int64_t low) {
    double back = 0;
    for (int attempt = 0;; ++attempt) {
      const std::int64_t target = std::max<std::int64_t>(
          low - static_cast<std::int64_t>(std::llround(back * timescale)), 0);
      seek(target);
      if (!advance())
        return;
      if (currentTicks <= low || target == 0 || attempt == kSeekRetries)
        break;
      back = back == 0 ? kSeekBackSeconds : back * 2;
    }
    while (currentTicks < low && advance()) {
    }
  }

  // The held pair answers a window starting at `low` when the previous frame lies before it and
  // the current one at or after it.
  bool pairAnswers(std::int64_t low) const {
    return hasCurrent && currentTicks >= low && hasPrevious && previousTicks < low;
  }

  const AVFrame &pick(std::int64_t ticks) {
    const std::int64_t low = ticks - toleranceTicks;
    const std::int64_t high = ticks + toleranceTicks;
    const bool behind = running && hasCurrent && currentTicks < low;
    if (behind && !ended && keyframeBetween(low))
      startRun(low);
    else if (behind)
      while (currentTicks < low && advance()) {
      }
    else if (!pairAnswers(low))
      startRun(low);
    if (!hasCurrent)
      noFrame();
    if (currentTicks < low || currentTicks <= high || !hasPrevious)
      return *current; // the last frame, the first frame within the window, or the very first
    return *previous;  // no frame within the window: the one shown at the time
  }

  VideoFrame convert(const AVFrame &frame) {
    const int width = frame.width;
    const int height = frame.height;
    if (width <= 0 || height <= 0)
      noFrame();
    // The displayed size: square pixels, then turned.
    double shownWidth = width;
    const double shownHeight = height;
    if (frame.sample_aspect_ratio.num > 0 && frame.sample_aspect_ratio.den > 0)
      shownWidth = width * av_q2d(frame.sample_aspect_ratio);
    double uprightWidth = orientation.swapsSides() ? shownHeight : shownWidth;
    double uprightHeight = orientation.swapsSides() ? shownWidth : shownHeight;
    if (maxSide && *maxSide > 0) {
      const double scale = std::min({1.0, *maxSide / uprightWidth, *maxSide / uprightHeight});
      uprightWidth *= scale;
      uprightHeight *= scale;
    }
    const int outWidth = std::max(1, static_cast<int>(std::lround(uprightWidth)));
    const int outHeight = std::max(1, static_cast<int>(std::lround(uprightHeight)));
    const int scaledWidth = orientation.swapsSides() ? outHeight : outWidth;
    const int scaledHeight = orientation.swapsSides() ? outWidth : outHeight;

    const auto format = static_cast<AVPixelFormat>(frame.format);
    scaler.reset(sws_getCachedContext(scaler.release(), width, height, format, scaledWidth,
                                      scaledHeight, AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr,
                                      nullptr));
    if (!scaler)
      noFrame();
    int *inverse = nullptr, *table = nullptr;
    int sourceRange = 0, range = 0, brightness = 0, contrast = 0, saturation = 0;
    if (sws_getColorspaceDetails(scaler.get(), &inverse, &sourceRange, &table, &range, &brightness,
                                 &contrast, &saturation) >= 0) {
      if (frame.color_range == AVCOL_RANGE_JPEG)
        sourceRange = 1;
      else if (frame.color_range == AVCOL_RANGE_MPEG)
        sourceRange = 0;
      sws_setColorspaceDetails(scaler.get(),
                               sws_getCoefficients(swsColorspace(frame.colorspace, height)),
                               sourceRange, table, 1, brightness, contrast, saturation);
    }
    const int stride = (scaledWidth * 4 + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
    std::vector<std::uint8_t> scaled(static_cast<std::size_t>(stride) * scaledHeight +
                                     kRowAlignment);
    std::uint8_t *planes[4] = {scaled.data(), nullptr, nullptr, nullptr};
    int strides[4] = {stride, 0, 0, 0};
    if (sws_scale(scaler.get(), frame.data, frame.linesize, 0, height, planes, strides) <= 0)
      noFrame();

    VideoFrame still;
    still.width = outWidth;
    still.height = outHeight;
    still.time = secondsOf(frame);
    still.rgba.resize(static_cast<std::size_t>(outWidth) * outHeight * 4);
    turn(scaled.data(), stride, scaledWidth, scaledHeight, still.rgba.data(), outWidth);
    return still;
  }

  // Places each pixel where the display matrix puts it.
  void turn(const std::uint8_t *source, int stride, int width, int height, std::uint8_t *into,
            int intoWidth) const {
    if (orientation.identity()) {
      for (int y = 0; y < height; ++y)
        std::memcpy(into + static_cast<std::size_t>(y) * width * 4,
                    source + static_cast<std::size_t>(y) * stride,
                    static_cast<std::size_t>(width) * 4);
      return;
    }
    const Orientation &o = orientation;
    const int offsetX = (o.a < 0 ? width - 1 : 0) + (o.c < 0 ? height - 1 : 0);
    const int offsetY = (o.b < 0 ? width - 1 : 0) + (o.d < 0 ? height - 1 : 0);
    for (int y = 0; y < height; ++y) {
      const std::uint8_t *row = source + static_cast<std::size_t>(y) * stride;
      for (int x = 0; x < width; ++x) {
        const int toX = o.a * x + o.c * y + offsetX;
        const int toY = o.b * x + o.d * y + offsetY;
        std::memcpy(into + (static_cast<std::size_t>(toY) * intoWidth + toX) * 4, row + x * 4, 4);
      }
    }
  }
};

VideoFrames::VideoFrames(const std::string &path, std::optional<double> maxSide, double tolerance)
    : state_(std::make_unique<State>()) {
  State &s = *state_;
  s.path = path;
  const std::string unreadable = path + " has no video track this machine can read.";
  try {
    s.media = ffmpeg::openLocalMediaFile(path);
  } catch (const ffmpeg::Error &) {
    throw RunError(unreadable);
  }
  AVFormatContext &format = *s.media.format;
  s.index = ffmpeg::videoStreamOf(format);
  if (s.index < 0)
    throw RunError(unreadable);
  s.stream = format.streams[s.index];
  for (unsigned i = 0; i < format.nb_streams; ++i)
    format.streams[i]->discard = static_cast<int>(i) == s.index ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
  const AVCodec *codec = avcodec_find_decoder(s.stream->codecpar->codec_id);
  if (codec == nullptr)
    throw RunError(unreadable);
  s.decoder.reset(avcodec_alloc_context3(codec));
  if (!s.decoder || avcodec_parameters_to_context(s.decoder.get(), s.stream->codecpar) < 0)
    throw RunError(unreadable);
  s.decoder->pkt_timebase = s.stream->time_base;
  s.decoder->thread_count = 0; // as many as the machine has
  if (avcodec_open2(s.decoder.get(), codec, nullptr) < 0)
    throw RunError(unreadable);
  s.packet = ffmpeg::makePacket();
  s.previous = ffmpeg::makeFrame();
  s.current = ffmpeg::makeFrame();
  s.scratch = ffmpeg::makeFrame();
  s.maxSide = maxSide;
  s.toleranceTicks =
      std::isfinite(tolerance) && tolerance > 0 ? std::llround(tolerance * timescale) : 0;
  s.duration = media::durationSeconds(format);
  // Times count from the start of the presentation; a container whose clock starts later (a
  // positive start time) counts from there. A negative start (sound primed before the picture)
  // moves no picture.
  if (format.start_time != AV_NOPTS_VALUE && format.start_time > 0)
    s.origin = av_rescale_q(format.start_time, AV_TIME_BASE_Q, s.stream->time_base);
  s.orientation = Orientation::of(media::displayMatrix(*s.stream));
}

VideoFrames::~VideoFrames() = default;
VideoFrames::VideoFrames(VideoFrames &&) noexcept = default;
VideoFrames &VideoFrames::operator=(VideoFrames &&) noexcept = default;

double VideoFrames::duration() const { return state_->duration; }

VideoFrame VideoFrames::frame(double seconds) {
  State &s = *state_;
  const std::int64_t ticks =
      std::isfinite(seconds) ? std::llround(seconds * timescale) : std::int64_t{0};
  try {
    return s.convert(s.pick(ticks));
  } catch (const ffmpeg::Error &) {
    // The run is in an unknown state: the next request starts afresh.
    s.running = false;
    s.hasCurrent = s.hasPrevious = false;
    s.noFrame();
  }
}

} // namespace vkl
