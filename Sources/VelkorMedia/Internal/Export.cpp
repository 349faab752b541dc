#include "VelkorMedia/Internal/Export.hpp"

extern "C" {
#include <libavutil/display.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>

namespace vkl::media {

namespace {

using ffmpeg::check;
using ffmpeg::Error;

constexpr AVRational kTicks{1, MediaComposition::timescale};
constexpr std::int64_t kAudioBitRate = 192000;
constexpr const char *kVideoQuality = "18"; // libx264 constant rate factor
constexpr int kPCMChunkSamples = 1024;
// How far a sound frame's time may stray and still run on (PartSound).
constexpr double kAudioJitterSeconds = 0.02;

// What each container holds when a stream is re-encoded: H.264 and AAC in the MPEG-4 family and
// QuickTime, PCM in WAV and AIFF, and PCM in CAF too (FFmpeg's CAF muxer cannot write AAC).
// WAV, AIFF and CAF take only PCM, even where their muxers would wrap compressed sound.
struct ContainerRow {
  MediaFileType type;
  const char *muxer;
  const char *brand; // the ipod muxer writes M4V and M4A under their own brands
  bool holdsVideo;
  bool pcmOnly;
  AVCodecID audioCodec;
};

const ContainerRow kContainers[] = {
    {MediaFileType::quickTime, "mov", nullptr, true, false, AV_CODEC_ID_AAC},
    {MediaFileType::mpeg4, "mp4", nullptr, true, false, AV_CODEC_ID_AAC},
    {MediaFileType::appleM4V, "ipod", "M4V ", true, false, AV_CODEC_ID_AAC},
    {MediaFileType::appleM4A, "ipod", "M4A ", false, false, AV_CODEC_ID_AAC},
    {MediaFileType::wave, "wav", nullptr, false, true, AV_CODEC_ID_PCM_S16LE},
    {MediaFileType::aiff, "aiff", nullptr, false, true, AV_CODEC_ID_PCM_S16BE},
    {MediaFileType::coreAudio, "caf", nullptr, false, true, AV_CODEC_ID_PCM_S16LE},
};
static_assert(std::size(kContainers) == 7, "one row per MediaFileType");

const ContainerRow &containerFor(MediaFileType type) {
  for (const ContainerRow &row : kContainers) {
    if (row.type == type) {
      return row;
    }
  }
  return kContainers[1];
}

bool isPCM(AVCodecID id) {
  const AVCodecDescriptor *d = avcodec_descriptor_get(id);
  return d != nullptr && d->type == AVMEDIA_TYPE_AUDIO && std::strncmp(d->name, "pcm_", 4) == 0;
}

struct SwsDeleter {
  void operator()(SwsContext *s) const { sws_freeContext(s); }
};
struct FifoDeleter {
  void operator()(AVAudioFifo *f) const { av_audio_fifo_free(f); }
};

ffmpeg::CodecPtr allocCodec(const AVCodec *codec) {
  ffmpeg::CodecPtr context(avcodec_alloc_context3(codec));
  if (!context) {
    throw Error(ffmpeg::errorText(AVERROR(ENOMEM)));
  }
  return context;
}

// The frame rate of re-encoded video: the stream's base rate (its shortest frame duration),
// else its average rate when the base rate is missing or implausibly fine, else 30 frames a
// second; as the caption burn-in chooses it.
AVRational frameRateOf(const AVStream &stream) {
  constexpr double kFastestFramesPerSecond = 240;
  constexpr int kLargestRateTerm = 1 << 16;
  for (AVRational rate : {stream.r_frame_rate, stream.avg_frame_rate}) {
    if (rate.num > 0 && rate.den > 0 && av_q2d(rate) <= kFastestFramesPerSecond) {
      if (rate.num > kLargestRateTerm || rate.den > kLargestRateTerm) {
        rate = av_d2q(av_q2d(rate), kLargestRateTerm);
      }
      return rate;
    }
  }
  return AVRational{30, 1};
}

// The pixel formats whose samples use the full range whatever the stream's tags say.
bool isFullRangeFormat(AVPixelFormat format) {
  static constexpr AVPixelFormat kFormats[] = {AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUVJ422P,
                                               AV_PIX_FMT_YUVJ444P, AV_PIX_FMT_YUVJ440P,
                                               AV_PIX_FMT_YUVJ411P};
  return std::find(std::begin(kFormats), std::end(kFormats), format) != std::end(kFormats);
}

// A re-encoded picture keeps the source's description: its primaries, transfer, matrix, range
// and chroma siting, and a pixel format of its depth and chroma that the encoder takes (the
// source's own where it can), so players show it as they show the source.
void keepPictureDescription(const AVCodec &codec, const AVCodecContext &source,
                            AVCodecContext &encoder) {
  encoder.pix_fmt =
      codec.pix_fmts == nullptr
          ? source.pix_fmt
          : avcodec_find_best_pix_fmt_of_list(codec.pix_fmts, source.pix_fmt, 0, nullptr);
  if (encoder.pix_fmt == AV_PIX_FMT_NONE) {
    encoder.pix_fmt = AV_PIX_FMT_YUV420P;
  }
  encoder.color_primaries = source.color_primaries;
  encoder.color_trc = source.color_trc;
  encoder.colorspace = source.colorspace;
  encoder.chroma_sample_location = source.chroma_sample_location;
  encoder.color_range = isFullRangeFormat(source.pix_fmt) ? AVCOL_RANGE_JPEG : source.color_range;
  const AVPixFmtDescriptor *stored = av_pix_fmt_desc_get(source.pix_fmt);
  if (stored != nullptr && (stored->flags & AV_PIX_FMT_FLAG_RGB) != 0) {
    // RGB becomes luma and chroma through the scaler's standard-definition matrix in the
    // studio range, which the output then names.
    encoder.colorspace = AVCOL_SPC_SMPTE170M;
    encoder.color_range = AVCOL_RANGE_MPEG;
  }
}

// A conversion between pixel formats keeps the range of the frames and gives the encoder's.
void keepRange(SwsContext &scaler, const AVFrame &frame, const AVCodecContext &encoder) {
  int *inverse = nullptr, *table = nullptr;
  int sourceRange = 0, range = 0, brightness = 0, contrast = 0, saturation = 0;
  if (sws_getColorspaceDetails(&scaler, &inverse, &sourceRange, &table, &range, &brightness,
                               &contrast, &saturation) < 0) {
    return;
  }
  if (frame.color_range != AVCOL_RANGE_UNSPECIFIED) {
    sourceRange = frame.color_range == AVCOL_RANGE_JPEG ? 1 : 0;
  }
  range = encoder.color_range == AVCOL_RANGE_JPEG ? 1 : 0;
  sws_setColorspaceDetails(&scaler, inverse, sourceRange, table, range, brightness, contrast,
                           saturation);
}

// One output stream fed from one source stream: its kept parts read in order, each either
// copied packet by packet or decoded, trimmed to the part and encoded again. Packets come out
// in the track's own time base with timestamps that run on across the joins.
class Track {
public:
  Track(const TrackPlan &plan, AVFormatContext *output, const ContainerRow &container,
        Passthrough passthrough)
      : plan_(plan), media_(ffmpeg::openLocalMediaFile(plan.path)) {
    if (plan.stream < 0 || plan.stream >= static_cast<int>(media_.format->nb_streams)) {
      throw Error(ffmpeg::errorText(AVERROR_STREAM_NOT_FOUND));
    }
    for (unsigned i = 0; i < media_.format->nb_streams; ++i) {
      media_.format->streams[i]->discard =
          static_cast<int>(i) == plan.stream ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    }
    in_ = media_.format->streams[plan.stream];
    video_ = in_->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
    origin_ = ffmpeg::timelineStart(*media_.format, *in_);
    packet_ = ffmpeg::makePacket();
    frame_ = ffmpeg::makeFrame();

    const AVCodecID source = in_->codecpar->codec_id;
    const bool containerTakes =
        avformat_query_codec(output->oformat, source, FF_COMPLIANCE_NORMAL) == 1 &&
        (!container.pcmOnly || isPCM(source));
    copy_ = passthrough == Passthrough::whereExact && containerTakes &&
            (plan.wholeStream || copiesExactly());
    out_ = avformat_new_stream(output, nullptr);
    if (out_ == nullptr) {
      throw StartFailure("no output stream");
    }
    if (copy_) {
      check(avcodec_parameters_copy(out_->codecpar, in_->codecpar));
      out_->codecpar->codec_tag = 0;
      timeBase_ = in_->time_base;
    } else {
      openDecoder();
      if (video_) {
        openVideoEncoder(output);
      } else {
        // PCM stays the source's own PCM where the container takes it: sample-exact and lossless.
        const AVCodecID codec = passthrough == Passthrough::whereExact && containerTakes &&
                                        isPCM(in_->codecpar->codec_id)
                                    ? in_->codecpar->codec_id
                                    : container.audioCodec;
        openAudioEncoder(output, codec);
      }
      check(avcodec_parameters_from_context(out_->codecpar, encoder_.get()));
      timeBase_ = encoder_->time_base;
    }
    out_->time_base = timeBase_;
    if (video_ && plan.displayMatrix) {
      auto *side =
          av_stream_new_side_data(out_, AV_PKT_DATA_DISPLAYMATRIX, sizeof(std::int32_t) * 9);
      if (side == nullptr) {
        throw Error(ffmpeg::errorText(AVERROR(ENOMEM)));
      }
      std::memcpy(side, plan.displayMatrix->data(), sizeof(std::int32_t) * 9);
    }
  }

  bool copies() const { return copy_; }
  AVStream *outputStream() const { return out_; }
  AVRational timeBase() const { return timeBase_; }

  // The next packet for the muxer, in timeBase(); false when the track is done.
  bool next(ffmpeg::PacketPtr &into) {
    while (ready_.empty() && !finished_) {
      step();
    }
    if (ready_.empty()) {
      return false;
    }
    into = std::move(ready_.front());
    ready_.pop_front();
    return true;
  }

private:
  // Copying stays frame-exact for video only when every part starts on a keyframe and no frame
  // is reordered (a copied B-frame could need a dropped reference). Sound is cut to the sample,
  // so it is copied only whole: packets are a codec frame long, up to 128 ms of AAC at 8 kHz,
  // and a packet cut from the one before it lacks the overlap it decodes with.
  bool copiesExactly() {
    if (!video_) {
      return false;
    }
    struct Seen {
      std::int64_t pts;
      bool key;
    };
    std::vector<Seen> seen;
    for (;;) {
      const int read = av_read_frame(media_.format.get(), packet_.get());
      if (read == AVERROR_EOF) {
        break;
      }
      check(read);
      if (packet_->stream_index == plan_.stream) {
        if (packet_->pts == AV_NOPTS_VALUE || packet_->dts != packet_->pts) {
          av_packet_unref(packet_.get());
          return false;
        }
        seen.push_back({packet_->pts - origin_, (packet_->flags & AV_PKT_FLAG_KEY) != 0});
      }
      av_packet_unref(packet_.get());
    }
    for (const MediaComposition::Part &part : plan_.parts) {
      const std::int64_t start = av_rescale_q(part.start, kTicks, in_->time_base);
      const auto first =
          std::find_if(seen.begin(), seen.end(), [&](const Seen &s) { return s.pts >= start; });
      if (first == seen.end() || !first->key) {
        return false;
      }
    }
    return true;
  }

  void openDecoder() {
    const AVCodec *codec = avcodec_find_decoder(in_->codecpar->codec_id);
    if (codec == nullptr) {
      throw StartFailure("no decoder");
    }
    decoder_ = allocCodec(codec);
    check(avcodec_parameters_to_context(decoder_.get(), in_->codecpar));
    decoder_->pkt_timebase = in_->time_base;
    decoder_->thread_count = 0;
    if (avcodec_open2(decoder_.get(), codec, nullptr) < 0) {
      throw StartFailure("decoder");
    }
  }

  void openVideoEncoder(AVFormatContext *output) {
    const AVCodec *codec = avcodec_find_encoder_by_name("libx264");
    if (codec == nullptr) {
      throw StartFailure("no H.264 encoder");
    }
    encoder_ = allocCodec(codec);
    encoder_->width = decoder_->width;
    encoder_->height = decoder_->height;
    encoder_->sample_aspect_ratio = decoder_->sample_aspect_ratio;
    keepPictureDescription(*codec, *decoder_, *encoder_);
    rate_ = frameRateOf(*in_);
    encoder_->time_base = av_inv_q(rate_);
    encoder_->framerate = rate_;
    // Frame k shows the composition at k / rate; the clip holds those before its length.
    std::int64_t length = 0;
    for (const MediaComposition::Part &part : plan_.parts) {
      length += part.length;
    }
    const std::int64_t per = static_cast<std::int64_t>(MediaComposition::timescale) * rate_.den;
    frameCount_ = (length * rate_.num + per - 1) / per;
    if (output->oformat->flags & AVFMT_GLOBALHEADER) {
      encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    AVDictionary *options = nullptr;
    // No profile is forced: the encoder takes the one the source's depth and chroma need.
    av_dict_set(&options, "crf", kVideoQuality, 0);
    av_dict_set(&options, "preset", "medium", 0);
    const int opened = avcodec_open2(encoder_.get(), codec, &options);
    av_dict_free(&options);
    if (opened < 0) {
      throw StartFailure("H.264 encoder");
    }
  }

  void openAudioEncoder(AVFormatContext *output, AVCodecID id) {
    const AVCodec *codec = avcodec_find_encoder(id);
    if (codec == nullptr) {
      throw StartFailure("no audio encoder");
    }
    encoder_ = allocCodec(codec);
    encoder_->sample_rate = decoder_->sample_rate;
    if (decoder_->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
      const int channels = decoder_->ch_layout.nb_channels;
      av_channel_layout_uninit(&decoder_->ch_layout);
      av_channel_layout_default(&decoder_->ch_layout, channels);
    }
    check(av_channel_layout_copy(&encoder_->ch_layout, &decoder_->ch_layout));
    encoder_->sample_fmt =
        codec->sample_fmts != nullptr ? codec->sample_fmts[0] : AV_SAMPLE_FMT_S16;
    encoder_->time_base = AVRational{1, decoder_->sample_rate};
    if (id == AV_CODEC_ID_AAC) {
      encoder_->bit_rate = kAudioBitRate;
    }
    if (output->oformat->flags & AVFMT_GLOBALHEADER) {
      encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    if (avcodec_open2(encoder_.get(), codec, nullptr) < 0) {
      throw StartFailure("audio encoder");
    }
    SwrContext *swr = nullptr;
    if (swr_alloc_set_opts2(&swr, &encoder_->ch_layout, encoder_->sample_fmt, encoder_->sample_rate,
                            &decoder_->ch_layout, decoder_->sample_fmt, decoder_->sample_rate, 0,
                            nullptr) < 0) {
      throw StartFailure("resampler");
    }
    resampler_.reset(swr);
    check(swr_init(swr));
    fifo_.reset(av_audio_fifo_alloc(encoder_->sample_fmt, encoder_->ch_layout.nb_channels,
                                    kPCMChunkSamples));
    if (!fifo_) {
      throw Error(ffmpeg::errorText(AVERROR(ENOMEM)));
    }
    frameSamples_ = encoder_->frame_size > 0 ? encoder_->frame_size : kPCMChunkSamples;
  }

  void step() {
    if (part_ == plan_.parts.size()) {
      if (encoder_) {
        if (!video_) {
          encodeBuffered(true);
        }
        send(nullptr);
      }
      finished_ = true;
      return;
    }
    if (!started_) {
      startPart();
    }
    const int read = av_read_frame(media_.format.get(), packet_.get());
    if (read == AVERROR_EOF) {
      if (decoder_) {
        avcodec_send_packet(decoder_.get(), nullptr);
        receiveFrames();
      }
      if (started_) {
        finishPart();
      }
      return;
    }
    check(read);
    if (packet_->stream_index != plan_.stream) {
      av_packet_unref(packet_.get());
      return;
    }
    if (copy_) {
      plan_.wholeStream ? copyWholePacket() : copyPacket();
      return;
    }
    const int sent = avcodec_send_packet(decoder_.get(), packet_.get());
    av_packet_unref(packet_.get());
    if (sent < 0 && sent != AVERROR(EAGAIN) && !ffmpeg::isSkippableDecodeError(sent)) {
      throw Error(ffmpeg::errorText(sent));
    }
    receiveFrames();
  }

  void startPart() {
    if (copy_ && plan_.wholeStream) {
      started_ = true; // from the first packet on, as the file was just opened
      return;
    }
    const MediaComposition::Part &part = plan_.parts[part_];
    start_ = av_rescale_q(part.start, kTicks, in_->time_base);
    end_ = av_rescale_q(part.start + part.length, kTicks, in_->time_base);
    cursor_ = av_rescale_q(cursorTicks_, kTicks, in_->time_base);
    const std::int64_t target = start_ + origin_;
    check(avformat_seek_file(media_.format.get(), plan_.stream, INT64_MIN, target, target, 0));
    if (decoder_) {
      avcodec_flush_buffers(decoder_.get());
    }
    if (!video_ && decoder_) {
      const AVRational perSample{1, decoder_->sample_rate};
      partSound_.start(av_rescale_q(part.start, kTicks, perSample),
                       av_rescale_q(part.start + part.length, kTicks, perSample));
    }
    started_ = true;
  }

  void finishPart() {
    if (video_ && encoder_) {
      showHeld(INT64_MAX);
      held_.reset();
    }
    if (!video_ && encoder_ && plan_.lastsItsParts) {
      writeSilence(partSound_.rest());
    }
    cursorTicks_ += plan_.parts[part_].length;
    ++part_;
    started_ = false;
  }

  void copyWholePacket() {
    ffmpeg::PacketPtr out = ffmpeg::makePacket();
    av_packet_move_ref(out.get(), packet_.get());
    if (out->pts != AV_NOPTS_VALUE) {
      out->pts -= origin_;
    }
    if (out->dts != AV_NOPTS_VALUE) {
      out->dts -= origin_;
    }
    out->pos = -1;
    ready_.push_back(std::move(out));
  }

  void copyPacket() {
    if (packet_->pts == AV_NOPTS_VALUE) {
      av_packet_unref(packet_.get());
      return;
    }
    const std::int64_t pts = packet_->pts - origin_;
    if (pts >= end_) {
      av_packet_unref(packet_.get());
      finishPart();
      return;
    }
    if (pts < start_) {
      av_packet_unref(packet_.get());
      return;
    }
    const std::int64_t shift = cursor_ - start_ - origin_;
    ffmpeg::PacketPtr out = ffmpeg::makePacket();
    av_packet_move_ref(out.get(), packet_.get());
    out->pts += shift;
    out->dts = out->dts == AV_NOPTS_VALUE ? out->pts : out->dts + shift;
    out->pos = -1;
    if (lastDts_ != AV_NOPTS_VALUE && out->dts <= lastDts_) {
      return; // a packet of an earlier part seen again after the seek
    }
    lastDts_ = out->dts;
    ready_.push_back(std::move(out));
  }

  void receiveFrames() {
    for (;;) {
      const int got = avcodec_receive_frame(decoder_.get(), frame_.get());
      if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) {
        return;
      }
      if (ffmpeg::isSkippableDecodeError(got)) {
        continue; // a frame the decoder cannot make is skipped, as FFmpeg's tools skip it
      }
      check(got);
      const bool inPart = video_ ? takeVideoFrame() : takeAudioFrame();
      av_frame_unref(frame_.get());
      if (!inPart) {
        finishPart();
        return;
      }
    }
  }

  // False once the frame lies past the part's end. The output has a frame grid of its own from
  // zero: each output frame shows the last source frame at or before its time (the first frame
  // of a part stands in when none lies before), so the stream lasts the clip's length rounded up
  // to a whole frame, whatever the source's frame times.
  bool takeVideoFrame() {
    std::int64_t at = frame_->best_effort_timestamp;
    if (at == AV_NOPTS_VALUE) {
      return true;
    }
    at -= origin_;
    if (at >= end_) {
      return false;
    }
    if (at >= start_ && !held_) {
      hold();
    }
    showHeld(at);
    hold();
    return true;
  }

  // Keeps the decoded frame, in the encoder's format, as the one on screen.
  void hold() {
    held_.reset(av_frame_clone(toEncoderFormat()));
    if (!held_) {
      throw Error(ffmpeg::errorText(AVERROR(ENOMEM)));
    }
  }

  // Sends the held frame for every output frame of the current part whose source time lies
  // before `before` (in the stream's time base, from the origin).
  void showHeld(std::int64_t before) {
    if (!held_) {
      return;
    }
    const std::int64_t unitsPerTick = rate_.num;
    const MediaComposition::Part &part = plan_.parts[part_];
    const AVRational unit{1, MediaComposition::timescale * rate_.num};
    for (; nextOut_ < frameCount_; ++nextOut_) {
      // Exact times in units of 1 / (600 × rate.num) s.
      const std::int64_t t =
          static_cast<std::int64_t>(MediaComposition::timescale) * nextOut_ * rate_.den;
      if (t >= (cursorTicks_ + part.length) * unitsPerTick) {
        return;
      }
      const std::int64_t units = part.start * unitsPerTick + (t - cursorTicks_ * unitsPerTick);
      if (av_rescale_q_rnd(units, unit, in_->time_base, AV_ROUND_DOWN) >= before) {
        return;
      }
      ffmpeg::FramePtr picture(av_frame_clone(held_.get()));
      if (!picture) {
        throw Error(ffmpeg::errorText(AVERROR(ENOMEM)));
      }
      picture->pts = nextOut_;
      picture->pict_type = AV_PICTURE_TYPE_NONE;
      send(picture.get());
    }
  }

  AVFrame *toEncoderFormat() {
    if (frame_->format == encoder_->pix_fmt && frame_->width == encoder_->width &&
        frame_->height == encoder_->height) {
      return frame_.get();
    }
    scaler_.reset(sws_getCachedContext(scaler_.release(), frame_->width, frame_->height,
                                       static_cast<AVPixelFormat>(frame_->format), encoder_->width,
                                       encoder_->height, encoder_->pix_fmt, SWS_BICUBIC, nullptr,
                                       nullptr, nullptr));
    if (!scaler_) {
      throw Error(ffmpeg::errorText(AVERROR(EINVAL)));
    }
    keepRange(*scaler_, *frame_, *encoder_);
    if (!converted_) {
      converted_ = ffmpeg::makeFrame();
      converted_->format = encoder_->pix_fmt;
      converted_->width = encoder_->width;
      converted_->height = encoder_->height;
      check(av_frame_get_buffer(converted_.get(), 0));
    }
    check(av_frame_make_writable(converted_.get()));
    sws_scale(scaler_.get(), frame_->data, frame_->linesize, 0, frame_->height, converted_->data,
              converted_->linesize);
    return converted_.get();
  }

  // False once the frame starts past the part's end. Sound is trimmed to the sample and lies on
  // the source's timeline (PartSound).
  bool takeAudioFrame() {
    const int rate = decoder_->sample_rate;
    const int count = frame_->nb_samples;
    std::optional<std::int64_t> stamped;
    if (frame_->best_effort_timestamp != AV_NOPTS_VALUE) {
      stamped = av_rescale_q(frame_->best_effort_timestamp - origin_, in_->time_base,
                             AVRational{1, rate});
    }
    const PartSound::Take take = partSound_.take(stamped, count, rate);
    if (take.pastEnd) {
      return false;
    }
    if (take.count <= 0) {
      return true;
    }
    writeSilence(take.silence);
    ffmpeg::FramePtr converted = ffmpeg::makeFrame();
    converted->format = encoder_->sample_fmt;
    converted->sample_rate = encoder_->sample_rate;
    converted->nb_samples = count;
    check(av_channel_layout_copy(&converted->ch_layout, &encoder_->ch_layout));
    check(av_frame_get_buffer(converted.get(), 0));
    const int made =
        check(swr_convert(resampler_.get(), converted->extended_data, count,
                          const_cast<const std::uint8_t **>(frame_->extended_data), count));
    const std::int64_t skip = take.from;
    const std::int64_t end = std::min<std::int64_t>(take.from + take.count, made);
    if (end > skip) {
      const int bytes = av_get_bytes_per_sample(encoder_->sample_fmt);
      const bool planar = av_sample_fmt_is_planar(encoder_->sample_fmt) != 0;
      const int channels = encoder_->ch_layout.nb_channels;
      std::vector<void *> planes(planar ? channels : 1);
      for (std::size_t p = 0; p < planes.size(); ++p) {
        planes[p] = converted->extended_data[p] + skip * bytes * (planar ? 1 : channels);
      }
      if (av_audio_fifo_write(fifo_.get(), planes.data(), static_cast<int>(end - skip)) <
          end - skip) {
        throw Error(ffmpeg::errorText(AVERROR(ENOMEM)));
      }
    }
    encodeBuffered(false);
    return true;
  }

  // Adds `count` samples of silence to the current part.
  void writeSilence(std::int64_t count) {
    if (count <= 0) {
      return;
    }
    ffmpeg::FramePtr quiet = ffmpeg::makeFrame();
    quiet->format = encoder_->sample_fmt;
    quiet->sample_rate = encoder_->sample_rate;
    quiet->nb_samples = static_cast<int>(std::min<std::int64_t>(count, kPCMChunkSamples));
    check(av_channel_layout_copy(&quiet->ch_layout, &encoder_->ch_layout));
    check(av_frame_get_buffer(quiet.get(), 0));
    check(av_samples_set_silence(quiet->extended_data, 0, quiet->nb_samples,
                                 quiet->ch_layout.nb_channels, encoder_->sample_fmt));
    for (std::int64_t left = count; left > 0;) {
      const int n = static_cast<int>(std::min<std::int64_t>(left, quiet->nb_samples));
      if (av_audio_fifo_write(fifo_.get(), reinterpret_cast<void **>(quiet->extended_data), n) <
          n) {
        throw Error(ffmpeg::errorText(AVERROR(ENOMEM)));
      }
      left -= n;
      encodeBuffered(false);
    }
  }

  void encodeBuffered(bool last) {
    while (av_audio_fifo_size(fifo_.get()) >= frameSamples_ ||
           (last && av_audio_fifo_size(fifo_.get()) > 0)) {
      const int count = std::min(frameSamples_, av_audio_fifo_size(fifo_.get()));
      ffmpeg::FramePtr chunk = ffmpeg::makeFrame();
      chunk->format = encoder_->sample_fmt;
      chunk->sample_rate = encoder_->sample_rate;
      chunk->nb_samples = count;
      check(av_channel_layout_copy(&chunk->ch_layout, &encoder_->ch_layout));
      check(av_frame_get_buffer(chunk.get(), 0));
      av_audio_fifo_read(fifo_.get(), reinterpret_cast<void **>(chunk->extended_data), count);
      chunk->pts = samplesOut_;
      samplesOut_ += count;
      send(chunk.get());
    }
  }

  void send(AVFrame *frame) {
    check(avcodec_send_frame(encoder_.get(), frame));
    for (;;) {
      ffmpeg::PacketPtr packet = ffmpeg::makePacket();
      const int got = avcodec_receive_packet(encoder_.get(), packet.get());
      if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) {
        return;
      }
      check(got);
      if (video_ && packet->duration == 0) {
        packet->duration = 1; // one frame of the grid, so the last frame counts in the length
      }
      ready_.push_back(std::move(packet));
    }
  }

  const TrackPlan &plan_;
  ffmpeg::LocalMediaFile media_;
  AVStream *in_ = nullptr;
  AVStream *out_ = nullptr;
  bool video_ = false;
  bool copy_ = false;
  std::int64_t origin_ = 0;
  AVRational timeBase_{1, 1};
  ffmpeg::CodecPtr decoder_;
  ffmpeg::CodecPtr encoder_;
  ffmpeg::ResamplerPtr resampler_;
  std::unique_ptr<SwsContext, SwsDeleter> scaler_;
  std::unique_ptr<AVAudioFifo, FifoDeleter> fifo_;
  ffmpeg::FramePtr converted_;
  ffmpeg::PacketPtr packet_;
  ffmpeg::FramePtr frame_;
  std::deque<ffmpeg::PacketPtr> ready_;
  int frameSamples_ = kPCMChunkSamples;

  std::size_t part_ = 0;
  bool started_ = false;
  bool finished_ = false;
  std::int64_t cursorTicks_ = 0;
  // The current part in the source stream's time base, and where it starts in the output.
  std::int64_t start_ = 0;
  std::int64_t end_ = 0;
  std::int64_t cursor_ = 0;
  // Re-encoded video: its frame rate, frames in all, the next one to send and the frame shown.
  AVRational rate_{30, 1};
  std::int64_t frameCount_ = 0;
  std::int64_t nextOut_ = 0;
  ffmpeg::FramePtr held_;
  std::int64_t lastDts_ = AV_NOPTS_VALUE;
  PartSound partSound_; // re-encoded sound: where each frame goes in the current part
  std::int64_t samplesOut_ = 0;
};

} // namespace

std::optional<std::array<std::int32_t, 9>> displayMatrix(const AVStream &stream) {
  std::size_t size = 0;
  const std::uint8_t *data = av_stream_get_side_data(&stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
  if (data == nullptr || size < sizeof(std::int32_t) * 9) {
    return std::nullopt;
  }
  std::array<std::int32_t, 9> matrix{};
  std::memcpy(matrix.data(), data, sizeof matrix);
  return matrix;
}

double durationSeconds(const AVFormatContext &format) {
  if (format.duration != AV_NOPTS_VALUE && format.duration > 0) {
    return static_cast<double>(format.duration) / AV_TIME_BASE;
  }
  double longest = 0;
  for (unsigned i = 0; i < format.nb_streams; ++i) {
    const AVStream *s = format.streams[i];
    if (s->duration != AV_NOPTS_VALUE && s->duration > 0) {
      longest = std::max(longest, static_cast<double>(s->duration) * av_q2d(s->time_base));
    }
  }
  return longest;
}

void PartSound::start(std::int64_t first, std::int64_t last) {
  last_ = last;
  filled_ = first;
  runningOn_ = false;
}

PartSound::Take PartSound::take(std::optional<std::int64_t> stamped, std::int64_t count, int rate) {
  std::int64_t at = next_;
  const auto jitter = static_cast<std::int64_t>(kAudioJitterSeconds * rate);
  if (stamped && (!runningOn_ || std::llabs(*stamped - next_) > jitter)) {
    at = *stamped;
  }
  runningOn_ = true;
  next_ = at + count;
  Take take;
  if (at >= last_) {
    take.pastEnd = true;
    return take;
  }
  const std::int64_t from = std::max(at, filled_);
  const std::int64_t to = std::min(at + count, last_);
  if (to <= from) {
    return take;
  }
  take.silence = from - filled_;
  take.from = from - at;
  take.count = to - from;
  filled_ = to;
  return take;
}

void writePlan(const ExportPlan &plan, Passthrough passthrough, int fd) {
  const ContainerRow &container = containerFor(plan.type);
  AVFormatContext *raw = nullptr;
  if (avformat_alloc_output_context2(&raw, nullptr, container.muxer, nullptr) < 0 ||
      raw == nullptr) {
    throw StartFailure("no muxer");
  }
  ffmpeg::OutputPtr output(raw);
  std::vector<std::unique_ptr<Track>> tracks;
  for (const TrackPlan &track : plan.tracks) {
    tracks.push_back(std::make_unique<Track>(track, output.get(), container, passthrough));
  }
  if (tracks.empty()) {
    throw StartFailure("nothing to write");
  }
  ffmpeg::IOPtr io = ffmpeg::makeFileIO(fd, true);
  output->pb = io.get();
  output->flags |= AVFMT_FLAG_CUSTOM_IO;
  AVDictionary *options = nullptr;
  if (container.brand != nullptr) {
    av_dict_set(&options, "brand", container.brand, 0);
  }
  const int header = avformat_write_header(output.get(), &options);
  av_dict_free(&options);
  check(header);

  // Interleave by decoding time across the tracks, as a player reads them.
  std::vector<ffmpeg::PacketPtr> pending(tracks.size());
  std::vector<bool> done(tracks.size(), false);
  for (;;) {
    int pick = -1;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
      if (!pending[i] && !done[i] && !tracks[i]->next(pending[i])) {
        done[i] = true;
      }
      if (!pending[i]) {
        continue;
      }
      if (pick < 0 || av_compare_ts(pending[i]->dts, tracks[i]->timeBase(), pending[pick]->dts,
                                    tracks[pick]->timeBase()) < 0) {
        pick = static_cast<int>(i);
      }
    }
    if (pick < 0) {
      break;
    }
    ffmpeg::PacketPtr packet = std::move(pending[pick]);
    AVStream *stream = tracks[pick]->outputStream();
    av_packet_rescale_ts(packet.get(), tracks[pick]->timeBase(), stream->time_base);
    packet->stream_index = stream->index;
    check(av_interleaved_write_frame(output.get(), packet.get()));
  }
  check(av_write_trailer(output.get()));
  avio_flush(io.get());
  check(io->error);
}

} // namespace vkl::media
