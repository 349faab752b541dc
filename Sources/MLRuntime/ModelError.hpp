#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace vkl::mlrt {

// The runtime's one error type. `what()` is the full message; `kind()` says which stage failed.
class ModelError : public std::runtime_error {
public:
  enum class Kind {
    io,           // a file of the model folder cannot be read or mapped
    invalidModel, // the program or its weights are malformed or inconsistent
    unsupported,  // well formed, but uses an op, type or feature this runtime refuses
    featureType,  // an input, output or output backing does not fit the model description
    prediction,   // an op failed while the program ran
    parameters,   // a bad argument to the runtime's own API (shape, strides, function name)
  };

  ModelError(Kind kind, const std::string &message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

private:
  Kind kind_;
};

// "io", "invalidModel", ... for messages and test output.
std::string_view textValue(ModelError::Kind kind);

} // namespace vkl::mlrt
