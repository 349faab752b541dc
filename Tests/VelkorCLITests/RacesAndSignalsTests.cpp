// The program over the tiny models of the local hub, interrupted part way and racing itself for
// one output name: a signal removes every temporary and partial file the command was making
// and ends it with that signal; runs after one name step aside to the next free one; outputs
// are reported as absolute paths; a transcript is read within the whole-text limit.

#include "AudioFixtures/Media.hpp"
#include "ChildProgram.hpp"
#include "DorvikModels/DorvikModels.hpp"
#include "LocalHub/LocalHub.hpp"
#include "ModelWriter/ModelWriter.hpp"
#include "PlatformSupport/BoundedRead.hpp"
#include "SnippaModels/SnippaModels.hpp"
#include "SonvelModels/SonvelModels.hpp"
#include "SpeechModels/SpeechModels.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace vkl {
namespace {

namespace fs = std::filesystem;
using test::ChildProgram;
using test::NewEntries;

constexpr std::chrono::seconds kPatience{120};
constexpr int kAttemptsToCatchTheProgram = 5;

std::set<std::string> entries(const fs::path &folder) {
  std::set<std::string> names;
  for (const fs::directory_entry &entry : fs::directory_iterator(folder))
    names.insert(entry.path().filename().string());
  return names;
}

std::string describe(int status) {
  if (WIFSIGNALED(status))
    return "ended by signal " + std::to_string(WTERMSIG(status));
  if (WIFEXITED(status))
    return "exited with " + std::to_string(WEXITSTATUS(status));
  return "status " + std::to_string(status);
}

// The hub serves the speech, clip and enhancement models; the cache is filled once for the
// suite, so no download runs while a test signals the program.
class MediaPrograms : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    shared = new Shared;
    speechmodels::SpeechModelOptions speech;
    speech.vocabulary = {"\u2581ho", "t.", "\u2581tick", "s"};
    speechmodels::writeSpeechModel(shared->scratch / "speech", speech);
    testsupport::writeTinySnippa(shared->scratch / "snippa");
    testsupport::writeTinySonvelSnapshot(shared->scratch / "sonvel");
    dorvikmodels::writeTinyDorvik(shared->scratch / "dorvik");
    shared->hub.addFolder("velkor-labs/sayla", "v0.4.0", (shared->scratch / "speech").string());
    shared->hub.addFolder("velkor-labs/snippa", "v0.1.0", (shared->scratch / "snippa").string());
    shared->hub.addFolder("velkor-labs/sonvel", "v0.3.0", (shared->scratch / "sonvel").string());
    shared->hub.addFolder("velkor-labs/dorvik", "v0.3.1", (shared->scratch / "dorvik").string());
    fs::create_directories(shared->scratch / "logs");
    for (const char *model : {"sayla", "snippa", "sonvel", "dorvik"}) {
      ChildProgram pull({"pull", model}, options(shared->scratch.path()));
      const int status = pull.wait();
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << model << ": " << pull.err();
    }
  }
  static void TearDownTestSuite() {
    delete shared;
    shared = nullptr;
  }

  void SetUp() override {
    work = shared->scratch / ("work-" + std::to_string(next++));
    tmp = work.string() + "-tmp";
    fs::create_directories(work);
    fs::create_directories(tmp);
    const std::vector<float> bursts =
        speechmodels::toneBursts({0.5, 2.0, 3.5, 5.0}, 0.6, 7.0, 16000, 440);
    fixtures::writeVideoWithAudio((work / "talk.mp4").string(), bursts, 16000);
    fixtures::writeTestAudio((work / "talk.wav").string(), 2.0, 48000);
    std::ofstream(work / "talk.srt") << "1\n00:00:00,500 --> 00:00:01,100\nhot.\n\n"
                                        "2\n00:00:02,000 --> 00:00:02,600\nhot.\n\n"
                                        "3\n00:00:03,500 --> 00:00:04,100\nhot.\n\n"
                                        "4\n00:00:05,000 --> 00:00:05,600\nhot.\n";
    inputs = entries(work);
  }

  static ChildProgram::Options options(const fs::path &folder,
                                       const std::optional<fs::path> &temporary = std::nullopt) {
    ChildProgram::Options how;
    how.program = std::string(VKL_BINARY_DIR) + "/test-bin/velkor";
    how.folder = folder;
    how.logs = shared->scratch / "logs";
    how.environment = {{"XDG_CACHE_HOME", (shared->scratch / "cache").string()},
                       {"VKL_TEST_HUB_BASE", shared->hub.url()},
                       {"NO_COLOR", "1"},
                       {"VKL_COREML_COMPUTE_UNITS", std::nullopt}};
    if (temporary)
      how.environment["TMPDIR"] = temporary->string();
    return how;
  }
  ChildProgram::Options here() const { return options(work, tmp); }
  // Everything but the inputs goes, beside them and in $TMPDIR.
  void clearOutputs() const {
    for (const std::string &name : entries(work))
      if (!inputs.count(name))
        fs::remove_all(work / name);
    for (const std::string &name : entries(tmp))
      fs::remove_all(tmp / name);
  }

  struct Shared {
    modelwriter::ScratchFolder scratch;
    test::LocalHub hub{(scratch / "hub").string()};
  };
  static inline Shared *shared = nullptr;
  static inline int next = 0;
  fs::path work;
  fs::path tmp;
  std::set<std::string> inputs;
};

