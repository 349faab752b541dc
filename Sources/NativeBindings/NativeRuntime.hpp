#pragma once

#include <cstdint>
#include <memory>

#include "ModelCatalog/BoundModel.hpp"
#include "ModelCatalog/ModelBinding.hpp"

// The operations behind the C exports of velkor_native.h. None of them throws.
namespace vkl {

// What a create function hands the host as an opaque pointer: the host's one strong reference
// to the bound model.
class NativeHandle {
public:
  explicit NativeHandle(std::shared_ptr<BoundModel> model) : model(std::move(model)) {}
  const std::shared_ptr<BoundModel> model;
};

// A new handle over `binding.make(cacheRoot, directory)`, or NULL when `modelId` is NULL or is
// not exactly `binding.id()`. NULL strings mean absent. Loads and downloads nothing.
void *nativeCreate(const ModelBinding &binding, const char *modelId, const char *cacheRoot,
                   const char *directory);

// 1 when downloaded, else 0 (NULL handle, or a failure).
std::int32_t nativeIsDownloaded(void *handle);

// 0 after a successful download and preparation, -1 on failure or for a NULL handle.
std::int32_t nativeDownload(void *handle);

// Runs one request with the device id bound for this call only; the ffiEmit'ed result, or NULL
// (NULL handle, no result, or no memory).
char *nativeRun(void *handle, const std::uint8_t *input, std::int32_t inputLen,
                const std::uint8_t *options, std::int32_t optionsLen, const char *deviceId);

// Drops the host's reference; the model goes when no call still uses it. NULL is ignored.
void nativeDestroy(void *handle);

// ffiFree of a result buffer; NULL is ignored.
void nativeBufferFree(char *buffer);

} // namespace vkl
