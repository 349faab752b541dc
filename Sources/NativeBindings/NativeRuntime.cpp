/*
 * Runs bound models behind a C interface and turns exceptions into plain return values.
 * nativeCreate hands out an owning pointer, the query, download and run operations borrow it, and
 * nativeDestroy takes it back. The borrowing operations copy the model's shared reference first
 * and then call the model, through blockingValue for downloads and runs. The exported functions at
 * the end just forward.
 */
#include "NativeBindings/NativeRuntime.hpp"

#include <optional>
#include <string>

#include "CStrings/CStrings.hpp"
#include "FFIBuffer/FFIBuffer.hpp"
#include "Inference/InferenceContext.hpp"
#include "NativeBindings/velkor_native.h"
#include "PlatformSupport/BlockingValue.hpp"

namespace vkl {
namespace {

// The call's own reference, taken before any work starts, so the model outlives a destroy that
// lands while the call runs.
std::shared_ptr<BoundModel> modelOf(void *handle) {
  return static_cast<const NativeHandle *>(handle)->model;
}

std::optional<std::string> optionalText(const char *text) {
  // Null means absent, while an empty string still yields a value.
  if (text == nullptr)
    return std::nullopt;
  return decodeCString(text);
}

} // namespace

void *nativeCreate(const ModelBinding &binding, const char *modelId, const char *cacheRoot,
                   const char *directory) {
  if (modelId == nullptr)
    return nullptr;
  try {
    if (decodeCString(modelId) != binding.id())
      return nullptr;
    auto model = binding.make(optionalText(cacheRoot), optionalText(directory));
    if (!model)
      return nullptr;
    // release gives up ownership to the host, so the handle lives until it comes back through
    // nativeDestroy.
    return std::make_unique<NativeHandle>(std::move(model)).release();
  } catch (...) {
    return nullptr;
  }
}

std::int32_t nativeIsDownloaded(void *handle) {
  if (handle == nullptr)
    return 0;
  try {
    return modelOf(handle)->isDownloaded() ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

std::int32_t nativeDownload(void *handle) {
  if (handle == nullptr)
    return -1;
  try {
    // Failures become false inside the callback, so blockingValue receives a plain value; the
    // outer catch covers taking the reference and the waiting itself.
    const bool done = blockingValue(modelOf(handle), [](std::shared_ptr<BoundModel> model) {
      try {
        model->download([](double) {});
        return true;
      } catch (...) {
        return false;
      }
    });
    return done ? 0 : -1;
  } catch (...) {
    return -1;
  }
}

char *nativeRun(void *handle, const std::uint8_t *input, std::int32_t inputLen,
                const std::uint8_t *options, std::int32_t optionsLen, const char *deviceId) {
  if (handle == nullptr)
    return nullptr;
  try {
    // Copied now: the host may reuse its buffers as soon as the call returns.
    FFIReader request(input, inputLen);
    FFIReader settings(options, optionsLen);
    std::optional<std::string> device = optionalText(deviceId);
    // The lambda is mutable so that the captured request, settings and device can be moved on
    // rather than stay const.
    auto payload = blockingValue(
        modelOf(handle), [request = std::move(request), settings = std::move(settings),
                          device = std::move(device)](std::shared_ptr<BoundModel> model) mutable {
          std::optional<std::vector<std::uint8_t>> answer;
          try {
            // The binding is made inside the callback, so it surrounds the run on whichever thread
            // executes it.
            InferenceContext::withDeviceId(std::move(device), [&] {
              answer = model->run(std::move(request), std::move(settings));
            });
          } catch (...) {
            answer.reset();
          }
          return answer;
        });
    // Tests for an absent answer, not an empty one: a run that returns zero bytes still goes to
    // ffiEmit.
    if (!payload)
      return nullptr;
    return ffiEmit(*payload);
  } catch (...) {
    return nullptr;
  }
}

void nativeDestroy(void *handle) {
  // Adopts the handle and deletes it on leaving the function; an empty unique_ptr deletes nothing.
  std::unique_ptr<NativeHandle> owned(static_cast<NativeHandle *>(handle));
}

void nativeBufferFree(char *buffer) { ffiFree(buffer); }

} // namespace vkl

extern "C" {

int32_t vkl_is_downloaded(void *handle) { return vkl::nativeIsDownloaded(handle); }

int32_t vkl_download(void *handle) { return vkl::nativeDownload(handle); }

char *vkl_run(void *handle, const uint8_t *input, int32_t inputLen, const uint8_t *options,
              int32_t optionsLen, const char * /*reserved*/, const char *deviceId) {
  return vkl::nativeRun(handle, input, inputLen, options, optionsLen, deviceId);
}

void vkl_destroy(void *handle) { vkl::nativeDestroy(handle); }

void vkl_buffer_free(char *buffer) { vkl::nativeBufferFree(buffer); }

} // extern "C"
