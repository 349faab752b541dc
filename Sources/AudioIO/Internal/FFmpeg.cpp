/*
 * Connects FFmpeg's buffered I/O to a file descriptor and turns failures into exceptions. The
 * descriptor travels as an integer inside the opaque pointer, which the read, write and seek
 * callbacks unpack, so it must stay open for as long as the context is used. The callbacks run
 * beneath FFmpeg's C code and report failures as negative codes, while the helpers called from C++
 * throw Error.
 */
#include "AudioIO/Internal/FFmpeg.hpp"

#include <cerrno>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace vkl::ffmpeg {

namespace {

constexpr int kIOBufferBytes = 64 * 1024;

int readPacket(void *opaque, std::uint8_t *buffer, int size) {
  const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(opaque));
  for (;;) {
    const ssize_t n = ::read(fd, buffer, static_cast<std::size_t>(size));
    if (n > 0) {
      return static_cast<int>(n);
    }
    // Zero bytes from read() means end of file, which FFmpeg expects as AVERROR_EOF rather than 0.
    if (n == 0) {
      return AVERROR_EOF;
    }
    if (errno != EINTR) {
      return AVERROR(errno);
    }
  }
}

int writePacket(void *opaque, std::uint8_t *buffer, int size) {
  const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(opaque));
  int written = 0;
  // write() may accept only part of the buffer: if it takes 40000 of 65536 bytes, the next pass
  // offers the remaining 25536.
  while (written < size) {
    const ssize_t n = ::write(fd, buffer + written, static_cast<std::size_t>(size - written));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return AVERROR(errno);
    }
    written += static_cast<int>(n);
  }
  return written;
}

std::int64_t seekTo(void *opaque, std::int64_t offset, int whence) {
  const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(opaque));
  // A size query must leave the file position alone, so it is answered before lseek is reached.
  if (whence & AVSEEK_SIZE) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      return AVERROR(errno);
    }
    return st.st_size;
  }
  // AVSEEK_FORCE is FFmpeg's own flag and means nothing to lseek, so it is masked off.
  const off_t at = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : static_cast<std::int64_t>(at);
}

} // namespace

std::string errorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(code, text, sizeof text) != 0) {
    return "error " + std::to_string(code);
  }
  return text;
}

int check(int code) {
  if (code < 0) {
    throw Error(errorText(code));
  }
  return code;
}

void silenceLogs() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

FramePtr makeFrame() {
  FramePtr frame(av_frame_alloc());
  if (!frame) {
    throw Error(errorText(AVERROR(ENOMEM)));
  }
  return frame;
}

PacketPtr makePacket() {
  PacketPtr packet(av_packet_alloc());
  if (!packet) {
    throw Error(errorText(AVERROR(ENOMEM)));
  }
  return packet;
}

IOPtr makeFileIO(int fd, bool writable) {
  auto *buffer = static_cast<unsigned char *>(av_malloc(kIOBufferBytes));
  if (buffer == nullptr) {
    throw Error(errorText(AVERROR(ENOMEM)));
  }
  void *opaque = reinterpret_cast<void *>(static_cast<std::intptr_t>(fd));
  AVIOContext *io =
      avio_alloc_context(buffer, kIOBufferBytes, writable ? 1 : 0, opaque,
                         writable ? nullptr : readPacket, writable ? writePacket : nullptr, seekTo);
  // Without a context nothing else owns the buffer; once there is one, IODeleter frees both.
  if (io == nullptr) {
    av_free(buffer);
    throw Error(errorText(AVERROR(ENOMEM)));
  }
  return IOPtr(io);
}

} // namespace vkl::ffmpeg
