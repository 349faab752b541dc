/*
 * Burns captions into a clip by decoding its kept parts, drawing the cues on the picture and
 * encoding both streams again into one MP4 or MOV container. The constructor opens the source once
 * for the picture and, if there is sound, once more for that, and adds an output stream for each;
 * the container header is written only after that. Two threads then each repeat one step, a
 * picture frame or a decoded sound frame, until their parts run out, and drain their encoder. They
 * share the muxer, which is locked for each packet, a running flag and the first failure. The
 * trailer is written after both threads have been joined and only if neither failed.
 */
#include "VelkorBurn/CaptionWriter.hpp"

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libswscale/swscale.h>
}

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "AudioIO/LocalMediaFile.hpp"
#include "VelkorBurn/Internal/CueLayer.hpp"
#include "VelkorBurn/Internal/Upright.hpp"
#include "VelkorMedia/Internal/Export.hpp"

namespace vkl {

namespace {

using ffmpeg::check;
using ffmpeg::Error;

constexpr AVRational kTicks{1, MediaComposition::timescale};
constexpr const char *kCouldNotStart = "could not start writing.";
constexpr const char *kCouldNotRead = "could not read the clip.";
constexpr const char *kCouldNotFinish = "could not finish writing.";
// A rate with larger terms is brought to a nearby one, so exact frame times stay in 64 bits.
constexpr int kLargestRateTerm = 1000000;
// A base rate above this is a time base, not a picture rate.
constexpr double kFastestFramesPerSecond = 240;

struct SwsDeleter {
  void operator()(SwsContext *s) const { sws_freeContext(s); }
};
struct FifoDeleter {
  void operator()(AVAudioFifo *f) const { av_audio_fifo_free(f); }
};

// FFmpeg's description of a failure, or ours where it gives none.
std::string describe(int code, const char *fallback) {
  return code < 0 ? ffmpeg::errorText(code) : std::string(fallback);
}

ffmpeg::CodecPtr allocCodec(const AVCodec *codec, const char *fallback) {
  ffmpeg::CodecPtr context(avcodec_alloc_context3(codec));
  if (!context) {
    throw Error(describe(AVERROR(ENOMEM), fallback));
  }
  return context;
}

// Allocates a 4:2:0 picture with its own buffers, for pixels that are about to be written. The
// alignment of 0 lets FFmpeg choose one that suits the CPU.
ffmpeg::FramePtr pictureFrame(int width, int height) {
  ffmpeg::FramePtr frame = ffmpeg::makeFrame();
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = width;
  frame->height = height;
  check(av_frame_get_buffer(frame.get(), 0));
  return frame;
}

// One stream of the source, read part by part through its own demuxer, so the picture and the
// sound can be read on two threads at once.
struct SourceStream {
  ffmpeg::LocalMediaFile media;
  AVStream *stream = nullptr;
  int index = -1;
  std::int64_t origin = 0; // the file's start time in the stream's time base
  ffmpeg::CodecPtr decoder;
  ffmpeg::PacketPtr packet = ffmpeg::makePacket();
  ffmpeg::FramePtr frame = ffmpeg::makeFrame();
  bool ended = false;

  SourceStream(const std::string &path, int streamIndex) : media(ffmpeg::openLocalMediaFile(path)) {
    if (streamIndex < 0 || streamIndex >= static_cast<int>(media.format->nb_streams)) {
      throw Error(ffmpeg::errorText(AVERROR_STREAM_NOT_FOUND));
    }
    index = streamIndex;
    for (unsigned i = 0; i < media.format->nb_streams; ++i) {
      // Discarding the other streams lets the demuxer drop their packets, so this reader does not
      // pay for data that its twin reads through another demuxer.
      media.format->streams[i]->discard =
          static_cast<int>(i) == index ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    }
    stream = media.format->streams[index];
    origin = ffmpeg::timelineStart(*media.format, *stream);
    const AVCodec *codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (codec == nullptr) {
      throw Error(kCouldNotRead);
    }
    decoder = allocCodec(codec, kCouldNotRead);
    check(avcodec_parameters_to_context(decoder.get(), stream->codecpar));
    // The decoder needs the unit of the packet timestamps to work out frame times.
    decoder->pkt_timebase = stream->time_base;
    // Zero lets FFmpeg pick the number of decoding threads.
    decoder->thread_count = 0;
    const int opened = avcodec_open2(decoder.get(), codec, nullptr);
    if (opened < 0) {
      throw Error(describe(opened, kCouldNotRead));
    }
  }

