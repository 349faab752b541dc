// What the program makes of a text before any model runs, for every text verb, against a local
// hub that serves nothing: a blank text is answered without the hub, standard input that is not
// UTF-8 is no text, and an endless one is refused at the limit instead of filling the memory.

#include "ChildProgram.hpp"
#include "LocalHub/LocalHub.hpp"
#include "ModelWriter/ModelWriter.hpp"
#include "PlatformSupport/BoundedRead.hpp"
#include "ProcessCapture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace vkl {
namespace {

namespace fs = std::filesystem;
using test::ChildProgram;

// Runs the velkor binary as a child once per case and checks its exit status, both output streams
// and the hub's request count. The text comes from the arguments, from a file written by
// stdinFile, or from a device that never ends. No folder is ever added to the hub, and cache, logs
// and temporary files all stay in the scratch folder. The help test needs none of this and starts
// the program directly.
class TextVerbsInput : public ::testing::Test {
protected:
  // options names this folder for the logs and as TMPDIR, so it has to exist before the first
  // child starts.
  void SetUp() override { fs::create_directories(scratch / "logs"); }

  // With /dev/null as the default, a child that reads standard input meets its end at once instead
  // of waiting for someone to type.
  ChildProgram::Options options(const std::string &stdinPath = "/dev/null") const {
    ChildProgram::Options how;
    how.program = std::string(VKL_BINARY_DIR) + "/test-bin/velkor";
    how.folder = scratch.path();
    how.logs = scratch / "logs";
    how.stdinPath = stdinPath;
    how.environment = {{"XDG_CACHE_HOME", (scratch / "cache").string()},
                       {"VKL_TEST_HUB_BASE", hub.url()},
                       {"TMPDIR", (scratch / "logs").string()},
                       {"NO_COLOR", "1"}};
    return how;
  }
  // Stdin from a file holding `bytes`.
  std::string stdinFile(const std::string &bytes) const {
    const fs::path path = scratch / "stdin.txt";
    // The stream is a temporary, closed at the end of this statement, so the bytes are on disk
    // before a child opens the file. Opening it truncates, so each case replaces the text of the
    // one before, and binary mode keeps the bytes as they are.
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }

