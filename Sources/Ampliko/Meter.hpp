#pragma once

#include "Ampliko/Arguments.hpp"
#include "Ampliko/AudioBackend.hpp"
#include "Ampliko/Records.hpp"
#include "Ampliko/WebAudioFrequencyMeter.hpp"

#include "PlatformSupport/MessageError.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

namespace vkl::ampliko {

// At most one levels record per this many nanoseconds (about 60 a second).
inline constexpr std::uint64_t meterEmitIntervalNanos = 16'666'667;
// Buffers in flight.
inline constexpr std::uint32_t kCaptureBufferCount = 3;

// A failure before the ready record; `what()` is the line for stderr.
class MeterFailure : public MessageError {
public:
  using MessageError::MessageError;
};

// The monotonic clock in nanoseconds.
using MonotonicClock = std::function<std::uint64_t()>;
std::uint64_t monotonicNanos();

// The metering state, fed one filled buffer at a time on one thread.
class MeterState {
public:
  MeterState(std::int64_t selectedChannel, std::int64_t openedChannelCount, std::uint64_t now);

  // Feeds one buffer of interleaved 32-bit floats; returns the levels record when one is due.
  // A buffer shorter than one frame changes nothing.
  std::optional<nlohmann::json> handleBuffer(std::span<const std::uint8_t> bytes,
                                             std::uint64_t now);

  std::int64_t selectedChannel;
  std::int64_t openedChannelCount;
  WebAudioFrequencyMeter frequencyMeter;
  std::uint64_t lastEmit;
  std::uint64_t sequence = 0;
};

// The buffer length used when the device reports none: rate / 60, at least 256 frames.
// Throws MeterFailure when the count does not fit 32 bits.
std::uint32_t fallbackFramesPerBuffer(double sampleRate, const std::string &deviceName);

// An opened, started meter, between the ready record and the end of the process.
struct PreparedMeter {
  DeviceInfo device;
  std::unique_ptr<CaptureQueue> queue;
  std::unique_ptr<MeterState> state;
  std::uint32_t framesPerBuffer = 0;
  std::uint32_t bufferSize = 0; // bytes
};

// Chooses and opens the device, writing the status records and finally the ready record to
// `sink`. Throws MeterFailure (the status records written so far stay written).
PreparedMeter prepareMeter(AudioBackend &backend, const Arguments &arguments, RecordSink &sink,
                           const MonotonicClock &clock);

// Meters buffers until the queue delivers no more, writing levels records to `sink`.
void runMeter(PreparedMeter &meter, RecordSink &sink, const MonotonicClock &clock);

} // namespace vkl::ampliko