  // Goes to the last keyframe at or before `ticks` (1/600 s from the file's start).
  void seek(std::int64_t ticks) {
    // Stream timestamps need not begin at 0, so the origin is added here and taken off again in
    // frameTime. In a 1/90000 time base, tick 900 (1.5 s) becomes 135000 plus the origin.
    const std::int64_t target = av_rescale_q(ticks, kTicks, stream->time_base) + origin;
    // The target is also the upper bound, so the demuxer may land before it but not after. Frames
    // between the landing point and the wanted time are decoded and passed over by the callers.
    check(avformat_seek_file(media.format.get(), index, INT64_MIN, target, target, 0));
    // Frames still held from the old position must go, and the flush also takes a drained decoder
    // out of its end state, so a later part can be read after an earlier one reached the end of
    // the file.
    avcodec_flush_buffers(decoder.get());
    ended = false;
  }

  // The next decoded frame into `frame`; false at the end of the stream.
  bool next() {
    // The decoder is asked for a frame first and fed a packet only when it wants more input, since
    // one packet may give no frame or several.
    for (;;) {
      const int got = avcodec_receive_frame(decoder.get(), frame.get());
      if (got == 0) {
        return true;
      }
      if (got == AVERROR_EOF) {
        return false;
      }
      // A damaged frame is passed over and decoding goes on, so a bad spot in the source does not
      // fail the whole clip.
      if (ffmpeg::isSkippableDecodeError(got)) {
        continue;
      }
      if (got != AVERROR(EAGAIN)) {
        throw Error(ffmpeg::errorText(got));
      }
      if (ended) {
        return false;
      }
      const int read = av_read_frame(media.format.get(), packet.get());
      if (read == AVERROR_EOF) {
        ended = true;
        // The null packet starts draining: the decoder gives out the frames it held back for
        // reordering, then reports the end.
        avcodec_send_packet(decoder.get(), nullptr);
        continue;
      }
      check(read);
      if (packet->stream_index != index) {
        av_packet_unref(packet.get());
        continue;
      }
      const int sent = avcodec_send_packet(decoder.get(), packet.get());
      av_packet_unref(packet.get());
      if (sent < 0 && sent != AVERROR(EAGAIN) && !ffmpeg::isSkippableDecodeError(sent)) {
        throw Error(ffmpeg::errorText(sent));
      }
    }
  }

  // The decoded frame's time from the file's start in the stream's time base, if it has one.
  std::optional<std::int64_t> frameTime() const {
    // A frame without a timestamp yields no value; the picture side drops such frames, while the
    // sound side hands them on as unstamped.
    if (frame->best_effort_timestamp == AV_NOPTS_VALUE) {
      return std::nullopt;
    }
    return frame->best_effort_timestamp - origin;
  }
};

// The colour encoding of the source's samples, which the output keeps.
burn::ColourEncoding encodingOf(const AVCodecParameters &parameters, bool fullRange) {
  // Tags not listed here are judged by size just as missing ones are: 1280×720 gives BT.709 and
  // 720×576 gives BT.601.
  switch (parameters.color_space) {
  case AVCOL_SPC_BT709:
    return burn::ColourEncoding::bt709(fullRange);
  case AVCOL_SPC_BT470BG:
  case AVCOL_SPC_SMPTE170M:
  case AVCOL_SPC_FCC:
    return burn::ColourEncoding::bt601(fullRange);
  default:
    // Untagged: what players assume, by the picture's size.
    return parameters.width >= 1280 || parameters.height > 576
               ? burn::ColourEncoding::bt709(fullRange)
               : burn::ColourEncoding::bt601(fullRange);
  }
}

// The composition's rate: the stream's shortest frame duration (its real base rate), else its
// average rate when the base rate is missing or implausibly fine, else 30 frames a second.
AVRational frameRateOf(const AVStream &stream) {
  const auto plausible = [](AVRational rate) {
    return rate.num > 0 && rate.den > 0 && av_q2d(rate) <= kFastestFramesPerSecond;
  };
  // The average rate is held only to being positive, not to the limit. A base rate of 90000/1 is
  // refused, for example, and an average of 30000/1001 is then used.
  AVRational rate = plausible(stream.r_frame_rate) ? stream.r_frame_rate : stream.avg_frame_rate;
  if (rate.num <= 0 || rate.den <= 0) {
    return AVRational{static_cast<int>(CaptionWriter::fallbackFramesPerSecond), 1};
  }
  if (rate.num > kLargestRateTerm || rate.den > kLargestRateTerm) {
    rate = av_d2q(av_q2d(rate), kLargestRateTerm);
  }
  return rate;
}

// Drops the common prefix and cuts the rest to 15 bytes, as Linux refuses a longer thread name
// outright. "velkor.captions.video" becomes "captions.video", which is 14 bytes.
std::string threadName(std::string_view label) {
  constexpr std::string_view prefix = "velkor.";
  if (label.substr(0, prefix.size()) == prefix) {
    label.remove_prefix(prefix.size());
  }
  return std::string(label.substr(0, 15));
}

} // namespace

// The container and its file access, used by both pumps. Each pump brings its own encoder, so
// encoding runs in parallel and only the handover of a finished packet is serialized.
struct CaptionWriter::Output {
  ffmpeg::OutputPtr format;
  ffmpeg::IOPtr io;
  std::mutex writeLock; // guards the muxer: both pumps write through it

