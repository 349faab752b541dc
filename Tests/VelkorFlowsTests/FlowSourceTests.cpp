/*
 * Covers the way from a name typed by the user to a parsed flow. FlowSource::load looks for a file
 * and then for a template and returns the name with the text; flow() then parses that text.
 * Failures at either stage arrive as a RunError, whereas problems inside a readable flow are
 * returned with it. The tests use relative names, so the fixture switches the current folder of
 * the whole process and restores it afterwards.
 */
#include "VelkorFlows/FlowSource.hpp"

#include "VelkorCLI/RunError.hpp"
#include "VelkorFlows/Templates.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>

using namespace vkl::flows;
namespace fs = std::filesystem;

namespace {

// A fresh folder that is the current folder for the test's length.
class FlowSourceTests : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart. A folder left over
    // under a reused id is removed before the new one is made.
    folder_ = fs::temp_directory_path() / ("vkl-flowsource-" + std::to_string(::getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    previous_ = fs::current_path();
    fs::current_path(folder_);
  }
  void TearDown() override {
    // Leaves the folder before deleting it, so that the process does not end up in a current
    // folder that no longer exists.
    fs::current_path(previous_);
    fs::remove_all(folder_);
  }

  static void write(const std::string &path, const std::string &text) {
    // Binary mode keeps the bytes as given, which the size and encoding cases depend on.
    std::ofstream(path, std::ios::binary) << text;
  }

  fs::path folder_;
  fs::path previous_;
};

// An empty result means the load succeeded. An exception of another type is not caught and fails
// the test.
std::string loadError(const std::string &name) {
  try {
    FlowSource::load(name);
  } catch (const vkl::RunError &error) {
    return error.what();
  }
  return "";
}

// A regular file shadows a template of the same name, but a folder does not. The key ignores case
// and repeated .yml endings, so Who-Said-What.yml.yml finds who-said-what, while a .yaml ending is
// kept and matches nothing.
TEST_F(FlowSourceTests, AFileWinsElseTheTemplateByItsKey) {
  write("studio-sound", "flow: 1\ntitle: Mine\nsteps: []\n");
  fs::create_directory("podcast-clips");
  fs::create_directory("holiday");
  struct Case {
    const char *name;
    const char *typed;
    std::string sourceName;
    std::optional<std::string> text; // none: the template's text
    std::string error;
  };
  const Case cases[] = {
      {"a file of a template's name", "studio-sound", "studio-sound",
       "flow: 1\ntitle: Mine\nsteps: []\n", ""},
      {"the key of a template", "Who-Said-What.yml.yml", "who-said-what", std::nullopt, ""},
      {"a folder of a template's name", "podcast-clips", "podcast-clips", std::nullopt, ""},
      {"another folder", "holiday", "", std::nullopt,
       "no flow file or template named holiday. `velkor flow templates` lists the templates."},
      {".yaml matches no template", "studio-sound.yaml", "", std::nullopt,
       "no flow file or template named studio-sound.yaml. `velkor flow templates` lists the "
       "templates."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.error.empty()) {
      EXPECT_EQ(loadError(c.typed), c.error);
      continue;
    }
    const FlowSource source = FlowSource::load(c.typed);
    EXPECT_EQ(source.name, c.sourceName);
    // A case without text must name an existing template, because the result of find is
    // dereferenced unchecked.
    EXPECT_EQ(source.text, c.text ? *c.text : Templates::find(c.sourceName)->yaml);
  }
}

TEST_F(FlowSourceTests, FilesAreReadUpToTheLimitAndAsUTF8) {
  const std::size_t limit = FlowFile::kMaxBytes;
  fs::create_directory("sub");
  write("sub/at-limit.flow", std::string(limit, '#'));
  write("over.flow", std::string(limit + 1, '#'));
  // This file breaks both rules: it is one byte over the limit, and that byte is not valid UTF-8.
  // The size error must win.
  write("over-and-latin1.flow", std::string(limit, '#') + "\xE9");
  write("latin1.flow", "flow: 1\ntitle: Caf\xE9\nsteps: []\n");
  write("empty.flow", "");
  struct Case {
    const char *name;
    const char *typed;
    std::string error; // "" when it loads
  };
  // The limit is inclusive. /dev/zero has no end, so reading has to stop by itself once the limit
  // is passed.
  const Case cases[] = {
      {"exactly the limit", "./sub/at-limit.flow", ""},
      {"one byte over", "over.flow", "over.flow: the flow file is over 8MB."},
      {"the size before the encoding", "over-and-latin1.flow",
       "over-and-latin1.flow: the flow file is over 8MB."},
      {"an endless device", "/dev/zero", "/dev/zero: the flow file is over 8MB."},
      {"not UTF-8", "latin1.flow", "could not read latin1.flow as UTF-8 text."},
      {"empty", "empty.flow", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(loadError(c.typed), c.error);
  }
  // Shows that a file of exactly the limit is read whole and not cut short.
  EXPECT_EQ(FlowSource::load("./sub/at-limit.flow").text.size(), limit);
}

// The source's name is put before the parser's message as it was typed, so ./two.flow keeps its ./
// prefix. The second case builds a FlowSource directly and needs no file.
TEST_F(FlowSourceTests, ReadErrorsNameTheSource) {
  write("two.flow", "flow: 2\nsteps: []\n");
  write("good.flow", "flow: 1\nsteps:\n  - type: sumarize\n");
  struct Case {
    const char *name;
    FlowSource source;
    std::string error;
  };
  const Case cases[] = {
      {"a file, as typed", FlowSource::load("./two.flow"),
       "./two.flow: this is a version 2 flow file, and velkor reads version 1."},
      {"a text with no mapping", FlowSource{"podcast-clips", "- a"},
       "podcast-clips: a flow file is a YAML mapping with `flow: 1` and `steps`."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.source.flow();
      // Reached only when flow() did not throw, which would otherwise pass unnoticed.
      ADD_FAILURE() << "read";
    } catch (const vkl::RunError &error) {
      EXPECT_EQ(std::string(error.what()), c.error);
    }
  }
  // Problems are the caller's to judge: the flow comes back with them.
  const Flow flow = FlowSource::load("good.flow").flow();
  ASSERT_EQ(flow.problems.size(), 1u);
  EXPECT_EQ(flow.problems[0].message, "sumarize: velkor has no sumarize step.");
}

} // namespace
