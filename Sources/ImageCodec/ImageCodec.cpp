/*
 * Decodes and encodes images by calling C functions in a shared object that is opened on first use
 * and kept for the life of the process. Each public call fetches its entry through
 * formatsModuleEntries(). Decoding and encoding also pass a VklImageSink, whose callback lets the
 * module write straight into vectors owned by a DecodedImage on this side. Their failures cross
 * the boundary as a return code with a text and are thrown here as ImageCodecError. decodeFile
 * reads the whole file and hands it to decode, which finishes any turning the module left undone.
 */
#include "ImageCodec/ImageCodec.hpp"

#include "ImageCodec/Internal/FormatsModule.hpp"
#include "ImageCodec/Orientation.hpp"
#include "PlatformSupport/SharedLibrary.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vkl::image {
namespace {

using DecodeEntry = int (*)(const std::uint8_t *, std::size_t, VklImageSink *, char *, std::size_t);
using EncodeEntry = int (*)(int, const std::uint8_t *, int, int, int, VklImageSink *, char *,
                            std::size_t);
using CaptureEntry = void (*)(const std::uint8_t *, std::size_t, char *, std::size_t, char *,
                              std::size_t);

struct ModuleEntries {
  DecodeEntry decode = nullptr;
  EncodeEntry encode = nullptr;
  CaptureEntry capture = nullptr;
};

// Beside the object holding this code (a shared library such as libvelkor_native.so, or the
// executable), beside the executable (as installed), then where the build put it.
std::vector<std::string> moduleCandidates() {
  std::vector<std::string> paths;
  Dl_info self{};
  // The function's own address identifies the object that contains it. Canonical paths resolve
  // symbolic links, so the module is looked for beside the real file, and the error_code overload
  // turns a failure into one candidate fewer instead of an exception.
  if (::dladdr(reinterpret_cast<void *>(&moduleCandidates), &self) && self.dli_fname) {
    std::error_code error;
    const std::filesystem::path object = std::filesystem::canonical(self.dli_fname, error);
    if (!error)
      paths.push_back((object.parent_path() / internal::kFormatsModuleFile).string());
  }
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::canonical("/proc/self/exe", error);
  if (!error)
    paths.push_back((executable.parent_path() / internal::kFormatsModuleFile).string());
#ifdef VKL_IMAGE_FORMATS_BUILD_PATH
  paths.emplace_back(VKL_IMAGE_FORMATS_BUILD_PATH);
#endif
  return paths;
}

std::string moduleMissingText() {
  return std::string("the image formats module ") + internal::kFormatsModuleFile +
         " could not be loaded";
}

// The module's entries, opened once per process; all absent when no candidate loads.
const ModuleEntries &formatsModuleEntries() {
  // A candidate without all three entries is passed over, as a stale build would be.
  static const SharedLibrary module(moduleCandidates(), internal::kFormatsModuleFile,
                                    [](const char *) { return moduleMissingText(); },
                                    {internal::kFormatsModuleEntry, internal::kFormatsModuleEncode,
                                     internal::kFormatsModuleCapture});
  // Initialised once, even when several threads arrive together, and after `module`, which the
  // lambda reads. A failed load is remembered too: later calls get the same null entries and do
  // not search again.
  static const ModuleEntries entries = []() -> ModuleEntries {
    if (!module.available())
      return {};
    ModuleEntries found;
    module.bind(internal::kFormatsModuleEntry, found.decode);
    module.bind(internal::kFormatsModuleEncode, found.encode);
    module.bind(internal::kFormatsModuleCapture, found.capture);
    return found;
  }();
  return entries;
}

DecodeEntry formatsModule() { return formatsModuleEntries().decode; }

[[noreturn]] void moduleMissing() { throw ImageCodecError(moduleMissingText()); }

// Pixels of this size and more are asked to be backed by huge pages: a 12 MP image is then a
// couple of dozen page faults instead of twelve thousand.
constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// Rounds the start up and the end down to 2 MiB boundaries, so only whole huge pages inside the
// buffer are advised. For 10 MiB starting at address 3 MiB, the range is 4 to 12 MiB. The result
// of madvise is ignored because the advice affects speed, not contents.
void preferHugePages(std::uint8_t *start, std::size_t bytes) {
  const auto first =
      (reinterpret_cast<std::uintptr_t>(start) + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(start) + bytes) & ~(kHugePageBytes - 1);
  if (end > first)
    ::madvise(reinterpret_cast<void *>(first), end - first, MADV_HUGEPAGE);
}

// The sink's context. It borrows the image, which must outlive the module call, and `allocate` is
// static so that it fits the plain function pointer in the C struct.
struct Buffers {
  DecodedImage *image;
  static std::uint8_t *allocate(void *context, int which, std::size_t bytes) {
    DecodedImage &image = *static_cast<Buffers *>(context)->image;
    std::vector<std::uint8_t> &buffer = which == 1 ? image.exif : image.rgba;
    // No exception may cross the C interface, so running out of memory and a size beyond what a
    // vector can hold both become a null return.
    try {
      // Reserved room is only mapped, not touched, until rows are written into it.
      if (which == 2) {
        buffer.reserve(bytes);
        // A run of 4 MiB contains at least one whole aligned 2 MiB page wherever it starts; a
        // shorter one may contain none. The advice has to come before the rows are written, since
        // that is when the pages are faulted in.
        if (bytes >= 2 * kHugePageBytes)
          preferHugePages(buffer.data(), bytes);
      } else {
        // Growing past the reserved capacity can move the buffer, so a pointer returned earlier
        // must not be used after this call.
        buffer.resize(bytes);
      }
    } catch (const std::bad_alloc &) {
      return nullptr;
    } catch (const std::length_error &) {
      return nullptr;
    }
    return buffer.data();
  }
};

} // namespace

