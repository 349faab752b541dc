/*
 * Writes small video and audio files with content that can be recognised, and decodes files to
 * read that content back. Each video frame carries its index as black and white stripes, and each
 * second of sound has its own pitch, so a reader can tell which part of the source a decoded piece
 * came from. Muxer owns the encoders and the output file; streams must be added before it is
 * opened, because the header describes them, and encoders must be flushed before the trailer. The
 * reading side shares Input, which picks a stream by type and passes over cover art.
 */
#include "AudioFixtures/Media.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace vkl::fixtures {

namespace {

// Number of stripes in a painted frame, so indices repeat after 256 frames: frame 256 looks like
// frame 0.
constexpr int kIndexBits = 8;
constexpr float kToneAmplitude = 0.5f;

// Turns a negative FFmpeg return code into an exception that carries the library's own message.
// Zero and positive codes pass.
void check(int code, const char *what) {
  if (code < 0) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    throw std::runtime_error(std::string(what) + ": " + text);
  }
}

// Gives the extension without its dot, so "a/Clip.MP3" becomes "mp3"; a path without one gives an
// empty string.
std::string lowerExtension(const std::string &path) {
  std::string ext = std::filesystem::path(path).extension().string();
  if (!ext.empty()) {
    ext.erase(0, 1);
  }
  // The unsigned char parameter matters, since tolower is undefined for negative char values.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

// Owns the output context, one reused packet and the encoder contexts handed to add(). The calls
// go add() for each stream, open(), send() as often as needed, then finish(). An encoder's
// position in `encoders` is the index that callers use.
struct Muxer {
  AVFormatContext *output = nullptr;
  AVPacket *packet = av_packet_alloc();
  struct Encoder {
    AVCodecContext *codec = nullptr;
    AVStream *stream = nullptr;
  };
  std::vector<Encoder> encoders;

  explicit Muxer(const std::string &path) {
    av_log_set_level(AV_LOG_QUIET);
    check(avformat_alloc_output_context2(&output, nullptr, nullptr, path.c_str()), "output");
  }
  // Frees the encoders and closes the file whether or not writing got to the trailer. The file has
  // to be closed while the output context still exists, because `pb` is one of its fields.
  ~Muxer() {
    for (Encoder &e : encoders) {
      avcodec_free_context(&e.codec);
    }
    if (output != nullptr) {
      avio_closep(&output->pb);
      avformat_free_context(output);
    }
    av_packet_free(&packet);
  }

  int add(AVCodecContext *codec, const AVCodec *encoder, AVDictionary **options) {
    // Some containers, MP4 among them, keep codec headers in the file header and not in the
    // packets. The encoder must know this before it is opened.
    if (output->oformat->flags & AVFMT_GLOBALHEADER) {
      codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    check(avcodec_open2(codec, encoder, options), "open encoder");
    AVStream *stream = avformat_new_stream(output, nullptr);
    // Copied after the encoder is opened, since opening fills in details such as the extra data
    // that the container header needs.
    check(avcodec_parameters_from_context(stream->codecpar, codec), "parameters");
    stream->time_base = codec->time_base;
    // From here on the Muxer frees the codec context.
    encoders.push_back({codec, stream});
    return static_cast<int>(encoders.size()) - 1;
  }

  void open(const std::string &path) {
    check(avio_open(&output->pb, path.c_str(), AVIO_FLAG_WRITE), "open file");
    check(avformat_write_header(output, nullptr), "header");
  }

  // Encodes one frame and writes each packet that is ready. An encoder may hold frames back, so a
  // call can write no packet or several. A null frame flushes the encoder, after which it accepts
  // no more frames.
  void send(int which, AVFrame *frame) {
    Encoder &e = encoders[which];
    check(avcodec_send_frame(e.codec, frame), "encode");
    while (avcodec_receive_packet(e.codec, packet) == 0) {
      // The muxer may replace the stream's time base when it writes the header, so timestamps are
      // converted from the encoder's units to the stream's current ones.
      av_packet_rescale_ts(packet, e.codec->time_base, e.stream->time_base);
      packet->stream_index = e.stream->index;
      // Takes over the packet's data and leaves the packet blank, which is why the same one can be
      // filled again.
      check(av_interleaved_write_frame(output, packet), "write packet");
    }
  }

  void finish() {
    // Encoders still hold delayed packets here; a trailer written first would leave them out of
    // the file.
    for (int i = 0; i < static_cast<int>(encoders.size()); ++i) {
      send(i, nullptr);
    }
    check(av_write_trailer(output), "trailer");
  }
};

// Expects the extension in lower case without a dot. Names not listed, such as m4a or an empty
// one, get AAC.
AVCodecID audioCodecFor(const std::string &ext) {
  if (ext == "wav" || ext == "caf") {
    return AV_CODEC_ID_PCM_S16LE;
  }
  if (ext == "aiff" || ext == "aif") {
    return AV_CODEC_ID_PCM_S16BE;
  }
  if (ext == "mp3") {
    return AV_CODEC_ID_MP3;
  }
  if (ext == "flac") {
    return AV_CODEC_ID_FLAC;
  }
  if (ext == "ogg") {
    return AV_CODEC_ID_VORBIS;
  }
  return AV_CODEC_ID_AAC;
}

// A mono tone writer for any of the encoders above: it fills frames in the codec's own sample
// type (mono planar and packed share one layout).
class ToneTrack {
public:
  ToneTrack(Muxer &muxer, AVCodecID id, int sampleRate) : muxer_(muxer), rate_(sampleRate) {
    const AVCodec *encoder = avcodec_find_encoder(id);
    if (encoder == nullptr) {
      throw std::runtime_error("no audio encoder");
    }
    AVCodecContext *codec = avcodec_alloc_context3(encoder);
    // Takes the first sample format the encoder lists, and writeUntil() then converts to that
    // type.
    codec->sample_fmt =
        encoder->sample_fmts != nullptr ? encoder->sample_fmts[0] : AV_SAMPLE_FMT_S16;
    codec->sample_rate = sampleRate;
    codec->bit_rate = 96000;
    // One tick per sample, so a frame's timestamp is simply the number of samples before it.
    codec->time_base = AVRational{1, sampleRate};
    av_channel_layout_default(&codec->ch_layout, 1);
    index_ = muxer.add(codec, encoder, nullptr);
    // PCM encoders report a frame size of 0 because they take any length; they get blocks of 1024.
    frameSize_ = codec->frame_size > 0 ? codec->frame_size : 1024;
  }

  std::int64_t written() const { return written_; }

  // Encodes the tone up to `untilSample` in whole encoder frames; `last` writes the short rest.
  void writeUntil(std::int64_t untilSample, bool last) {
    AVCodecContext *codec = muxer_.encoders[index_].codec;
    // Without `last`, a frame is written only if it fits whole. With 1024-sample frames and a
    // target of 1600, the first call writes 1024 and leaves 576 for later; with `last` those 576
    // go out as a short frame. Short frames must come last, as encoders with a fixed frame size
    // accept just one at the end.
    while (written_ + (last ? 0 : frameSize_ - 1) < untilSample) {
      const int n = static_cast<int>(std::min<std::int64_t>(frameSize_, untilSample - written_));
      AVFrame *frame = av_frame_alloc();
      frame->format = codec->sample_fmt;
      frame->sample_rate = rate_;
      frame->nb_samples = n;
      av_channel_layout_default(&frame->ch_layout, 1);
      check(av_frame_get_buffer(frame, 0), "audio frame");
      const AVSampleFormat type = av_get_packed_sample_fmt(codec->sample_fmt);
      for (int i = 0; i < n; ++i) {
        const std::int64_t at = written_ + i;
        // Integer division gives the second the sample lies in: at 48000 Hz, sample 47999 gets 400
        // Hz and sample 48000 gets 550 Hz.
        const double hz = fixtureToneHz(static_cast<int>(at / rate_));
        // Phase is added up rather than computed from time, so the wave stays continuous where the
        // pitch changes and no click appears.
        phase_ += 2 * M_PI * hz / rate_;
        const float v = kToneAmplitude * static_cast<float>(std::sin(phase_));
        if (type == AV_SAMPLE_FMT_FLT) {
          reinterpret_cast<float *>(frame->data[0])[i] = v;
        } else if (type == AV_SAMPLE_FMT_S32) {
          // Scaled in double, because float can't represent 2147483647 exactly.
          reinterpret_cast<std::int32_t *>(frame->data[0])[i] =
              static_cast<std::int32_t>(v * 2147483647.0);
        } else {
          reinterpret_cast<std::int16_t *>(frame->data[0])[i] =
              static_cast<std::int16_t>(v * 32767.0f);
        }
      }
      frame->pts = written_;
      written_ += n;
      muxer_.send(index_, frame);
      av_frame_free(&frame);
    }
  }

private:
  Muxer &muxer_;
  int rate_;
  int index_ = 0;
  int frameSize_ = 1024;
  std::int64_t written_ = 0;
  double phase_ = 0;
};

// Draws the low eight bits of the index as vertical stripes, highest bit at the left. At width 320
// each stripe is 40 pixels wide, and index 5 (00000101) lights the sixth and eighth. readIndex()
// relies on this layout.
void paint(AVFrame *frame, int index) {
  for (int y = 0; y < frame->height; ++y) {
    std::uint8_t *row = frame->data[0] + y * frame->linesize[0];
    for (int x = 0; x < frame->width; ++x) {
      const int bit = x * kIndexBits / frame->width;
      // 235 and 16 are white and black in limited-range video.
      row[x] = ((index >> (kIndexBits - 1 - bit)) & 1) ? 235 : 16;
    }
  }
  // A chroma value of 128 means no colour; in 4:2:0 both chroma planes have half the width and
  // height.
  for (int plane = 1; plane < 3; ++plane) {
    for (int y = 0; y < frame->height / 2; ++y) {
      std::memset(frame->data[plane] + y * frame->linesize[plane], 128,
                  static_cast<std::size_t>(frame->width / 2));
    }
  }
}

// Fills the frame with one grey level. Rows are set one at a time because linesize may be larger
// than the width.
void paintPlain(AVFrame *frame, int luma) {
  for (int y = 0; y < frame->height; ++y) {
    std::memset(frame->data[0] + y * frame->linesize[0], luma,
                static_cast<std::size_t>(frame->width));
  }
  for (int plane = 1; plane < 3; ++plane) {
    for (int y = 0; y < frame->height / 2; ++y) {
      std::memset(frame->data[plane] + y * frame->linesize[plane], 128,
                  static_cast<std::size_t>(frame->width / 2));
    }
  }
}

// Reverses paint() by sampling one pixel per stripe along the middle row, which gives an index
// from 0 to 255.
int readIndex(const AVFrame *frame) {
  int index = 0;
  for (int bit = 0; bit < kIndexBits; ++bit) {
    // Picks the centre of each stripe, away from edges that compression blurs. At width 320, bit 0
    // reads x = 20 and bit 7 reads x = 300.
    const int x = (2 * bit + 1) * frame->width / (2 * kIndexBits);
    const int y = frame->height / 2;
    const int luma = frame->data[0][y * frame->linesize[0] + x];
    // The threshold lies between the painted 16 and 235, so moderate coding error doesn't flip a
    // bit.
    index = index * 2 + (luma > 128 ? 1 : 0);
  }
  return index;
}

// Adds the picture stream but sends no picture, since packets can't be written before the header.
// sendCoverPicture() does that after open().
void writeCoverArt(Muxer &muxer) {
  const AVCodec *encoder = avcodec_find_encoder(AV_CODEC_ID_PNG);
  AVCodecContext *codec = avcodec_alloc_context3(encoder);
  codec->width = 16;
  codec->height = 16;
  codec->pix_fmt = AV_PIX_FMT_RGB24;
  codec->time_base = AVRational{1, 1};
  const int index = muxer.add(codec, encoder, nullptr);
  // Must be set before the header is written. The same flag makes Input::stream() skip this stream
  // when a video stream is wanted.
  muxer.encoders[index].stream->disposition = AV_DISPOSITION_ATTACHED_PIC;
}

// Encodes a single grey picture and flushes its encoder at once, so the encoder can't be used or
// flushed again. Its timestamp of 0 is the same in any time base and needs no rescaling.
void sendCoverPicture(Muxer &muxer, int index) {
  AVCodecContext *codec = muxer.encoders[index].codec;
  AVFrame *frame = av_frame_alloc();
  frame->format = AV_PIX_FMT_RGB24;
  frame->width = 16;
  frame->height = 16;
  check(av_frame_get_buffer(frame, 0), "picture");
  for (int y = 0; y < 16; ++y) {
    // 48 bytes are 16 pixels of three bytes each.
    std::memset(frame->data[0] + y * frame->linesize[0], 200, 48);
  }
  frame->pts = 0;
  check(avcodec_send_frame(codec, frame), "encode picture");
  check(avcodec_send_frame(codec, nullptr), "flush picture");
  while (avcodec_receive_packet(codec, muxer.packet) == 0) {
    muxer.packet->stream_index = muxer.encoders[index].stream->index;
    muxer.packet->flags |= AV_PKT_FLAG_KEY;
    check(av_interleaved_write_frame(muxer.output, muxer.packet), "write picture");
  }
  av_frame_free(&frame);
}

struct Input {
  AVFormatContext *format = nullptr;
  explicit Input(const std::string &path) {
    av_log_set_level(AV_LOG_QUIET);
    check(avformat_open_input(&format, path.c_str(), nullptr, nullptr), "open");
    check(avformat_find_stream_info(format, nullptr), "stream info");
  }
  ~Input() { avformat_close_input(&format); }

  // Finds the first stream of the type, or -1. Cover art counts as video in FFmpeg, so without the
  // disposition test an audio file with a picture would seem to contain video.
  int stream(AVMediaType type) const {
    for (unsigned i = 0; i < format->nb_streams; ++i) {
      const AVStream *s = format->streams[i];
      if (s->codecpar->codec_type == type && !(s->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }
};

// Decodes every frame of one stream, handing each to `take`.
template <typename Take> void decodeStream(const std::string &path, AVMediaType type, Take take) {
  Input input(path);
  const int index = input.stream(type);
  if (index < 0) {
    throw std::runtime_error("no such stream in " + path);
  }
  const AVStream *stream = input.format->streams[index];
  const AVCodec *decoder = avcodec_find_decoder(stream->codecpar->codec_id);
  AVCodecContext *codec = avcodec_alloc_context3(decoder);
  avcodec_parameters_to_context(codec, stream->codecpar);
  // Tells the decoder the units of the packet timestamps it is given.
  codec->pkt_timebase = stream->time_base;
  check(avcodec_open2(codec, decoder, nullptr), "open decoder");
  AVPacket *packet = av_packet_alloc();
  AVFrame *frame = av_frame_alloc();
  // One packet may produce no frame or several, so frames are taken until the decoder has none
  // ready. Each is released right after `take`, which must copy what it wants to keep.
  auto drain = [&] {
    while (avcodec_receive_frame(codec, frame) == 0) {
      take(codec, frame);
      av_frame_unref(frame);
    }
  };
  while (av_read_frame(input.format, packet) >= 0) {
    if (packet->stream_index == index) {
      avcodec_send_packet(codec, packet);
      drain();
    }
    av_packet_unref(packet);
  }
  // A null packet marks the end of input and releases frames the decoder still holds, for example
  // for reordering. Without it the last frames would be lost.
  avcodec_send_packet(codec, nullptr);
  drain();
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&codec);
}

} // namespace

// Gives each second its own pitch: 400 Hz for second 0, 550 for second 1, 850 for second 3.
double fixtureToneHz(int second) { return 400.0 + 150.0 * second; }

void writeTestVideo(const std::string &path, const VideoFixture &video) {
  Muxer muxer(path);
  const AVCodec *h264 = avcodec_find_encoder_by_name("libx264");
  if (h264 == nullptr) {
    throw std::runtime_error("no libx264");
  }
  AVCodecContext *codec = avcodec_alloc_context3(h264);
  codec->width = video.width;
  codec->height = video.height;
  codec->pix_fmt = AV_PIX_FMT_YUV420P;
  // One tick per frame, so the frame number serves as its timestamp.
  codec->time_base = AVRational{1, video.framesPerSecond};
  codec->framerate = AVRational{video.framesPerSecond, 1};
  // Equal maximum and minimum distances, with scene cut detection off below, put keyframes at
  // exact multiples: an interval of 60 gives frames 0, 60 and 120. Closed groups keep frames from
  // referring across a keyframe.
  codec->gop_size = video.keyframeInterval;
  codec->keyint_min = video.keyframeInterval;
  codec->max_b_frames = video.bFrames ? 2 : 0;
  AVDictionary *options = nullptr;
  av_dict_set(&options, "preset", "veryfast", 0);
  av_dict_set(&options, "x264-params", "scenecut=0:open-gop=0", 0);
  av_dict_set(&options, "bf", video.bFrames ? "2" : "0", 0);
  const int videoIndex = muxer.add(codec, h264, &options);
  // Opening the encoder leaves options it didn't recognise in the dictionary, so it still has to
  // be freed.
  av_dict_free(&options);
  if (video.rotationDegrees != 0) {
    // The rotation is stored as a 3x3 matrix of 32-bit integers beside the stream, while the
    // pixels stay unrotated. It has to be attached before the header is written.
    auto *matrix = reinterpret_cast<std::int32_t *>(av_stream_new_side_data(
        muxer.encoders[videoIndex].stream, AV_PKT_DATA_DISPLAYMATRIX, sizeof(std::int32_t) * 9));
    av_display_rotation_set(matrix, video.rotationDegrees);
  }
  std::optional<ToneTrack> tone;
  if (video.sound) {
    // Adds the sound stream, so this too must come before open().
    tone.emplace(muxer, AV_CODEC_ID_AAC, video.sampleRate);
  }
  muxer.open(path);

  AVFrame *frame = av_frame_alloc();
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = video.width;
  frame->height = video.height;
  check(av_frame_get_buffer(frame, 0), "video frame");
  const int count = static_cast<int>(std::lround(video.seconds * video.framesPerSecond));
  for (int i = 0; i < count; ++i) {
    // The encoder may still hold a reference to the buffer of the previous frame. This makes a
    // private copy when needed, so painting doesn't change a frame waiting to be encoded.
    check(av_frame_make_writable(frame), "video frame");
    if (video.plainLuma) {
      paintPlain(frame, *video.plainLuma);
    } else {
      paint(frame, i);
    }
    frame->pts = i;
    muxer.send(videoIndex, frame);
    if (tone) {
      // Keeps the sound level with the picture, less than one encoder frame behind. At 48000 Hz
      // and 30 frames per second the target after frame 0 is 1600 samples and after frame 1 it is
      // 3200. Computing it from the frame number each time keeps rounding from adding up.
      tone->writeUntil(static_cast<std::int64_t>(i + 1) * video.sampleRate / video.framesPerSecond,
                       i + 1 == count);
    }
  }
  av_frame_free(&frame);
  muxer.finish();
}

void writeTestAudio(const std::string &path, double seconds, int sampleRate, bool coverArt) {
  Muxer muxer(path);
  // The tone must be added first: the code below counts on sound being stream 0 and the cover
  // stream 1.
  ToneTrack tone(muxer, audioCodecFor(lowerExtension(path)), sampleRate);
  if (coverArt) {
    writeCoverArt(muxer);
  }
  muxer.open(path);
  if (coverArt) {
    sendCoverPicture(muxer, 1);
  }
  tone.writeUntil(std::llround(seconds * sampleRate), true);
  // Flushes the sound encoder alone. Muxer::finish() would flush the picture encoder a second
  // time, which FFmpeg answers with an error and check() would throw.
  check(avcodec_send_frame(muxer.encoders[0].codec, nullptr), "flush");
  while (avcodec_receive_packet(muxer.encoders[0].codec, muxer.packet) == 0) {
    av_packet_rescale_ts(muxer.packet, muxer.encoders[0].codec->time_base,
                         muxer.encoders[0].stream->time_base);
    muxer.packet->stream_index = muxer.encoders[0].stream->index;
    check(av_interleaved_write_frame(muxer.output, muxer.packet), "write packet");
  }
  check(av_write_trailer(muxer.output), "trailer");
}

// Returns indices in the order frames leave the decoder, which is display order even with
// B-frames. Values wrap at 256.
std::vector<int> paintedFrameIndices(const std::string &path) {
  std::vector<int> indices;
  decodeStream(path, AVMEDIA_TYPE_VIDEO,
               [&](AVCodecContext *, AVFrame *frame) { indices.push_back(readIndex(frame)); });
  return indices;
}

// Keeps the first channel as floats. Planar formats hold it alone in the first plane, while packed
// ones interleave channels, so in packed stereo sample i sits at 2 * i.
DecodedSound decodeSound(const std::string &path) {
  DecodedSound sound;
  decodeStream(path, AVMEDIA_TYPE_AUDIO, [&](AVCodecContext *codec, AVFrame *frame) {
    sound.sampleRate = codec->sample_rate;
    const AVSampleFormat type =
        av_get_packed_sample_fmt(static_cast<AVSampleFormat>(frame->format));
    const bool planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(frame->format));
    const int stride = planar ? 1 : frame->ch_layout.nb_channels;
    for (int i = 0; i < frame->nb_samples; ++i) {
      const int at = i * stride;
      float v = 0;
      if (type == AV_SAMPLE_FMT_FLT) {
        v = reinterpret_cast<const float *>(frame->data[0])[at];
      } else if (type == AV_SAMPLE_FMT_S16) {
        // Dividing by 32768 maps the lowest value, -32768, to exactly -1.
        v = reinterpret_cast<const std::int16_t *>(frame->data[0])[at] / 32768.0f;
      } else if (type == AV_SAMPLE_FMT_S32) {
        v = static_cast<float>(reinterpret_cast<const std::int32_t *>(frame->data[0])[at] /
                               2147483648.0);
      } else {
        throw std::runtime_error("unexpected sample format");
      }
      sound.samples.push_back(v);
    }
  });
  return sound;
}

// Runs a Goertzel filter for each candidate over the chosen time range and returns the strongest.
// Ties, including an empty range where each power is 0, go to the earlier candidate; an empty list
// gives 0.
double strongestTone(const DecodedSound &sound, double fromSeconds, double toSeconds,
                     const std::vector<double> &candidatesHz) {
  const auto from = static_cast<std::size_t>(std::max(0.0, fromSeconds * sound.sampleRate));
  // The end is cut to the samples present, so a range may reach past the end of the sound.
  const auto to =
      std::min(sound.samples.size(), static_cast<std::size_t>(toSeconds * sound.sampleRate));
  double best = 0;
  double bestPower = -1;
  for (double hz : candidatesHz) {
    const double w = 2 * M_PI * hz / sound.sampleRate;
    double s1 = 0, s2 = 0;
    for (std::size_t i = from; i < to; ++i) {
      const double s0 = sound.samples[i] + 2 * std::cos(w) * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
    if (power > bestPower) {
      bestPower = power;
      best = hz;
    }
  }
  return best;
}

// Hashes each packet's payload in file order without decoding, so two files can be compared for
// copied, not re-encoded, packets. Timestamps don't enter the hash. A missing stream gives an
// empty list, since no packet has index -1.
std::vector<std::uint64_t> packetDigests(const std::string &path, int mediaType) {
  Input input(path);
  const int index = input.stream(static_cast<AVMediaType>(mediaType));
  std::vector<std::uint64_t> digests;
  AVPacket *packet = av_packet_alloc();
  while (av_read_frame(input.format, packet) >= 0) {
    if (packet->stream_index == index) {
      std::uint64_t h = 1469598103934665603ull; // FNV-1a
      for (int i = 0; i < packet->size; ++i) {
        h = (h ^ packet->data[i]) * 1099511628211ull;
      }
      digests.push_back(h);
    }
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  return digests;
}

} // namespace vkl::fixtures
