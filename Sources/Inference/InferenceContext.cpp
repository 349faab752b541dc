#include "Inference/InferenceContext.hpp"

#include "PlatformSupport/TaskLocal.hpp"

namespace vkl::detail {
namespace {

const TaskLocal<std::optional<std::string>> &deviceIdValue() {
  static const TaskLocal<std::optional<std::string>> value;
  return value;
}

} // namespace

std::optional<std::string> currentDeviceId() { return deviceIdValue().get(); }

void withDeviceIdImpl(std::optional<std::string> deviceId, void (*body)(void *), void *context) {
  deviceIdValue().withValue(std::move(deviceId), [&] { body(context); });
}

} // namespace vkl::detail
