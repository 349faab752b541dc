#pragma once

#include "PlatformSupport/MessageError.hpp"

#include <string>

namespace vkl::worker {

// A failure of the worker's own (a missing model, a missing source, an unknown operation): the
// error value of domain "VantiroModels" with code 1 whose description is the message.
class WorkerError : public MessageError {
public:
  static constexpr const char *domain = "VantiroModels";
  static constexpr int code = 1;

  using MessageError::MessageError;
};

} // namespace vkl::worker
