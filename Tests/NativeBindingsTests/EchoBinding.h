/* A test model for the C interface. Its run answers, as a payload: the request's string, the
 * device id of the call ("-" when none), the options' u32, the cache root and the folder it was
 * created with ("-" when none). A request "refuse" gives no result; a folder "fail" makes
 * downloads fail; a request "wait" blocks until echo_release is called. */
#ifndef VKL_ECHO_BINDING_H
#define VKL_ECHO_BINDING_H

#ifdef __cplusplus
extern "C" {
#endif

void *echo_create(const char *modelId, const char *cacheRoot, const char *directory);
/* Lets every run that waits now finish. */
void echo_release(void);
/* How many runs are waiting for echo_release now. */
int echo_waiting(void);
/* How many echo models exist now. */
int echo_alive(void);

#ifdef __cplusplus
}
#endif

#endif
