#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FFIBuffer/FFIBuffer.hpp"

namespace vkl {

// A model as the C interface drives it. Shared by reference: a handle and each call in flight
// hold it. Implementations must allow every member to be called from several threads at once.
class BoundModel {
public:
  virtual ~BoundModel() = default;

  // Whether the model's files are in place; never downloads.
  virtual bool isDownloaded() = 0;

  // Downloads and prepares the model, reporting fractions to `progress`. Throws the load's
  // error.
  virtual void download(const std::function<void(double)> &progress) = 0;

  // Serves one request; returns the result payload, or nothing when the request could not be
  // served. Never throws: every failure inside becomes nothing.
  virtual std::optional<std::vector<std::uint8_t>> run(FFIReader input, FFIReader options) = 0;
};

// The image of a C request: width, height and channels (u32 each), then the pixel blob, made by
// `Pixels::rgba` or `Pixels::rgb`; nothing for another channel count. Throws what those throw
// when the sizes do not describe the blob. A request is bounded by its own blob, so no pixel cap
// applies beyond the byte count.
template <class Pixels> std::optional<Pixels> requestPixels(FFIReader &input) {
  const std::int64_t width = input.u32();
  const std::int64_t height = input.u32();
  const std::int64_t channels = input.u32();
  std::vector<std::uint8_t> blob = input.blob();
  if (channels == 4)
    return Pixels::rgba(width, height, std::move(blob));
  if (channels == 3)
    return Pixels::rgb(width, height, std::move(blob));
  return std::nullopt;
}

} // namespace vkl
