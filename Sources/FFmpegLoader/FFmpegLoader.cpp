// Definitions of the FFmpeg functions our code calls (FFmpegFunctions.def), forwarding to the
// function of that name in its library, opened on the first call of any function from it: a
// program that never touches media starts without loading FFmpeg and the forty-odd libraries it
// brings.
//
// Each is a stub of PlatformSupport/SharedLibraryStubs.hpp, one line of the list, typed by
// FFmpeg's header: no signature is copied by hand.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/display.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "PlatformSupport/SharedLibraryStubs.hpp"

#include <cstddef>

namespace {

enum class Library { avutil, avcodec, avformat, swresample, swscale };

vkl::SharedLibrary mediaLibrary(const char *file) {
  return {{file}, file, vkl::SharedLibrary::neededFor(file, "reading and writing media")};
}

// Each library is opened once for the life of the process; a failure is reported to every caller.
const vkl::SharedLibrary &library(Library which) {
  static const vkl::SharedLibrary libraries[] = {
      mediaLibrary(VKL_AVUTIL_SONAME), mediaLibrary(VKL_AVCODEC_SONAME),
      mediaLibrary(VKL_AVFORMAT_SONAME), mediaLibrary(VKL_SWRESAMPLE_SONAME),
      mediaLibrary(VKL_SWSCALE_SONAME)};
  return libraries[static_cast<std::size_t>(which)];
}

} // namespace

// One function of the list: its pointer is named for the stub's assembly.
#define VKL_FFMPEG(library_, function)                                                             \
  VKL_SHARED_LIBRARY_STUB(vkl_ffmpeg_target_##function, library(Library::library_), function)

// Attributes such as warn_unused_result or alloc_size concern the callers, not the resolver.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include "FFmpegFunctions.def"
#pragma GCC diagnostic pop