  void write(AVPacket *packet, AVRational from, AVStream *stream) {
    // The stream's time base is read at each write because the muxer may replace the proposed one
    // when it writes the header; a value saved earlier could give wrong times.
    av_packet_rescale_ts(packet, from, stream->time_base);
    packet->stream_index = stream->index;
    const std::lock_guard lock(writeLock);
    // The muxer takes over the packet's data and holds it until it can order picture and sound by
    // decoding time, so the two pumps need not keep in step.
    check(av_interleaved_write_frame(format.get(), packet));
  }

  // Encodes `frame` (null drains the encoder) and writes every packet the encoder gives.
  void encode(AVCodecContext *encoder, AVFrame *frame, AVStream *stream) {
    // The loop below empties the encoder after each frame, so it has room for the next one here.
    check(avcodec_send_frame(encoder, frame));
    for (;;) {
      ffmpeg::PacketPtr packet = ffmpeg::makePacket();
      const int got = avcodec_receive_packet(encoder, packet.get());
      // The first code means the encoder wants another frame, the second that it has been drained;
      // both end this call normally.
      if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) {
        return;
      }
      check(got);
      write(packet.get(), encoder->time_base, stream);
    }
  }
};

// The picture's way from source to encoder. It keeps one frame on screen and one read ahead, so a
// source frame can be repeated or skipped to fit the output's constant rate. After construction
// only the video pump changes it.
struct CaptionWriter::VideoSide {
  SourceStream source;
  burn::Orientation turn;
  burn::PictureSize coded;
  burn::PictureSize shownSize;
  AVRational rate{};
  bool fullRange = false;
  ffmpeg::CodecPtr encoder;
  AVStream *out = nullptr;
  std::vector<MediaComposition::Part> parts;
  std::int64_t frames = 0; // frames of the composition's rate in its length
  std::int64_t nextFrame = 0;
  std::size_t part = 0;
  std::int64_t partCursor = 0; // where the current part starts in the clip, 1/600 s
  bool partStarted = false;
  ffmpeg::FramePtr current = ffmpeg::makeFrame(); // the source frame on screen
  bool haveCurrent = false;
  ffmpeg::FramePtr pending = ffmpeg::makeFrame(); // the source frame after it
  std::int64_t pendingTime = 0;
  bool havePending = false;
  bool exhausted = false;
  ffmpeg::FramePtr shown; // `current` upright in the encoder's format, kept for repeats
  bool shownFresh = false;
  std::unique_ptr<SwsContext, SwsDeleter> scaler;

