/*
 * Encodes planar float samples into a new audio file through FFmpeg. Opening creates the file,
 * picks the container and tries the format's settings, then its fallback if there is one, until a
 * session with an open encoder and a written header stands. Writing gathers samples in one staging
 * frame that goes to the encoder when full, and the packets that come back go straight to the
 * muxer. finish() sends the partial last frame, empties the encoder, writes the trailer and closes
 * the file. Callers that need to learn of late failures must call it themselves, since the
 * destructor swallows them.
 */
#include "AudioIO/Internal/Encoder.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "AudioIO/WAV.hpp"

namespace vkl::ffmpeg {

namespace {

// Pairs a lowercase extension with the short name of an FFmpeg muxer.
struct ContainerRow {
  const char *extension;
  const char *muxer;
};

const ContainerRow kContainers[] = {
    {"wav", "wav"},  {"wave", "wav"}, {"m4a", "ipod"}, {"mp4", "mp4"},
    {"aac", "adts"}, {"caf", "caf"},  {"aif", "aiff"}, {"aiff", "aiff"},
};

// Frames per encoder call for codecs that take any frame size (linear PCM).
constexpr int kPCMFrameSamples = 4096;
// The encoder quality scale runs from 0 to 127; FFmpeg's AAC encoder takes 0.1 to 2 as its
// variable-bit-rate quality, so the two ranges are mapped linearly.
constexpr double kMaxAudioQuality = 127.0;
constexpr double kMaxAACQualityScale = 2.0;

// The lambda takes an unsigned char because tolower is undefined for negative values, which plain
// chars of non-ASCII names can have.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

} // namespace

// The extension wins over the format: M4A gives "ipod" even when the format is PCM. An extension
// outside the table leaves the choice to the format, so PCM then goes into "caf".
const char *muxerFor(const std::string &path, const AudioFileFormat &format) {
  const std::string extension = lower(pathExtension(path));
  for (const auto &row : kContainers) {
    if (extension == row.extension) {
      return row.muxer;
    }
  }
  switch (format.formatCase) {
  case AudioFileFormat::Case::aac:
    return "ipod";
  case AudioFileFormat::Case::pcm:
    return "caf";
  case AudioFileFormat::Case::wav:
    break;
  }
  return "wav";
}

// Everything FFmpeg needs for one open file. Members are destroyed in reverse order, so the muxer
// context goes before the I/O object that its pb points to; keep `io` declared ahead of `output`.
struct EncodedFile::Session {
  IOPtr io;
  OutputPtr output;
  CodecPtr codec;
  // Owned by `output`, so it must not be freed here.
  AVStream *stream = nullptr;
  FramePtr staging;
  PacketPtr packet;
  // Both this and `filled` count frames, that is samples per channel, in the staging frame;
  // `filled` stays below `frameSize` between writes.
  int frameSize = 0;
  int filled = 0;
  int channels = 0;
  bool integer16 = false;
  // Position of the next frame in samples, which fits the codec's time base of 1 / sample rate.
  std::int64_t pts = 0;
  bool headerWritten = false;

  // Moves the packets that are ready from the encoder to the muxer. Running it after each sent
  // frame leaves the encoder free to accept the next one.
  void drain() {
    for (;;) {
      const int got = avcodec_receive_packet(codec.get(), packet.get());
      // EAGAIN means the encoder wants more input, EOF that it has been flushed to the end;
      // neither is a failure.
      if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) {
        return;
      }
      check(got);
      // The muxer may choose another stream time base when it writes the header, so timestamps in
      // samples must be converted.
      av_packet_rescale_ts(packet.get(), codec->time_base, stream->time_base);
      packet->stream_index = stream->index;
      const int written = av_interleaved_write_frame(output.get(), packet.get());
      av_packet_unref(packet.get());
      check(written);
      // The I/O object keeps its own error beside the muxer's result; testing it here stops the
      // encoding early instead of at the trailer.
      if (io->error < 0) {
        check(io->error);
      }
    }
  }
};

