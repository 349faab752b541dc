#pragma once

struct heif_context;

namespace vkl::image::internal {

// Makes `context` decode HEVC with a decoder that refuses a picture it could not decode whole
// (libheif's own hands out such pictures with unwritten pixels). Thread-safe.
void useCheckedHEVCDecoder(heif_context *context);

} // namespace vkl::image::internal