  VideoSide(const std::string &path, const MediaComposition &composition,
            std::optional<double> bitsPerPixel, AVFormatContext &muxer)
      : source(path, composition.videoStream), parts(composition.parts) {
    const AVCodecParameters &parameters = *source.stream->codecpar;
    turn = burn::orientation(composition.displayMatrix);
    coded = {parameters.width, parameters.height};
    shownSize = burn::displayedSize(coded, turn);
    rate = frameRateOf(*source.stream);
    // Full range is recognised only for 8-bit 4:2:0, by its own pixel format or by the range tag;
    // any other source is tagged as limited range in the output.
    fullRange = source.decoder->pix_fmt == AV_PIX_FMT_YUVJ420P ||
                (source.decoder->pix_fmt == AV_PIX_FMT_YUV420P &&
                 parameters.color_range == AVCOL_RANGE_JPEG);
    // Frame k shows the clip at k / rate seconds; the clip holds those before its length.
    const std::int64_t length = composition.length();
    const std::int64_t per = static_cast<std::int64_t>(MediaComposition::timescale) * rate.den;
    // Rounds up, so a last frame that starts before the end still counts. With 1000 ticks at
    // 30000/1001, 30000000 / 600600 is about 49.95, giving 50 frames: frame 49 starts at 1.635 s,
    // before the end at 1.667 s.
    frames = (length * rate.num + per - 1) / per;

    const AVCodec *codec = avcodec_find_encoder_by_name("libx264");
    if (codec == nullptr) {
      throw Error(kCouldNotStart);
    }
    encoder = allocCodec(codec, kCouldNotStart);
    encoder->width = shownSize.width;
    encoder->height = shownSize.height;
    encoder->pix_fmt = AV_PIX_FMT_YUV420P;
    // One unit is one frame, so a frame's number serves directly as its timestamp.
    encoder->time_base = av_inv_q(rate);
    encoder->framerate = rate;
    const AVRational aspect = parameters.sample_aspect_ratio;
    if (aspect.num > 0 && aspect.den > 0) {
      // A quarter turn swaps the sides of each sample too, so 4:3 samples become 3:4; otherwise
      // the upright picture would be stretched the wrong way.
      encoder->sample_aspect_ratio = turn.transpose ? AVRational{aspect.den, aspect.num} : aspect;
    }
    encoder->color_range = fullRange ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    encoder->colorspace = parameters.color_space;
    encoder->color_primaries = parameters.color_primaries;
    encoder->color_trc = parameters.color_trc;
    // MP4 and MOV keep the codec parameters in the header rather than in the stream. The flag has
    // to be set before the encoder is opened, as opening it produces them.
    if (muxer.oformat->flags & AVFMT_GLOBALHEADER) {
      encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    AVDictionary *options = nullptr;
    av_dict_set(&options, "profile", "high", 0);
    av_dict_set(&options, "preset", "medium", 0);
    if (bitsPerPixel) {
      encoder->bit_rate = averageBitRate(static_cast<double>(rate.den) / rate.num, *bitsPerPixel,
                                         shownSize.width, shownSize.height);
    } else {
      av_dict_set(&options, "crf", constantQuality, 0);
    }
    const int opened = avcodec_open2(encoder.get(), codec, &options);
    // Opening leaves the options it did not use in the dictionary, so it is freed before the
    // result is looked at, on success and failure alike.
    av_dict_free(&options);
    if (opened < 0) {
      throw Error(describe(opened, kCouldNotStart));
    }
    out = avformat_new_stream(&muxer, nullptr);
    if (out == nullptr) {
      throw Error(kCouldNotStart);
    }
    // Copied after opening, because only then does the encoder hold its final parameters and
    // header data.
    check(avcodec_parameters_from_context(out->codecpar, encoder.get()));
    out->time_base = encoder->time_base;
  }

  // Where frame `k` lies in the source, in the stream's time base; false past the last part.
  bool sourceTime(std::int64_t k, std::int64_t &at) {
    // Exact times in units of 1 / (600 × rate.num) s.
    const std::int64_t t = static_cast<std::int64_t>(MediaComposition::timescale) * k * rate.den;
    // A frame exactly on a boundary belongs to the next part: with a first part of 600 ticks at
    // 30/1, frame 30 gives 18000 on both sides and moves on. The loop can pass several parts at
    // once when they are shorter than a frame.
    while (part < parts.size() && t >= (partCursor + parts[part].length) * rate.num) {
      partCursor += parts[part].length;
      ++part;
      partStarted = false;
    }
    if (part == parts.size()) {
      return false;
    }
    if (!partStarted) {
      source.seek(parts[part].start);
      haveCurrent = false;
      havePending = false;
      exhausted = false;
      partStarted = true;
    }
    // The part's start in the source plus the time already spent in the part. With 30/1, a part
    // from tick 1200 and a cursor of 600, frame 31 gives 36000 + (18600 - 18000) = 36600, which is
    // 2 s and one frame.
    const std::int64_t units = parts[part].start * rate.num + (t - partCursor * rate.num);
    // The cap on the rate's terms matters here: 600 × 1000000 still fits the int denominator.
    const AVRational unit{1, MediaComposition::timescale * rate.num};
    // Rounding down keeps the result from passing the exact time, so a source frame that starts
    // later is not chosen early.
    at = av_rescale_q_rnd(units, unit, source.stream->time_base, AV_ROUND_DOWN);
    return true;
  }

  // Moves `current` on to the last source frame at or before `at` (the one that covers it);
  // the first frame of a part stands in when none lies before.
  void advance(std::int64_t at) {
    for (;;) {
      if (!havePending) {
        // Past the last source frame, the current one stays on screen for the rest of the part.
        if (exhausted) {
          return;
        }
        std::optional<std::int64_t> time;
        do {
          if (!source.next()) {
            exhausted = true;
            return;
          }
          time = source.frameTime();
          if (!time) {
            av_frame_unref(source.frame.get());
          }
        } while (!time);
        av_frame_unref(pending.get());
        av_frame_move_ref(pending.get(), source.frame.get());
        pendingTime = *time;
        havePending = true;
      }
      // Without a current frame the pending one is taken even if it lies after `at`, so a part
      // whose first picture starts late does not open without one.
      if (haveCurrent && pendingTime > at) {
        return;
      }
      // Swapping reuses the two frame shells; the unref then releases the picture that has just
      // left the screen.
      std::swap(current, pending);
      av_frame_unref(pending.get());
      haveCurrent = true;
      havePending = false;
      shownFresh = false;
    }
  }

  // `current` in the encoder's format and upright.
  void makeShown() {
    AVFrame *picture = current.get();
    ffmpeg::FramePtr converted;
    const bool samples420 =
        picture->format == AV_PIX_FMT_YUV420P || picture->format == AV_PIX_FMT_YUVJ420P;
    // The decoded size is checked as well as the format, because a stream may change its size
    // midway while the encoder's size is fixed.
    if (!samples420 || picture->width != coded.width || picture->height != coded.height) {
      // The call reuses the old context if it still fits and otherwise frees it, so ownership is
      // released to it first; keeping it in the pointer would free it twice.
      scaler.reset(sws_getCachedContext(scaler.release(), picture->width, picture->height,
                                        static_cast<AVPixelFormat>(picture->format), coded.width,
                                        coded.height, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr,
                                        nullptr, nullptr));
      if (!scaler) {
        throw Error(ffmpeg::errorText(AVERROR(EINVAL)));
      }
      converted = pictureFrame(coded.width, coded.height);
      check(av_frame_copy_props(converted.get(), picture));
      sws_scale(scaler.get(), picture->data, picture->linesize, 0, picture->height, converted->data,
                converted->linesize);
      picture = converted.get();
    }
    ffmpeg::FramePtr next;
    if (turn.identity()) {
      next = converted ? std::move(converted) : ffmpeg::makeFrame();
      if (next.get() != picture) {
        // An upright picture that needs no conversion is shared by reference, not copied. Its
        // buffers may still serve the decoder as reference, which is why copyVideo makes a frame
        // writable before drawing.
        check(av_frame_ref(next.get(), picture));
      }
    } else {
      next = pictureFrame(shownSize.width, shownSize.height);
      check(av_frame_copy_props(next.get(), picture));
      burn::turnPicture(*picture, turn, *next);
    }
    // Full-range 4:2:0 is written as 4:2:0 with its range tagged.
    next->format = AV_PIX_FMT_YUV420P;
    next->color_range = fullRange ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    // The copied properties include the source's frame type, which the encoder would take as an
    // order; clearing it lets the encoder decide.
    next->pict_type = AV_PICTURE_TYPE_NONE;
    shown = std::move(next);
    shownFresh = true;
  }
};

// The sound's way from source to encoder: decoded samples and silence pass through one resampler
// into a queue, which is cut into encoder-sized frames. Resampler and queue carry on across parts,
// so the output is one unbroken run of samples.
struct CaptionWriter::AudioSide {
  SourceStream source;
  ffmpeg::CodecPtr encoder;
  AVStream *out = nullptr;
  ffmpeg::ResamplerPtr resampler;
  std::unique_ptr<AVAudioFifo, FifoDeleter> fifo;
  std::vector<MediaComposition::Part> parts;
  std::size_t part = 0;
  bool partStarted = false;
  media::PartSound partSound; // where each source frame goes in the current part
  std::int64_t samplesOut = 0;
  int frameSamples = 1024;