namespace {

// The codec that writes `settings`; refuses what the writers never produce.
AVCodecID codecFor(const AudioSettings &settings, bool bigEndianContainer) {
  if (settings.formatID == audioFormatMPEG4AAC) {
    if (settings.encoderBitRate && *settings.encoderBitRate <= 0) {
      throw Error("bit rate " + std::to_string(*settings.encoderBitRate) + " is not positive");
    }
    return AV_CODEC_ID_AAC;
  }
  if (settings.formatID == audioFormatLinearPCM) {
    // An unset depth counts as 16 bits and an unset float flag as integer.
    if (settings.linearPCMBitDepth.value_or(16) != 16 ||
        settings.linearPCMIsFloat.value_or(false)) {
      throw Error("only 16-bit integer linear PCM is written");
    }
    // AIFF stores big-endian samples whatever the settings ask for.
    const bool bigEndian = bigEndianContainer || settings.linearPCMIsBigEndian.value_or(false);
    return bigEndian ? AV_CODEC_ID_PCM_S16BE : AV_CODEC_ID_PCM_S16LE;
  }
  throw Error("unknown audio format id");
}

// Must run before avcodec_open2, which fixes these fields. The else branch can assume linear PCM
// because codecFor has already refused other format ids.
void configure(AVCodecContext &codec, const AudioSettings &settings) {
  if (settings.formatID == audioFormatMPEG4AAC) {
    codec.sample_fmt = AV_SAMPLE_FMT_FLTP;
    if (settings.encoderBitRate) {
      codec.bit_rate = *settings.encoderBitRate;
    }
    if (settings.encoderAudioQuality) {
      const double quality =
          std::clamp(static_cast<double>(*settings.encoderAudioQuality), 0.0, kMaxAudioQuality);
      // Quality 127 gives 2.0 and 64 gives about 1.008; the floor of 0.1 takes over below 6.35.
      // FFmpeg wants the value times FF_QP2LAMBDA (118), so 1.008 is stored as 119.
      const double scale = std::max(0.1, quality / kMaxAudioQuality * kMaxAACQualityScale);
      codec.flags |= AV_CODEC_FLAG_QSCALE;
      codec.global_quality = static_cast<int>(std::lround(scale * FF_QP2LAMBDA));
    }
  } else {
    codec.sample_fmt = AV_SAMPLE_FMT_S16;
  }
}

// Sets up one attempt in the order FFmpeg requires: container and I/O, encoder, stream parameters,
// header, then buffers. A throw releases the half-built session but leaves the descriptor with the
// caller, who may try again on it.
std::unique_ptr<EncodedFile::Session>
openSession(int fd, const std::string &path, const char *muxer, const AudioSettings &settings) {
  auto session = std::make_unique<EncodedFile::Session>();
  AVFormatContext *raw = nullptr;
  check(avformat_alloc_output_context2(&raw, nullptr, muxer, path.c_str()));
  session->output.reset(raw);
  session->io = makeFileIO(fd, true);
  session->output->pb = session->io.get();
  // Tells FFmpeg that pb belongs to the caller, so it does not close it with the container.
  session->output->flags |= AVFMT_FLAG_CUSTOM_IO;

  const bool aiff = std::strcmp(muxer, "aiff") == 0;
  const AVCodecID codecID = codecFor(settings, aiff);
  const AVCodec *encoder = avcodec_find_encoder(codecID);
  if (encoder == nullptr) {
    throw Error(errorText(AVERROR_ENCODER_NOT_FOUND));
  }
  // Only 1 means the codec fits. Zero is a refusal and a negative result means the container
  // cannot tell, which is refused too.
  if (avformat_query_codec(session->output->oformat, codecID, FF_COMPLIANCE_NORMAL) != 1) {
    throw Error(std::string("the ") + muxer + " container cannot hold " + encoder->name);
  }
  session->codec.reset(avcodec_alloc_context3(encoder));
  if (!session->codec) {
    throw Error(errorText(AVERROR(ENOMEM)));
  }
  AVCodecContext &codec = *session->codec;
  configure(codec, settings);
  codec.sample_rate = static_cast<int>(settings.sampleRate);
  codec.time_base = AVRational{1, codec.sample_rate};
  av_channel_layout_default(&codec.ch_layout, static_cast<int>(settings.numberOfChannels));
  // Such containers keep the codec's configuration in the file header instead of the packets, and
  // the encoder has to know that before it is opened.
  if (session->output->oformat->flags & AVFMT_GLOBALHEADER) {
    codec.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  }
  check(avcodec_open2(&codec, encoder, nullptr));

  session->stream = avformat_new_stream(session->output.get(), nullptr);
  if (session->stream == nullptr) {
    throw Error(errorText(AVERROR(ENOMEM)));
  }
  // Copied after avcodec_open2, so that the header describes what the encoder settled on.
  check(avcodec_parameters_from_context(session->stream->codecpar, &codec));
  session->stream->time_base = codec.time_base;
  check(avformat_write_header(session->output.get(), nullptr));
  session->headerWritten = true;

  session->channels = codec.ch_layout.nb_channels;
  session->integer16 = codec.sample_fmt == AV_SAMPLE_FMT_S16;
  // Linear PCM reports a frame size of 0 because it takes any length.
  session->frameSize = codec.frame_size > 0 ? codec.frame_size : kPCMFrameSamples;
  session->staging = makeFrame();
  session->staging->format = codec.sample_fmt;
  session->staging->sample_rate = codec.sample_rate;
  // Sample count, format and layout must be set before av_frame_get_buffer, which sizes the
  // buffers from them.
  session->staging->nb_samples = session->frameSize;
  check(av_channel_layout_copy(&session->staging->ch_layout, &codec.ch_layout));
  check(av_frame_get_buffer(session->staging.get(), 0));
  session->packet = makePacket();
  return session;
}

} // namespace

EncodedFile::EncodedFile(UniqueFd file, std::unique_ptr<Session> session)
    : file_(std::move(file)), session_(std::move(session)) {}

