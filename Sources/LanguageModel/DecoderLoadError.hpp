#pragma once

#include <stdexcept>
#include <string>

namespace vkl::lm {

// Why a snapshot folder could not be opened as a decoder. The message names the file, tensor or
// setting at fault and what was expected.
class DecoderLoadError : public std::runtime_error {
public:
  enum class Kind {
    unreadable,  // a file is missing or cannot be read
    malformed,   // a file's bytes or JSON are not what its format allows
    unsupported, // a valid setting this decoder does not run (element type, scheme, model type)
    mismatch,    // the configuration and the tensors disagree, or a tensor is missing
  };
  DecoderLoadError(Kind kind, const std::string &message)
      : std::runtime_error(message), kind(kind) {}
  const Kind kind;
};

} // namespace vkl::lm
