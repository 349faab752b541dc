#pragma once

// The signal-processing library: loudness, the peak limiter and the spectral utilities.
#include "AudioDSP/Framing.hpp"
#include "AudioDSP/Limiter.hpp"
#include "AudioDSP/Loudness.hpp"
#include "AudioDSP/MelSpectrogram.hpp"
#include "AudioDSP/OverlapAccumulator.hpp"
#include "AudioDSP/Padding.hpp"
#include "AudioDSP/STFT.hpp"
#include "AudioDSP/VectorOps.hpp"
#include "AudioDSP/Window.hpp"
