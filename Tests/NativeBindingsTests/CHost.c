/* A host written in C: creates each model of the library it links; built with the echo model it
 * also runs that model and frees every buffer. Exits 0 when all checks hold; run under valgrind it
 * also proves that nothing leaks. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "velkor_native.h"
#include "NativeModels.h"
#ifdef VKL_WITH_ECHO
#include "EchoBinding.h"
#endif

static int failures = 0;

#define CHECK(condition)                                                                           \
  do {                                                                                             \
    if (!(condition)) {                                                                            \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);                \
      ++failures;                                                                                  \
    }                                                                                              \
  } while (0)

typedef void *(*CreateFunction)(const char *modelId, const char *cacheRoot, const char *directory);

/* A create function refuses a missing or foreign id, and makes an unloaded model for its own id
 * that finds nothing in an empty cache. */
static void checkModel(const char *id, CreateFunction create) {
  fprintf(stderr, "model %s\n", id);
  char cacheRoot[] = "/tmp/vkl-c-host-XXXXXX";
  CHECK(mkdtemp(cacheRoot) != NULL);
  CHECK(create(NULL, cacheRoot, NULL) == NULL);
  CHECK(create("no-such-model", cacheRoot, NULL) == NULL);
  void *handle = create(id, cacheRoot, NULL);
  CHECK(handle != NULL);
  CHECK(vkl_is_downloaded(handle) == 0);
  vkl_destroy(handle);
  rmdir(cacheRoot);
}

#ifdef VKL_WITH_ECHO
static uint32_t readU32(const unsigned char *p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}

static int checkEcho(void) {
  CHECK(echo_create(NULL, NULL, NULL) == NULL);
  CHECK(echo_create("sayla", NULL, NULL) == NULL);

  void *handle = echo_create("echo", "/tmp/cache-root", NULL);
  CHECK(handle != NULL);
  if (handle == NULL)
    return 1;
  CHECK(vkl_is_downloaded(handle) == 0);
  CHECK(vkl_download(handle) == 0);
  CHECK(vkl_is_downloaded(handle) == 1);

  /* Request: string "hi"; options: u32 7. */
  const uint8_t request[] = {0, 0, 0, 2, 'h', 'i'};
  const uint8_t options[] = {0, 0, 0, 7};
  char *result =
      vkl_run(handle, request, sizeof request, options, sizeof options, "unused", "gpu-1");
  CHECK(result != NULL);
  if (result != NULL) {
    const unsigned char *bytes = (const unsigned char *)result;
    const uint32_t length = readU32(bytes);
    const unsigned char expected[] = {0,   0,   0,   2,   'h', 'i', 0,   0,   0,   5,   'g',
                                      'p', 'u', '-', '1', 0,   0,   0,   7,   0,   0,   0,
                                      15,  '/', 't', 'm', 'p', '/', 'c', 'a', 'c', 'h', 'e',
                                      '-', 'r', 'o', 'o', 't', 0,   0,   0,   1,   '-'};
    CHECK(length == sizeof expected);
    CHECK(length == sizeof expected && memcmp(bytes + 4, expected, sizeof expected) == 0);
    vkl_buffer_free(result);
  }

  /* A refused request gives NULL; an empty request still reaches the model. */
  const uint8_t refuse[] = {0, 0, 0, 6, 'r', 'e', 'f', 'u', 's', 'e'};
  CHECK(vkl_run(handle, refuse, sizeof refuse, NULL, 0, NULL, NULL) == NULL);
  char *empty = vkl_run(handle, NULL, 0, NULL, -5, NULL, NULL);
  CHECK(empty != NULL);
  vkl_buffer_free(empty);

  CHECK(vkl_run(NULL, request, sizeof request, NULL, 0, NULL, NULL) == NULL);
  CHECK(vkl_is_downloaded(NULL) == 0);
  CHECK(vkl_download(NULL) == -1);

  void *failing = echo_create("echo", NULL, "fail");
  CHECK(failing != NULL);
  CHECK(vkl_download(failing) == -1);
  vkl_destroy(failing);

  vkl_destroy(handle);
  CHECK(echo_alive() == 0);
  vkl_destroy(NULL);
  vkl_buffer_free(NULL);
  vkl_call_group_end(NULL);
  vkl_call_group_end("group");
  return 0;
}
#endif

int main(void) {
  (void)checkModel; /* the echo library has no models */
#define VKL_CHECK_MODEL(id) checkModel(#id, id##_create);
  VKL_NATIVE_MODELS(VKL_CHECK_MODEL)
#undef VKL_CHECK_MODEL
#ifdef VKL_WITH_ECHO
  if (checkEcho() != 0)
    return 1;
#endif
  if (failures == 0)
    printf("C host: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