TEST_F(MediaPrograms, ASignalRemovesWhatTheCommandWasMaking) {
  struct Case {
    const char *name;
    std::vector<std::string> arguments;
    int signal;
    bool inTemporaryFolder; // where the watched entry appears: $TMPDIR, else beside the input
    std::string prefix;
    std::string stdinFile = "/dev/null";
  };
  const Case cases[] = {
      {"snippa while the sound of a video waits to be transcribed",
       {"snippa", "talk.mp4", "--captions", "srt"},
       SIGINT,
       true,
       "velkor-"},
      {"snippa while it cuts the first clip",
       {"snippa", "talk.mp4", "--captions", "srt", "--json"},
       SIGTERM,
       false,
       ".talk_clip-1.mp4.velkor-"},
      {"snippa over a transcript on stdin",
       {"snippa", "talk.mp4", "--transcript", "-"},
       SIGINT,
       true,
       "velkor-",
       "talk.srt"},
      {"sayla while it transcribes a video",
       {"sayla", "talk.mp4", "--srt"},
       SIGHUP,
       true,
       "velkor-"},
      {"sonvel while it enhances", {"sonvel", "talk.wav"}, SIGINT, false, ".sonvel-"},
      {"sonvel into another format",
       {"sonvel", "talk.wav", "--output", "clean.m4a"},
       SIGTERM,
       false,
       ".sonvel-"},
      {"a flow in its scratch folder",
       {"flow", "run", "podcast-clips", "talk.mp4", "--json"},
       SIGTERM,
       true,
       "velkor-flow-"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ChildProgram::Options how = here();
    if (c.stdinFile != "/dev/null")
      how.stdinPath = (work / c.stdinFile).string();
    // On a loaded machine a short program can finish before the watcher stops it; that run
    // proves nothing, so it runs again. So does a run stopped between its last write and the
    // move into place, which may finish that move before it takes the signal: the caught file
    // is then gone and the output stands whole under its own name.
    std::optional<ChildProgram> child;
    bool caught = false;
    int status = 0;
    for (int attempt = 0; attempt < kAttemptsToCatchTheProgram && !caught; ++attempt) {
      clearOutputs(); // so each case shows only what it left
      NewEntries watch({work, tmp});
      child.emplace(c.arguments, how);
      const std::optional<fs::path> made = watch.stopAtFirst(*child, c.prefix, kPatience);
      if (!made) {
        status = child->wait();
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "no " << c.prefix << " file appeared; the program " << describe(status) << ": "
            << child->err();
        continue;
      }
      EXPECT_EQ(made->parent_path(), c.inTemporaryFolder ? tmp : work);
      ASSERT_TRUE(fs::exists(*made));
      child->interrupt(c.signal);
      status = child->wait();
      caught = fs::exists(*made) || entries(work) == inputs;
    }
    ASSERT_TRUE(caught) << "the program ended before a " << c.prefix
                        << " file could be caught, every time";
    ASSERT_TRUE(WIFSIGNALED(status)) << describe(status) << ": " << child->err();
    EXPECT_EQ(WTERMSIG(status), c.signal);
    EXPECT_EQ(entries(tmp), std::set<std::string>{}) << "nothing stays in $TMPDIR";
    EXPECT_EQ(entries(work), inputs) << "no partial file beside the input";
  }
}

// Two runs that pick one name: the first is held with its file half made while the second
// writes that name; the first then takes the next free name rather than fail.
TEST_F(MediaPrograms, RunsAfterOneNameStepAside) {
  struct Case {
    const char *name;
    std::vector<std::string> arguments;
    std::string pending;
    std::function<std::string(const nlohmann::json &)> written;
    std::string first;  // what the held run writes
    std::string second; // what the run that finished first writes
    std::string there;  // a file that took the name before both runs, if any
  };
  const Case cases[] = {
      {"snippa's clips",
       {"snippa", "talk.mp4", "--captions", "srt", "--json"},
       ".talk_clip-1.mp4.velkor-",
       [](const nlohmann::json &report) { return report["clips"][0]["file"].get<std::string>(); },
       "talk_clip-1-2.mp4",
       "talk_clip-1.mp4",
       ""},
      {"snippa's captions beside the clip it wrote",
       {"snippa", "talk.mp4", "--captions", "srt", "--json"},
       ".talk_clip-1.mp4.velkor-",
       [](const nlohmann::json &report) {
         return report["clips"][0]["captions"].get<std::string>();
       },
       "talk_clip-1-2.srt",
       "talk_clip-1.srt",
       ""},
      {"sonvel",
       {"sonvel", "talk.wav", "--json"},
       ".sonvel-",
       [](const nlohmann::json &report) { return report["output"].get<std::string>(); },
       "talk_sonvel-2.wav",
       "talk_sonvel.wav",
       ""},
      // Both step aside from the name they wanted, in turn, not from each other's.
      {"snippa's clips after a name taken before",
       {"snippa", "talk.mp4", "--json"},
       ".talk_clip-1.mp4.velkor-",
       [](const nlohmann::json &report) { return report["clips"][0]["file"].get<std::string>(); },
       "talk_clip-1-3.mp4",
       "talk_clip-1-2.mp4",
       "talk_clip-1.mp4"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    clearOutputs();
    if (!c.there.empty())
      std::ofstream(work / c.there) << "before";
    NewEntries watch({work});
    ChildProgram held(c.arguments, here());
    ASSERT_TRUE(watch.stopAtFirst(held, c.pending, kPatience).has_value())
        << "the program " << describe(held.wait()) << ": " << held.err();
    ChildProgram quick(c.arguments, here());
    const int quickStatus = quick.wait();
    ASSERT_EQ(describe(quickStatus), "exited with 0") << quick.err();
    held.resume();
    const int heldStatus = held.wait();
    ASSERT_EQ(describe(heldStatus), "exited with 0") << held.err();
    EXPECT_EQ(c.written(nlohmann::json::parse(quick.out())), (work / c.second).string());
    EXPECT_EQ(c.written(nlohmann::json::parse(held.out())), (work / c.first).string());
    EXPECT_TRUE(fs::exists(work / c.first));
    EXPECT_TRUE(fs::exists(work / c.second));
  }
}

// One form whatever was typed and whichever name was free: absolute and standardised, under
// --json and in the text a pipe gets.
TEST_F(MediaPrograms, WrittenPathsAreAbsoluteWhateverWasTyped) {
  using Report = std::function<std::string(const nlohmann::json &)>;
  const Report output = [](const nlohmann::json &r) { return r["output"].get<std::string>(); };
  const Report rttm = [](const nlohmann::json &r) { return r["files"]["rttm"].get<std::string>(); };
  const Report srt = [](const nlohmann::json &r) { return r["files"]["srt"].get<std::string>(); };
  const Report clip = [](const nlohmann::json &r) {
    return r["clips"].at(0)["file"].get<std::string>();
  };
  const Report flowFile = [](const nlohmann::json &r) { return r["file"].get<std::string>(); };
  const Report saved = [](const nlohmann::json &r) { return r["files"].at(0).get<std::string>(); };
  struct Case {
    const char *name;
    std::vector<std::string> arguments;
    Report written;
    std::string path; // within the work folder
  };
  const Case cases[] = {
      {"--output as typed",
       {"sonvel", "talk.wav", "--output", "clean.wav", "--json"},
       output,
       "clean.wav"},
      {"--output taken",
       {"sonvel", "talk.wav", "--output", "clean.wav", "--json"},
       output,
       "clean-2.wav"},
      {"--output through ./",
       {"sonvel", "talk.wav", "--output", "./clean.wav", "--json"},
       output,
       "clean-3.wav"},
      {"beside the input", {"sonvel", "talk.wav", "--json"}, output, "talk_sonvel.wav"},
      {"beside the input, taken", {"sonvel", "talk.wav", "--json"}, output, "talk_sonvel-2.wav"},
      {"dorvik -o", {"dorvik", "talk.wav", "-o", "talk.rttm", "--json"}, rttm, "talk.rttm"},
      {"dorvik -o taken", {"dorvik", "talk.wav", "-o", "talk.rttm", "--json"}, rttm, "talk-2.rttm"},
      {"sayla --output through a folder and back",
       {"sayla", "talk.mp4", "--output", "out/../said.srt", "--json"},
       srt,
       "said.srt"},
      {"snippa --output-dir through ./",
       {"snippa", "talk.mp4", "--output-dir", "./clips/", "--json"},
       clip,
       "clips/talk_clip-1.mp4"},
      {"flow new as typed",
       {"flow", "new", "podcast-clips", "--json"},
       flowFile,
       "podcast-clips.flow"},
      {"flow new through ./",
       {"flow", "new", "podcast-clips", "./mine.flow", "--json"},
       flowFile,
       "mine.flow"},
      {"flow run --output-dir through a folder and back",
       {"flow", "run", "studio-sound", "talk.wav", "--output-dir", "./a/../saved", "--json"},
       saved,
       "saved/talk_sonvel.wav"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ChildProgram run(c.arguments, here());
    ASSERT_EQ(describe(run.wait()), "exited with 0") << run.err();
    EXPECT_EQ(c.written(nlohmann::json::parse(run.out())), (work / c.path).string());
  }
  struct Text {
    const char *name;
    std::vector<std::string> arguments;
    std::string out;
  };
  const Text texts[] = {
      {"sonvel", {"sonvel", "talk.wav", "--output", "clean.wav"}, work / "clean-4.wav"},
      {"flow new", {"flow", "new", "podcast-clips"}, work / "podcast-clips-2.flow"},
      {"a flow's saved file, below the current folder",
       {"flow", "run", "studio-sound", "talk.wav", "--output-dir", "saved"},
       work / "saved/talk_sonvel-2.wav"},
  };
  for (const Text &t : texts) {
    SCOPED_TRACE(t.name);
    ChildProgram plain(t.arguments, here());
    ASSERT_EQ(describe(plain.wait()), "exited with 0") << plain.err();
    EXPECT_EQ(plain.out(), t.out + "\n");
  }
}

TEST_F(MediaPrograms, ATranscriptIsReadAsUTF8WithinTheLimit) {
  // One byte over the limit, sparse so it costs no disk.
  const fs::path big = work / "big.srt";
  {
    std::ofstream(big).close();
    fs::resize_file(big, wholeTextLimitBytes + 1);
  }
  std::ofstream(work / "latin1.srt", std::ios::binary)
      << "1\n00:00:00,500 --> 00:00:01,100\ncaf\xe9\n";
  struct Case {
    const char *name;
    std::vector<std::string> arguments;
    std::string stdinPath;
    std::string error;
  };
  const Case cases[] = {
      {"endless stdin",
       {"snippa", "talk.mp4", "--transcript", "-"},
       "/dev/zero",
       "Error: standard input holds more than 32 MB of text, the most velkor reads at once.\n"},
      {"stdin that is not UTF-8",
       {"snippa", "talk.mp4", "--transcript", "-"},
       (work / "latin1.srt").string(),
       "Error: --transcript - needs a transcript on stdin.\n"},
      {"a file over the limit",
       {"snippa", "talk.mp4", "--transcript", "big.srt"},
       "/dev/null",
       "Error: " + big.string() +
           " holds more than 32 MB of text, the most velkor reads at once.\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ChildProgram::Options how = here();
    how.stdinPath = c.stdinPath;
    ChildProgram run(c.arguments, how);
    ASSERT_EQ(describe(run.wait()), "exited with 1");
    EXPECT_EQ(run.err(), c.error);
    EXPECT_EQ(run.out(), "");
    EXPECT_EQ(entries(tmp), std::set<std::string>{});
  }
}

} // namespace
} // namespace vkl
