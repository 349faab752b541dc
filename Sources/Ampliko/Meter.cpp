/*
 * Opens a capture queue on the chosen device and turns its buffers into level records. Preparation
 * checks the request, then creates, binds, fills and starts the queue, reporting each phase to the
 * sink and throwing at the first failure. The run loop then passes each filled buffer to the
 * metering state, which takes in every whole frame but returns a record only when the emit
 * interval has passed. Buffers and state are handled on the calling thread, with no locking.
 */
#include "Ampliko/Meter.hpp"

#include "Ampliko/DeviceMatching.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <vector>

namespace vkl::ampliko {
namespace {

constexpr std::uint32_t kBytesPerSample = 4;
constexpr double kFallbackBuffersPerSecond = 60;
constexpr double kMinimumFallbackFrames = 256;

std::string quoted(const DeviceInfo &device) { return "'" + device.name + "'"; }

} // namespace

// This clock is unaffected by changes to the wall-clock time, so intervals taken from it don't
// jump. Seconds are widened to 64 bits before the multiplication.
std::uint64_t monotonicNanos() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ull +
         static_cast<std::uint64_t>(now.tv_nsec);
}

// Starting `lastEmit` at the construction time holds the first record back until a full interval
// has gone by.
MeterState::MeterState(std::int64_t selected, std::int64_t opened, std::uint64_t now)
    : selectedChannel(selected), openedChannelCount(opened), frequencyMeter(opened), lastEmit(now) {
}

std::optional<nlohmann::json> MeterState::handleBuffer(std::span<const std::uint8_t> bytes,
                                                       std::uint64_t now) {
  const std::int64_t ch = openedChannelCount;
  // Besides skipping short buffers, this keeps the frame size below from being zero when it is
  // used as a divisor.
  if (ch <= 0 || bytes.size() < static_cast<std::uint64_t>(ch) * kBytesPerSample)
    return std::nullopt;
  const std::size_t frameBytes = static_cast<std::size_t>(ch) * kBytesPerSample;
  // Integer division drops an incomplete last frame: 20 bytes of stereo, at 8 bytes a frame, give
  // 2 frames and leave 4 bytes unused.
  const std::size_t frames = bytes.size() / frameBytes;
  // The bytes need not be aligned for floats.
  std::vector<float> samples(frames * static_cast<std::size_t>(ch));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  // Samples are fed before the interval check, so the window also holds audio from buffers that
  // yield no record.
  frequencyMeter.appendInterleaved(samples.data(), static_cast<std::int64_t>(frames), ch);

  // With a buffer every 10 ms, the one at 10 ms is too early and the one at 20 ms emits. The
  // interval then restarts from that buffer's time, so a late buffer causes no burst of catch-up
  // records.
  if (now - lastEmit < meterEmitIntervalNanos)
    return std::nullopt;
  lastEmit = now;
  sequence += 1;
  // Reading levels advances their smoothing, so this must happen once per record; an extra call
  // would speed up both rise and fall.
  const std::vector<double> levels = frequencyMeter.levels(selectedChannel);
  double level = 0;
  // The selected channel counts from 1, the vector from 0. With 0 selected, the overall level is
  // that of the loudest channel.
  if (selectedChannel != 0) {
    const std::int64_t index = selectedChannel - 1;
    if (index >= 0 && index < static_cast<std::int64_t>(levels.size()))
      level = levels[static_cast<std::size_t>(index)];
  } else if (!levels.empty()) {
    level = *std::max_element(levels.begin(), levels.end());
  }
  // `frames` counts this buffer alone, not what has arrived since the previous record.
  return nlohmann::json{{"type", "levels"},          {"protocolVersion", kProtocolVersion},
                        {"sequence", sequence},      {"timestampNanos", now},
                        {"channelCount", ch},        {"frames", frames},
                        {"sampleFormat", "Float32"}, {"layout", "interleaved"},
                        {"levels", levels},          {"level", level}};
}

// 48000 Hz gives 800 frames; 8000 Hz would give 133, so the minimum of 256 applies.
std::uint32_t fallbackFramesPerBuffer(double sampleRate, const std::string &deviceName) {
  const double frames =
      std::trunc(std::max(sampleRate / kFallbackBuffersPerSecond, kMinimumFallbackFrames));
  // The negated comparison also catches NaN. Either kind of value must be stopped here, since
  // converting it to a 32-bit integer is undefined.
  if (!(frames < 4294967296.0))
    throw MeterFailure("Device '" + deviceName + "' needs a buffer of more than 2^32 frames");
  return static_cast<std::uint32_t>(frames);
}

