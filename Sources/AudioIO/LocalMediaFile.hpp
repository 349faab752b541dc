#pragma once

#include <span>
#include <string>
#include <string_view>

#include "AudioIO/Internal/FFmpeg.hpp"

namespace vkl::ffmpeg {

// One local file opened for demuxing, its streams already probed. FFmpeg gets our own
// descriptor, the protocol whitelist is "file", nested opens are refused and demuxers whose input
// names other files (playlists, concatenation lists) are refused, so only the named file is read.
// The members are released in reverse order: the format context before the I/O context before
// the descriptor.
struct LocalMediaFile {
  UniqueFd file;
  IOPtr io;
  InputPtr format;
};

// Opens `path` (any name, "-x" or "a:b" included, is a file name). With a non-empty
// `allowedDemuxers`, a file whose demuxer is not among them is refused too. Throws Error with the
// system's or FFmpeg's text. Several threads may call it.
LocalMediaFile openLocalMediaFile(const std::string &path,
                                  std::span<const std::string_view> allowedDemuxers = {});

} // namespace vkl::ffmpeg
