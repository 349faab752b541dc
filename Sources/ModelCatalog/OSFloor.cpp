/*
 * Defines the shared floors and tests the running system against one, building the refusal text
 * only when that test fails.
 */
#include "ModelCatalog/OSFloor.hpp"

#include "PlatformSupport/SystemInformation.hpp"

namespace vkl {
// Values are positional (iOS, macOS, tvOS, visionOS, watchOS), so reordering the fields would
// silently change these floors.
const OSFloor OSFloor::packageFloor{16, 13, 16, 1, 9};
const OSFloor OSFloor::multifunction{18, 15, 18, 2, 11};
const OSFloor OSFloor::mlx{17, 14, 17, 1, 11};

bool OSFloor::isSatisfiedHere() const {
  return SystemInformation::current()->meetsFloor({static_cast<int>(macOS), 0, 0});
}

std::optional<std::string> OSFloor::unmetReason(const std::string &name) const {
  if (isSatisfiedHere())
    return std::nullopt;
  return name + " needs iOS " + std::to_string(iOS) + " / macOS " + std::to_string(macOS) +
         " / tvOS " + std::to_string(tvOS) + " / visionOS " + std::to_string(visionOS) +
         " / watchOS " + std::to_string(watchOS) + "; this system is older";
}

} // namespace vkl
