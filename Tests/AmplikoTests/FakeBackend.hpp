/*
 * Replaces the audio system and the record output in tests. A test fills in the fields of
 * FakeBackend, the code under test lists devices and asks for a queue, and the FakeQueue it gets
 * replays the configured buffers. What was asked of the queue goes into a QueueLog shared with the
 * backend, so it can be read after the queue is gone.
 */
#pragma once

#include "Ampliko/AudioBackend.hpp"
#include "Ampliko/Records.hpp"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vkl::ampliko::testing {

// What the fake queue was asked to do, kept after the queue is handed over.
struct QueueLog {
  std::string selectedUID;
  std::uint32_t bufferBytes = 0;
  std::uint32_t bufferCount = 0;
  bool started = false;
};

class FakeQueue : public CaptureQueue {
public:
  FakeQueue(std::shared_ptr<QueueLog> log, int selectStatus, int allocateStatus, int startStatus,
            std::vector<std::vector<std::uint8_t>> buffers)
      : log_(std::move(log)), selectStatus_(selectStatus), allocateStatus_(allocateStatus),
        startStatus_(startStatus), buffers_(std::move(buffers)) {}
  int selectDevice(const std::string &uid) override {
    // Each set-up call is recorded before its status is returned, so the log also shows a step
    // that was made to fail.
    log_->selectedUID = uid;
    return selectStatus_;
  }
  int allocateBuffers(std::uint32_t bytes, std::uint32_t count) override {
    log_->bufferBytes = bytes;
    log_->bufferCount = count;
    return allocateStatus_;
  }
  int start() override {
    log_->started = true;
    return startStatus_;
  }
  // Hands out the buffers in order, then returns false and leaves bytes as they were.
  bool nextBuffer(std::vector<std::uint8_t> &bytes) override {
    if (next_ >= buffers_.size())
      return false;
    bytes = buffers_[next_++];
    return true;
  }

private:
  std::shared_ptr<QueueLog> log_;
  int selectStatus_, allocateStatus_, startStatus_;
  std::vector<std::vector<std::uint8_t>> buffers_;
  std::size_t next_ = 0;
};

// An audio system made of a device list; each set-up step answers with its configured status.
class FakeBackend : public AudioBackend {
public:
  std::vector<DeviceInfo> devices;               // the devices with input, in system order
  // A uid listed here resolves to an ID but does not appear in listInputDevices.
  std::map<std::string, std::uint32_t> otherIDs; // UIDs of devices without input
  std::optional<std::uint32_t> defaultID;
  int newQueueStatus = 0; // nonzero: no queue
  int selectStatus = 0, allocateStatus = 0, startStatus = 0;
  std::vector<std::vector<std::uint8_t>> buffers;
  std::shared_ptr<QueueLog> log = std::make_shared<QueueLog>();
  int inventoryReads = 0;

  std::vector<DeviceInfo> listInputDevices() override {
    ++inventoryReads;
    return devices;
  }
  // Input devices are searched first, so a uid present in both places gives the input device's ID.
  std::optional<std::uint32_t> deviceIDForUID(const std::string &uid) override {
    for (const auto &device : devices)
      if (device.uid == uid)
        return device.id;
    const auto it = otherIDs.find(uid);
    return it == otherIDs.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<std::uint32_t> defaultInputDeviceID() override { return defaultID; }
  // status is written in either case, and the result is null exactly when it is nonzero. The
  // format is disregarded. Each queue gets its own copy of the buffers and starts at the first,
  // but all queues write to the same log.
  std::unique_ptr<CaptureQueue> newInputQueue(const CaptureFormat &, int &status) override {
    status = newQueueStatus;
    if (newQueueStatus != 0)
      return nullptr;
    return std::make_unique<FakeQueue>(log, selectStatus, allocateStatus, startStatus, buffers);
  }
};

// Collects records as lines.
class LineSink : public RecordSink {
public:
  std::vector<std::string> lines;
  void writeLine(const std::string &line) override { lines.push_back(line); }
};

// Keeps channelNames in step with the channel count, named "Channel 1" upwards; fields not set
// here keep the defaults of DeviceInfo.
inline DeviceInfo makeDevice(std::uint32_t id, std::string uid, std::string name,
                             std::uint32_t channels = 2, double rate = 48000) {
  DeviceInfo device;
  device.id = id;
  device.uid = std::move(uid);
  device.name = std::move(name);
  device.inputChannels = channels;
  device.nativeSampleRate = rate;
  for (std::uint32_t c = 1; c <= channels; ++c)
    device.channelNames.push_back("Channel " + std::to_string(c));
  return device;
}

} // namespace vkl::ampliko::testing
