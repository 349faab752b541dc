/*
 * Writes small MP4 fixtures through libavcodec and libavformat, and reads back the properties of a
 * file's audio stream. A write goes through one Writer in a fixed order: allocate the output, open
 * the encoders and add their streams, open the file and write its header, send frames, flush each
 * encoder, write the trailer. Errors become exceptions through check(), and the Writer's
 * destructor then releases the contexts it holds.
 */
#include "AudioFixtures/Media.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace vkl::fixtures {

namespace {

constexpr int kVideoSide = 64;
constexpr int kVideoFramesPerSecond = 10;

// FFmpeg reports failure as a negative code; zero and positive results pass, and `what` names the
// failed step in the message.
void check(int code, const char *what) {
  if (code < 0) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    throw std::runtime_error(std::string(what) + ": " + text);
  }
}

struct Writer {
  AVFormatContext *output = nullptr;
  AVCodecContext *video = nullptr;
  AVCodecContext *audio = nullptr;
  AVStream *videoStream = nullptr;
  AVStream *audioStream = nullptr;
  AVPacket *packet = av_packet_alloc();

  // Also runs when setup stopped halfway, since the free functions accept pointers that are still
  // null. The file is closed before its context is freed because `pb` is a field of that context.
  ~Writer() {
    avcodec_free_context(&video);
    avcodec_free_context(&audio);
    if (output != nullptr) {
      avio_closep(&output->pb);
      avformat_free_context(output);
    }
    av_packet_free(&packet);
  }

  // Takes packets until the encoder wants more input or has ended. Times go from the encoder's
  // ticks to the stream's, which the muxer may have changed while writing the header. The write
  // takes over the packet's data and leaves the packet blank for the next round.
  void drain(AVCodecContext *codec, AVStream *stream) {
    while (avcodec_receive_packet(codec, packet) == 0) {
      av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
      packet->stream_index = stream->index;
      check(av_interleaved_write_frame(output, packet), "write packet");
    }
  }

  // A null frame tells the encoder that input has ended, so the drain then yields the packets it
  // still held back.
  void send(AVCodecContext *codec, AVStream *stream, AVFrame *frame) {
    check(avcodec_send_frame(codec, frame), "encode");
    drain(codec, stream);
  }
};

void openVideo(Writer &w) {
  const AVCodec *encoder = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
  w.video = avcodec_alloc_context3(encoder);
  w.video->width = kVideoSide;
  w.video->height = kVideoSide;
  w.video->pix_fmt = AV_PIX_FMT_YUV420P;
  w.video->time_base = AVRational{1, kVideoFramesPerSecond};
  w.video->framerate = AVRational{kVideoFramesPerSecond, 1};
  w.video->gop_size = kVideoFramesPerSecond;
  // MP4 keeps the codec's setup data in the file header, so the flag must be set before the
  // encoder opens and produces that data.
  if (w.output->oformat->flags & AVFMT_GLOBALHEADER) {
    w.video->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  }
  check(avcodec_open2(w.video, encoder, nullptr), "open video encoder");
  w.videoStream = avformat_new_stream(w.output, nullptr);
  check(avcodec_parameters_from_context(w.videoStream->codecpar, w.video), "video parameters");
  w.videoStream->time_base = w.video->time_base;
}

void writeVideoFrames(Writer &w, double seconds) {
  AVFrame *frame = av_frame_alloc();
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = kVideoSide;
  frame->height = kVideoSide;
  check(av_frame_get_buffer(frame, 0), "video frame");
  // Part frames are dropped, but one frame is always written: 2.55 seconds give 25 frames, 0.05
  // seconds give 1.
  const int count = std::max(1, static_cast<int>(seconds * kVideoFramesPerSecond));
  for (int i = 0; i < count; ++i) {
    // The encoder may still hold a reference to the last picture; this gives the frame a buffer of
    // its own before it is painted over.
    check(av_frame_make_writable(frame), "video frame");
    for (int plane = 0; plane < 3; ++plane) {
      const int height = plane == 0 ? kVideoSide : kVideoSide / 2;
      for (int y = 0; y < height; ++y) {
        // Each plane is one flat value that moves by 8 a frame: frame 3 has 24, 64 and 104. The
        // mask wraps it, so luma is 0 again at frame 32.
        std::memset(frame->data[plane] + y * frame->linesize[plane], (i * 8 + plane * 40) & 0xFF,
                    static_cast<std::size_t>(frame->linesize[plane]));
      }
    }
    frame->pts = i;
    w.send(w.video, w.videoStream, frame);
  }
  av_frame_free(&frame);
  w.send(w.video, w.videoStream, nullptr);
}

