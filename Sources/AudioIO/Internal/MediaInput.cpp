#include "AudioIO/Internal/MediaInput.hpp"

#include "AudioIO/LocalMediaFile.hpp"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/samplefmt.h>
}

namespace vkl::ffmpeg {

namespace {

// The silence before a sound that starts late goes out in frames of this many samples.
constexpr std::int64_t kSilenceFrameSamples = 8192;

// Demuxers whose stream duration is the presented length (an edit list, else the media's own
// duration), not an estimate from a header or the bit rate.
const char *const kPresentedLengthDemuxers[] = {"mov,mp4,m4a,3gp,3g2,mj2"};

bool statesPresentedLength(const AVFormatContext &format) {
  return std::any_of(
      std::begin(kPresentedLengthDemuxers), std::end(kPresentedLengthDemuxers),
      [&](const char *name) { return std::strcmp(format.iformat->name, name) == 0; });
}

} // namespace

MediaInput::MediaInput(const std::string &path) {
  LocalMediaFile opened = openLocalMediaFile(path);
  file_ = std::move(opened.file);
  io_ = std::move(opened.io);
  format_ = std::move(opened.format);

  stream_ = audioStreamOf(*format_);
  if (stream_ < 0) {
    return; // no audio: hasAudio() says so
  }
  for (unsigned i = 0; i < format_->nb_streams; ++i) {
    if (static_cast<int>(i) != stream_) {
      format_->streams[i]->discard = AVDISCARD_ALL;
    }
  }
  AVStream *stream = format_->streams[stream_];
  const AVCodec *decoder = avcodec_find_decoder(stream->codecpar->codec_id);
  CodecPtr codec(avcodec_alloc_context3(decoder));
  if (!codec) {
    throw Error(errorText(AVERROR(ENOMEM)));
  }
  check(avcodec_parameters_to_context(codec.get(), stream->codecpar));
  codec->pkt_timebase = stream->time_base;
  check(avcodec_open2(codec.get(), decoder, nullptr));
  if (codec->ch_layout.nb_channels < 1 || codec->sample_rate < 1) {
    throw Error(errorText(AVERROR_INVALIDDATA));
  }
  origin_ = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
  if (statesPresentedLength(*format_) && stream->duration != AV_NOPTS_VALUE &&
      stream->duration > 0) {
    presentedLength_ = stream->duration;
  }
  const AVRational perSample{1, codec->sample_rate};
  leadingSilence_ = av_rescale_q(startOffset(*format_, *stream), stream->time_base, perSample);
  if (format_->duration > 0) {
    // A start past the file's own length is a broken time stamp, not that much silence.
    leadingSilence_ =
        std::min(leadingSilence_, av_rescale_q(format_->duration, AV_TIME_BASE_Q, perSample));
  }
  silenceLeft_ = leadingSilence_;
  codec_ = std::move(codec);
  frame_ = makeFrame();
  packet_ = makePacket();
}

MediaInput::~MediaInput() = default;

int MediaInput::sampleRate() const { return codec_ ? codec_->sample_rate : 0; }

int MediaInput::channels() const { return codec_ ? codec_->ch_layout.nb_channels : 0; }

AVSampleFormat MediaInput::sampleFormat() const {
  return codec_ ? codec_->sample_fmt : AV_SAMPLE_FMT_NONE;
}

const AVChannelLayout &MediaInput::channelLayout() const { return codec_->ch_layout; }

std::int64_t MediaInput::estimatedFrames() const {
  if (!codec_) {
    return 0;
  }
  const AVStream *stream = format_->streams[stream_];
  const AVRational perFrame{1, codec_->sample_rate};
  if (stream->duration > 0) {
    return leadingSilence() + av_rescale_q(stream->duration, stream->time_base, perFrame);
  }
  if (format_->duration > 0) {
    // The container's length already runs from the timeline's start.
    return av_rescale_q(format_->duration, AV_TIME_BASE_Q, perFrame);
  }
  return 0;
}

std::string MediaInput::formatDescription() const {
  const char *name = av_get_sample_fmt_name(sampleFormat());
  return std::to_string(channels()) + " ch, " + std::to_string(sampleRate()) + " Hz, " +
         (name != nullptr ? name : "unknown");
}

bool MediaInput::presents() {
  const int count = frame_->nb_samples;
  if (count < 1 || frame_->sample_rate < 1) {
    return false;
  }
  const AVRational perSample{1, frame_->sample_rate};
  const AVRational timeBase = format_->streams[stream_]->time_base;
  std::int64_t start = nextSample_;
  if (frame_->best_effort_timestamp != AV_NOPTS_VALUE) {
    start = av_rescale_q(frame_->best_effort_timestamp - origin_, timeBase, perSample);
  }
  nextSample_ = start + count;
  if (!presentedLength_) {
    return true;
  }
  const std::int64_t end = av_rescale_q(*presentedLength_, timeBase, perSample);
  if (start >= end) {
    return false;
  }
  // Planes hold at least nb_samples; a reader takes only that many.
  frame_->nb_samples = static_cast<int>(std::min<std::int64_t>(count, end - start));
  return true;
}

bool MediaInput::receive() {
  for (;;) {
    const int got = avcodec_receive_frame(codec_.get(), frame_.get());
    if (got == 0) {
      if (!presents()) {
        frame_->nb_samples = 0;
      }
      framesDecoded_ += frame_->nb_samples;
      return true;
    }
    if (got == AVERROR_EOF) {
      decoderDone_ = true;
      return false;
    }
    if (got == AVERROR(EAGAIN)) {
      return false;
    }
    // A frame the decoder could not make is skipped, as FFmpeg's own tools skip it; the
    // decoder has dropped its packet, so asking again moves on.
    if (!isSkippableDecodeError(got)) {
      throw Error(errorText(got));
    }
  }
}

const AVFrame *MediaInput::nextFrame() {
  if (!codec_) {
    return nullptr;
  }
  if (silenceLeft_ > 0 && held_) {
    return nextSilence();
  }
  if (held_) {
    // The first decoded frame, kept back while the silence before it went out.
    av_frame_unref(frame_.get());
    av_frame_move_ref(frame_.get(), held_.get());
    held_.reset();
    return frame_.get();
  }
  const AVFrame *decoded = nextDecoded();
  if (decoded != nullptr && silenceLeft_ > 0) {
    held_ = makeFrame();
    av_frame_move_ref(held_.get(), frame_.get());
    return nextSilence();
  }
  return decoded;
}

const AVFrame *MediaInput::nextSilence() {
  const int count = static_cast<int>(std::min<std::int64_t>(silenceLeft_, kSilenceFrameSamples));
  av_frame_unref(frame_.get());
  frame_->format = held_->format;
  frame_->sample_rate = held_->sample_rate;
  frame_->nb_samples = count;
  check(av_channel_layout_copy(&frame_->ch_layout, &held_->ch_layout));
  check(av_frame_get_buffer(frame_.get(), 0));
  check(av_samples_set_silence(frame_->extended_data, 0, count, frame_->ch_layout.nb_channels,
                               static_cast<AVSampleFormat>(frame_->format)));
  frame_->pts = AV_NOPTS_VALUE;
  frame_->best_effort_timestamp = AV_NOPTS_VALUE;
  silenceLeft_ -= count;
  return frame_.get();
}

const AVFrame *MediaInput::nextDecoded() {
  av_frame_unref(frame_.get());
  while (!decoderDone_) {
    if (receive()) {
      if (frame_->nb_samples > 0) {
        return frame_.get();
      }
      av_frame_unref(frame_.get());
      continue;
    }
    if (decoderDone_) {
      break;
    }
    if (demuxerDone_) {
      // Flushed and nothing more to receive: the decoder is done.
      decoderDone_ = true;
      break;
    }
    const int read = av_read_frame(format_.get(), packet_.get());
    if (read == AVERROR_EOF) {
      demuxerDone_ = true;
      avcodec_send_packet(codec_.get(), nullptr);
      continue;
    }
    check(read);
    if (packet_->stream_index == stream_) {
      // A packet the decoder cannot decode is dropped, as FFmpeg's own tools drop it.
      const int sent = avcodec_send_packet(codec_.get(), packet_.get());
      if (sent < 0 && sent != AVERROR(EAGAIN) && !isSkippableDecodeError(sent)) {
        av_packet_unref(packet_.get());
        throw Error(errorText(sent));
      }
    }
    av_packet_unref(packet_.get());
  }
  return nullptr;
}

} // namespace vkl::ffmpeg
