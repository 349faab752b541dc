/*
 * Checks temporary files, descriptor ownership, the choice of caches folder and random names. A
 * temporary file asks a callback for paths until one can be created exclusively, and its
 * destructor removes the file unless keep was called. The folder tests change environment
 * variables for one case at a time and restore them through scope objects.
 */
#include "PlatformSupport/TemporaryFile.hpp"
#include "PlatformSupport/UniqueFd.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vkl {
namespace {

namespace fs = std::filesystem;

// Sets (or, for nullopt, unsets) one environment variable for a scope.
class ScopedVariable {
public:
  // The old value is copied before the variable changes, because the pointer from getenv may not
  // survive that. The name is kept as a bare pointer, so it must outlive this object.
  ScopedVariable(const char *name, const std::optional<std::string> &value) : name_(name) {
    if (const char *old = ::getenv(name))
      old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  // A variable that was unset before is unset again, not left empty.
  ~ScopedVariable() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

private:
  const char *name_;
  std::optional<std::string> old_;
};

// Each test works in a new folder, and removing it also clears away the files that a test kept.
class TemporaryFileTests : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vkl-tempfile-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder = pattern;
  }
  void TearDown() override { fs::remove_all(folder); }
  fs::path folder;
};

TEST_F(TemporaryFileTests, CreatesExclusivelyWritesAndRemovesUnlessKept) {
  std::string seen;
  {
    TemporaryFile file([&] { return randomFileName((folder / "part-").string(), ".wav"); });
    seen = file.path();
    const std::string name = fs::path(seen).filename().string();
    // Five characters for part-, six random ones and four for .wav make 15.
    EXPECT_EQ(name.size(), 5u + 6u + 4u);
    EXPECT_TRUE(name.starts_with("part-") && name.ends_with(".wav")) << name;
    struct stat info {};
    ASSERT_EQ(::stat(seen.c_str(), &info), 0);
    // The mask drops the file type bits. What remains must let the owner alone read and write.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::vector<std::uint8_t> bytes = {1, 2, 3, 4, 5};
    file.write(bytes);
    EXPECT_EQ(file.close(), 0);
    EXPECT_EQ(fs::file_size(seen), bytes.size());
  }
  EXPECT_FALSE(fs::exists(seen)) << "removed with the object";

  std::string kept;
  {
    TemporaryFile file([&] { return (folder / "kept").string(); });
    kept = file.keep();
  }
  EXPECT_TRUE(fs::exists(kept));
}

TEST_F(TemporaryFileTests, TakenPathsAreSkippedAndNeverOverwritten) {
  const fs::path taken = folder / "taken";
  { UniqueFd(::open(taken.c_str(), O_WRONLY | O_CREAT, 0644)); }
  int calls = 0;
  {
    // The first two calls return the taken path and the third a free one, so the file must be made
    // on the third try.
    TemporaryFile file([&] { return (++calls < 3 ? taken : folder / "free").string(); });
    EXPECT_EQ(file.path(), (folder / "free").string());
  }
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(fs::exists(taken)) << "a taken path is left alone";

  try {
    // The callback never offers another path, so the constructor has to give up after a limited
    // number of tries and report the last error and path.
    TemporaryFile file([&] { return taken.string(); });
    FAIL() << "every path was taken";
  } catch (const TemporaryFileError &error) {
    EXPECT_EQ(error.code().value(), EEXIST);
    EXPECT_EQ(error.path, taken.string());
  }
  EXPECT_TRUE(fs::exists(taken));

  // A missing parent folder must come out as ENOENT, distinct from the EEXIST of a taken path.
  try {
    TemporaryFile file([&] { return (folder / "missing" / "x").string(); });
    FAIL() << "the folder does not exist";
  } catch (const TemporaryFileError &error) {
    EXPECT_EQ(error.code().value(), ENOENT);
  }
}

TEST(UniqueFdTests, ClosesOnceAndHandsOver) {
  int pipes[2];
  ASSERT_EQ(::pipe(pipes), 0);
  UniqueFd reading(pipes[0]);
  {
    UniqueFd writing(pipes[1]);
    UniqueFd moved(std::move(writing));
    EXPECT_FALSE(writing.valid());
    EXPECT_EQ(moved.get(), pipes[1]);
  }
  // fcntl returns -1 for a descriptor that is not open. Nothing may open another one between the
  // close and this check, since the number could be used again.
  EXPECT_EQ(::fcntl(pipes[1], F_GETFD), -1) << "closed when its last owner went";
  // Gives up ownership without closing, so the same number can be handed to a second owner below.
  const int raw = reading.release();
  EXPECT_FALSE(reading.valid());
  EXPECT_EQ(reading.close(), 0) << "nothing owned";
  UniqueFd again(raw);
  EXPECT_EQ(again.close(), 0);
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
}

TEST(CachesFolderTests, EachFallbackWhereTheEnvironmentSaysNothing) {
  // The password entry lies in storage that later lookups may overwrite, so the home folder is
  // copied at once.
  struct passwd *entry = ::getpwuid(::getuid());
  const std::string passwordHome = entry && entry->pw_dir ? entry->pw_dir : "";
  struct Case {
    const char *name;
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::optional<std::string> tmpdir;
    std::string store;
    std::string markers;
  };
  // Store is the result for homeCache and markers the one for temporaryFolder. They differ only
  // without a usable HOME: the first then takes the home from the password entry, the second
  // TMPDIR and finally /tmp. An empty variable counts as unset.
  const Case cases[] = {
      {"absolute XDG", "/x/cache", "/home/u", "/t", "/x/cache", "/x/cache"},
      {"relative XDG ignored", "cache", "/home/u", "/t", "/home/u/.cache", "/home/u/.cache"},
      {"no HOME", std::nullopt, std::nullopt, "/t", passwordHome + "/.cache", "/t"},
      {"empty HOME, no TMPDIR", "", "", std::nullopt, passwordHome + "/.cache", "/tmp"},
      {"empty TMPDIR", std::nullopt, std::nullopt, "", passwordHome + "/.cache", "/tmp"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // These objects end with each round, so every case starts from the real environment.
    ScopedVariable xdg("XDG_CACHE_HOME", c.xdg);
    ScopedVariable home("HOME", c.home);
    ScopedVariable tmpdir("TMPDIR", c.tmpdir);
    EXPECT_EQ(userCachesFolder(CachesFallback::homeCache), c.store);
    EXPECT_EQ(userCachesFolder(CachesFallback::temporaryFolder), c.markers);
  }
}

TEST(RandomNamesTests, UUIDsAreVersionFourInUpperCase) {
  const std::string uuid = randomUUID();
  ASSERT_EQ(uuid.size(), 36u);
  EXPECT_EQ(uuid[8], '-');
  // The third group starts at index 14, after 8 and 4 digits and two hyphens, and its first digit
  // is the version.
  EXPECT_EQ(uuid[14], '4');
  // The variant sets the top two bits of this digit to 10, which leaves 8, 9, A and B.
  EXPECT_NE(std::string("89AB").find(uuid[19]), std::string::npos);
  EXPECT_EQ(uuid.find_first_of("abcdef"), std::string::npos);
  EXPECT_NE(randomUUID(), uuid);
}

} // namespace
} // namespace vkl
