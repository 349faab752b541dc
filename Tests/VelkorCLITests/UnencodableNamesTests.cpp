// Under --json a result carries the paths of its input and outputs, so a name that is not UTF-8
// (which JSON cannot hold) is refused before anything is downloaded or written, naming it; the
// program runs against a local hub that serves nothing.

#include "ChildProgram.hpp"
#include "LocalHub/LocalHub.hpp"
#include "ModelWriter/ModelWriter.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace vkl {
namespace {

namespace fs = std::filesystem;
using test::ChildProgram;

// Runs velkor with --json on names holding bytes that are not UTF-8, and expects status 1, an
// exact message, an empty standard output and no request to the hub. The names in the working
// folder are collected once before the first case and compared after each one, so a new, removed
// or renamed file shows up. A set makes the comparison independent of the order in which the
// directory is listed.
std::set<std::string> entries(const fs::path &folder) {
  std::set<std::string> names;
  for (const fs::directory_entry &entry : fs::directory_iterator(folder))
    names.insert(entry.path().filename().string());
  return names;
}

TEST(UnencodableNames, AreRefusedUnderJSONBeforeAnythingIsWritten) {
  modelwriter::ScratchFolder scratch;
  test::LocalHub hub((scratch / "hub").string());
  // Kept apart from the logs, the cache and the hub's folder, so that files made there do not
  // count as written output.
  const fs::path work = scratch / "work";
  fs::create_directories(work);
  fs::create_directories(scratch / "logs");
  // The files hold a single letter and no real media, which is enough because the refusal concerns
  // the name and not the contents.
  for (const char *name : {"bad\xff.wav", "bad\xff.mp4", "bad\xff.jpg", "talk.wav"})
    std::ofstream(work / name) << "x";
  const std::set<std::string> before = entries(work);
  // Starts with a space because the offending name is put in front of it.
  const std::string refusal =
      " has a name that is not UTF-8, which JSON cannot hold. Rename it, or run without --json.\n";
  struct Case {
    const char *name;
    std::vector<std::string> arguments;
    std::string error;
  };
  // In the expected messages the bad byte appears as four visible characters, a backslash, x and
  // two capital hex digits, so the error text itself stays valid UTF-8. The output cases read
  // talk.wav, whose name is fine, so only the output name can cause the refusal. For dorvik and
  // snippa the message names the option and does not suggest renaming, while a flow's output
  // folder gets the same wording as an input.
  const Case cases[] = {
      {"sayla writing captions",
       {"sayla", "bad\xff.wav", "--srt", "--json"},
       "Error: bad\\xFF.wav" + refusal},
      {"sonvel", {"sonvel", "bad\xff.wav", "--json"}, "Error: bad\\xFF.wav" + refusal},
      {"snippa", {"snippa", "bad\xff.mp4", "--json"}, "Error: bad\\xFF.mp4" + refusal},
      {"lumek", {"lumek", "bad\xff.jpg", "--json"}, "Error: bad\\xFF.jpg" + refusal},
      {"run",
       {"run", "tonkel", "--file", "bad\xff.wav", "--json"},
       "Error: bad\\xFF.wav" + refusal},
      {"an output that is not UTF-8",
       {"dorvik", "talk.wav", "--output", "out\xe9.rttm", "--json"},
       "Error: --output out\\xE9.rttm is not UTF-8, which JSON cannot hold. Run without --json.\n"},
      {"an output folder that is not UTF-8",
       {"snippa", "talk.wav", "--output-dir", "clips\xe9", "--json"},
       "Error: --output-dir clips\\xE9 is not UTF-8, which JSON cannot hold. Run without "
       "--json.\n"},
      {"a flow",
       {"flow", "run", "studio-sound", "bad\xff.wav", "--json"},
       "Error: bad\\xFF.wav" + refusal},
      {"a flow's output folder",
       {"flow", "run", "studio-sound", "talk.wav", "--output-dir", "out\xe9", "--json"},
       "Error: out\\xE9" + refusal},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ChildProgram::Options how;
    how.program = std::string(VKL_BINARY_DIR) + "/test-bin/velkor";
    // The arguments are relative names, so the child has to work in the folder that holds the
    // files.
    how.folder = work;
    how.logs = scratch / "logs";
    how.environment = {{"XDG_CACHE_HOME", (scratch / "cache").string()},
                       {"VKL_TEST_HUB_BASE", hub.url()},
                       {"TMPDIR", (scratch / "logs").string()},
                       {"NO_COLOR", "1"}};
    hub.clearRequests();
    ChildProgram run(c.arguments, how);
    const int status = run.wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(run.err(), c.error);
    EXPECT_EQ(run.out(), "");
    // One listing serves every case because none may change the folder; a file left by one case
    // would also fail those after it.
    EXPECT_EQ(entries(work), before) << "nothing written";
    EXPECT_EQ(hub.requestCount(), 0u) << "refused before any download";
  }
}

} // namespace
} // namespace vkl