DecodedImage decode(std::span<const std::uint8_t> bytes, DecodeOptions options) {
  const DecodeEntry entry = formatsModule();
  if (!entry)
    moduleMissing();
  DecodedImage image;
  Buffers buffers{&image};
  // Orientation 1 and 4 channels are set beforehand, so they stand if the module leaves those
  // fields alone.
  VklImageSink sink{&buffers, Buffers::allocate,        0, 0,
                    1,        options.keepGrey ? 1 : 0, 4, options.upright ? 1 : 0};
  char reason[256] = "";
  if (entry(bytes.data(), bytes.size(), &sink, reason, sizeof reason) != 0)
    throw ImageCodecError(reason);
  image.width = sink.width;
  image.height = sink.height;
  image.orientation = sink.orientation;
  image.channels = sink.channels == 1 ? 1 : 4;
  // What the module could not turn while writing is turned here.
  if (options.upright && image.orientation >= 2 && image.orientation <= 8) {
    // The pixels are moved out and replaced by the result, so the sides must be copied back with
    // them: 4000 × 3000 at orientation 6 returns as 3000 × 4000.
    Pixels turned = oriented({image.width, image.height, image.channels, std::move(image.rgba)},
                             image.orientation);
    image.width = turned.width;
    image.height = turned.height;
    image.rgba = std::move(turned.bytes);
  }
  // Holds whichever side did the turning, so a caller that applies the reported orientation again
  // changes nothing.
  if (options.upright)
    image.orientation = 1;
  return image;
}

DecodedImage decodeFile(const std::string &path, DecodeOptions options) {
  // Without blocking: a FIFO is refused below instead of waited on.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    throw ImageCodecError("cannot open " + path);
  // Closes the descriptor on every way out, including the throws below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  // Checks the open descriptor rather than the path, so the file examined is the file read.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
    throw ImageCodecError(path + " is not a regular file");
  // The size is taken once: a file that grows meanwhile is read only up to it, and one that
  // shrinks makes read return 0 and throws.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      throw ImageCodecError("cannot read " + path);
    done += static_cast<std::size_t>(n);
  }
  return decode(bytes, options);
}

std::vector<std::uint8_t> encode(EncodeFormat format, int width, int height, int channels,
                                 std::span<const std::uint8_t> bytes, int quality) {
  // The pixel limit is tested in 64 bits before the byte count is formed, which keeps that product
  // at 2^30 or less.
  if (width < 1 || height < 1 || (channels != 3 && channels != 4) ||
      static_cast<std::int64_t>(width) * height > kMaxPixels ||
      bytes.size() != static_cast<std::size_t>(width) * height * channels)
    throw ImageCodecError("encode: the sizes do not describe the pixels");
  const EncodeEntry entry = formatsModuleEntries().encode;
  if (!entry)
    moduleMissing();
  // The encoders take packed RGB; a fourth channel is dropped, not blended.
  std::vector<std::uint8_t> rgb;
  const std::uint8_t *samples = bytes.data();
  if (channels == 4) {
    rgb.resize(static_cast<std::size_t>(width) * height * 3);
    for (std::size_t from = 0, to = 0; to < rgb.size(); from += 4, to += 3) {
      rgb[to] = bytes[from];
      rgb[to + 1] = bytes[from + 1];
      rgb[to + 2] = bytes[from + 2];
    }
    samples = rgb.data();
  }
  // A DecodedImage serves only as the holder `Buffers` expects; the encoded file's bytes arrive in
  // its `rgba`.
  DecodedImage out;
  Buffers buffers{&out};
  VklImageSink sink{&buffers, Buffers::allocate, 0, 0, 1, 0, 4, 0};
  char reason[256] = "";
  if (entry(static_cast<int>(format), samples, width, height, quality, &sink, reason,
            sizeof reason) != 0)
    throw ImageCodecError(reason);
  return std::move(out.rgba);
}

CaptureTexts captureTexts(std::span<const std::uint8_t> exif) {
  if (exif.empty())
    return {};
  const CaptureEntry entry = formatsModuleEntries().capture;
  // Unlike decode and encode, a missing module is not an error here and reads as no capture texts.
  if (!entry)
    return {};
  // Both start as empty strings, so a text the module does not write comes back empty.
  char dateTime[128] = "";
  char offset[64] = "";
  entry(exif.data(), exif.size(), dateTime, sizeof dateTime, offset, sizeof offset);
  return {dateTime, offset};
}

} // namespace vkl::image
