/*
 * Runs the FileSystem implementations against real files in temporary folders. The parameterised
 * suite gets its file system from make() and checks what a caller may rely on from either one. The
 * plain tests after it pin down what is particular to each: exception types and wording, listing,
 * folder removal and the choice of cache root. Many checks go around the code under test with
 * readFile, writeFile or std::filesystem, so that an implementation isn't only compared with
 * itself. The last test derives a minimal FileSystem to reach the code in the base class.
 */
#include "ModelStore/FileSystem.hpp"

#include "ModelStore/ModelStoreError.hpp"
#include "ModelStore/SHA256.hpp"
#include "TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>

namespace {

using vkl::FileBytes;
using vkl::FileSystem;
using vkl::ModelStoreError;
using vkl::test::readFile;
using vkl::test::TemporaryFolder;
using vkl::test::writeFile;

// Copies the characters without a terminator, so bytesOf("hello") is five bytes and can be
// compared with size().
FileBytes bytesOf(const std::string &text) { return FileBytes(text.begin(), text.end()); }

// Turns a thrown ModelStoreError into its text, so that tables can compare messages with one
// EXPECT_EQ. An exception of another type passes through and fails the calling test; a body that
// returns normally gives the marker text, which matches no expected message.
std::string ioMessage(const std::function<void()> &body) {
  try {
    body();
  } catch (const ModelStoreError &error) {
    // ASSERT_EQ can't be used here, as it returns void from a function that returns a string.
    EXPECT_EQ(error.errorCase(), ModelStoreError::Case::io);
    return error.what();
  }
  return "(nothing thrown)";
}

// The behaviour both implementations share, run over each.
class FileSystemContract : public ::testing::TestWithParam<const char *> {
protected:
  // Any parameter other than "posix" gives the Foundation implementation, so a third one needs its
  // own branch here. Either way the temporary folder is passed as the cache root, which
  // defaultCacheRoot() must give back.
  std::unique_ptr<FileSystem> make() const {
    if (std::string(GetParam()) == "posix")
      return std::make_unique<vkl::POSIXFileSystem>(folder.path());
    return std::make_unique<vkl::FoundationFileSystem>(folder.path());
  }
  // GoogleTest builds a new fixture for each test, so no test sees the files of another.
  TemporaryFolder folder;
};

TEST_P(FileSystemContract, WritesReadsMovesAndRemovesFiles) {
  const auto fs = make();
  const std::string a = folder / "sub/dir/a.bin";
  fs->makeDirectory(folder / "sub/dir");
  fs->makeDirectory(folder / "sub/dir"); // existing folder is fine
  EXPECT_FALSE(fs->exists(a));
  // A missing file has no size, which is different from the size 0 of an empty file checked below.
  EXPECT_EQ(fs->size(a), std::nullopt);

  fs->write(a, bytesOf("hello"));
  EXPECT_TRUE(fs->exists(a));
  EXPECT_EQ(fs->size(a), 5);
  EXPECT_EQ(fs->read(a), bytesOf("hello"));
  // The new text is shorter on purpose: writing over the old bytes without truncating would leave
  // "hillo".
  fs->write(a, bytesOf("hi")); // replaces
  EXPECT_EQ(readFile(a), "hi");
  fs->write(a, {});
  EXPECT_EQ(fs->size(a), 0);
  // The file is empty by now; it needs contents again for the move to be recognisable at the other
  // end.
  fs->write(a, bytesOf("payload"));

  const std::string b = folder / "sub/b.bin";
  // The destination already exists, so the move has to replace a file and not just fill a free
  // name.
  writeFile(b, "old");
  fs->move(a, b);
  EXPECT_FALSE(fs->exists(a));
  EXPECT_EQ(readFile(b), "payload");

  fs->remove(b);
  EXPECT_FALSE(fs->exists(b));
  fs->remove(b); // missing: ignored
  fs->remove(folder / "no/such/thing");
  EXPECT_EQ(fs->defaultCacheRoot(), folder.path());
}

// A file moved onto a folder must fail and leave both sides as they were. The check accepts any
// exception because the implementations throw different types.
TEST_P(FileSystemContract, AMoveNeverRemovesAFolder) {
  const auto fs = make();
  writeFile(folder / "model/weights/weight.bin", "weights");
  fs->makeDirectory(folder / "empty");
  EXPECT_TRUE(fs->isDirectory(folder / "model"));
  EXPECT_FALSE(fs->isDirectory(folder / "model/weights/weight.bin"));
  EXPECT_FALSE(fs->isDirectory(folder / "missing"));
  struct Case {
    const char *name;
    std::string target;
  };
  // The empty folder matters by itself: a move that first removed its target would fail on a full
  // folder but succeed quietly on an empty one.
  const Case cases[] = {
      {"a folder with files", folder / "model"},
      {"a folder within it", folder / "model/weights"},
      {"an empty folder", folder / "empty"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew in each round, so that one failing case doesn't take the source away from the
    // next.
    writeFile(folder / "body.part", "body");
    EXPECT_ANY_THROW(fs->move(folder / "body.part", c.target));
    EXPECT_TRUE(fs->isDirectory(c.target));
    EXPECT_EQ(readFile(folder / "body.part"), "body");
  }
  EXPECT_EQ(readFile(folder / "model/weights/weight.bin"), "weights");
}

TEST_P(FileSystemContract, DigestStreamsLargeFiles) {
  const auto fs = make();
  // Spans several chunks of both implementations and ends in a partial one.
  std::string content(3 * 1024 * 1024 + 12345, '\0');
  // The product runs through all 256 byte values every 256 bytes, and the shifted term changes
  // every 512. Byte 0 is 0 and byte 512 is 1, so neighbouring blocks differ and a block read twice
  // or out of step changes the digest.
  for (std::size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>((i * 131) ^ (i >> 9));
  const std::string path = folder / "big.bin";
  writeFile(path, content);
  const vkl::FileDigest digest = fs->digest(path);
  EXPECT_EQ(digest.size, static_cast<std::int64_t>(content.size()));
  // The expected value comes from hashing the whole string in one call, which checks that the
  // chunks were joined correctly.
  EXPECT_EQ(digest.sha256, vkl::SHA256::hexDigest(content));

  writeFile(folder / "empty.bin", "");
  // A file without any chunk to read still has a digest, that of zero bytes, and isn't an error.
  EXPECT_EQ(
      fs->digest(folder / "empty.bin"),
      (vkl::FileDigest{0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}));
  EXPECT_ANY_THROW(fs->digest(folder / "missing.bin"));
  EXPECT_ANY_THROW(fs->read(folder / "missing.bin"));
}

// Bytes this process has read through system calls so far.
long long bytesReadSoFar() {
  // Each line is a key with its colon and a number, which is why the comparison below includes the
  // colon. The rchar counter also includes reads served from the page cache, so a second pass over
  // a cached file still shows.
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value)
    if (key == "rchar:")
      return value;
  // Reached when the file can't be opened or has no such line; the caller stops on a negative
  // value.
  return -1;
}

// Detects repeated hashing by the bytes read and not by time, which would vary with the machine.
// The counter is sampled before, between and after two digests of the same file.
TEST_P(FileSystemContract, HashesAFileOnceUntilItChanges) {
  const auto fs = make();
  const std::string path = folder / "weights.bin";
  constexpr long long kBytes = 4 * 1024 * 1024;
  writeFile(path, std::string(kBytes, 'a'));
  const long long before = bytesReadSoFar();
  ASSERT_GE(before, 0);
  const vkl::FileDigest first = fs->digest(path);
  const long long afterFirst = bytesReadSoFar();
  EXPECT_EQ(fs->digest(path), first);
  const long long afterSecond = bytesReadSoFar();
  // Proves that the measurement works: if reading the file didn't raise the counter, the next
  // check would pass without showing anything.
  EXPECT_GE(afterFirst - before, kBytes);
  // The margin of 1 MiB leaves room for small reads, such as those of the counter file itself, and
  // is still far below the 4 MiB of a full pass.
  EXPECT_LT(afterSecond - afterFirst, kBytes / 4) << "the unchanged file was hashed again";

  // The same size with other bytes is another file to check.
  writeFile(path, std::string(kBytes, 'b'));
  // Path and size are the same as before, so a remembered digest looked up by those two alone
  // would give the answer for the old bytes.
  EXPECT_EQ(fs->digest(path).sha256, vkl::SHA256::hexDigest(std::string(kBytes, 'b')));
}

// Opening a FIFO for reading normally blocks until someone opens it for writing. Both ways of
// reading a file must fail instead of hanging there.
TEST_P(FileSystemContract, RefusesAFIFOInsteadOfWaitingForAWriter) {
  const auto fs = make();
  const std::string fifo = folder / "vocab.bin";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char *name;
    std::function<void()> open;
  };
  const Case cases[] = {
      {"read", [&] { fs->read(fifo); }},
      {"digest", [&] { fs->digest(fifo); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Runs on its own thread so that a blocked open can be noticed by the timeout and doesn't hang
    // the whole test run.
    auto refused = std::async(std::launch::async, [&] {
      try {
        c.open();
      } catch (const std::exception &) {
        return true;
      }
      return false;
    });
    if (refused.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
      // Opening the other end and closing it lets the blocked reader continue to end of file.
      // Without this, get() would wait forever, and so would the destructor of a future made by
      // std::async.
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC); // releases the reader
      if (writer >= 0)
        ::close(writer);
      refused.get();
      ADD_FAILURE() << "waited on the FIFO";
      // The result has already been taken, and get() may be called only once on a future.
      continue;
    }
    EXPECT_TRUE(refused.get());
  }
}

// Runs every TEST_P above once for each name; the names must match what make() compares.
INSTANTIATE_TEST_SUITE_P(BothImplementations, FileSystemContract,
                         ::testing::Values("foundation", "posix"));

TEST(FoundationFileSystemTests, ListsRemovesFoldersAndKeepsWritesAtomic) {
  TemporaryFolder folder;
  const vkl::FoundationFileSystem fs(folder.path());
  writeFile(folder / "tree/a/x.bin", "x");
  writeFile(folder / "tree/b.bin", "b");
  std::vector<std::string> names = fs.listDirectory(folder / "tree");
  // Directory iteration has no guaranteed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b.bin"}));
  // A missing folder and a path that is a regular file both list as empty, without an exception.
  EXPECT_TRUE(fs.listDirectory(folder / "missing").empty());
  EXPECT_TRUE(fs.listDirectory(folder / "tree/b.bin").empty());

  // No temporary file is left beside a written file.
  fs.write(folder / "tree/c.bin", bytesOf("c"));
  names = fs.listDirectory(folder / "tree");
  // Expects a, b.bin and c.bin; a leftover temporary file would be a fourth name.
  EXPECT_EQ(names.size(), 3u);
  struct stat info {};
  ASSERT_EQ(::stat((folder / "tree/c.bin").c_str(), &info), 0);
  // The mask drops the file type bits. A temporary file made by mkstemp starts as 0600, so one
  // renamed into place without a change of mode would fail here.
  EXPECT_EQ(info.st_mode & 0777, 0644u);

  // A write into a missing folder fails with the platform's error and leaves nothing.
  EXPECT_THROW(fs.write(folder / "nope/c.bin", bytesOf("c")), std::filesystem::filesystem_error);

  // A folder is removed with its contents.
  fs.remove(folder / "tree");
  EXPECT_FALSE(fs.exists(folder / "tree"));
  EXPECT_THROW(fs.move(folder / "gone.bin", folder / "x.bin"), std::filesystem::filesystem_error);
}

// Here the failure is a ModelStoreError with the system's reason in it, while a failed write or
// move in this implementation throws filesystem_error.
TEST(FoundationFileSystemTests, DigestOpenFailureNamesThePath) {
  TemporaryFolder folder;
  const vkl::FoundationFileSystem fs;
  EXPECT_EQ(ioMessage([&] { fs.digest(folder / "gone.bin"); }),
            "cannot open " + (folder / "gone.bin") + ": No such file or directory");
}

TEST(FoundationFileSystemTests, DefaultCacheRootFollowsTheEnvironment) {
  struct Case {
    const char *name;
    std::optional<std::string> cacheRoot;
    // No value means the variable is unset; an empty string means it is set but empty.
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string expected;
  };
  const Case cases[] = {
      {"given root", "/given", "/xdg", "/home/u", "/given"},
      {"empty root counts as none", "", "/xdg", "/home/u", "/xdg"},
      {"absolute XDG", std::nullopt, "/xdg/cache", "/home/u", "/xdg/cache"},
      {"relative XDG ignored", std::nullopt, "rel/cache", "/home/u", "/home/u/.cache"},
      {"empty XDG ignored", std::nullopt, "", "/home/u", "/home/u/.cache"},
      {"no XDG", std::nullopt, std::nullopt, "/home/u", "/home/u/.cache"},
  };
  const char *savedXDG = std::getenv("XDG_CACHE_HOME");
  const char *savedHome = std::getenv("HOME");
  // Copied into strings at once, because the pointers from getenv may become invalid when setenv
  // or unsetenv runs.
  const std::optional<std::string> xdgBefore =
      savedXDG ? std::optional<std::string>(savedXDG) : std::nullopt;
  const std::optional<std::string> homeBefore =
      savedHome ? std::optional<std::string>(savedHome) : std::nullopt;
  auto set = [](const char *name, const std::optional<std::string> &value) {
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    set("XDG_CACHE_HOME", c.xdg);
    set("HOME", c.home);
    // Built after the variables are set, and anew for each case, so no earlier environment can
    // carry over.
    EXPECT_EQ(vkl::FoundationFileSystem(c.cacheRoot).defaultCacheRoot(), c.expected);
  }
  EXPECT_FALSE(vkl::FoundationFileSystem("").cacheRoot().has_value());
  set("XDG_CACHE_HOME", xdgBefore);
  set("HOME", homeBefore);
}

// The message is the name of the failing system call with its path, without the reason.
TEST(POSIXFileSystemTests, NamesTheFailingCallAndPath) {
  TemporaryFolder folder;
  const vkl::POSIXFileSystem fs(folder.path());
  const std::string missing = folder / "missing.bin";
  writeFile(folder / "plain", "file");
  struct Case {
    const char *name;
    std::function<void()> call;
    std::string message;
  };
  // Two cases fail later than one might expect. Opening a folder for reading succeeds, so the
  // error comes from read. For plain/sub/deeper, the existing file "plain" is passed over as
  // already present, so the first failure is mkdir on plain/sub, and the message names that
  // component and not the full path.
  const Case cases[] = {
      {"read", [&] { fs.read(missing); }, "open(" + missing + ")"},
      {"digest", [&] { fs.digest(missing); }, "open(" + missing + ")"},
      {"read a folder", [&] { fs.read(folder.path()); }, "read(" + folder.path() + ")"},
      {"create", [&] { fs.write(folder / "no/x.bin", bytesOf("x")); },
       "create(" + (folder / "no/x.bin") + ")"},
      {"rename", [&] { fs.move(missing, folder / "to.bin"); },
       "rename(" + missing + " -> " + (folder / "to.bin") + ")"},
      {"mkdir below a file", [&] { fs.makeDirectory(folder / "plain/sub/deeper"); },
       "mkdir(" + (folder / "plain/sub") + ")"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ioMessage(c.call), c.message);
  }
}

TEST(POSIXFileSystemTests, MakesFoldersComponentByComponent) {
  TemporaryFolder folder;
  const vkl::POSIXFileSystem fs(folder.path());
  // Repeated and trailing slashes make no empty components: this path gives just a and a/b.
  fs.makeDirectory(folder.path() + "//a///b/");
  EXPECT_TRUE(std::filesystem::is_directory(folder / "a/b"));
  // A regular file where a folder should be counts as existing; the write into it then fails.
  writeFile(folder / "file", "x");
  EXPECT_NO_THROW(fs.makeDirectory(folder / "file"));
  EXPECT_THROW(fs.write(folder / "file/inner.bin", bytesOf("x")), ModelStoreError);
  // An empty path has no components, so nothing is made and nothing fails.
  EXPECT_NO_THROW(fs.makeDirectory(""));

  // A relative path grows below the working directory.
  const auto before = std::filesystem::current_path();
  // The working directory is shared by the whole process, so it is put back before the result is
  // checked.
  std::filesystem::current_path(folder.path());
  fs.makeDirectory("rel/one");
  std::filesystem::current_path(before);
  EXPECT_TRUE(std::filesystem::is_directory(folder / "rel/one"));

  // remove() is unlink(2): a folder stays; listing is never supported.
  fs.remove(folder / "a/b");
  EXPECT_TRUE(fs.exists(folder / "a/b"));
  EXPECT_TRUE(fs.listDirectory(folder.path()).empty());
}

TEST(FileSystemDefaultsTests, DigestReadsThroughReadAndUniqueFilesDiffer) {
  // A file system that only knows read(): the default digest must use it.
  struct OnlyRead final : FileSystem {
    bool exists(const std::string &) const override { return true; }
    std::optional<std::int64_t> size(const std::string &) const override { return 3; }
    FileBytes read(const std::string &) const override { return bytesOf("abc"); }
    void write(const std::string &, std::span<const std::uint8_t>) const override {}
    void makeDirectory(const std::string &) const override {}
    void move(const std::string &, const std::string &) const override {}
    void remove(const std::string &) const noexcept override {}
    std::string defaultCacheRoot() const override { return "/root"; }
  } fs;
  // The digest and size come from the three bytes that read() returns, whatever the path; nothing
  // exists at the path given here.
  EXPECT_EQ(
      fs.digest("/anything"),
      (vkl::FileDigest{3, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}));
  EXPECT_TRUE(fs.listDirectory("/").empty());

  TemporaryFolder folder;
  const std::string one = fs.createUniqueFile(folder / "x.part-");
  // The first file still exists, so the same prefix has to lead to another name.
  const std::string two = fs.createUniqueFile(folder / "x.part-");
  EXPECT_NE(one, two);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(one.rfind(folder / "x.part-", 0), 0u);
  // The file itself is created, not just a free name chosen, so a later caller can't be given the
  // same one.
  EXPECT_TRUE(std::filesystem::is_regular_file(one));
  EXPECT_TRUE(std::filesystem::is_regular_file(two));
  EXPECT_THROW(fs.createUniqueFile(folder / "no/x.part-"), ModelStoreError);
}

} // namespace
