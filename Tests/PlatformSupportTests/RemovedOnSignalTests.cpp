/*
 * Checks that paths registered by live entries are removed when a termination signal ends the
 * process, and that released or unregistered paths stay. Most tests watch the process-wide list
 * through SignalCleanup::listed while entries are made, moved, released and destroyed. The signal
 * test needs a real death, so it forks a child, waits until the child has registered its paths and
 * then kills it. The last test covers the signal mask that a spawned program starts with.
 */
#include "PlatformSupport/RemovedOnSignal.hpp"
#include "PlatformSupport/TemporaryFile.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <pthread.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace vkl {
namespace {

namespace fs = std::filesystem;

// Gives each test a new folder of its own and removes it with all its contents afterwards, so
// files that a test keeps need no cleanup there.
class RemovedOnSignalTests : public ::testing::Test {
protected:
  void SetUp() override {
    // A mutable string is needed because mkdtemp writes the final name over the X's in place.
    std::string pattern = (fs::temp_directory_path() / "vkl-signal-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder = pattern;
  }
  void TearDown() override { fs::remove_all(folder); }

  std::string touch(const std::string &name) const {
    const fs::path path = folder / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "part";
    return path.string();
  }

  bool listed(const std::string &path) const {
    const std::vector<std::string> paths = SignalCleanup::listed();
    return std::find(paths.begin(), paths.end(), path) != paths.end();
  }

  fs::path folder;
};

TEST_F(RemovedOnSignalTests, ListsAPathForAsLongAsTheEntryLives) {
  const std::string path = (folder / "pending.wav").string();
  {
    RemovedOnSignal entry(path);
    EXPECT_TRUE(entry.listed());
    EXPECT_TRUE(listed(path));
    RemovedOnSignal moved = std::move(entry);
    // Reads the moved-from entry on purpose: it must no longer count as listed, while the path
    // itself stays listed through its new owner.
    EXPECT_FALSE(entry.listed());
    EXPECT_TRUE(listed(path)) << "a move keeps the one listing";
    moved.release();
    EXPECT_FALSE(listed(path));
  }
  { RemovedOnSignal entry(path); }
  EXPECT_FALSE(listed(path)) << "dropped with its entry";

  // A relative path is listed as the absolute one, so the signal finds it from anywhere.
  const fs::path here = fs::current_path();
  // The current folder belongs to the whole process, so it is changed only while the entry is
  // made. The folder sub never exists, yet the listed path must come out as clip.mp4 directly in
  // the test folder.
  fs::current_path(folder);
  RemovedOnSignal relative("sub/../clip.mp4");
  fs::current_path(here);
  EXPECT_TRUE(listed((folder / "clip.mp4").string()));
}

TEST_F(RemovedOnSignalTests, MakingListsOnlyWhatWasMade) {
  const std::string made = (folder / "made").string();
  // create_directory returns true only when it made the folder itself, and that result decides
  // whether the path is listed.
  RemovedOnSignal entry = RemovedOnSignal::making(made, RemovedOnSignal::Kind::folder,
                                                  [&] { return fs::create_directory(made); });
  EXPECT_TRUE(entry.listed());
  EXPECT_TRUE(listed(made));
  // The name as `make` leaves it: mkdtemp fills the X's in.
  std::string pattern = (folder / "scratch-XXXXXX").string();
  // The lambda changes the same string that was passed as the path, so the listing has to use its
  // content after the call, not before.
  const RemovedOnSignal filled = RemovedOnSignal::making(
      pattern, RemovedOnSignal::Kind::folder, [&] { return ::mkdtemp(pattern.data()) != nullptr; });
  EXPECT_TRUE(listed(pattern));
  EXPECT_EQ(pattern.find("XXXXXX"), std::string::npos);

  // Listing a folder that somebody else made would let a signal delete it, so a false result must
  // leave the entry unlisted.
  const RemovedOnSignal failed = RemovedOnSignal::making(
      made, RemovedOnSignal::Kind::folder, [&] { return fs::create_directory(made); });
  EXPECT_FALSE(failed.listed()) << "the folder was there already";
  EXPECT_THROW(RemovedOnSignal::making((folder / "x").string(), RemovedOnSignal::Kind::file,
                                       []() -> bool { throw std::runtime_error("no"); }),
               std::runtime_error);
  EXPECT_FALSE(listed((folder / "x").string()));
}

TEST_F(RemovedOnSignalTests, ATemporaryFileIsListedUntilKeptOrGone) {
  std::string path;
  {
    TemporaryFile file([&] { return randomFileName((folder / "t-").string()); });
    path = file.path();
    EXPECT_TRUE(listed(path));
  }
  EXPECT_FALSE(listed(path));
  TemporaryFile kept([&] { return randomFileName((folder / "k-").string()); });
  kept.keep();
  EXPECT_FALSE(listed(kept.path())) << "a kept file is the caller's, also on a signal";
}

// The signal ends a child that listed what it was making: the listed paths go, everything else
// stays, and the child dies of that very signal.
TEST_F(RemovedOnSignalTests, ASignalRemovesWhatIsListedAndEndsWithThatSignal) {
  struct Case {
    const char *name;
    int signal;
  };
  const Case cases[] = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = touch(std::string(c.name) + "/pending.wav");
    const std::string tree = touch(std::string(c.name) + "/scratch/deep/part.txt");
    const std::string released = touch(std::string(c.name) + "/done.wav");
    const std::string unlisted = touch(std::string(c.name) + "/theirs.wav");
    // Going up twice from scratch/deep/part.txt gives the scratch folder. It is not empty, so
    // removing it takes a recursive delete.
    const std::string scratch = fs::path(tree).parent_path().parent_path().string();
    int ready[2];
    // The pipe tells the parent when the child is ready. Without it the signal could arrive before
    // the child has installed its handling or listed its paths.
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      SignalCleanup::install();
      // The child never leaves the loop below, so these destructors do not run, and the files can
      // only disappear through the signal.
      RemovedOnSignal pending(file);
      RemovedOnSignal folderEntry(scratch, RemovedOnSignal::Kind::folder);
      RemovedOnSignal done(released);
      done.release();
      if (::write(ready[1], "r", 1) != 1)
        ::_exit(3);
      for (;;)
        ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    // The parent has closed its own write end, so a child that dies early makes read return 0 and
    // fails the test instead of blocking it.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(::kill(child, c.signal), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A normal exit must not pass: the child's _exit(3), for example, gives status 768 and
    // WIFSIGNALED is false.
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(scratch));
    EXPECT_TRUE(fs::exists(released));
    EXPECT_TRUE(fs::exists(unlisted));
  }
}

// A child started from a thread that blocks the signals (as every thread does once they are
// taken) still has them unblocked, so a Ctrl-C reaches ffmpeg or the installer too.
TEST_F(RemovedOnSignalTests, AChildStartsWithNoSignalBlocked) {
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
  const std::string out = (folder / "status.txt").string();
  const std::string script = "grep SigBlk /proc/self/status > '" + out + "'";
  std::vector<std::string> words = {"/bin/sh", "-c", script};
  std::vector<char *> argv;
  // The pointers refer to the strings in words, which must stay unchanged until the spawn has
  // returned.
  for (std::string &word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int spawned = 0;
  {
    // The attributes belong to this object, so it has to outlive the spawn call.
    const ChildSignals signals;
    spawned = ::posix_spawn(&pid, "/bin/sh", nullptr, signals.attributes(), argv.data(), environ);
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_EQ(spawned, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  std::ifstream in(out);
  std::string line;
  std::getline(in, line);
  // The mask is hexadecimal with signal n at bit n - 1. An inherited block of SIGINT (2) and
  // SIGTERM (15) would read 0000000000004002.
  EXPECT_EQ(line, "SigBlk:\t0000000000000000");
}

} // namespace
} // namespace vkl
