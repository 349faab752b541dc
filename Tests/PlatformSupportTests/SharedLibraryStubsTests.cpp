// Stubs forwarding to zlib, which nothing else in these tests uses. Its functions are declared
// here, not by zlib.h: the stubs only need their types.
#include "PlatformSupport/SharedLibraryStubs.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

extern "C" {
unsigned long adler32(unsigned long adler, const unsigned char *bytes, unsigned int length);
const char *zlibVersion(void);
// zlib has no such function; the stub must say so when called.
int vkl_zlib_has_no_such_function(int);
// A function of a library that is not installed.
int vkl_absent_library_function(void);
}

namespace shared_library_stubs_tests {

const vkl::SharedLibrary &zlib() {
  static const vkl::SharedLibrary library({"libz.so.1"}, "zlib (libz.so.1)",
                                          vkl::SharedLibrary::named("zlib", "libz.so.1"));
  return library;
}

const vkl::SharedLibrary &absent() {
  static const vkl::SharedLibrary library(
      {"libvelkor-absent-for-stubs.so.0"}, "absent",
      vkl::SharedLibrary::neededFor("libvelkor-absent-for-stubs.so.0", "testing stubs"));
  return library;
}

} // namespace shared_library_stubs_tests

VKL_SHARED_LIBRARY_STUB(vkl_test_target_adler32, shared_library_stubs_tests::zlib(), adler32)
VKL_SHARED_LIBRARY_STUB(vkl_test_target_zlibVersion, shared_library_stubs_tests::zlib(),
                        zlibVersion)
VKL_SHARED_LIBRARY_STUB(vkl_test_target_vkl_zlib_has_no_such_function,
                        shared_library_stubs_tests::zlib(), vkl_zlib_has_no_such_function)
VKL_SHARED_LIBRARY_STUB(vkl_test_target_vkl_absent_library_function,
                        shared_library_stubs_tests::absent(), vkl_absent_library_function)

namespace shared_library_stubs_tests {
namespace {

template <class Call> std::string errorOf(Call call) {
  try {
    call();
  } catch (const vkl::SharedLibraryError &error) {
    return error.what();
  }
  return "";
}

TEST(SharedLibraryStubsTests, TheFirstCallFindsTheFunctionAndLaterCallsGoStraightToIt) {
  const auto stub = vkl_test_target_adler32;
  const unsigned char abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(adler32(1, abc, 3), 0x024d0127UL);
  void *real = ::dlsym(zlib().handle(), "adler32");
  ASSERT_NE(real, nullptr);
  EXPECT_NE(reinterpret_cast<void *>(stub), real);
  EXPECT_EQ(reinterpret_cast<void *>(vkl_test_target_adler32), real);
  // Every argument still reaches it: a running checksum continues from the one given.
  EXPECT_EQ(adler32(0x024d0127UL, abc, 0), 0x024d0127UL);
  EXPECT_EQ(adler32(1, abc + 1, 2), 0x012900c6UL);
  EXPECT_EQ(std::string(zlibVersion()).substr(0, 2), "1.");
}

TEST(SharedLibraryStubsTests, AMissingFunctionOrLibraryThrowsOnEveryCall) {
  struct Case {
    const char *name;
    std::string (*call)();
    std::string expected;
  };
  const Case cases[] = {
      {"a function the library lacks",
       [] { return errorOf([] { vkl_zlib_has_no_such_function(1); }); },
       "zlib (libz.so.1) has no vkl_zlib_has_no_such_function"},
      {"a library that does not load",
       [] { return errorOf([] { vkl_absent_library_function(); }); },
       "cannot load libvelkor-absent-for-stubs.so.0, which testing stubs needs: "
       "libvelkor-absent-for-stubs.so.0: cannot open shared object file: No such file or "
       "directory"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.expected);
    EXPECT_EQ(c.call(), c.expected);
  }
}

} // namespace
} // namespace shared_library_stubs_tests
