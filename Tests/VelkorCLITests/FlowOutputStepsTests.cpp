// Small flows through the real program: a text shown by view and table, and saved by folder.
#include "ProcessCapture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vkl {
namespace {

namespace fs = std::filesystem;

// Runs the velkor program on small flow files in a temporary folder and checks what a flow's last
// step does with a text: print it, line it up as a table, or save it. The fixture makes the folder
// before each test and removes it afterwards. The flow helper writes a file there and returns its
// path, which goes to run along with the text for stdin. Under --json stdout holds the report, so
// the tests assert the exit status before they parse it.
class FlowOutputStepsTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = "/tmp/velkor-flow-output-XXXXXX";
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string, and it is the folder's real name only after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder = pattern;
  }
  void TearDown() override { fs::remove_all(folder); }

  std::string flow(const std::string &name, const std::string &yaml) {
    const fs::path path = folder / name;
    // The unnamed stream closes at the end of the statement, so the whole text is on disk before
    // the program reads it.
    std::ofstream(path) << yaml;
    return path.string();
  }

  test::ProcessResult run(const std::vector<std::string> &arguments, const std::string &input) {
    return test::runProgram(test::velkorPath(), arguments,
                            {{"NO_COLOR", std::string("1")}, {"VELKOR_NO_UPDATE_CHECK", std::string("1")}},
                            input);
  }

  fs::path folder;
};

TEST_F(FlowOutputStepsTest, ViewPrintsTheTextAndPutsItInTheReport) {
  const std::string file = flow("view.flow", "flow: 1\nsteps:\n  - type: text\n  - type: view\n");
  const auto plain = run({"flow", "run", file}, "first line\nsecond line\n\n");
  EXPECT_EQ(plain.status, 0) << plain.err;
  // The input ends in two newlines and the printed text in one.
  EXPECT_EQ(plain.out, "first line\nsecond line\n");
  const auto json = run({"flow", "run", file, "--json"}, "hello");
  ASSERT_EQ(json.status, 0) << json.err;
  const auto report = nlohmann::json::parse(json.out);
  EXPECT_EQ(report["outputs"]["view"], "hello");
  EXPECT_TRUE(report["files"].empty());
}

TEST_F(FlowOutputStepsTest, TableLinesUpTheSentences) {
  const std::string file = flow("table.flow", "flow: 1\nsteps:\n  - type: text\n  - type: table\n"
                                              "    uses:\n      a: text.sentences\n"
                                              "    with:\n      columns: Sentence\n");
  const auto plain = run({"flow", "run", file}, "One here. Two there.");
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, "Sentence\nOne here.\nTwo there.\n");
  const auto json = run({"flow", "run", file, "--json"}, "One here. Two there.");
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(nlohmann::json::parse(json.out)["outputs"]["table"],
            nlohmann::json::parse(R"([{"Sentence":"One here."},{"Sentence":"Two there."}])"));
}

TEST_F(FlowOutputStepsTest, FolderSavesIntoTheOutputFolderWithoutReplacing) {
  const std::string file = flow("save.flow", "flow: 1\nsteps:\n  - type: text\n  - type: folder\n"
                                             "    with:\n      name: notes\n");
  const fs::path out = folder / "out";
  // Both passes save into the same folder. The first takes notes.md, and the second finds that
  // name taken and gets notes-2.md.
  for (const char *expected : {"notes.md", "notes-2.md"}) {
    SCOPED_TRACE(expected);
    const auto json = run({"flow", "run", file, "--output-dir", out.string(), "--json"},
                          "# Notes\n- one");
    ASSERT_EQ(json.status, 0) << json.err;
    const auto report = nlohmann::json::parse(json.out);
    ASSERT_EQ(report["files"].size(), 1u);
    EXPECT_EQ(report["files"][0], (out / expected).string());
    std::ifstream saved(out / expected);
    std::stringstream text;
    text << saved.rdbuf();
    EXPECT_EQ(text.str(), "# Notes\n- one");
  }
}

} // namespace
} // namespace vkl