  AudioSide(const std::string &path, const MediaComposition &composition, AVFormatContext &muxer)
      : source(path, composition.audioStream), parts(composition.parts) {
    AVCodecContext &decoder = *source.decoder;
    // The rate becomes the denominator of the sample time base below, so zero cannot be accepted.
    if (decoder.sample_rate <= 0) {
      throw Error(kCouldNotRead);
    }
    // A source may give only a channel count; the usual layout for that count stands in, since the
    // resampler needs to know which channel is which to mix to stereo.
    if (decoder.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
      const int channels = decoder.ch_layout.nb_channels;
      av_channel_layout_uninit(&decoder.ch_layout);
      av_channel_layout_default(&decoder.ch_layout, channels);
    }
    const AVCodec *codec = avcodec_find_encoder_by_name("aac");
    if (codec == nullptr) {
      throw Error(kCouldNotStart);
    }
    encoder = allocCodec(codec, kCouldNotStart);
    encoder->sample_rate = audioSampleRate;
    av_channel_layout_default(&encoder->ch_layout, audioChannels);
    encoder->sample_fmt =
        codec->sample_fmts != nullptr ? codec->sample_fmts[0] : AV_SAMPLE_FMT_FLTP;
    encoder->bit_rate = audioBitRate;
    encoder->time_base = AVRational{1, audioSampleRate};
    if (muxer.oformat->flags & AVFMT_GLOBALHEADER) {
      encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    const int opened = avcodec_open2(encoder.get(), codec, nullptr);
    if (opened < 0) {
      throw Error(describe(opened, kCouldNotStart));
    }
    // An encoder without a fixed frame size reports 0, and the preset 1024 stays.
    frameSamples = encoder->frame_size > 0 ? encoder->frame_size : frameSamples;
    SwrContext *swr = nullptr;
    const int made = swr_alloc_set_opts2(&swr, &encoder->ch_layout, encoder->sample_fmt,
                                         encoder->sample_rate, &decoder.ch_layout,
                                         decoder.sample_fmt, decoder.sample_rate, 0, nullptr);
    // Ownership is taken before the result is checked, so the context is freed when the exception
    // leaves.
    resampler.reset(swr);
    if (made < 0) {
      throw Error(describe(made, kCouldNotStart));
    }
    check(swr_init(swr));
    // This is only the starting size; the queue grows when more is written to it.
    fifo.reset(
        av_audio_fifo_alloc(encoder->sample_fmt, encoder->ch_layout.nb_channels, frameSamples));
    if (!fifo) {
      throw Error(ffmpeg::errorText(AVERROR(ENOMEM)));
    }
    out = avformat_new_stream(&muxer, nullptr);
    if (out == nullptr) {
      throw Error(kCouldNotStart);
    }
    check(avcodec_parameters_from_context(out->codecpar, encoder.get()));
    out->time_base = encoder->time_base;
  }

  // Resamples `count` samples at `input` (null flushes the resampler) into the queue.
  void resample(const std::uint8_t **input, int count) {
    // An upper bound that counts what the resampler still holds, so the conversion cannot run out
    // of room; the number really made is returned by the conversion.
    const int room = swr_get_out_samples(resampler.get(), count);
    if (room <= 0) {
      return;
    }
    ffmpeg::FramePtr converted = ffmpeg::makeFrame();
    converted->format = encoder->sample_fmt;
    converted->sample_rate = encoder->sample_rate;
    converted->nb_samples = room;
    check(av_channel_layout_copy(&converted->ch_layout, &encoder->ch_layout));
    check(av_frame_get_buffer(converted.get(), 0));
    const int made = check(swr_convert(resampler.get(), converted->extended_data, room, input,
                                       input == nullptr ? 0 : count));
    if (made > 0 &&
        av_audio_fifo_write(fifo.get(), reinterpret_cast<void **>(converted->extended_data), made) <
            made) {
      throw Error(ffmpeg::errorText(AVERROR(ENOMEM)));
    }
  }

  // Encodes the queued sound in whole encoder frames, and with `last` the short rest too.
  void encodeQueued(bool last, Output &output) {
    // With 2500 samples queued and frames of 1024, two frames go out and 452 samples wait for more
    // sound; with `last` they go out as a short frame. A short frame is allowed only at the very
    // end, so `last` belongs to the final flush.
    while (av_audio_fifo_size(fifo.get()) >= frameSamples ||
           (last && av_audio_fifo_size(fifo.get()) > 0)) {
      const int count = std::min(frameSamples, av_audio_fifo_size(fifo.get()));
      ffmpeg::FramePtr chunk = ffmpeg::makeFrame();
      chunk->format = encoder->sample_fmt;
      chunk->sample_rate = encoder->sample_rate;
      chunk->nb_samples = count;
      check(av_channel_layout_copy(&chunk->ch_layout, &encoder->ch_layout));
      check(av_frame_get_buffer(chunk.get(), 0));
      av_audio_fifo_read(fifo.get(), reinterpret_cast<void **>(chunk->extended_data), count);
      // Timestamps count the samples sent, not source times. A gap in the source must therefore be
      // filled with silence, or all later sound would come too early.
      chunk->pts = samplesOut;
      samplesOut += count;
      output.encode(encoder.get(), chunk.get(), out);
    }
  }

  // Starts the current part's sound in step with the picture, at its source start.
  void startPart() {
    const AVRational perSample{1, source.decoder->sample_rate};
    const MediaComposition::Part &kept = parts[part];
    // Both ends are converted from absolute times. At 44100 Hz a part from tick 600 with 300 ticks
    // runs from sample 44100 to 66150.
    partSound.start(av_rescale_q(kept.start, kTicks, perSample),
                    av_rescale_q(kept.start + kept.length, kTicks, perSample));
  }

  // Takes the kept samples of the decoded frame, on the source's timeline (media::PartSound);
  // false once it starts past the part's end.
  bool take(Output &output) {
    const AVFrame &frame = *source.frame;
    std::optional<std::int64_t> stamped;
    if (frame.best_effort_timestamp != AV_NOPTS_VALUE) {
      stamped = av_rescale_q(frame.best_effort_timestamp - source.origin, source.stream->time_base,
                             AVRational{1, source.decoder->sample_rate});
    }
    const media::PartSound::Take kept =
        partSound.take(stamped, frame.nb_samples, source.decoder->sample_rate);
    if (kept.pastEnd) {
      return false;
    }
    if (kept.count > 0) {
      // The gap before this frame is filled first, so its samples land at their place in the part.
      silence(kept.silence);
      const auto format = static_cast<AVSampleFormat>(frame.format);
      const int bytes = av_get_bytes_per_sample(format);
      const bool planar = av_sample_fmt_is_planar(format) != 0;
      const int channels = frame.ch_layout.nb_channels;
      std::vector<const std::uint8_t *> planes(planar ? channels : 1);
      for (std::size_t p = 0; p < planes.size(); ++p) {
        // Planar sound has one plane per channel, packed sound a single one with the channels
        // interleaved. Skipping 100 samples is 400 bytes in each plane of planar float, and also
        // 400 in packed 16-bit stereo (100 × 2 × 2).
        planes[p] = frame.extended_data[p] + kept.from * bytes * (planar ? 1 : channels);
      }
      resample(planes.data(), static_cast<int>(kept.count));
      encodeQueued(false, output);
    }
    return true;
  }

  // Queues `count` source samples of silence: where the source has no sound inside a part, and
  // after its sound to the part's end, so the sound lasts as the picture does.
  void silence(std::int64_t count) {
    if (count <= 0) {
      return;
    }
    const AVCodecContext &decoder = *source.decoder;
    ffmpeg::FramePtr quiet = ffmpeg::makeFrame();
    quiet->format = decoder.sample_fmt;
    quiet->sample_rate = decoder.sample_rate;
    // One short buffer is reused for any length: 3000 samples with frames of 1024 go in as 1024,
    // 1024 and 952.
    quiet->nb_samples = static_cast<int>(std::min<std::int64_t>(count, frameSamples));
    check(av_channel_layout_copy(&quiet->ch_layout, &decoder.ch_layout));
    check(av_frame_get_buffer(quiet.get(), 0));
    // Silence is not zero in every format; unsigned 8-bit samples rest at the middle value.
    check(av_samples_set_silence(quiet->extended_data, 0, quiet->nb_samples,
                                 quiet->ch_layout.nb_channels, decoder.sample_fmt));
    for (std::int64_t left = count; left > 0;) {
      const int n = static_cast<int>(std::min<std::int64_t>(left, quiet->nb_samples));
      resample(const_cast<const std::uint8_t **>(quiet->extended_data), n);
      left -= n;
    }
  }
};

// For example, a frame duration of 0 with 0.125 bits per pixel at 1280×720 gives 30 × 0.125 ×
// 921600 = 3456000 bits a second.
std::int64_t CaptionWriter::averageBitRate(double frameSeconds, double bitsPerPixel, int width,
                                           int height) {
  const double framesPerSecond = frameSeconds > 0 ? 1 / frameSeconds : fallbackFramesPerSecond;
  return static_cast<std::int64_t>(
      std::floor(framesPerSecond * bitsPerPixel * static_cast<double>(width) * height));
}

void CaptionWriter::write(const std::string &source, const MediaComposition &composition,
                          const std::vector<DrawnCue> &drawn, std::optional<double> bitsPerPixel,
                          MediaFileType type, int fd) {
  CaptionWriter writer(source, composition, drawn, bitsPerPixel, type, fd);
  writer.run();
}

CaptionWriter::CaptionWriter(const std::string &source, const MediaComposition &composition,
                             const std::vector<DrawnCue> &drawn, std::optional<double> bitsPerPixel,
                             MediaFileType type, int fd)
    : output_(std::make_unique<Output>()) {
  ffmpeg::silenceLogs();
  AVFormatContext *raw = nullptr;
  const char *muxer = type == MediaFileType::quickTime ? "mov" : "mp4";
  const int allocated = avformat_alloc_output_context2(&raw, nullptr, muxer, nullptr);
  if (allocated < 0 || raw == nullptr) {
    throw Error(describe(allocated, kCouldNotStart));
  }
  output_->format.reset(raw);
  if (composition.videoStream < 0) {
    throw Error(ffmpeg::errorText(AVERROR_STREAM_NOT_FOUND));
  }
  // Built before the sound, so the picture becomes the container's first stream, and before the
  // cue layer, which needs the upright size and the colour range found here.
  video_ = std::make_unique<VideoSide>(source, composition, bitsPerPixel, *raw);
  drawn_ = std::make_unique<burn::CueLayer>(
      drawn, video_->shownSize.width, video_->shownSize.height,
      encodingOf(*video_->source.stream->codecpar, video_->fullRange));
  if (composition.audioStream >= 0) {
    audio_ = std::make_unique<AudioSide>(source, composition, *raw);
  }
  output_->io = ffmpeg::makeFileIO(fd, true);
  raw->pb = output_->io.get();
  // Tells FFmpeg that the file access was supplied from outside and is not its own to close.
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
}

// Defined here, where the nested types and the cue layer are complete, as their owning pointers
// need for deletion.
CaptionWriter::~CaptionWriter() = default;

void CaptionWriter::run() {
  const int header = avformat_write_header(output_->format.get(), nullptr);
  if (header < 0) {
    throw Error(describe(header, kCouldNotStart));
  }
  // Set before either thread starts, because a pump that finds it false ends without doing
  // anything.
  writing_ = true;
  {
    // Both threads are joined at the end of this block, also when starting the second one throws,
    // so nothing below runs beside them.
    std::jthread video([this] {
      pump(
          videoLabel, [this] { return copyVideo(); },
          [this] { output_->encode(video_->encoder.get(), nullptr, video_->out); });
    });
    // Without sound the audio pump has nothing to do and ends at once.
    std::optional<std::jthread> audio;
    if (audio_) {
      audio.emplace([this] {
        pump(
            audioLabel, [this] { return copyAudio(); },
            [this] {
              // The order matters: the resampler's tail goes into the queue, the queue's short
              // rest into the encoder, and only then is the encoder drained, after which it takes
              // no more frames.
              audio_->resample(nullptr, 0);
              audio_->encodeQueued(true, *output_);
              output_->encode(audio_->encoder.get(), nullptr, audio_->out);
            });
      });
    }
  }
  // Read without the lock, since both threads have ended by now.
  if (failure_) {
    throw Error(failure_->empty() ? kCouldNotRead : *failure_);
  }
  const int trailer = av_write_trailer(output_->format.get());
  if (trailer < 0) {
    throw Error(describe(trailer, kCouldNotFinish));
  }
  // Bytes may still sit in the buffer after the trailer, so a failed write, such as on a full
  // disk, may show only after this flush.
  avio_flush(output_->io.get());
  if (output_->io->error < 0) {
    throw Error(describe(output_->io->error, kCouldNotFinish));
  }
}

void CaptionWriter::pump(std::string_view label, const std::function<bool()> &step,
                         const std::function<void()> &finish) {
  pthread_setname_np(pthread_self(), threadName(label).c_str());
  // An exception leaving a thread would end the whole program, so it is recorded here and thrown
  // again by `run` on the caller's thread.
  try {
    while (writing_ && step()) {
    }
    // After a failure in either pump the draining is skipped, as the output is given up anyway.
    if (writing_) {
      finish();
    }
  } catch (const std::exception &error) {
    fail(error.what());
  }
}

void CaptionWriter::fail(const std::string &description) {
  {
    const std::lock_guard lock(failureLock_);
    // Only the first failure is kept. The other pump sees the cleared flag before its next step
    // and stops, without replacing the cause.
    if (!failure_) {
      failure_ = description;
    }
  }
  writing_ = false;
}

bool CaptionWriter::copyVideo() {
  VideoSide &v = *video_;
  if (v.nextFrame >= v.frames) {
    return false;
  }
  std::int64_t at = 0;
  if (!v.sourceTime(v.nextFrame, at)) {
    return false;
  }
  v.advance(at);
  // A repeated source frame skips the conversion and the turning.
  if (v.haveCurrent && !v.shownFresh) {
    v.makeShown();
  }
  // `shown` outlives a change of part, so a part that yields no picture repeats the last one from
  // before; this branch is reached only until the first picture of the clip.
  if (!v.shown) {
    // No picture yet to show at this time: nothing to repeat either.
    ++v.nextFrame;
    return true;
  }
  // The clone shares the pixels but has its own timestamp, so repeats cost little and `shown`
  // stays free of captions.
  ffmpeg::FramePtr frame(av_frame_clone(v.shown.get()));
  if (!frame) {
    throw Error(ffmpeg::errorText(AVERROR(ENOMEM)));
  }
  // Time in the finished clip, not in the source: the cues are matched against the joined parts.
  // Frame 45 at 30000/1001 is at 1.5015 s.
  const double seconds = static_cast<double>(v.nextFrame) * v.rate.den / v.rate.num;
  if (drawn_->active(seconds)) {
    // A picture the decoder or an earlier frame still holds is copied before it is drawn on.
    check(av_frame_make_writable(frame.get()));
    draw(*frame, seconds);
  }
  frame->pts = v.nextFrame;
  output_->encode(v.encoder.get(), frame.get(), v.out);
  ++v.nextFrame;
  return true;
}

bool CaptionWriter::copyAudio() {
  AudioSide &a = *audio_;
  if (a.part == a.parts.size()) {
    return false;
  }
  if (!a.partStarted) {
    a.source.seek(a.parts[a.part].start);
    a.startPart();
    a.partStarted = true;
  }
  // Ends the part either when the source runs out or when a frame starts past the part's end.
  const bool more = a.source.next() && a.take(*output_);
  av_frame_unref(a.source.frame.get());
  if (!more) {
    // Whatever the source did not cover is filled with silence, so the next part's sound starts
    // together with its picture.
    a.silence(a.partSound.rest());
    // Not the last call for the clip: a short rest stays queued and is joined by the next part's
    // samples, or goes out when the pump finishes.
    a.encodeQueued(false, *output_);
    ++a.part;
    a.partStarted = false;
  }
  return true;
}

void CaptionWriter::draw(AVFrame &frame, double seconds) { drawn_->draw(frame, seconds); }

} // namespace vkl
