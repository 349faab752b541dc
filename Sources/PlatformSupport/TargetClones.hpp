#pragma once

// Marks a function to be built once per instruction set named (the last one "default"), the
// build for the running processor chosen when the program is loaded; x86-64 only.
// ThreadSanitizer's builds take the default alone: the choice runs before its runtime has
// started, and the instrumented resolver then crashes the program before main.
#if defined(__SANITIZE_THREAD__)
#define VKL_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VKL_THREAD_SANITIZER 1
#endif
#endif

#if defined(__x86_64__) && !defined(VKL_THREAD_SANITIZER)
#define VKL_TARGET_CLONES(...) __attribute__((target_clones(__VA_ARGS__)))
#else
#define VKL_TARGET_CLONES(...)
#endif
