#include "ModelStore/Internal/BackgroundDigest.hpp"
#include "ModelStore/SHA256.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using vkl::SHA256;
using vkl::store::BackgroundDigest;

constexpr std::size_t kBlock = BackgroundDigest::blockBytes;

// A file of the test's own, open for reading and writing, removed with the object.
class ScratchFile {
public:
  ScratchFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vkl-digest-XXXXXX").string();
    fd_ = ::mkstemp(pattern.data());
    if (fd_ < 0)
      throw std::runtime_error("mkstemp failed");
    path_ = pattern;
  }
  ~ScratchFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  void append(const char *data, std::size_t count) const {
    ASSERT_EQ(::write(fd_, data, count), static_cast<ssize_t>(count));
  }

private:
  int fd_ = -1;
  std::string path_;
};

std::string randomBody(std::size_t bytes, std::mt19937 &rng) {
  std::string body(bytes, '\0');
  for (char &byte : body)
    byte = static_cast<char>(rng());
  return body;
}

// Bodies below, at and across block edges and of many blocks, written in pieces of awkward sizes
// and announced after each: the digest is that of the bytes in order, whatever the hashing thread
// was doing.
TEST(BackgroundDigestTests, EqualsTheDigestOfTheWholeBody) {
  struct Case {
    const char *name;
    std::size_t bytes;
    std::size_t piece;
  };
  const Case cases[] = {
      {"empty", 0, 1},
      {"small, one piece", 1000, 1000},
      {"one block less one byte", kBlock - 1, 4096},
      {"exactly one block", kBlock, kBlock},
      {"one block and one byte", kBlock + 1, 16384},
      {"many blocks, odd pieces", kBlock * 7 + 17, 65521},
      {"pieces larger than a block", kBlock * 3 + 5, kBlock * 2 + 3},
  };
  std::mt19937 rng(5);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = randomBody(c.bytes, rng);
    const ScratchFile file;
    BackgroundDigest digest(file.fd());
    for (std::size_t at = 0; at < body.size(); at += c.piece) {
      const std::size_t count = std::min(c.piece, body.size() - at);
      file.append(body.data() + at, count);
      digest.written(at + count);
    }
    EXPECT_EQ(digest.hexDigest(), SHA256::hex(SHA256::digest(body)));
  }
}

// The threads of this process now.
std::set<std::string> threadIds() {
  std::set<std::string> ids;
  for (const auto &task : std::filesystem::directory_iterator("/proc/self/task"))
    ids.insert(task.path().filename().string());
  return ids;
}

// What the threads of this process that are not in `others` have done: the bytes they have
// read, and whether all of them are asleep (blocked in a system call, here waiting to be woken).
struct OtherThreads {
  std::uint64_t bytesRead = 0;
  bool asleep = true;
};
OtherThreads otherThreads(const std::set<std::string> &others) {
  OtherThreads seen;
  for (const std::string &id : threadIds()) {
    if (others.count(id))
      continue;
    std::ifstream io("/proc/self/task/" + id + "/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
      if (key == "rchar:")
        seen.bytesRead += value;
    std::ifstream statFile("/proc/self/task/" + id + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(statFile)),
                           std::istreambuf_iterator<char>());
    const std::size_t afterName = stat.rfind(')');
    seen.asleep = seen.asleep && afterName != std::string::npos && afterName + 2 < stat.size() &&
                  stat[afterName + 2] == 'S';
  }
  return seen;
}

// The hashing keeps up with the writer: each block is read back while the writer goes on, not
// all at the end (the digest would still be right, but come late). Before each block the
// hashing thread has read all before it and sleeps, so only the writer can wake it.
TEST(BackgroundDigestTests, HashesEachBlockWhileTheFileIsWritten) {
  constexpr std::size_t kBlocks = 6;
  // Longer than any scheduling delay; a hasher that is never woken waits for the end.
  constexpr auto kPatience = std::chrono::seconds(30);
  std::mt19937 rng(11);
  const std::string body = randomBody(kBlock * kBlocks, rng);
  const ScratchFile file;
  const std::set<std::string> before = threadIds();
  BackgroundDigest digest(file.fd());
  for (std::size_t block = 0; block < kBlocks; ++block) {
    SCOPED_TRACE(block);
    file.append(body.data() + block * kBlock, kBlock);
    digest.written((block + 1) * kBlock);
    const auto caughtUp = [&] {
      const OtherThreads hasher = otherThreads(before);
      return hasher.bytesRead >= (block + 1) * kBlock && hasher.asleep;
    };
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!caughtUp() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(caughtUp()) << "the hashing thread has not read back what was written";
  }
  EXPECT_EQ(digest.hexDigest(), SHA256::hex(SHA256::digest(body)));
}

TEST(BackgroundDigestTests, AnAbandonedDigestStopsItsThread) {
  // A download that fails half-way drops its digest with blocks still to hash.
  std::mt19937 rng(7);
  const std::string body = randomBody(kBlock * 5, rng);
  for (int round = 0; round < 20; ++round) {
    const ScratchFile file;
    file.append(body.data(), body.size());
    BackgroundDigest digest(file.fd());
    digest.written(body.size());
  } // each destructor joins its thread; a hang or crash here is the fault
  const ScratchFile file;
  file.append(body.data(), body.size());
  BackgroundDigest finished(file.fd());
  finished.written(body.size());
  EXPECT_EQ(finished.hexDigest(), SHA256::hex(SHA256::digest(body)));
}

// The digest is of what the file holds: a file that lacks bytes it was said to hold is an error,
// never the digest of fewer bytes.
TEST(BackgroundDigestTests, AFileShorterThanWrittenIsAnError) {
  struct Case {
    const char *name;
    std::size_t inFile;
    std::size_t announced;
  };
  const Case cases[] = {
      {"small body, read at the end", 500, 1000},
      {"on the hashing thread", kBlock * 2, kBlock * 3},
  };
  std::mt19937 rng(9);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = randomBody(c.inFile, rng);
    const ScratchFile file;
    file.append(body.data(), body.size());
    BackgroundDigest digest(file.fd());
    digest.written(c.announced);
    EXPECT_THROW(digest.hexDigest(), std::runtime_error);
  }
}

} // namespace
