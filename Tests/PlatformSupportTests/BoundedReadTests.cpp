/*
 * Exercises reading a stream to its end under a size limit, and renaming a file without replacing
 * another. The read tests feed real descriptors from a second thread, so limits, error texts and
 * early stops are seen as a caller would see them.
 */
#include "PlatformSupport/BoundedRead.hpp"
#include "PlatformSupport/FileMoves.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace vkl {
namespace {

namespace fs = std::filesystem;

// What `readToEnd` makes of `bytes` written into a stream by another thread, under `limit`.
std::string readPiped(const std::string &bytes, std::size_t limit) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0)
    throw std::system_error(errno, std::generic_category(), "socketpair");
  // The socket buffer holds only part of a large text, so writing it all before reading would
  // block for good. Closing ends[1] is what tells the reader that the text has ended.
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < bytes.size()) {
      // Once the reader has closed its end, a plain write would raise SIGPIPE and kill the test
      // process. MSG_NOSIGNAL turns that into an error return, and needs a socket, not a pipe.
      const ssize_t n = ::send(ends[1], bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0)
        break; // the reader stopped and closed its end
      done += static_cast<std::size_t>(n);
    }
    ::close(ends[1]);
  });
  std::string read;
  try {
    read = readToEnd(ends[0], "standard input", limit);
  } catch (...) {
    ::close(ends[0]);
    // Joined only after ends[0] is closed: a writer blocked in send wakes up through that close.
    // Leaving without the join would destroy a running thread and end the program.
    writer.join();
    throw;
  }
  ::close(ends[0]);
  writer.join();
  return read;
}

TEST(BoundedReadTests, ReadsUpToTheLimitAndRefusesMore) {
  const std::size_t limit = 1024 * 1024; // over many reads
  struct Case {
    const char *name;
    std::size_t size;
    bool refused;
  };
  const Case cases[] = {
      {"nothing", 0, false},
      {"one block", 100, false},
      {"exactly the limit", limit, false},
      {"one byte more", limit + 1, true},
      {"far more, as from /dev/zero", 8 * limit, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes(c.size, 'a');
    if (!c.refused) {
      EXPECT_EQ(readPiped(bytes, limit), bytes);
      continue;
    }
    try {
      readPiped(bytes, limit);
      ADD_FAILURE() << "read it all";
    } catch (const TooMuchText &error) {
      EXPECT_STREQ(error.what(),
                   "standard input holds more than 1 MB of text, the most velkor reads at once.");
    }
  }
  EXPECT_STREQ(TooMuchText("notes.txt", wholeTextLimitBytes).what(),
               "notes.txt holds more than 32 MB of text, the most velkor reads at once.");
  EXPECT_EQ(std::string(wholeTextLimitText), "32 MB");
  // A bad descriptor must raise an error and not pass for an empty text.
  EXPECT_THROW(readToEnd(-1, "nothing"), std::system_error);
}

TEST(FileMovesTests, RenamesOnlyOntoAFreeName) {
  // The process id keeps test runs at the same time out of each other's folder.
  const fs::path folder = fs::temp_directory_path() / ("vkl-moves-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const std::string from = (folder / "a.part").string();
  const std::string taken = (folder / "taken.txt").string();
  const std::string free = (folder / "free.txt").string();
  std::ofstream(from) << "new";
  std::ofstream(taken) << "old";
  EXPECT_EQ(renameWithoutReplacing(from, taken), EEXIST);
  std::ifstream kept(taken);
  std::string text;
  kept >> text;
  EXPECT_EQ(text, "old") << "a taken name is never replaced";
  EXPECT_EQ(renameWithoutReplacing(from, free), 0);
  EXPECT_FALSE(fs::exists(from));
  EXPECT_TRUE(fs::exists(free));
  // The target exists by now as well, yet the missing source is what gets reported.
  EXPECT_EQ(renameWithoutReplacing(from, free), ENOENT);
  fs::remove_all(folder);
}

} // namespace
} // namespace vkl
