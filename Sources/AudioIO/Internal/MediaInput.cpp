#include "AudioIO/Internal/MediaInput.hpp"

#include "AudioIO/LocalMediaFile.hpp"

namespace vkl::ffmpeg {

MediaInput::MediaInput(const std::string &path) {
  LocalMediaFile opened = openLocalMediaFile(path);
  file_ = std::move(opened.file);
  io_ = std::move(opened.io);
  format_ = std::move(opened.format);

  const AVCodec *decoder = nullptr;
  const int found = av_find_best_stream(format_.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
  if (found == AVERROR_STREAM_NOT_FOUND) {
    return; // no audio: hasAudio() says so
  }
  check(found);
  stream_ = found;
  for (unsigned i = 0; i < format_->nb_streams; ++i) {
    if (static_cast<int>(i) != stream_) {
      format_->streams[i]->discard = AVDISCARD_ALL;
    }
  }
  AVStream *stream = format_->streams[stream_];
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
    return av_rescale_q(stream->duration, stream->time_base, perFrame);
  }
  if (format_->duration > 0) {
    return av_rescale_q(format_->duration, AV_TIME_BASE_Q, perFrame);
  }
  return 0;
}

std::string MediaInput::formatDescription() const {
  const char *name = av_get_sample_fmt_name(sampleFormat());
  return std::to_string(channels()) + " ch, " + std::to_string(sampleRate()) + " Hz, " +
         (name != nullptr ? name : "unknown");
}

bool MediaInput::receive() {
  const int got = avcodec_receive_frame(codec_.get(), frame_.get());
  if (got == 0) {
    framesDecoded_ += frame_->nb_samples;
    return true;
  }
  if (got == AVERROR_EOF) {
    decoderDone_ = true;
    return false;
  }
  if (got == AVERROR(EAGAIN) || got == AVERROR_INVALIDDATA) {
    return false;
  }
  throw Error(errorText(got));
}

const AVFrame *MediaInput::nextFrame() {
  if (!codec_) {
    return nullptr;
  }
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
      const int sent = avcodec_send_packet(codec_.get(), packet_.get());
      if (sent < 0 && sent != AVERROR_INVALIDDATA && sent != AVERROR(EAGAIN)) {
        av_packet_unref(packet_.get());
        throw Error(errorText(sent));
      }
    }
    av_packet_unref(packet_.get());
  }
  return nullptr;
}

} // namespace vkl::ffmpeg
