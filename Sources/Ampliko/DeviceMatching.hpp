#pragma once

#include "Ampliko/AudioBackend.hpp"

#include <optional>
#include <string>

namespace vkl::ampliko {

// A device label for comparison: a leading "default -" or "communications -" and a trailing
// "(xxxx:xxxx)" hexadecimal pair removed, lower-cased, letters, marks and digits only.
std::string normalize(const std::string &text);

// The device to meter, on one fresh inventory: by UID when the UID is known (none when that
// device has no input); else by normalised label (exact, then containment); else, without a
// label, the default input device.
std::optional<DeviceInfo> deviceMatching(AudioBackend &backend,
                                         const std::optional<std::string> &uid,
                                         const std::optional<std::string> &label);

} // namespace vkl::ampliko
