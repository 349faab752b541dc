/*
 * Checks a library wrapper that tries a list of files in order and keeps the first that loads and
 * has the required symbols. A failure becomes an exception whose text is built by a callback, and
 * that outcome is kept for later calls, also when many threads ask at once. The tests compare the
 * wrapper's handles and symbols with those the dynamic loader itself gives for system libraries,
 * and its error texts with the loader's wording.
 */
#include "PlatformSupport/SharedLibrary.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace vkl {
namespace shared_library_tests {
namespace {

// The tests depend on no file of this name being found by the loader on the machine they run on.
constexpr const char *kAbsent = "libvelkor-absent-for-tests.so.0";

// The handle of a library this process has loaded already; adds no reference.
void *loadedHandle(const char *file) {
  // With RTLD_NOLOAD the loader returns null for a library that is not loaded yet instead of
  // loading it. A successful call still adds a reference, which the dlclose below gives back.
  void *handle = ::dlopen(file, RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr)
    ::dlclose(handle);
  return handle;
}

// Asks for the symbol if one is given and for the handle otherwise, and turns a SharedLibraryError
// into its text. An empty result means that nothing was thrown.
std::string errorOf(const SharedLibrary &library, const char *symbol = nullptr) {
  try {
    if (symbol != nullptr)
      library.symbol(symbol);
    else
      library.handle();
  } catch (const SharedLibraryError &error) {
    return error.what();
  }
  return "";
}

TEST(SharedLibraryTests, OpensTheFirstFileOfTheListThatLoads) {
  struct Case {
    const char *name;
    std::vector<std::string> files;
    std::vector<std::string> required;
    const char *opened;
  };
  const Case cases[] = {
      {"the first loads", {"libm.so.6", "libdl.so.2"}, {}, "libm.so.6"},
      {"an absent one before it", {kAbsent, "libm.so.6"}, {}, "libm.so.6"},
      // libdl loads but has no cos, so the list goes on to libm.
      {"one without a required symbol before it",
       {"libdl.so.2", "libm.so.6"},
       {"cos"},
       "libm.so.6"},
      {"the first has every required symbol",
       {"libm.so.6", "libdl.so.2"},
       {"cos", "sin"},
       "libm.so.6"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const SharedLibrary library(c.files, "test", SharedLibrary::named("test", "test.so"),
                                c.required);
    EXPECT_TRUE(library.available());
    // Guards the comparison below, which means something only if the expected library is really
    // loaded in this process.
    ASSERT_NE(loadedHandle(c.opened), nullptr);
    EXPECT_EQ(library.handle(), loadedHandle(c.opened));
    // In each case the opened file is libm, so cos must be the very address that the loader finds
    // there.
    EXPECT_EQ(library.symbol("cos"), ::dlsym(loadedHandle("libm.so.6"), "cos"));
  }
}

TEST(SharedLibraryTests, ALibraryThatDoesNotLoadGivesItsLoadersText) {
  struct Case {
    const char *name;
    std::vector<std::string> files;
    std::vector<std::string> required;
    SharedLibrary::FailureText failureText;
    std::string expected;
  };
  // This is the loader's own English message, so the comparisons depend on its exact wording.
  const std::string notFound =
      std::string(kAbsent) + ": cannot open shared object file: No such file or directory";
  // With an empty file list there is no loader message to report: named then ends with its second
  // argument, while neededFor stops after the purpose. When several files fail, the text gives the
  // reason of the last one, so in the final case the missing cos of libdl is not mentioned.
  const Case cases[] = {
      {"absent, named",
       {kAbsent},
       {},
       SharedLibrary::named("FFTW", kAbsent),
       "cannot load FFTW: " + notFound},
      {"absent, with its purpose",
       {kAbsent},
       {},
       SharedLibrary::neededFor(kAbsent, "drawing captions"),
       std::string("cannot load ") + kAbsent + ", which drawing captions needs: " + notFound},
      {"no file to try, named",
       {},
       {},
       SharedLibrary::named("FFTW", "libfftw3f.so.3"),
       "cannot load FFTW: libfftw3f.so.3"},
      {"no file to try, with its purpose",
       {},
       {},
       SharedLibrary::neededFor("libavutil.so.57", "reading and writing media"),
       "cannot load libavutil.so.57, which reading and writing media needs"},
      {"loads without a required symbol",
       {"libdl.so.2"},
       {"cos"},
       SharedLibrary::named("the module", "libdl.so.2"),
       "cannot load the module: libdl.so.2 has no cos"},
      {"the reason is the last file's",
       {"libdl.so.2", kAbsent},
       {"cos"},
       SharedLibrary::named("the module", "x"),
       "cannot load the module: " + notFound},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const SharedLibrary library(c.files, "test", c.failureText, c.required);
    // Asking for availability must report the failure without throwing, and the calls after it
    // must still give the full text.
    EXPECT_FALSE(library.available());
    EXPECT_EQ(errorOf(library), c.expected);
    // A symbol of a library that did not load reports the library, not the symbol.
    EXPECT_EQ(errorOf(library, "cos"), c.expected);
  }
}

TEST(SharedLibraryTests, AMissingSymbolNamesTheLibraryAndTheSymbol) {
  const SharedLibrary library({"libm.so.6"}, "libm (libm.so.6)",
                              SharedLibrary::named("libm", "libm.so.6"));
  EXPECT_EQ(errorOf(library, "vkl_no_such_function"),
            "libm (libm.so.6) has no vkl_no_such_function");
  // The library itself stays usable.
  EXPECT_NE(library.symbol("cos"), nullptr);
  // The pointer's type tells bind which signature to use. Calling through it shows that the
  // address is usable, since the cosine of 0 is exactly 1.
  double (*cosine)(double) = nullptr;
  library.bind("cos", cosine);
  ASSERT_NE(cosine, nullptr);
  EXPECT_EQ(cosine(0.0), 1.0);
}

TEST(SharedLibraryTests, AFailureIsKeptAndNotTriedAgain) {
  int failures = 0;
  // The callback runs when the failure text is made, so its count shows how often the failure was
  // handled. Three rounds with two queries each must leave it at 1.
  const SharedLibrary library({kAbsent}, "absent", [&](const char *) {
    ++failures;
    return std::string("absent is absent");
  });
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(errorOf(library), "absent is absent");
    EXPECT_FALSE(library.available());
  }
  EXPECT_EQ(failures, 1);
}

TEST(SharedLibraryTests, ManyThreadsOpeningAtOnceShareOneOpen) {
  constexpr int kThreads = 16;
  struct Case {
    const char *name;
    std::vector<std::string> files;
  };
  const Case cases[] = {{"a library that loads", {kAbsent, "libm.so.6"}},
                        {"a library that does not", {kAbsent}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> failures{0};
    const SharedLibrary library(c.files, "test", [&](const char *) {
      ++failures;
      return std::string("not loaded");
    });
    // Holds the threads back until all sixteen exist, so that their first calls to handle overlap
    // as much as possible.
    std::latch start(kThreads);
    std::vector<void *> handles(kThreads, nullptr);
    std::vector<std::string> errors(kThreads);
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
          start.arrive_and_wait();
          try {
            handles[static_cast<std::size_t>(i)] = library.handle();
          } catch (const SharedLibraryError &error) {
            errors[static_cast<std::size_t>(i)] = error.what();
          }
        });
    }
    // The last file decides the case: libm gives a handle, the absent file gives null. Null is
    // also what the slots of threads that caught an error still hold.
    void *const expected = loadedHandle(c.files.back().c_str());
    // An absent file that is followed by one that loads is no failure, so the first case must not
    // call the callback at all.
    EXPECT_EQ(failures.load(), expected ? 0 : 1);
    for (int i = 0; i < kThreads; ++i) {
      EXPECT_EQ(handles[static_cast<std::size_t>(i)], expected);
      EXPECT_EQ(errors[static_cast<std::size_t>(i)], expected ? "" : "not loaded");
    }
  }
}

} // namespace
} // namespace shared_library_tests
} // namespace vkl
