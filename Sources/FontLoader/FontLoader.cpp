// Definitions of the FreeType, HarfBuzz and fontconfig functions our code calls
// (FontFunctions.def), forwarding to the function of that name in its library, opened on the
// first call of any function from it: a program that never draws a caption starts without
// loading the three libraries and the ones they bring (libpng, libbrotli, libglib, libexpat).
//
// Each is a stub of PlatformSupport/SharedLibraryStubs.hpp, one line of the list, typed by
// the library's header: no signature is copied by hand.
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_STROKER_H
#include <harfbuzz/hb.h>

#include "PlatformSupport/SharedLibraryStubs.hpp"

#include <cstddef>

namespace {

enum class Library { freetype, harfbuzz, fontconfig };

vkl::SharedLibrary fontLibrary(const char *file) {
  return {{file}, file, vkl::SharedLibrary::neededFor(file, "drawing captions")};
}

// Each library is opened once for the life of the process; a failure is reported to every caller.
const vkl::SharedLibrary &library(Library which) {
  static const vkl::SharedLibrary libraries[] = {fontLibrary(VKL_FREETYPE_SONAME),
                                                 fontLibrary(VKL_HARFBUZZ_SONAME),
                                                 fontLibrary(VKL_FONTCONFIG_SONAME)};
  return libraries[static_cast<std::size_t>(which)];
}

} // namespace

// One function of the list: its pointer is named for the stub's assembly.
#define VKL_FONT(library_, function)                                                               \
  VKL_SHARED_LIBRARY_STUB(vkl_font_target_##function, library(Library::library_), function)

// Attributes such as warn_unused_result or alloc_size concern the callers, not the resolver.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include "FontFunctions.def"
#pragma GCC diagnostic pop
