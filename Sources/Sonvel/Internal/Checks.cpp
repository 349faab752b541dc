/*
 * Rejects sample rates and mastering values that the audio path cannot use, throwing the same kind
 * of error for both, and makes random ids.
 */
#include "Sonvel/Internal/Checks.hpp"

#include "AudioIO/Limits.hpp"
#include "AudioIO/Resample.hpp"
#include "Sonvel/SonvelError.hpp"

#include <cmath>
#include <cstdio>
#include <random>

namespace vkl::sonvel::internal {
namespace {

constexpr double kWorkingRate = 48000;

bool resamplesWithinLimits(double from, double to, double count) {
  // Must come before the division below, which needs a finite, non-zero rate.
  if (!isAcceptedSampleRate(from) || !isAcceptedSampleRate(to))
    return false;
  // Equal rates need no resampling, so the length limit does not apply to them.
  return from == to || std::round(to / from * count) <= Resample::maxOutputSamples;
}

} // namespace

void requireUsableRates(double inputRate, double deliveryRate, size_t count) {
  const double n = static_cast<double>(count);
  // The length after the first conversion, from which the second one starts: 441,000 samples at
  // 44,100 Hz become 480,000.
  const double working = inputRate == kWorkingRate ? n : std::round(kWorkingRate / inputRate * n);
  if (!resamplesWithinLimits(inputRate, kWorkingRate, n) ||
      !resamplesWithinLimits(kWorkingRate, deliveryRate, working))
    throw SonvelError::inferenceFailed("sample rate out of range");
}

void requireUsableMastering(const Mastering &mastering) {
  if (mastering.enabled &&
      (std::isnan(mastering.integratedLUFS) || std::isnan(mastering.maxLoudnessGainDB)))
    throw SonvelError::inferenceFailed("mastering value out of range");
}

std::string makeUUID() {
  std::random_device device;
  // The standard distribution is not defined for character types, hence unsigned and the cast.
  std::uniform_int_distribution<unsigned> byte(0, 255);
  unsigned char b[16];
  for (auto &x : b)
    x = static_cast<unsigned char>(byte(device));
  // The high half becomes the version digit 4: 0xAB turns into 0x4B.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  // The top two bits become 10, the variant mark: 0xFF turns into 0xBF.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  // 32 digits, 4 hyphens and the terminating zero.
  char text[37];
  std::snprintf(text, sizeof text,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return text;
}

} // namespace vkl::sonvel::internal
