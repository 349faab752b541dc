#pragma once

// Functions defined here and forwarded to the function of the same name in a SharedLibrary,
// looked up on their first call: one line per function, no signature copied by hand.
//
// Each function is a stub of two instructions that jumps through a pointer of its own. The
// pointer starts at a resolver with the function's type (taken from the library's header),
// which looks the function up, stores it in the pointer and calls it; later calls jump straight
// to the library.

#include "PlatformSupport/SharedLibrary.hpp"

namespace vkl {

// The first call of a function: finds it, points the stub's pointer at it and calls it with the
// arguments the stub left untouched in their registers and on the stack. Throws
// SharedLibraryError when the library or the function is missing; the next call tries again.
template <class Entry, class Function> struct StubResolver;
template <class Entry, class Result, class... Arguments>
struct StubResolver<Entry, Result (*)(Arguments...)> {
  static Result first(Arguments... arguments) {
    Result (*real)(Arguments...) = nullptr;
    Entry::sharedLibrary().bind(Entry::name, real);
    __atomic_store_n(&Entry::pointer(), real, __ATOMIC_RELEASE);
    return real(arguments...);
  }
};

} // namespace vkl

#if defined(__x86_64__)
// endbr64 keeps the stub a valid target of an indirect call where indirect-branch tracking is on.
#define VKL_SHARED_LIBRARY_JUMP(target, function)                                                  \
  asm(".text\n.globl " #function "\n.type " #function ", @function\n.p2align 4\n" #function        \
      ":\n\tendbr64\n\tjmp *" #target "(%rip)\n.size " #function ", .-" #function "\n");
#elif defined(__aarch64__)
#define VKL_SHARED_LIBRARY_JUMP(target, function)                                                  \
  asm(".text\n.globl " #function "\n.type " #function ", %function\n.p2align 2\n" #function        \
      ":\n\tadrp x16, " #target "\n\tldr x16, [x16, :lo12:" #target                                \
      "]\n\tbr x16\n.size " #function ", .-" #function "\n");
#else
#error "SharedLibraryStubs has no call stub for this processor"
#endif

// Defines the C function `function` of the library `library_` (an expression giving a
// const vkl::SharedLibrary &), with `target` the name of its pointer, unique in the program.
// Use it at namespace scope, outside any namespace. decltype(&::function) fails to build when
// the function's header is not included.
#define VKL_SHARED_LIBRARY_STUB(target, library_, function)                                        \
  extern "C" __attribute__((visibility("hidden"))) decltype(&::function) target;                   \
  namespace {                                                                                      \
  struct StubEntry_##function {                                                                    \
    static const ::vkl::SharedLibrary &sharedLibrary() { return library_; }                        \
    static constexpr const char *name = #function;                                                 \
    static auto &pointer() { return target; }                                                      \
  };                                                                                               \
  }                                                                                                \
  constinit decltype(&::function) target =                                                         \
      &::vkl::StubResolver<StubEntry_##function, decltype(&::function)>::first;                    \
  VKL_SHARED_LIBRARY_JUMP(target, function)
