/*
 * Exercises the C interface through the echo model: creation by id, string decoding, copying of
 * requests, failures as return values, device ids per call and model lifetime. Requests are built
 * with the FFI writer, passed to vkl_run as raw bytes, and the returned buffer is decoded into a
 * struct for comparison. The caller owns each handle and result buffer and gives them back through
 * vkl_destroy and vkl_buffer_free. The last test skips the echo model and calls the native
 * functions directly with a binding of its own.
 */
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "EchoBinding.h"
#include "FFIBuffer/FFIBuffer.hpp"
#include "NativeBindings/NativeRuntime.hpp"
#include "NativeBindings/velkor_native.h"

namespace vkl {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The echo model's answer, read back from a result buffer.
struct Echo {
  std::string request;
  std::string deviceId;
  std::int64_t option = 0;
  std::string cacheRoot;
  std::string directory;
};

// Decodes a result buffer without freeing it, so the caller still has to. The buffer carries no
// separate size: the first four bytes give the payload length, highest byte first. An empty
// request with nothing else set answers 23 bytes (4 + 5 + 4 + 5 + 5), so the span covers 27.
Echo read(char *buffer) {
  // Plain char may be signed, and a length byte above 127 would then widen to a negative number.
  const auto *bytes = reinterpret_cast<const std::uint8_t *>(buffer);
  const std::uint32_t length = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                               (std::uint32_t{bytes[2]} << 8) | bytes[3];
  FFIReader r = FFIReader::lengthPrefixed(std::span(bytes, 4 + length));
  Echo e;
  e.request = r.string();
  e.deviceId = r.string();
  e.option = r.u32();
  e.cacheRoot = r.string();
  e.directory = r.string();
  return e;
}

// Encodes the text as the echo model reads it: a four-byte length and then the bytes, so "hi"
// becomes 0, 0, 0, 2, 'h', 'i'.
Bytes request(const std::string &text) {
  FFIWriter w;
  w.string(text);
  return w.bytes;
}

TEST(NativeBindingsTests, CreateAcceptsOnlyTheBindingsOwnID) {
  struct Case {
    const char *name;
    const char *modelId;
    bool created;
  };
  const Case cases[] = {
      {"NULL id", nullptr, false},
      {"another model", "sayla", false},
      {"different case", "Echo", false},
      {"trailing blank", "echo ", false},
      {"empty", "", false},
      {"exact id", "echo", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    void *handle = echo_create(c.modelId, nullptr, nullptr);
    EXPECT_EQ(handle != nullptr, c.created);
    // Also runs for refused ids, where the handle is NULL and destroying it does nothing.
    vkl_destroy(handle);
  }
  // Shows that the accepted model is gone again and that refused ids left none behind.
  EXPECT_EQ(echo_alive(), 0);
}

TEST(NativeBindingsTests, NullStringsMeanAbsentAndOthersAreDecoded) {
  void *absent = echo_create("echo", nullptr, nullptr);
  char *a = vkl_run(absent, nullptr, 0, nullptr, 0, nullptr, nullptr);
  ASSERT_NE(a, nullptr);
  const Echo none = read(a);
  EXPECT_EQ(none.cacheRoot, "-");
  EXPECT_EQ(none.directory, "-");
  EXPECT_EQ(none.deviceId, "-");
  // The Echo holds its own copies of the strings, so its fields stay usable after the buffer is
  // freed.
  vkl_buffer_free(a);
  vkl_destroy(absent);

  // Neither string is valid UTF-8: \xFF cannot occur in it, and the \xC3 below starts a two-byte
  // sequence that never ends. Both come back as the replacement character U+FFFD, encoded as EF BF
  // BD.
  void *given = echo_create("echo", "/cache", "/models/\xFF");
  char *g = vkl_run(given, nullptr, 0, nullptr, 0, nullptr, "ane\xC3");
  ASSERT_NE(g, nullptr);
  const Echo some = read(g);
  EXPECT_EQ(some.cacheRoot, "/cache");
  EXPECT_EQ(some.directory, "/models/\xEF\xBF\xBD");
  EXPECT_EQ(some.deviceId, "ane\xEF\xBF\xBD");
  vkl_buffer_free(g);
  vkl_destroy(given);
}

TEST(NativeBindingsTests, RunCopiesTheRequestAndOptions) {
  void *handle = echo_create("echo", nullptr, nullptr);
  Bytes input = request("hello");
  // The options are a single u32 with the highest byte first, here 42.
  const Bytes options = {0, 0, 0, 42};
  char *result = vkl_run(handle, input.data(), static_cast<std::int32_t>(input.size()),
                         options.data(), 4, "reserved is not read", nullptr);
  ASSERT_NE(result, nullptr);
  const Echo e = read(result);
  EXPECT_EQ(e.request, "hello");
  EXPECT_EQ(e.option, 42);
  vkl_buffer_free(result);

  // A length of 0 or below is an empty request; a NULL pointer too.
  for (const std::int32_t length : {0, -1}) {
    char *empty = vkl_run(handle, input.data(), length, options.data(), length, nullptr, nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(read(empty).request, "");
    EXPECT_EQ(read(empty).option, 0);
    vkl_buffer_free(empty);
  }
  vkl_destroy(handle);
}

TEST(NativeBindingsTests, FailuresBecomeReturnValues) {
  EXPECT_EQ(vkl_run(nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr), nullptr);
  EXPECT_EQ(vkl_is_downloaded(nullptr), 0);
  EXPECT_EQ(vkl_download(nullptr), -1);
  vkl_destroy(nullptr);
  vkl_buffer_free(nullptr);
  vkl_call_group_end(nullptr);

  void *handle = echo_create("echo", nullptr, nullptr);
  const Bytes refuse = request("refuse");
  EXPECT_EQ(vkl_run(handle, refuse.data(), static_cast<std::int32_t>(refuse.size()), nullptr, 0,
                    nullptr, nullptr),
            nullptr);
  // The refused run did not change the download state, which only a successful download sets.
  EXPECT_EQ(vkl_is_downloaded(handle), 0);
  EXPECT_EQ(vkl_download(handle), 0);
  EXPECT_EQ(vkl_is_downloaded(handle), 1);
  vkl_destroy(handle);

  void *failing = echo_create("echo", nullptr, "fail");
  // The model throws while downloading; the exception must stop at the C boundary and arrive as
  // -1.
  EXPECT_EQ(vkl_download(failing), -1);
  EXPECT_EQ(vkl_is_downloaded(failing), 0);
  vkl_destroy(failing);
}

TEST(NativeBindingsTests, ConcurrentCallsSeeTheirOwnDeviceID) {
  void *handle = echo_create("echo", nullptr, nullptr);
  constexpr int kThreads = 16;
  // Holds the threads until all 16 are ready, so that their calls overlap and a device id shared
  // between threads would show up.
  std::latch start(kThreads);
  std::vector<std::string> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      const std::string device = "device-" + std::to_string(i);
      const Bytes input = request("call " + std::to_string(i));
      start.arrive_and_wait();
      for (int round = 0; round < 20; ++round) {
        // Threads 0, 4, 8 and 12 pass no device and must read "-", even while others have one set.
        char *result = vkl_run(handle, input.data(), static_cast<std::int32_t>(input.size()),
                               nullptr, 0, nullptr, i % 4 == 0 ? nullptr : device.c_str());
        if (result == nullptr)
          return;
        const Echo e = read(result);
        vkl_buffer_free(result);
        if (e.request != "call " + std::to_string(i))
          return;
        // Each thread writes only its own element, so no lock is needed. On a mismatch it leaves
        // with the wrong id still stored, and the comparison after the join reports it.
        seen[static_cast<std::size_t>(i)] = e.deviceId;
        if (e.deviceId != (i % 4 == 0 ? "-" : device))
          return;
      }
    });
  for (auto &t : threads)
    t.join();
  for (int i = 0; i < kThreads; ++i)
    EXPECT_EQ(seen[static_cast<std::size_t>(i)],
              i % 4 == 0 ? std::string("-") : "device-" + std::to_string(i));
  vkl_destroy(handle);
}

TEST(NativeBindingsTests, AHandleDestroyedDuringARunKeepsItsModelUntilTheRunEnds) {
  void *handle = echo_create("echo", nullptr, nullptr);
  const Bytes input = request("wait");
  char *result = nullptr;
  std::thread runner([&] {
    result = vkl_run(handle, input.data(), static_cast<std::int32_t>(input.size()), nullptr, 0,
                     nullptr, "late");
  });
  // The run holds its own reference once it is inside the model.
  while (echo_waiting() == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  vkl_destroy(handle);
  // The handle is gone, but the blocked run still keeps the model alive.
  EXPECT_EQ(echo_alive(), 1);
  echo_release();
  // The join must come before result is read, since the other thread writes it without a lock.
  runner.join();
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(read(result).deviceId, "late");
  vkl_buffer_free(result);
  // The run held the last reference, so the model goes away when the run ends.
  EXPECT_EQ(echo_alive(), 0);
}

TEST(NativeBindingsTests, AnEmptyPayloadIsFourZeroBytes) {
  // nativeRun hands a model's empty answer on as a bare length prefix.
  class Silent final : public BoundModel {
  public:
    bool isDownloaded() override { return true; }
    void download(const std::function<void(double)> &) override {}
    // Empty bytes are a valid answer and differ from nullopt, which the caller sees as NULL.
    std::optional<Bytes> run(FFIReader, FFIReader) override { return Bytes{}; }
  };
  class SilentBinding final : public ModelBinding {
  public:
    std::string id() const override { return "silent"; }
    std::shared_ptr<BoundModel> make(const std::optional<std::string> &,
                                     const std::optional<std::string> &) const override {
      return std::make_shared<Silent>();
    }
  };
  const SilentBinding binding;
  void *handle = nativeCreate(binding, "silent", nullptr, nullptr);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(nativeIsDownloaded(handle), 1);
  char *result = nativeRun(handle, nullptr, 0, nullptr, 0, nullptr);
  ASSERT_NE(result, nullptr);
  // Four zero bytes are a length of 0 with no payload after it, so a caller can tell an empty
  // answer from a failed run.
  EXPECT_EQ(Bytes(result, result + 4), (Bytes{0, 0, 0, 0}));
  nativeBufferFree(result);
  nativeDestroy(handle);
}

} // namespace
} // namespace vkl
