/*
 * Reads encoded video files back so that tests can check what was written. Pictures and streams go
 * through libavformat and libavcodec, with an Input holding the opened file for the length of a
 * call; the brand and the encoder text are looked up in the raw bytes instead, and ffprobe runs as
 * a child process whose standard output is collected. Each function takes a path and starts
 * afresh, so the calls need no order.
 */
#include "ClipReader.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <fstream>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace vkl::burntests {

namespace {

// A file that cannot be opened reads as an empty string, which the callers turn into "".
std::string readBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

struct Input {
  AVFormatContext *format = nullptr;
  explicit Input(const std::string &path) {
    // The log level belongs to the whole process, so FFmpeg stays quiet after this Input is gone.
    av_log_set_level(AV_LOG_QUIET);
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0 ||
        avformat_find_stream_info(format, nullptr) < 0) {
      throw std::runtime_error("cannot open " + path);
    }
  }
  ~Input() { avformat_close_input(&format); }
};

// Rows in a frame can be padded, so linesize may exceed the width and the plane cannot be copied
// in one piece. With width 6 and linesize 32, row 2 is read from byte 64 and written at byte 12.
void copyPlane(const AVFrame *frame, int plane, int width, int height,
               std::vector<std::uint8_t> &into) {
  into.resize(static_cast<std::size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    const std::uint8_t *row =
        frame->data[plane] + static_cast<std::ptrdiff_t>(y) * frame->linesize[plane];
    std::copy(row, row + width, into.begin() + static_cast<std::ptrdiff_t>(y) * width);
  }
}

} // namespace

std::vector<Picture> readPictures(const std::string &path) {
  Input input(path);
  const int index = av_find_best_stream(input.format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) {
    throw std::runtime_error("no video in " + path);
  }
  const AVStream *stream = input.format->streams[index];
  const AVCodec *decoder = avcodec_find_decoder(stream->codecpar->codec_id);
  AVCodecContext *codec = avcodec_alloc_context3(decoder);
  avcodec_parameters_to_context(codec, stream->codecpar);
  codec->pkt_timebase = stream->time_base;
  if (avcodec_open2(codec, decoder, nullptr) < 0) {
    avcodec_free_context(&codec);
    throw std::runtime_error("no decoder for " + path);
  }
  std::vector<Picture> pictures;
  AVPacket *packet = av_packet_alloc();
  AVFrame *frame = av_frame_alloc();
  // One packet can yield no picture or several, because the decoder holds pictures back to put
  // them in display order. The loop therefore takes pictures until the decoder has none ready.
  const auto drain = [&] {
    while (avcodec_receive_frame(codec, frame) == 0) {
      if (frame->format != AV_PIX_FMT_YUV420P) {
        throw std::runtime_error("not 4:2:0");
      }
      Picture picture;
      // The timestamp counts units of the stream's time base: 512 at 1/12800 is 0.04 seconds.
      picture.seconds = frame->best_effort_timestamp * av_q2d(stream->time_base);
      picture.width = frame->width;
      picture.height = frame->height;
      copyPlane(frame, 0, frame->width, frame->height, picture.luma);
      // Chroma sizes round up, so a luma row of 5 samples has 3 chroma samples.
      copyPlane(frame, 1, (frame->width + 1) / 2, (frame->height + 1) / 2, picture.blue);
      copyPlane(frame, 2, (frame->width + 1) / 2, (frame->height + 1) / 2, picture.red);
      pictures.push_back(std::move(picture));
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
  // A null packet tells the decoder that the input has ended. Without it, the pictures still held
  // back would be missing from the end.
  avcodec_send_packet(codec, nullptr);
  drain();
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&codec);
  return pictures;
}

bool hasAudio(const std::string &path) {
  Input input(path);
  return av_find_best_stream(input.format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0) >= 0;
}

std::string majorBrand(const std::string &path) {
  const std::string bytes = readBytes(path);
  // The box starts with a four-byte size, then its type at byte 4 and the brand at byte 8, hence
  // at least 12 bytes.
  if (bytes.size() < 12 || bytes.compare(4, 4, "ftyp") != 0) {
    return "";
  }
  return bytes.substr(8, 4);
}

std::string encoderSettings(const std::string &path) {
  const std::string bytes = readBytes(path);
  const std::size_t at = bytes.find("x264 - core");
  if (at == std::string::npos) {
    return "";
  }
  // The text ends at the first zero byte, or at the end of the file if there is none.
  const std::size_t end = bytes.find('\0', at);
  return bytes.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::optional<std::string> ffprobe(const std::string &path, const std::string &entries,
                                   const std::string &streams) {
  std::vector<std::string> args = {"ffprobe", "-v", "error"};
  if (!streams.empty()) {
    args.insert(args.end(), {"-select_streams", streams});
  }
  args.insert(args.end(), {"-show_entries", entries, "-of", "default=nw=1:nk=1", path});
  std::vector<char *> argv;
  // Taken by reference because argv points into these strings; args must not change until the
  // spawn.
  for (auto &a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) {
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "ffprobe", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  std::string out;
  char buffer[4096];
  ssize_t n = 0;
  // Reading comes before waiting, since a child blocked on a full pipe would never exit. The loop
  // ends once the write ends are closed, which is why the parent's copy is closed first.
  while (spawned == 0 && (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) {
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  // A failed spawn leaves no child to wait for, so it is tested first.
  if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
    out.pop_back();
  }
  return out;
}

} // namespace vkl::burntests
