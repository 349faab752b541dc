/*
 * Throws for images whose claimed size is out of proportion to what a decoder can handle or to
 * what the file holds. The checks keep no state and compare plain numbers, so a decoder can call
 * them as soon as a header is parsed, before it allocates.
 */
#include "ImageFormats/Formats.hpp"

#include <algorithm>

namespace vkl::image::internal {
namespace {

constexpr std::uint64_t kWorkingBytes = std::uint64_t{64} << 20;
constexpr std::uint64_t kWorkingBytesPerFileByte = 64;
constexpr std::uint64_t kBackgroundFreePixels = std::uint64_t{1} << 22;
constexpr std::uint64_t kBackgroundPerCodedPixel = 256;

} // namespace

void checkDimensions(const char *format, std::int64_t width, std::int64_t height) {
  // Each side is bounded before the product is formed, so two sides of at most 2^28 multiply to at
  // most 2^56 and cannot overflow.
  if (width < 1 || height < 1 || width > kMaxPixels || height > kMaxPixels ||
      width * height > kMaxPixels)
    throw ImageCodecError(std::string(format) + ": image size " + std::to_string(width) + " × " +
                          std::to_string(height) + " is outside 1 … 2^28 pixels");
}

void checkBackground(const char *format, const char *what, std::uint64_t coded, std::int64_t width,
                     std::int64_t height) {
  const auto pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
  // Up to 2^22 pixels pass whatever was coded. Above that, 4096 × 4096 (16,777,216 pixels) needs
  // at least 65,536 coded ones.
  if (pixels > kBackgroundFreePixels && pixels > coded * kBackgroundPerCodedPixel)
    throw ImageCodecError(std::string(format) + ": " + what + " codes " + std::to_string(coded) +
                          " of " + std::to_string(width) + " × " + std::to_string(height) +
                          " pixels, too few to fill them");
}

void checkWorkingMemory(const char *format, const char *what, std::uint64_t needed,
                        std::size_t fileBytes) {
  // The 64 MiB floor serves files up to 1 MiB; beyond that the allowance grows, so a 2 MiB file
  // may ask for 128 MiB.
  const std::uint64_t allowed = std::max(kWorkingBytes, kWorkingBytesPerFileByte * fileBytes);
  if (needed > allowed)
    throw ImageCodecError(std::string(format) + ": " + what + " needs " +
                          std::to_string((needed + (1u << 20) - 1) >> 20) +
                          " MiB of working memory, more than a file of " +
                          std::to_string(fileBytes) + " bytes may ask for");
}

} // namespace vkl::image::internal
