#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

// Pieces of the spectral code that the tests check on their own.
namespace vkl::spectral {

// The 32-bit float nearest 6.283185, one unit in the last place below the float nearest 2π. The
// tables and windows are defined on this constant, so values differ slightly from an exact DFT.
inline constexpr float angleConstant = 6.283185f;

// Cosine and sine of a 32-bit angle, rounded once to 32 bits.
inline float cos32(float angle) { return static_cast<float>(std::cos(static_cast<double>(angle))); }
inline float sin32(float angle) { return static_cast<float>(std::sin(static_cast<double>(angle))); }

// Triangular mel bands, mels rows × bins columns, row-major, bins = nFFT / 2 + 1.
std::vector<float> melFilterbank(double sampleRate, int nFFT, int mels, double fMin, double fMax,
                                 bool htk);

// The sum of squares in 32-bit float over sixteen running lanes, summed pairwise at the end.
float sumOfSquares(const float *x, std::size_t n);

// The plain sum in 32-bit float, with the same lanes.
float sum(const float *x, std::size_t n);

} // namespace vkl::spectral
