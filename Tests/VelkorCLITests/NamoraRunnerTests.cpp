// The namora runner: a scripted describer for its output and marker, and the program end to end
// over the chain-model snapshot of the local hub.

#include "LocalHub/LocalHub.hpp"
#include "ModelWriter/ModelWriter.hpp"
#include "Namora/NamoraModel.hpp"
#include "NamoraModels/NamoraModels.hpp"
#include "ProcessCapture.hpp"
#include "VelkorCLI/Output/Output.hpp"
#include "VelkorRunners/NamoraRunner.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

namespace vkl {
namespace {

using test::LocalHub;
using test::runProgram;

// Each test gets its own fixture object, so its own scratch folder, cache and hub: nothing
// downloaded in one test is visible to another. Within a test, calls to run share the cache, and
// that is how a second call can be expected to need no download.
class NamoraHub : public ::testing::Test {
protected:
  void SetUp() override {
    snapshot = test::writeNamoraSnapshot(scratch / "snapshot");
    const NamoraModel &model = NamoraModel::shared();
    hub.addFolder(model.repo(), model.revision(), (scratch / "snapshot").string());
  }
  test::ProcessResult run(const std::vector<std::string> &arguments) {
    return runProgram(std::string(VKL_BINARY_DIR) + "/test-bin/velkor", arguments,
                      {{"XDG_CACHE_HOME", (scratch / "cache").string()},
                       {"VKL_TEST_HUB_BASE", hub.url()},
                       {"NO_COLOR", "1"}});
  }
  // Declared before the hub because the hub's initializer uses it. Members are destroyed in
  // reverse, so the folder also outlives the hub.
  modelwriter::ScratchFolder scratch;
  LocalHub hub{(scratch / "hub").string()};
  test::NamoraSnapshot snapshot;
};

TEST_F(NamoraHub, WritesTheKnownCardDownloadingOnce) {
  const std::string marker = (scratch / "cache" / "velkor" / "loaded").string();
  const auto first = run({"namora", "A fisherman rows out before dawn.", "--json"});
  ASSERT_EQ(first.status, 0) << first.err;
  // Comparing parsed values keeps key order and whitespace out of the test.
  EXPECT_EQ(nlohmann::json::parse(first.out),
            nlohmann::json({{"title", snapshot.title}, {"description", snapshot.description}}));
  // Shows that the hub does count requests, so the zero expected after the second run means
  // something.
  EXPECT_GT(hub.requestCount(), 0u);
  // This overload throws when the path does not exist, so a missing marker fails the test just as
  // an empty one does.
  EXPECT_FALSE(std::filesystem::is_empty(marker)) << "the first-load marker is written";

  hub.clearRequests();
  // The snapshot's card does not depend on the passage, so a different input must still print the
  // same title and description.
  const auto text = run({"run", "namora", "--input", "Another passage.", "--option", "x=1"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, snapshot.title + "\n" + snapshot.description + "\n");
  EXPECT_EQ(hub.requestCount(), 0u);
}

TEST_F(NamoraHub, AFailedGenerationWritesNoMarker) {
  // The same snapshot without its chat template fails at the first description.
  modelwriter::ScratchFolder other;
  test::writeNamoraSnapshot(other / "snapshot", false);
  // A separate hub and cache keep the fixture's complete snapshot from being used here.
  LocalHub broken((other / "hub").string());
  const NamoraModel &model = NamoraModel::shared();
  broken.addFolder(model.repo(), model.revision(), (other / "snapshot").string());
  const auto result = runProgram(
      std::string(VKL_BINARY_DIR) + "/test-bin/velkor", {"namora", "text"},
      {{"XDG_CACHE_HOME", (other / "cache").string()}, {"VKL_TEST_HUB_BASE", broken.url()}});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  // Searching backwards from position 0 can only match at the start, so this is a prefix test: 0
  // on a match, npos otherwise.
  EXPECT_EQ(result.err.rfind("Error: ", 0), 0u) << result.err;
  EXPECT_FALSE(std::filesystem::exists(other / "cache" / "velkor" / "loaded"));
}

// Starts the test program with `arguments` and the fixture's cache and hub, output discarded.
pid_t startProgram(const std::vector<std::string> &arguments, const std::string &cache,
                   const std::string &hub) {
  // posix_spawn takes the child's whole environment, so the inherited entries are copied before
  // the two settings are added.
  std::vector<std::string> env;
  for (char **entry = environ; *entry; ++entry)
    env.emplace_back(*entry);
  env.push_back("XDG_CACHE_HOME=" + cache);
  env.push_back("VKL_TEST_HUB_BASE=" + hub);
  std::vector<std::string> args = {std::string(VKL_BINARY_DIR) + "/test-bin/velkor"};
  args.insert(args.end(), arguments.begin(), arguments.end());
  // The pointers are taken only once both string vectors are complete, since a growing vector
  // moves its strings and would leave earlier pointers dangling. Each array must end in a null
  // pointer.
  std::vector<char *> envp, argv;
  for (std::string &text : env)
    envp.push_back(text.data());
  envp.push_back(nullptr);
  for (std::string &text : args)
    argv.push_back(text.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2})
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  pid_t pid = -1;
  // Returns an error number instead of setting errno, and pid is meaningful only when that number
  // is 0. The child is not waited for here: the caller must reap it with waitpid.
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0)
    throw std::runtime_error("could not start the test program");
  return pid;
}

TEST_F(NamoraHub, APullSweepsWhatAKilledConcurrentPullLeft) {
  const NamoraModel &model = NamoraModel::shared();
  const std::string weights =
      LocalHub::filePath(model.repo(), model.revision(), NamoraModel::weights);
  // Both pulls stall inside the weights; one is killed there, the other finishes.
  hub.stall(weights, 3, 2.0);
  const std::string cache = (scratch / "cache").string();
  const pid_t killed = startProgram({"pull", "namora"}, cache, hub.url());
  const pid_t finished = startProgram({"pull", "namora"}, cache, hub.url());
  // The deadline turns a pull that never reaches the weights into a failed assertion instead of a
  // hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (hub.requestCount(weights) < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(hub.requestCount(weights), 2u);
  // The hub can count a request before the program has written any of the body, so this pause
  // gives the partial file time to appear before the kill.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ::kill(killed, SIGKILL);
  // Shared by both waits. The second overwrites the first, so the assertion below judges only the
  // pull that was left to finish.
  int status = 0;
  ::waitpid(killed, &status, 0);
  ::waitpid(finished, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const std::filesystem::path meta =
      scratch / "cache/velkor-models" / model.repo() / model.revision() / ".vkl-meta";
  const auto leftInMeta = [&] {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(meta))
      if (entry.is_regular_file())
        names.push_back(entry.path().filename().string());
    return names;
  };
  // The two files are the finished pull's manifest and the killed pull's body.
  ASSERT_EQ(leftInMeta().size(), 2u) << "the killed pull's body is left";
  hub.clearRequests();
  const auto again = run({"pull", "namora"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "ready  namora was already downloaded.\n");
  // The sweep must happen even when there is nothing to download.
  EXPECT_EQ(hub.requestCount(), 0u);
  EXPECT_EQ(leftInMeta(), std::vector<std::string>{"manifest"});
}

// A pull stopped by a signal in the middle of a body removes its partial files itself, with no
// later pull to sweep them, and ends by that signal.
TEST_F(NamoraHub, AnInterruptedPullLeavesNoPartialBehind) {
  const NamoraModel &model = NamoraModel::shared();
  const std::string weights =
      LocalHub::filePath(model.repo(), model.revision(), NamoraModel::weights);
  hub.stall(weights, 3, 60.0);
  const std::string cache = (scratch / "cache").string();
  const std::filesystem::path snapshot =
      scratch / "cache/velkor-models" / model.repo() / model.revision();
  // The program changes this folder while it is being walked, and at first the folder may not
  // exist. The error_code forms end the walk with the names found so far where the plain ones
  // would throw.
  const auto partials = [&] {
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(snapshot, error), end;
         !error && it != end; it.increment(error))
      if (it->path().filename().string().find(".part-") != std::string::npos)
        names.push_back(it->path().filename().string());
    return names;
  };
  // Both rounds use one cache, so the second also relies on the first pull having been stopped
  // before it completed.
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(::strsignal(signal));
    hub.clearRequests();
    const pid_t pull = startProgram({"pull", "namora"}, cache, hub.url());
    // Held in the weights' body: its partial is there.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Both conditions are needed: the request may be counted before the partial file is created.
    while ((hub.requestCount(weights) == 0 || partials().empty()) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(hub.requestCount(weights), 1u);
    ASSERT_FALSE(partials().empty());
    ::kill(pull, signal);
    int status = 0;
    ::waitpid(pull, &status, 0);
    // True only if the signal itself ended the process. A handler that cleaned up and then exited
    // with a code such as 130 would fail here.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    EXPECT_EQ(partials(), std::vector<std::string>{});
  }
}

TEST_F(NamoraHub, AHostileListingReachesTheTerminalWithoutControlCharacters) {
  const NamoraModel &model = NamoraModel::shared();
  const std::string tree = LocalHub::treePath(model.repo(), model.revision());
  // A listing cut short inside a path that holds an eight-bit control sequence introducer
  // (U+009B) and DEL: the decoder's message quotes what it read.
  hub.replaceBody(tree,
                  std::string(R"([{"type":"file","size":1,"path":"x)") + "\xc2\x9b" + "2J\x7f");
  const auto pulled = run({"pull", "namora"});
  EXPECT_EQ(pulled.status, 1);
  EXPECT_EQ(pulled.err.rfind("Error: tree " + hub.url() + tree + "?recursive=true: ", 0), 0u)
      << pulled.err;
  for (const char byte : pulled.err) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters
    // below 0x20, among them those of the replacement character, EF BF BD.
    const auto u = static_cast<unsigned char>(byte);
    EXPECT_FALSE((u < 0x20 && byte != '\n') || u == 0x7F) << "byte " << int(u) << pulled.err;
  }
  // U+009B is encoded as C2 9B, and neither byte is caught by the loop above, so the pair is
  // looked for separately.
  EXPECT_EQ(pulled.err.find("\xc2\x9b"), std::string::npos) << pulled.err;
  // Each control character becomes U+FFFD while the harmless "2J" between them stays readable.
  EXPECT_NE(pulled.err.find("x\uFFFD2J\uFFFD"), std::string::npos) << pulled.err;
}

TEST_F(NamoraHub, MakesTheTitleBoldOnATerminalAndSkipsAnEmptyOne) {
  ::setenv("XDG_CACHE_HOME", (scratch / "cache").c_str(), 1);
  test::DefaultHubScope useHub(hub);
  std::filesystem::path seen;
  std::string asked;
  const auto scripted = [&](NamoraRunner::Document document) {
    // The document is captured by value because the parameter is gone once scripted returns, while
    // the runner calls the describer later. The folder and text are captured by reference so the
    // test can inspect them.
    return NamoraRunner(
        [&, document](const std::filesystem::path &folder, const std::string &text) {
          seen = folder;
          asked = text;
          return document;
        });
  };
  const NamoraRunner titled = scripted({"River at dawn", "A fisherman talks."});
  ASSERT_FALSE(titled.isDownloaded());
  double last = 0;
  titled.download([&](double fraction) {
    EXPECT_LE(fraction, 1.0);
    last = fraction;
  });
  EXPECT_EQ(last, 1.0);
  EXPECT_TRUE(titled.isDownloaded());

  const auto printed = [&](const NamoraRunner &runner) {
    // Spacing is shared across the process, so it is reset to keep one printed run from affecting
    // the next.
    Spacing::shared().reset();
    test::Redirect out(1, test::Redirect::To::terminal);
    runner.run("the passage", RunArguments(), Output());
    return out.finish();
  };
  EXPECT_EQ(printed(titled), "\x1b[1mRiver at dawn\x1b[0m\nA fisherman talks.\n");
  EXPECT_EQ(asked, "the passage");
  // The describer was handed the folder that the download filled.
  EXPECT_TRUE(std::filesystem::exists(seen / "model.safetensors")) << seen;
  // This runner downloads nothing itself and relies on the files the first one left in the cache.
  // An empty title must leave neither bold codes nor a blank line.
  EXPECT_EQ(printed(scripted({"", "Only a description."})), "Only a description.\n");
  ::unsetenv("XDG_CACHE_HOME");
}

} // namespace
} // namespace vkl
