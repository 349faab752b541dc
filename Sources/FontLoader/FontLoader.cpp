// Definitions of the FreeType, HarfBuzz and fontconfig functions our code calls
// (FontFunctions.def), forwarding to the function of that name in its library, opened on the
// first call of any function from it: a program that never draws a caption starts without
// loading the three libraries and the ones they bring (libpng, libbrotli, libglib, libexpat).
//
// Each function is a stub of two instructions that jumps through a pointer of its own. The
// pointer starts at a resolver with the function's type (taken from the library's header), which
// looks the function up, stores it in the pointer and calls it; later calls jump straight to the
// library. So a forwarder is one line of the list: no signature is copied by hand.
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_STROKER_H
#include <harfbuzz/hb.h>

#include <dlfcn.h>

#include <array>
#include <mutex>
#include <stdexcept>
#include <string>

namespace {

enum class Library { freetype, harfbuzz, fontconfig };

constexpr std::array<const char *, 3> kNames = {VKL_FREETYPE_SONAME, VKL_HARFBUZZ_SONAME,
                                                VKL_FONTCONFIG_SONAME};

// Each library is opened once for the life of the process; a failure is reported to every caller.
void *handle(Library library) {
  static std::array<void *, kNames.size()> handles{};
  static std::array<std::string, kNames.size()> failures;
  static std::array<std::once_flag, kNames.size()> opened;
  const auto index = static_cast<std::size_t>(library);
  std::call_once(opened[index], [index] {
    handles[index] = ::dlopen(kNames[index], RTLD_NOW | RTLD_LOCAL);
    if (handles[index] == nullptr) {
      const char *why = ::dlerror();
      failures[index] = std::string("cannot load ") + kNames[index] +
                        ", which drawing captions needs" + (why ? std::string(": ") + why : "");
    }
  });
  if (handles[index] == nullptr)
    throw std::runtime_error(failures[index]);
  return handles[index];
}

void *symbol(Library library, const char *name) {
  void *found = ::dlsym(handle(library), name);
  if (found == nullptr)
    throw std::runtime_error(std::string(kNames[static_cast<std::size_t>(library)]) + " has no " +
                             name);
  return found;
}

// The first call of a function: finds it, points the stub's pointer at it and calls it with the
// arguments the stub left untouched in their registers and on the stack.
template <class Entry, class Function> struct Resolver;
template <class Entry, class Result, class... Arguments>
struct Resolver<Entry, Result (*)(Arguments...)> {
  static Result first(Arguments... arguments) {
    const auto real =
        reinterpret_cast<Result (*)(Arguments...)>(symbol(Entry::library, Entry::name));
    __atomic_store_n(&Entry::target(), real, __ATOMIC_RELEASE);
    return real(arguments...);
  }
};

} // namespace

#if defined(__x86_64__)
// endbr64 keeps the stub a valid target of an indirect call where indirect-branch tracking is on.
#define VKL_FONT_STUB(function)                                                                    \
  asm(".text\n.globl " #function "\n.type " #function ", @function\n.p2align 4\n" #function        \
      ":\n\tendbr64\n\tjmp *vkl_font_target_" #function "(%rip)\n.size " #function                 \
      ", .-" #function "\n");
#elif defined(__aarch64__)
#define VKL_FONT_STUB(function)                                                                    \
  asm(".text\n.globl " #function "\n.type " #function ", %function\n.p2align 2\n" #function        \
      ":\n\tadrp x16, vkl_font_target_" #function                                                  \
      "\n\tldr x16, [x16, :lo12:vkl_font_target_" #function "]\n\tbr x16\n.size " #function        \
      ", .-" #function "\n");
#else
#error "FontLoader has no call stub for this processor"
#endif

// Per function: its pointer (named for the stub's assembly), the entry the resolver reads, and
// the stub. decltype(&::function) fails to build when the function's header is not included.
#define VKL_FONT(library_, function)                                                               \
  extern "C"                                                                                       \
      __attribute__((visibility("hidden"))) decltype(&::function) vkl_font_target_##function;      \
  namespace {                                                                                      \
  struct Entry_##function {                                                                        \
    static constexpr Library library = Library::library_;                                          \
    static constexpr const char *name = #function;                                                 \
    static auto &target() { return vkl_font_target_##function; }                                   \
  };                                                                                               \
  }                                                                                                \
  constinit decltype(&::function) vkl_font_target_##function =                                     \
      &Resolver<Entry_##function, decltype(&::function)>::first;                                   \
  VKL_FONT_STUB(function)

// Attributes such as warn_unused_result or alloc_size concern the callers, not the resolver.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include "FontFunctions.def"
#pragma GCC diagnostic pop
