#pragma once

#include "ImageCodec/UprightPixels.hpp"

namespace vkl::lumek {

// Raises LumekError.invalidImage for the pixels below.
struct InvalidImage {
  [[noreturn]] static void raise();
};

// One upright image as the lumek model reads it.
using ImagePixels = image::UprightPixels<InvalidImage>;

} // namespace vkl::lumek
