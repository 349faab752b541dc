#pragma once

#include "Ampliko/DeviceInfo.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vkl::ampliko {

// The capture format: 32-bit float samples, interleaved, packed, native byte order.
struct CaptureFormat {
  double sampleRate = 0;
  std::uint32_t channels = 0;
  std::uint32_t bytesPerFrame = 0; // 4 × channels
};

// One input stream being set up and then read. Each set-up step returns 0 or a negative status
// code of the audio system.
class CaptureQueue {
public:
  virtual ~CaptureQueue() = default;
  // Binds the queue to the device with `uid` in the capture format.
  virtual int selectDevice(const std::string &uid) = 0;
  // Provides `count` buffers of `bufferBytes` bytes each.
  virtual int allocateBuffers(std::uint32_t bufferBytes, std::uint32_t count) = 0;
  virtual int start() = 0;
  // Blocks until the next buffer is filled and puts its bytes into `bytes`; false when no
  // buffer will come any more (the device went away).
  virtual bool nextBuffer(std::vector<std::uint8_t> &bytes) = 0;
};

// The audio system: device inventory, the UID translation, the default device and capture.
class AudioBackend {
public:
  virtual ~AudioBackend() = default;
  // Every device with at least one input channel, in system order, read afresh.
  virtual std::vector<DeviceInfo> listInputDevices() = 0;
  // The id of the device (with or without input) that has `uid`, or none.
  virtual std::optional<std::uint32_t> deviceIDForUID(const std::string &uid) = 0;
  virtual std::optional<std::uint32_t> defaultInputDeviceID() = 0;
  // A new input queue for `format`, or null with `status` set to the failure (0 when none is
  // known). The queue is not yet bound to a device.
  virtual std::unique_ptr<CaptureQueue> newInputQueue(const CaptureFormat &format, int &status) = 0;
};

} // namespace vkl::ampliko
