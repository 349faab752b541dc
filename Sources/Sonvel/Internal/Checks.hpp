#pragma once

#include "Sonvel/Options.hpp"

#include <cstddef>
#include <string>

namespace vkl::sonvel::internal {

// Throws SonvelError.inferenceFailed("sample rate out of range") when a rate is not finite or
// outside 1 Hz … 1 MHz, or when `count` samples at `inputRate` would resample past 2^31 samples
// on the way to 48 kHz or from there to `deliveryRate`.
void requireUsableRates(double inputRate, double deliveryRate, size_t count);

// Throws SonvelError.inferenceFailed("mastering value out of range") when mastering is on with a
// NaN target or maximum gain (the gain would turn every sample into NaN).
void requireUsableMastering(const Mastering &mastering);

// A random (version 4) UUID in upper-case hexadecimal with hyphens.
std::string makeUUID();

} // namespace vkl::sonvel::internal
