/* The vkl_* functions. Every function blocks its calling thread until its work is done and may be
 * called from any thread. Result buffers start with a big-endian u32 payload length followed by
 * the payload, and are returned with vkl_buffer_free. */
#ifndef VKL_NATIVE_BINDINGS_H
#define VKL_NATIVE_BINDINGS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when the model's files are in place, else 0 (also for a NULL handle). */
int32_t vkl_is_downloaded(void *handle);
/* Downloads and prepares the model: 0 on success, -1 on failure or for a NULL handle. */
int32_t vkl_download(void *handle);
/* Runs one request; a result buffer, or NULL. `reserved` is not read. The input and options
 * bytes are copied before the call returns. */
char *vkl_run(void *handle, const uint8_t *input, int32_t inputLen, const uint8_t *options,
              int32_t optionsLen, const char *reserved, const char *deviceId);
/* Releases the host's reference; NULL is ignored. The handle is invalid afterwards. */
void vkl_destroy(void *handle);
/* Frees a result buffer; NULL is ignored. */
void vkl_buffer_free(char *buffer);
/* Ends a call group: there are none to end, so it does nothing; `id` is not read. */
void vkl_call_group_end(const char *id);

#ifdef __cplusplus
}
#endif

#endif
