#pragma once

#include "VelkorFlows/Steps.hpp"

#include <optional>
#include <string>

namespace vkl::image {
struct Pixels; // ImageCodec/Orientation.hpp
} // namespace vkl::image

namespace vkl::flows {

// The `readtext` step: the text lines of one image, read by Tesseract on English.
struct ReadText {
  // Decodes the first image, turns its pixels upright by their EXIF orientation (once: the
  // recogniser ignores EXIF) and recognises them. Outputs `text` (the lines joined with "\n")
  // and `lines`. Throws RunError "could not read <path> as an image." for a file that does not
  // decode, and Tesseract's own failure with its message.
  static StepOutputs run(const StepRun &run);
  // The pixels `run` recognises: the image at `path` decoded and turned upright, one grey
  // channel when every pixel is grey, else RGBA. Throws RunError "could not read <path> as an
  // image." when it does not decode. Thread-safe.
  static image::Pixels upright(const std::string &path);
  // "readtext needs Tesseract's English data (tesseract-ocr-eng)" when that data is missing.
  static std::optional<std::string> unavailable();
};

} // namespace vkl::flows
