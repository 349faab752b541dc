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

// Containers that refer to other files (external references, playlist segments) must not make
// FFmpeg open them.
int refuseNestedOpen(AVFormatContext *, AVIOContext **, const char *, int, AVDictionary **) {
  return AVERROR(EPERM);
}

} // namespace

LocalMediaFile openLocalMediaFile(const std::string &path,
                                  std::span<const std::string_view> allowedDemuxers) {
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
  if (!allowedDemuxers.empty() && std::find(allowedDemuxers.begin(), allowedDemuxers.end(),
                                            demuxer->name) == allowedDemuxers.end()) {
    throw Error(std::string("the ") + demuxer->name + " format is not read here");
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
  return media;
}

} // namespace vkl::ffmpeg
