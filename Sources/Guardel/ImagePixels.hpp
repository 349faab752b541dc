#pragma once

#include "ImageCodec/UprightPixels.hpp"

namespace vkl::guardel {

// Raises GuardelError.invalidImage for the pixels below.
struct InvalidImage {
  [[noreturn]] static void raise();
};

// One upright image as the guardel model reads it.
using ImagePixels = image::UprightPixels<InvalidImage>;

} // namespace vkl::guardel
