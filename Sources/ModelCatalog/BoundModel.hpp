#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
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

} // namespace vkl
