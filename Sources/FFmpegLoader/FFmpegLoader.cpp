// Definitions of the FFmpeg functions the audio layer calls, with the signatures of FFmpeg's own
// headers. Each forwards to the function of that name in its library, opened on the first call
// of any function from it: a program that never touches media starts without loading FFmpeg and
// the forty-odd libraries it brings.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <dlfcn.h>

#include <array>
#include <mutex>
#include <stdexcept>
#include <string>

namespace {

enum class Library { avutil, avcodec, avformat, swresample };

constexpr std::array<const char *, 4> kNames = {VKL_AVUTIL_SONAME, VKL_AVCODEC_SONAME,
                                                VKL_AVFORMAT_SONAME, VKL_SWRESAMPLE_SONAME};

// Each library is opened once for the life of the process; a failure is reported to every caller.
void *handle(Library library) {
  static std::array<void *, 4> handles{};
  static std::array<std::once_flag, 4> opened;
  const auto index = static_cast<std::size_t>(library);
  std::call_once(opened[index], [index] {
    handles[index] = ::dlopen(kNames[index], RTLD_NOW | RTLD_LOCAL);
  });
  if (handles[index] == nullptr)
    throw std::runtime_error(std::string("cannot load ") + kNames[index] +
                             ", which reading and writing media needs");
  return handles[index];
}

void *symbol(Library library, const char *name) {
  void *found = ::dlsym(handle(library), name);
  if (found == nullptr)
    throw std::runtime_error(std::string(kNames[static_cast<std::size_t>(library)]) + " has no " +
                             name);
  return found;
}

} // namespace