  // Declared before hub because the hub is built from its path.
  modelwriter::ScratchFolder scratch;
  test::LocalHub hub{(scratch / "hub").string()};
};

TEST_F(TextVerbsInput, ABlankTextIsAnsweredWithoutTheHub) {
  struct Case {
    const char *name;
    std::vector<std::string> arguments;
    nlohmann::json answer; // null: nothing on stdout
  };
  // Blank covers tabs, line breaks and the wide space U+3000, as well as the empty text. blotti
  // hands the blank text back unchanged, so two spaces in give two spaces under redacted. A braced
  // list of pairs that each start with a string becomes a JSON object, and nullptr becomes the
  // null that stands for no output.
  const Case cases[] = {
      {"pikto", {"pikto", "  \t", "--json"}, nlohmann::json::array()},
      {"pikto as text", {"pikto", " "}, nullptr},
      {"pikto through run", {"run", "pikto", "--input", "\n", "--json"}, nlohmann::json::array()},
      {"tagora", {"tagora", " \u3000 ", "--json", "--top", "1"}, nlohmann::json::array()},
      {"blotti",
       {"blotti", "  ", "--json"},
       {{"items", nlohmann::json::array()}, {"redacted", "  "}}},
      {"blotti, the empty text",
       {"blotti", "", "--json"},
       {{"items", nlohmann::json::array()}, {"redacted", ""}}},
      {"namora", {"namora", "\n\n", "--json"}, {{"description", ""}, {"title", ""}}},
      {"namora as text", {"namora", " "}, nullptr},
      {"glosk",
       {"glosk", " ", "--json"},
       {{"candidates", nlohmann::json::array()},
        {"reliability", "empty"},
        {"tooCloseToCall", false}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    hub.clearRequests();
    ChildProgram run(c.arguments, options());
    const int status = run.wait();
    // The exit code means something only after a normal exit; a child ended by a signal stops the
    // test here.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << run.err();
    // Text mode must print nothing at all, and an empty string would not parse as JSON, so this
    // case is compared as plain text.
    if (c.answer.is_null())
      EXPECT_EQ(run.out(), "");
    else
      EXPECT_EQ(nlohmann::json::parse(run.out()), c.answer) << run.out();
    EXPECT_EQ(run.err(), "");
    EXPECT_EQ(hub.requestCount(), 0u) << "nothing is downloaded for a blank text";
  }
}

TEST_F(TextVerbsInput, StandardInputThatIsNotUTF8IsNoText) {
  struct Case {
    const char *name;
    std::vector<std::string> arguments;
    std::string bytes;
    std::string error;
  };
  const std::string needsText = " needs text. Pass it as an argument or pipe it in.\n";
  // Each input breaks UTF-8 in its own way: E9 opens a three-byte sequence that never continues,
  // FF cannot occur at all, and C0 AF is an overlong form of a slash. A single bad byte rejects
  // the whole text. The UTF-16 case passes its length, 6, because the string would otherwise end
  // at the first zero byte. Under run the message names the model, not the verb.
  const Case cases[] = {
      {"glosk, Latin-1", {"glosk"}, "caf\xe9", "Error: glosk" + needsText},
      {"pikto, one bad byte",
       {"pikto", "--json"},
       "pizza \xff tonight",
       "Error: pikto" + needsText},
      {"blotti, UTF-16", {"blotti"}, std::string("\xff\xfeh\0i\0", 6), "Error: blotti" + needsText},
      {"tagora", {"tagora"}, "f\xfctbol", "Error: tagora" + needsText},
      {"namora", {"namora"}, "\xc0\xaf", "Error: namora" + needsText},
      {"run", {"run", "glosk"}, "caf\xe9", "Error: glosk" + needsText},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    hub.clearRequests();
    ChildProgram run(c.arguments, options(stdinFile(c.bytes)));
    const int status = run.wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(run.err(), c.error);
    EXPECT_EQ(run.out(), "");
    EXPECT_EQ(hub.requestCount(), 0u);
  }
}

TEST_F(TextVerbsInput, EndlessStandardInputIsRefusedAtTheLimit) {
  // The figure is spelled out here, so a change of the limit has to be made in this text too.
  const std::string refused =
      "Error: standard input holds more than 32 MB of text, the most velkor reads at once.\n";
  struct Case {
    const char *name;
    std::vector<std::string> arguments;
    std::string stdinPath;
  };
  // Zero bytes are valid UTF-8, so only the size can stop /dev/zero. Random bytes are practically
  // certain to be invalid, yet the same message is expected, so the limit has to be reported ahead
  // of the encoding.
  const Case cases[] = {
      {"blotti from /dev/zero", {"blotti", "--json"}, "/dev/zero"},
      {"pikto from /dev/urandom", {"pikto"}, "/dev/urandom"},
      {"run", {"run", "tagora"}, "/dev/zero"},
      {"a flow's text", {"flow", "run", "redact-a-document"}, "/dev/zero"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ChildProgram run(c.arguments, options(c.stdinPath));
    // Neither device ever ends, so this returns only because the program stops reading by itself.
    const int status = run.wait();
    ASSERT_TRUE(WIFEXITED(status)) << status << " " << run.err();
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(run.err(), refused);
    EXPECT_EQ(run.out(), "");
    EXPECT_EQ(hub.requestCount(), 0u);
  }
}

TEST_F(TextVerbsInput, TheHelpSaysTheLimit) {
  for (const std::vector<std::string> &arguments :
       std::vector<std::vector<std::string>>{{"pikto", "--help"},
                                             {"blotti", "--help"},
                                             {"run", "--help"},
                                             {"dorvik", "--help"},
                                             {"snippa", "--help"},
                                             {"flow", "run", "--help"}}) {
    SCOPED_TRACE(arguments.front());
    const test::ProcessResult help =
        test::runProgram(std::string(VKL_BINARY_DIR) + "/test-bin/velkor", arguments,
                         {{"COLUMNS", "400"}, {"NO_COLOR", "1"}});
    EXPECT_EQ(help.status, 0);
    // Wherever the help wraps its lines.
    const std::string words = std::regex_replace(help.out, std::regex("\\s+"), " ");
    // The limit comes from the program's own constant, so a help text with a different figure
    // fails. Squeezing the white space first lets the phrase match even when a line break falls
    // inside it.
    EXPECT_NE(words.find(std::string("up to ") + wholeTextLimitText), std::string::npos)
        << help.out;
  }
}

} // namespace
} // namespace vkl
