#pragma once

#include <cstdint>
#include <string>

#include "AudioIO/Internal/FFmpeg.hpp"

namespace vkl::ffmpeg {

// The one place that decides which files are read and which of their streams: every decode, the
// chunked reader, the media cutter, the video frames and the caption burn-in open files here and
// take the streams these functions name, so a file one verb reads every verb reads, the same way.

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

// Opens `path` (any name, "-x" or "a:b" included, is a file name). A file is read when FFmpeg
// recognises its content, its format names no other files and it holds sound or a picture (an
// audio stream, or a video stream that is not cover art); metadata, subtitle and playlist files
// are refused. Throws Error with the system's or FFmpeg's text. Several threads may call it.
LocalMediaFile openLocalMediaFile(const std::string &path);

// The audio stream every reader takes: among the audio streams FFmpeg can decode, the one it
// ranks best (a stream marked default before the others, then the one that probed most frames);
// -1 when there is none.
int audioStreamOf(const AVFormatContext &format);
// The first video stream that is a picture sequence (a stream marked as attached picture is cover
// art); -1 when there is none.
int videoStreamOf(const AVFormatContext &format);

// Where the file's timeline starts, in the time base of `stream`: the container's start time,
// the earliest of its streams. Every time read from a file or cut out of it counts from here, so
// a sound that starts after its picture keeps its place.
std::int64_t timelineStart(const AVFormatContext &format, const AVStream &stream);
// How long after the timeline's start `stream` begins, in its own time base; 0 when it begins
// first or states no start.
std::int64_t startOffset(const AVFormatContext &format, const AVStream &stream);

// Whether a decoder's error concerns only the packet or frame at hand, which FFmpeg's own tools
// skip with a warning (invalid data, a feature the decoder lacks): every other negative code but
// "try again" and the end of the stream is one, except running out of memory.
bool isSkippableDecodeError(int code);

} // namespace vkl::ffmpeg