// The steps depend on each other: the format needs the matched device, and the new queue has to be
// bound to that device before it gets buffers and starts. A throw at any step destroys the partly
// built meter, and the queue with it.
PreparedMeter prepareMeter(AudioBackend &backend, const Arguments &arguments, RecordSink &sink,
                           const MonotonicClock &clock) {
  emitStatus(sink, "matching-device", std::string("Matching ") + kHostAPI + " input device");
  if (arguments.channel < 0)
    throw MeterFailure("Invalid --channel");
  auto chosen = deviceMatching(backend, arguments.deviceUID, arguments.deviceLabel);
  if (!chosen)
    throw MeterFailure(std::string("No ") + kHostAPI +
                       " input device matched the requested identifier");
  PreparedMeter meter;
  // `device` refers to the copy inside `meter`, since `chosen` is moved from and must not be read
  // after this.
  meter.device = std::move(*chosen);
  const DeviceInfo &device = meter.device;
  emitStatus(sink, "matched-device",
             std::string("Matched ") + kHostAPI + " input device " + quoted(device) + " with " +
                 std::to_string(device.inputChannels) + " channel(s)");
  if (arguments.channel != 0 && arguments.channel > static_cast<std::int64_t>(device.inputChannels))
    throw MeterFailure("Device " + quoted(device) + " exposes " +
                       std::to_string(device.inputChannels) + " input channels, not channel " +
                       std::to_string(arguments.channel));
  // Written as a negation so that NaN is refused along with zero and negative rates.
  if (!(device.nativeSampleRate > 0))
    throw MeterFailure("Device " + quoted(device) + " did not report a usable native sample rate");
  // Computed even when the device reports a buffer size, so a rate too large for the fallback is
  // refused in both cases.
  const std::uint32_t fallback = fallbackFramesPerBuffer(device.nativeSampleRate, device.name);
  meter.framesPerBuffer = device.currentBufferSize != 0 ? device.currentBufferSize : fallback;

  // Checked before the multiplication below, which would wrap around in 32 bits above 1073741823
  // channels.
  if (device.inputChannels > std::numeric_limits<std::uint32_t>::max() / kBytesPerSample)
    throw MeterFailure("Device " + quoted(device) + " has too many channels for one frame");
  const CaptureFormat format{device.nativeSampleRate, device.inputChannels,
                             kBytesPerSample * device.inputChannels};
  meter.state = std::make_unique<MeterState>(arguments.channel, device.inputChannels, clock());

  emitStatus(sink, "creating-queue",
             std::string("Creating ") + kHostAPI + " input queue for " + quoted(device));
  int status = 0;
  meter.queue = backend.newInputQueue(format, status);
  if (!meter.queue)
    throw MeterFailure("snd_pcm_hw_params_malloc failed: " + std::to_string(status));

  emitStatus(sink, "selecting-device",
             std::string("Selecting ") + kHostAPI + " input device " + quoted(device));
  status = meter.queue->selectDevice(device.uid);
  if (status != 0)
    throw MeterFailure(std::string("Could not select ") + kHostAPI + " device " + quoted(device) +
                       ": " + std::to_string(status));

  // Multiplied in 64 bits so that the size check sees the true product. Stereo with 800 frames
  // gives 8 × 800 = 6400 bytes.
  const std::uint64_t bufferSize =
      static_cast<std::uint64_t>(format.bytesPerFrame) * meter.framesPerBuffer;
  if (bufferSize > std::numeric_limits<std::uint32_t>::max())
    throw MeterFailure("Device " + quoted(device) + " needs buffers of more than 4 GiB");
  meter.bufferSize = static_cast<std::uint32_t>(bufferSize);
  emitStatus(sink, "allocating-buffers",
             std::string("Allocating ") + kHostAPI + " input buffers for " + quoted(device));
  status = meter.queue->allocateBuffers(meter.bufferSize, kCaptureBufferCount);
  if (status != 0)
    throw MeterFailure("snd_pcm_hw_params failed: " + std::to_string(status));

  emitStatus(sink, "starting-queue",
             std::string("Starting ") + kHostAPI + " input queue for " + quoted(device));
  status = meter.queue->start();
  if (status != 0)
    throw MeterFailure("snd_pcm_start failed: " + std::to_string(status));

  // Sent only after the start has succeeded, so a reader can take this record as the end of
  // set-up.
  emitJSON(sink, {{"ok", true},
                  {"type", "ready"},
                  {"helperVersion", kHelperVersion},
                  {"protocolVersion", kProtocolVersion},
                  {"device", deviceJSON(device)},
                  {"selectedChannel", arguments.channel},
                  {"openedChannelCount", device.inputChannels},
                  {"sampleFormat", "Float32"},
                  {"layout", "interleaved"}});
  return meter;
}

// Waits inside `nextBuffer`, and reads the clock only once a buffer has arrived. The same vector
// serves every round.
void runMeter(PreparedMeter &meter, RecordSink &sink, const MonotonicClock &clock) {
  std::vector<std::uint8_t> buffer;
  while (meter.queue->nextBuffer(buffer)) {
    if (const auto record = meter.state->handleBuffer(buffer, clock()))
      emitJSON(sink, *record);
  }
}

} // namespace vkl::ampliko