void startFile(Writer &w, const std::string &path) {
  check(avformat_alloc_output_context2(&w.output, nullptr, "mp4", path.c_str()), "output");
}

// Call it after the streams are added and their parameters set, as the header describes them.
void openFile(Writer &w, const std::string &path) {
  check(avio_open(&w.output->pb, path.c_str(), AVIO_FLAG_WRITE), "open file");
  check(avformat_write_header(w.output, nullptr), "header");
}

} // namespace

AudioProbe probeAudio(const std::string &path) {
  AVFormatContext *input = nullptr;
  check(avformat_open_input(&input, path.c_str(), nullptr, nullptr), "open");
  AudioProbe probe;
  const int info = avformat_find_stream_info(input, nullptr);
  const int stream = av_find_best_stream(input, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  // Both results are tested together so that one branch closes the input before throwing.
  if (info < 0 || stream < 0) {
    avformat_close_input(&input);
    throw std::runtime_error("no audio stream in " + path);
  }
  const AVCodecParameters *p = input->streams[stream]->codecpar;
  probe.container = input->iformat->name;
  probe.codec = avcodec_get_name(p->codec_id);
  probe.sampleRate = p->sample_rate;
  probe.channels = p->ch_layout.nb_channels;
  probe.bitRate = p->bit_rate;
  probe.hasVideo = av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0) >= 0;
  avformat_close_input(&input);
  return probe;
}

void writeVideoWithAudio(const std::string &path, const std::vector<float> &mono, int sampleRate) {
  av_log_set_level(AV_LOG_QUIET);
  Writer w;
  startFile(w, path);
  openVideo(w);
  const AVCodec *encoder = avcodec_find_encoder(AV_CODEC_ID_AAC);
  w.audio = avcodec_alloc_context3(encoder);
  w.audio->sample_fmt = AV_SAMPLE_FMT_FLTP;
  w.audio->sample_rate = sampleRate;
  w.audio->bit_rate = 96000;
  w.audio->time_base = AVRational{1, sampleRate};
  av_channel_layout_default(&w.audio->ch_layout, 1);
  if (w.output->oformat->flags & AVFMT_GLOBALHEADER) {
    w.audio->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  }
  check(avcodec_open2(w.audio, encoder, nullptr), "open audio encoder");
  w.audioStream = avformat_new_stream(w.output, nullptr);
  check(avcodec_parameters_from_context(w.audioStream->codecpar, w.audio), "audio parameters");
  w.audioStream->time_base = w.audio->time_base;
  openFile(w, path);

  writeVideoFrames(w, static_cast<double>(mono.size()) / sampleRate);
  AVFrame *frame = av_frame_alloc();
  frame->format = AV_SAMPLE_FMT_FLTP;
  frame->sample_rate = sampleRate;
  av_channel_layout_default(&frame->ch_layout, 1);
  const int frameSize = w.audio->frame_size;
  // The encoder takes frame_size samples at a time and only the last frame may be shorter: with
  // 1024, a signal of 2500 samples goes in as 1024, 1024 and 452. The time base is one sample, so
  // the offset `at` serves as the timestamp.
  for (std::size_t at = 0; at < mono.size(); at += static_cast<std::size_t>(frameSize)) {
    const int n = static_cast<int>(std::min<std::size_t>(frameSize, mono.size() - at));
    frame->nb_samples = n;
    check(av_frame_get_buffer(frame, 0), "audio frame");
    std::memcpy(frame->data[0], mono.data() + at, static_cast<std::size_t>(n) * sizeof(float));
    frame->pts = static_cast<std::int64_t>(at);
    w.send(w.audio, w.audioStream, frame);
    // Unref drops the buffer, which the encoder may still be using, and resets the frame's fields,
    // so format, rate and layout are set again for the next buffer.
    av_frame_unref(frame);
    frame->format = AV_SAMPLE_FMT_FLTP;
    frame->sample_rate = sampleRate;
    av_channel_layout_default(&frame->ch_layout, 1);
  }
  av_frame_free(&frame);
  // The flush must come before the trailer, after which no packet can be written.
  w.send(w.audio, w.audioStream, nullptr);
  check(av_write_trailer(w.output), "trailer");
}

void writeVideoOnly(const std::string &path, double seconds) {
  av_log_set_level(AV_LOG_QUIET);
  Writer w;
  startFile(w, path);
  openVideo(w);
  openFile(w, path);
  writeVideoFrames(w, seconds);
  check(av_write_trailer(w.output), "trailer");
}

} // namespace vkl::fixtures