extern "C" {

int av_channel_layout_compare(const AVChannelLayout *chl, const AVChannelLayout *chl1) {
  static const auto real = reinterpret_cast<decltype(&av_channel_layout_compare)>(symbol(Library::avutil, "av_channel_layout_compare"));
  return real(chl, chl1);
}

int av_channel_layout_copy(AVChannelLayout *dst, const AVChannelLayout *src) {
  static const auto real = reinterpret_cast<decltype(&av_channel_layout_copy)>(symbol(Library::avutil, "av_channel_layout_copy"));
  return real(dst, src);
}

void av_channel_layout_default(AVChannelLayout *ch_layout, int nb_channels) {
  static const auto real = reinterpret_cast<decltype(&av_channel_layout_default)>(symbol(Library::avutil, "av_channel_layout_default"));
  return real(ch_layout, nb_channels);
}

void av_channel_layout_uninit(AVChannelLayout *channel_layout) {
  static const auto real = reinterpret_cast<decltype(&av_channel_layout_uninit)>(symbol(Library::avutil, "av_channel_layout_uninit"));
  return real(channel_layout);
}

void av_dict_free(AVDictionary **m) {
  static const auto real = reinterpret_cast<decltype(&av_dict_free)>(symbol(Library::avutil, "av_dict_free"));
  return real(m);
}

int av_dict_set(AVDictionary **pm, const char *key, const char *value, int flags) {
  static const auto real = reinterpret_cast<decltype(&av_dict_set)>(symbol(Library::avutil, "av_dict_set"));
  return real(pm, key, value, flags);
}

int av_find_best_stream(AVFormatContext *ic, enum AVMediaType type, int wanted_stream_nb, int related_stream, const AVCodec **decoder_ret, int flags) {
  static const auto real = reinterpret_cast<decltype(&av_find_best_stream)>(symbol(Library::avformat, "av_find_best_stream"));
  return real(ic, type, wanted_stream_nb, related_stream, decoder_ret, flags);
}

AVFrame * av_frame_alloc(void) {
  static const auto real = reinterpret_cast<decltype(&av_frame_alloc)>(symbol(Library::avutil, "av_frame_alloc"));
  return real();
}

void av_frame_free(AVFrame **frame) {
  static const auto real = reinterpret_cast<decltype(&av_frame_free)>(symbol(Library::avutil, "av_frame_free"));
  return real(frame);
}

int av_frame_get_buffer(AVFrame *frame, int align) {
  static const auto real = reinterpret_cast<decltype(&av_frame_get_buffer)>(symbol(Library::avutil, "av_frame_get_buffer"));
  return real(frame, align);
}

int av_frame_make_writable(AVFrame *frame) {
  static const auto real = reinterpret_cast<decltype(&av_frame_make_writable)>(symbol(Library::avutil, "av_frame_make_writable"));
  return real(frame);
}

void av_frame_unref(AVFrame *frame) {
  static const auto real = reinterpret_cast<decltype(&av_frame_unref)>(symbol(Library::avutil, "av_frame_unref"));
  return real(frame);
}

void av_free(void *ptr) {
  static const auto real = reinterpret_cast<decltype(&av_free)>(symbol(Library::avutil, "av_free"));
  return real(ptr);
}

void av_freep(void *ptr) {
  static const auto real = reinterpret_cast<decltype(&av_freep)>(symbol(Library::avutil, "av_freep"));
  return real(ptr);
}

const char * av_get_sample_fmt_name(enum AVSampleFormat sample_fmt) {
  static const auto real = reinterpret_cast<decltype(&av_get_sample_fmt_name)>(symbol(Library::avutil, "av_get_sample_fmt_name"));
  return real(sample_fmt);
}

int av_interleaved_write_frame(AVFormatContext *s, AVPacket *pkt) {
  static const auto real = reinterpret_cast<decltype(&av_interleaved_write_frame)>(symbol(Library::avformat, "av_interleaved_write_frame"));
  return real(s, pkt);
}

void av_log_set_level(int level) {
  static const auto real = reinterpret_cast<decltype(&av_log_set_level)>(symbol(Library::avutil, "av_log_set_level"));
  return real(level);
}

void * av_malloc(size_t size) {
  static const auto real = reinterpret_cast<decltype(&av_malloc)>(symbol(Library::avutil, "av_malloc"));
  return real(size);
}

AVPacket * av_packet_alloc(void) {
  static const auto real = reinterpret_cast<decltype(&av_packet_alloc)>(symbol(Library::avcodec, "av_packet_alloc"));
  return real();
}

void av_packet_free(AVPacket **pkt) {
  static const auto real = reinterpret_cast<decltype(&av_packet_free)>(symbol(Library::avcodec, "av_packet_free"));
  return real(pkt);
}

void av_packet_rescale_ts(AVPacket *pkt, AVRational tb_src, AVRational tb_dst) {
  static const auto real = reinterpret_cast<decltype(&av_packet_rescale_ts)>(symbol(Library::avcodec, "av_packet_rescale_ts"));
  return real(pkt, tb_src, tb_dst);
}

void av_packet_unref(AVPacket *pkt) {
  static const auto real = reinterpret_cast<decltype(&av_packet_unref)>(symbol(Library::avcodec, "av_packet_unref"));
  return real(pkt);
}

int av_probe_input_buffer2(AVIOContext *pb, const AVInputFormat **fmt, const char *url, void *logctx, unsigned int offset, unsigned int max_probe_size) {
  static const auto real = reinterpret_cast<decltype(&av_probe_input_buffer2)>(symbol(Library::avformat, "av_probe_input_buffer2"));
  return real(pb, fmt, url, logctx, offset, max_probe_size);
}

int av_read_frame(AVFormatContext *s, AVPacket *pkt) {
  static const auto real = reinterpret_cast<decltype(&av_read_frame)>(symbol(Library::avformat, "av_read_frame"));
  return real(s, pkt);
}

int64_t av_rescale_q(int64_t a, AVRational bq, AVRational cq) {
  static const auto real = reinterpret_cast<decltype(&av_rescale_q)>(symbol(Library::avutil, "av_rescale_q"));
  return real(a, bq, cq);
}

int av_strerror(int errnum, char *errbuf, size_t errbuf_size) {
  static const auto real = reinterpret_cast<decltype(&av_strerror)>(symbol(Library::avutil, "av_strerror"));
  return real(errnum, errbuf, errbuf_size);
}

int av_write_trailer(AVFormatContext *s) {
  static const auto real = reinterpret_cast<decltype(&av_write_trailer)>(symbol(Library::avformat, "av_write_trailer"));
  return real(s);
}

AVCodecContext * avcodec_alloc_context3(const AVCodec *codec) {
  static const auto real = reinterpret_cast<decltype(&avcodec_alloc_context3)>(symbol(Library::avcodec, "avcodec_alloc_context3"));
  return real(codec);
}

const AVCodec * avcodec_find_encoder(enum AVCodecID id) {
  static const auto real = reinterpret_cast<decltype(&avcodec_find_encoder)>(symbol(Library::avcodec, "avcodec_find_encoder"));
  return real(id);
}

void avcodec_free_context(AVCodecContext **avctx) {
  static const auto real = reinterpret_cast<decltype(&avcodec_free_context)>(symbol(Library::avcodec, "avcodec_free_context"));
  return real(avctx);
}

int avcodec_open2(AVCodecContext *avctx, const AVCodec *codec, AVDictionary **options) {
  static const auto real = reinterpret_cast<decltype(&avcodec_open2)>(symbol(Library::avcodec, "avcodec_open2"));
  return real(avctx, codec, options);
}

int avcodec_parameters_from_context(AVCodecParameters *par, const AVCodecContext *codec) {
  static const auto real = reinterpret_cast<decltype(&avcodec_parameters_from_context)>(symbol(Library::avcodec, "avcodec_parameters_from_context"));
  return real(par, codec);
}

int avcodec_parameters_to_context(AVCodecContext *codec, const AVCodecParameters *par) {
  static const auto real = reinterpret_cast<decltype(&avcodec_parameters_to_context)>(symbol(Library::avcodec, "avcodec_parameters_to_context"));
  return real(codec, par);
}

int avcodec_receive_frame(AVCodecContext *avctx, AVFrame *frame) {
  static const auto real = reinterpret_cast<decltype(&avcodec_receive_frame)>(symbol(Library::avcodec, "avcodec_receive_frame"));
  return real(avctx, frame);
}

int avcodec_receive_packet(AVCodecContext *avctx, AVPacket *avpkt) {
  static const auto real = reinterpret_cast<decltype(&avcodec_receive_packet)>(symbol(Library::avcodec, "avcodec_receive_packet"));
  return real(avctx, avpkt);
}

int avcodec_send_frame(AVCodecContext *avctx, const AVFrame *frame) {
  static const auto real = reinterpret_cast<decltype(&avcodec_send_frame)>(symbol(Library::avcodec, "avcodec_send_frame"));
  return real(avctx, frame);
}

int avcodec_send_packet(AVCodecContext *avctx, const AVPacket *avpkt) {
  static const auto real = reinterpret_cast<decltype(&avcodec_send_packet)>(symbol(Library::avcodec, "avcodec_send_packet"));
  return real(avctx, avpkt);
}

AVFormatContext * avformat_alloc_context(void) {
  static const auto real = reinterpret_cast<decltype(&avformat_alloc_context)>(symbol(Library::avformat, "avformat_alloc_context"));
  return real();
}

int avformat_alloc_output_context2(AVFormatContext **ctx, const AVOutputFormat *oformat, const char *format_name, const char *filename) {
  static const auto real = reinterpret_cast<decltype(&avformat_alloc_output_context2)>(symbol(Library::avformat, "avformat_alloc_output_context2"));
  return real(ctx, oformat, format_name, filename);
}

void avformat_close_input(AVFormatContext **s) {
  static const auto real = reinterpret_cast<decltype(&avformat_close_input)>(symbol(Library::avformat, "avformat_close_input"));
  return real(s);
}

int avformat_find_stream_info(AVFormatContext *ic, AVDictionary **options) {
  static const auto real = reinterpret_cast<decltype(&avformat_find_stream_info)>(symbol(Library::avformat, "avformat_find_stream_info"));
  return real(ic, options);
}

void avformat_free_context(AVFormatContext *s) {
  static const auto real = reinterpret_cast<decltype(&avformat_free_context)>(symbol(Library::avformat, "avformat_free_context"));
  return real(s);
}

AVStream * avformat_new_stream(AVFormatContext *s, const AVCodec *c) {
  static const auto real = reinterpret_cast<decltype(&avformat_new_stream)>(symbol(Library::avformat, "avformat_new_stream"));
  return real(s, c);
}

int avformat_open_input(AVFormatContext **ps, const char *url, const AVInputFormat *fmt, AVDictionary **options) {
  static const auto real = reinterpret_cast<decltype(&avformat_open_input)>(symbol(Library::avformat, "avformat_open_input"));
  return real(ps, url, fmt, options);
}

int avformat_query_codec(const AVOutputFormat *ofmt, enum AVCodecID codec_id, int std_compliance) {
  static const auto real = reinterpret_cast<decltype(&avformat_query_codec)>(symbol(Library::avformat, "avformat_query_codec"));
  return real(ofmt, codec_id, std_compliance);
}

int avformat_write_header(AVFormatContext *s, AVDictionary **options) {
  static const auto real = reinterpret_cast<decltype(&avformat_write_header)>(symbol(Library::avformat, "avformat_write_header"));
  return real(s, options);
}

AVIOContext * avio_alloc_context(unsigned char *buffer, int buffer_size, int write_flag, void *opaque, int (*read_packet)(void *opaque, uint8_t *buf, int buf_size), int (*write_packet)(void *opaque, uint8_t *buf, int buf_size), int64_t (*seek)(void *opaque, int64_t offset, int whence)) {
  static const auto real = reinterpret_cast<decltype(&avio_alloc_context)>(symbol(Library::avformat, "avio_alloc_context"));
  return real(buffer, buffer_size, write_flag, opaque, read_packet, write_packet, seek);
}

void avio_context_free(AVIOContext **s) {
  static const auto real = reinterpret_cast<decltype(&avio_context_free)>(symbol(Library::avformat, "avio_context_free"));
  return real(s);
}

void avio_flush(AVIOContext *s) {
  static const auto real = reinterpret_cast<decltype(&avio_flush)>(symbol(Library::avformat, "avio_flush"));
  return real(s);
}

int swr_alloc_set_opts2(struct SwrContext **ps, AVChannelLayout *out_ch_layout, enum AVSampleFormat out_sample_fmt, int out_sample_rate, AVChannelLayout *in_ch_layout, enum AVSampleFormat in_sample_fmt, int in_sample_rate, int log_offset, void *log_ctx) {
  static const auto real = reinterpret_cast<decltype(&swr_alloc_set_opts2)>(symbol(Library::swresample, "swr_alloc_set_opts2"));
  return real(ps, out_ch_layout, out_sample_fmt, out_sample_rate, in_ch_layout, in_sample_fmt, in_sample_rate, log_offset, log_ctx);
}

int swr_convert(struct SwrContext *s, uint8_t **out, int out_count, const uint8_t **in, int in_count) {
  static const auto real = reinterpret_cast<decltype(&swr_convert)>(symbol(Library::swresample, "swr_convert"));
  return real(s, out, out_count, in, in_count);
}

void swr_free(struct SwrContext **s) {
  static const auto real = reinterpret_cast<decltype(&swr_free)>(symbol(Library::swresample, "swr_free"));
  return real(s);
}

int swr_get_out_samples(struct SwrContext *s, int in_samples) {
  static const auto real = reinterpret_cast<decltype(&swr_get_out_samples)>(symbol(Library::swresample, "swr_get_out_samples"));
  return real(s, in_samples);
}

int swr_init(struct SwrContext *s) {
  static const auto real = reinterpret_cast<decltype(&swr_init)>(symbol(Library::swresample, "swr_init"));
  return real(s);
}
} // extern "C"