// finish() can throw, and an exception leaving a destructor would end the program. After an
// explicit finish() this call does nothing.
EncodedFile::~EncodedFile() {
  try {
    finish();
  } catch (const std::exception &) {
    // Released without finish(): the file is completed as far as it can be.
  }
}

std::unique_ptr<EncodedFile> EncodedFile::open(const std::string &path,
                                               const AudioFileFormat &format, int sampleRate,
                                               int channels) {
  silenceLogs();
  // O_EXCL makes the call fail when the path exists, so an existing file is left as it is.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    throw Error(std::strerror(errno));
  }
  UniqueFd file(fd);
  const char *muxer = muxerFor(path, format);
  std::vector<AudioSettings> attempts = {format.settings(sampleRate, channels)};
  if (auto fallback = format.fallbackSettings(sampleRate, channels)) {
    attempts.push_back(*fallback);
  }
  std::string lastError;
  for (const AudioSettings &settings : attempts) {
    try {
      // A failed first attempt may have written part of a header, so the second starts again from
      // an empty file at offset 0.
      if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
        throw Error(std::strerror(errno));
      }
      auto session = openSession(fd, path, muxer, settings);
      // The descriptor's ownership moves only once a session stands; until then the failure path
      // below still holds it.
      return std::make_unique<EncodedFile>(std::move(file), std::move(session));
    } catch (const Error &error) {
      lastError = error.what();
    }
  }
  file.close();
  ::unlink(path.c_str()); // created exclusively above, so it is ours to remove
  // Reports the last attempt's error; that of an earlier attempt is dropped.
  throw Error(lastError);
}

// Sends the first `frames` frames of the staging buffer. write() passes full frames, so only the
// one from finish() can be short, which encoders with a fixed frame size accept only as the last.
void EncodedFile::emit(int frames) {
  Session &s = *session_;
  AVFrame *frame = s.staging.get();
  frame->nb_samples = frames;
  frame->pts = s.pts;
  s.pts += frames;
  check(avcodec_send_frame(s.codec.get(), frame));
  s.drain();
  s.filled = 0;
}

// `planes` must hold one pointer per channel of the file, with at least `frames` samples behind
// each. With a frame size of 1024, a first call with 2500 frames sends two full frames and leaves
// 452 staged for the next call or finish().
void EncodedFile::write(const float *const *planes, std::int64_t frames) {
  if (finished_) {
    throw Error(errorText(AVERROR(EINVAL)));
  }
  Session &s = *session_;
  std::int64_t done = 0;
  while (done < frames) {
    if (s.filled == 0) {
      // The encoder may still hold a reference to the last frame's buffers.
      check(av_frame_make_writable(s.staging.get()));
      s.staging->nb_samples = s.frameSize;
    }
    const int take =
        static_cast<int>(std::min<std::int64_t>(frames - done, s.frameSize - s.filled));
    AVFrame *frame = s.staging.get();
    if (s.integer16) {
      // 16-bit samples are interleaved in a single plane: with 100 stereo frames staged, writing
      // goes on at index 200.
      auto *out = reinterpret_cast<std::int16_t *>(frame->data[0]) +
                  static_cast<std::ptrdiff_t>(s.filled) * s.channels;
      for (int j = 0; j < take; ++j) {
        for (int c = 0; c < s.channels; ++c) {
          *out++ = WAV::pcm16(planes[c][done + j]);
        }
      }
    } else {
      // Float samples stay planar, so `filled` is the offset in each plane. extended_data also
      // reaches the channels past the eight that data can hold.
      for (int c = 0; c < s.channels; ++c) {
        std::memcpy(reinterpret_cast<float *>(frame->extended_data[c]) + s.filled, planes[c] + done,
                    static_cast<std::size_t>(take) * sizeof(float));
      }
    }
    s.filled += take;
    done += take;
    if (s.filled == s.frameSize) {
      emit(s.filled);
    }
  }
}

void EncodedFile::finish() {
  if (finished_) {
    return;
  }
  // Set before the work, so a failed finish() is not repeated by the destructor and later writes
  // are refused.
  finished_ = true;
  Session &s = *session_;
  std::string failure;
  try {
    if (s.filled > 0) {
      emit(s.filled);
    }
    // A null frame tells the encoder that the input has ended, so the drain that follows gets the
    // packets it held back.
    check(avcodec_send_frame(s.codec.get(), nullptr));
    s.drain();
    check(av_write_trailer(s.output.get()));
    // Bytes may still sit in the I/O buffer after the trailer, so they are pushed out before the
    // error is read.
    avio_flush(s.io.get());
    check(s.io->error);
  } catch (const Error &error) {
    failure = error.what();
  }
  // Released before the descriptor is closed, because the session's I/O object works on it.
  session_.reset();
  // close() can report a late write failure; it counts only when nothing failed earlier, so the
  // first cause is the one thrown.
  if (file_.close() != 0 && failure.empty()) {
    failure = std::strerror(errno);
  }
  if (!failure.empty()) {
    throw Error(failure);
  }
}

} // namespace vkl::ffmpeg
