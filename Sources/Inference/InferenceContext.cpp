#include "Inference/InferenceContext.hpp"

namespace vkl::detail {
namespace {

using DeviceId = std::optional<std::string>;

// Its address is the task-local key of the device id.
const char deviceIdKey = 0;

} // namespace

std::optional<std::string> currentDeviceId() {
  const void *found = TaskLocalValues::current().find(&deviceIdKey);
  return found ? *static_cast<const DeviceId *>(found) : std::nullopt;
}

DeviceIdScope::DeviceIdScope(std::optional<std::string> deviceId)
    : scope_(TaskLocalValues::current().with(
          &deviceIdKey, std::make_shared<const DeviceId>(std::move(deviceId)))) {}

} // namespace vkl::detail
