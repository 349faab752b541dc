/*
 * Recognises HEIF files and decodes their primary image onto a canvas through libheif. The decoder
 * installs the FFmpeg-backed HEVC plugin on a fresh context, reads the container, checks the
 * primary image's size, and only then decodes to interleaved RGB or RGBA and passes all rows on in
 * one put. A libheif error on that path becomes an exception, and the owning pointers release what
 * was opened. An absent or unreadable EXIF block or colour profile does not fail the image; it is
 * simply left out.
 */
#include "ImageFormats/Formats.hpp"
#include "ImageFormats/HEVCDecoder.hpp"

#include <libheif/heif.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace vkl::image::internal {
namespace {

struct ContextReleaser {
  void operator()(heif_context *context) const { heif_context_free(context); }
};
struct HandleReleaser {
  void operator()(heif_image_handle *handle) const { heif_image_handle_release(handle); }
};
struct ImageReleaser {
  void operator()(heif_image *image) const { heif_image_release(image); }
};

// Throws on any status but Ok, so a raw pointer filled by a checked call is wrapped in its owner
// only after that call succeeded.
void check(const heif_error &error) {
  if (error.code != heif_error_Ok)
    throw ImageCodecError(std::string("heif: ") + (error.message ? error.message : "error"));
}

// The first "Exif" block: 4 bytes giving the offset of the TIFF header, then the block.
std::vector<std::uint8_t> exifOf(heif_image_handle *handle) {
  heif_item_id id = 0;
  // Room for one ID is offered, so further Exif blocks are ignored.
  if (heif_image_handle_get_list_of_metadata_block_IDs(handle, "Exif", &id, 1) < 1)
    return {};
  const std::size_t size = heif_image_handle_get_metadata_size(handle, id);
  if (size < 4)
    return {};
  std::vector<std::uint8_t> block(size);
  if (heif_image_handle_get_metadata(handle, id, block.data()).code != heif_error_Ok)
    return {};
  const std::uint32_t skip = (std::uint32_t{block[0]} << 24) | (std::uint32_t{block[1]} << 16) |
                             (std::uint32_t{block[2]} << 8) | block[3];
  // The offset counts from the end of its own 4 bytes. With a block of 100 bytes and an offset of
  // 6, the result is the 90 bytes from index 10; an offset of 96 gives an empty result and 97 is
  // refused. The subtraction cannot wrap, as size is at least 4 here.
  if (skip > size - 4)
    return {};
  return std::vector<std::uint8_t>(block.begin() + 4 + skip, block.end());
}

} // namespace

bool looksLikeHEIF(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 12 || std::memcmp(bytes.data() + 4, "ftyp", 4) != 0)
    return false;
  // Any answer but a plain no counts as a match, so a HEIF variant libheif cannot decode fails in
  // the decoder with its own message.
  return heif_check_filetype(bytes.data(),
                             static_cast<int>(std::min<std::size_t>(bytes.size(), 64))) !=
         heif_filetype_no;
}

Found decodeHEIF(std::span<const std::uint8_t> bytes, Canvas &canvas) {
  // Declared before the handle and the image, so it is destroyed after them.
  std::unique_ptr<heif_context, ContextReleaser> context(heif_context_alloc());
  if (!context)
    throw ImageCodecError("heif: out of memory");
  // Has to come before the decode call, which picks among the decoders registered by then.
  useCheckedHEVCDecoder(context.get());
  // libheif keeps pointing into bytes, which must stay valid until the context is freed on return.
  check(heif_context_read_from_memory_without_copy(context.get(), bytes.data(), bytes.size(),
                                                   nullptr));
  heif_image_handle *rawHandle = nullptr;
  check(heif_context_get_primary_image_handle(context.get(), &rawHandle));
  std::unique_ptr<heif_image_handle, HandleReleaser> handle(rawHandle);
  checkDimensions("heif", heif_image_handle_get_width(handle.get()),
                  heif_image_handle_get_height(handle.get()));
  const bool alpha = heif_image_handle_has_alpha_channel(handle.get());
  heif_image *rawImage = nullptr;
  // The container's rotations and mirrors are applied here (the decoder's default), so the
  // EXIF orientation must not turn the pixels again.
  check(heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB,
                          alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB,
                          nullptr));
  std::unique_ptr<heif_image, ImageReleaser> image(rawImage);
  const int width = heif_image_get_width(image.get(), heif_channel_interleaved);
  const int height = heif_image_get_height(image.get(), heif_channel_interleaved);
  const int channels = alpha ? 4 : 3;
  int stride = 0;
  const std::uint8_t *plane =
      heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
  // A row must hold every sample: 100 pixels with alpha need a stride of at least 400 bytes.
  // Longer, padded rows are fine because the stride is passed on to put.
  if (!plane || stride < width * channels)
    throw ImageCodecError("heif: no pixels");
  std::vector<std::uint8_t> icc(heif_image_handle_get_raw_color_profile_size(handle.get()));
  if (!icc.empty() &&
      heif_image_handle_get_raw_color_profile(handle.get(), icc.data()).code != heif_error_Ok)
    icc.clear();
  const Layout layout =
      !alpha ? Layout::rgb
             : (heif_image_handle_is_premultiplied_alpha(handle.get()) ? Layout::rgbaPremultiplied
                                                                       : Layout::rgba);
  canvas.begin({"heif", width, height, layout, icc, 1});
  canvas.put(0, height, plane, static_cast<std::size_t>(stride));
  return {exifOf(handle.get()), 1};
}

} // namespace vkl::image::internal
