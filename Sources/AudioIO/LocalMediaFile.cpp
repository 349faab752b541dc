#include "AudioIO/LocalMediaFile.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vkl::ffmpeg {

namespace {

// Demuxers whose input names other files (playlists, concatenation lists, manifests, numbered
// image sequences): some open those files through contexts of their own, past `io_open`, so they
// are refused before they start.
const char *const kDemuxersNamingOtherFiles[] = {
    "concat", "hls", "dash", "imf", "image2", "webm_dash_manifest",
};

bool namesOtherFiles(const char *demuxer) {
  for (const char *name : kDemuxersNamingOtherFiles) {
    if (std::strcmp(demuxer, name) == 0) {
      return true;
    }
  }
  return false;
}

bool holdsSoundOrPicture(const AVFormatContext &format) {
  for (unsigned i = 0; i < format.nb_streams; ++i) {
    if (format.streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      return true;
    }
  }
  return videoStreamOf(format) >= 0;
}

// Containers that refer to other files (external references, playlist segments) must not make
// FFmpeg open them.
int refuseNestedOpen(AVFormatContext *, AVIOContext **, const char *, int, AVDictionary **) {
  return AVERROR(EPERM);
}

} // namespace

LocalMediaFile openLocalMediaFile(const std::string &path) {
  silenceLogs();
  LocalMediaFile media;
  // Without blocking: a FIFO is refused below instead of waited on.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    throw Error(std::strerror(errno));
  }
  media.file = UniqueFd(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    throw Error(std::strerror(errno));
  }
  if (S_ISDIR(st.st_mode)) {
    throw Error(std::strerror(EISDIR));
  }
  if (!S_ISREG(st.st_mode)) {
    throw Error("not a regular file");
  }
  media.io = makeFileIO(fd, false);

  const AVInputFormat *demuxer = nullptr;
  check(av_probe_input_buffer2(media.io.get(), &demuxer, path.c_str(), nullptr, 0, 0));
  if (namesOtherFiles(demuxer->name)) {
    throw Error(std::string("the ") + demuxer->name +
                " format refers to other files; only single local files are read");
  }

  AVFormatContext *raw = avformat_alloc_context();
  if (raw == nullptr) {
    throw Error(errorText(AVERROR(ENOMEM)));
  }
  raw->pb = media.io.get();
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  raw->io_open = refuseNestedOpen;
  AVDictionary *options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  const int opened = avformat_open_input(&raw, path.c_str(), demuxer, &options);
  av_dict_free(&options);
  if (opened < 0) {
    throw Error(errorText(opened)); // avformat_open_input freed the context
  }
  media.format.reset(raw);
  check(avformat_find_stream_info(media.format.get(), nullptr));
  if (!holdsSoundOrPicture(*media.format)) {
    throw Error(std::string("the ") + demuxer->name + " file holds no sound or picture");
  }
  return media;
}

int audioStreamOf(const AVFormatContext &format) {
  // Asking for the decoder passes over streams that nothing here decodes. FFmpeg only reads the
  // context; its signature predates const.
  const AVCodec *decoder = nullptr;
  const int found = av_find_best_stream(const_cast<AVFormatContext *>(&format), AVMEDIA_TYPE_AUDIO,
                                        -1, -1, &decoder, 0);
  return found >= 0 ? found : -1;
}

int videoStreamOf(const AVFormatContext &format) {
  for (unsigned i = 0; i < format.nb_streams; ++i) {
    const AVStream *s = format.streams[i];
    if (s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
        (s->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

std::int64_t timelineStart(const AVFormatContext &format, const AVStream &stream) {
  return format.start_time == AV_NOPTS_VALUE
             ? 0
             : av_rescale_q(format.start_time, AV_TIME_BASE_Q, stream.time_base);
}

std::int64_t startOffset(const AVFormatContext &format, const AVStream &stream) {
  if (stream.start_time == AV_NOPTS_VALUE || format.start_time == AV_NOPTS_VALUE) {
    return 0;
  }
  return std::max<std::int64_t>(stream.start_time - timelineStart(format, stream), 0);
}

bool isSkippableDecodeError(int code) {
  return code < 0 && code != AVERROR(EAGAIN) && code != AVERROR_EOF && code != AVERROR(ENOMEM);
}

} // namespace vkl::ffmpeg
