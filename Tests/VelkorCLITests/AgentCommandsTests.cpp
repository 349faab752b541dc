// The agent-facing commands: the tool catalog, the documentation pages and the agent setup.

#include "ProcessCapture.hpp"
#include "VelkorCLI/Commands/Docs.hpp"
#include "VelkorCLI/Commands/Schema.hpp"
#include "VelkorCLI/Commands/Setup.hpp"
#include "VelkorCLI/Output/Output.hpp"
#include "VelkorCLI/RunError.hpp"
#include "VelkorCLI/Terminal/Color.hpp"
#include "VelkorFlows/SchemaEntries.hpp"
#include "VelkorFlows/Steps.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace vkl {
namespace {

using test::Redirect;
using test::runProgram;
namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are, so comparisons also catch changed line ends. A file
// that cannot be opened reads as "".
std::string readFile(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs `velkor schema` once for the whole suite and shares the result. `document` serves the
// checks on structure, `text` those on exact bytes, such as key order and number format, which
// parsing would hide. Tests must leave both unchanged, since the later ones read the same objects.
class SchemaCommand : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    const auto result = runProgram(test::velkorPath(), {"schema"});
    ASSERT_EQ(result.status, 0);
    ASSERT_EQ(result.err, "");
    text = new std::string(result.out);
    document = new nlohmann::json(nlohmann::json::parse(result.out));
  }
  static void TearDownTestSuite() {
    delete text;
    delete document;
  }
  static std::string *text;
  static nlohmann::json *document;
};
std::string *SchemaCommand::text = nullptr;
nlohmann::json *SchemaCommand::document = nullptr;

TEST_F(SchemaCommand, WritesTheFixedPartsVerbatim) {
  // Reading through a const reference matters: on a mutable document, looking up a missing key
  // would insert it. Of the eleven keys, nine are checked here, while `models` and `flowSteps`
  // have tests of their own.
  const nlohmann::json &d = *document;
  EXPECT_EQ(d.size(), 11u);
  EXPECT_EQ(d["tool"], "velkor");
  // The versions are fixed text, so a version bump has to change them here too.
  EXPECT_EQ(d["version"], "0.5.0");
  EXPECT_EQ(d["coreVersion"], "4.1.0");
  EXPECT_EQ(d["invocation"], "velkor <verb> <input> [--json]  |  velkor run <id> --input <text> | "
                             "--file <path> [--option k=v]");
  EXPECT_EQ(d["folders"],
            "A file or image verb takes several paths, or a folder (--recursive walks its "
            "folders). The --json result is then an array of the single-file documents, in order. "
            "A file that fails is left out and its message goes to stderr. The exit code is 1 "
            "after the rest have run.");
  EXPECT_EQ(d["composition"],
            "A command whose `emits` matches another's `accepts.kind` feeds it: pass the --json "
            "output as a file through that option, or `-` to read it from stdin. velkor docs "
            "pipelines explains the rest.");
  EXPECT_EQ(d["flows"],
            "A flow file chains steps in YAML: `flow: 1`, then `steps`, each with a `type`, an "
            "optional `id`, `uses` mapping its inputs to earlier outputs as step.output, and "
            "`with` for its settings. `flowSteps` lists the types. `velkor flow run <file> "
            "<inputs>` runs a flow, and `velkor docs flows` explains the rest.");
  // Comparing parsed JSON ignores spacing and key order but not the order of the array.
  EXPECT_EQ(d["globalFlags"], nlohmann::json::parse(R"([
      {"flag": "--json", "help": "Print the result as JSON, for scripts and agents."},
      {"flag": "--quiet", "help": "Print only the result, without headings, notes, or progress."},
      {"flag": "--no-color", "help": "Print without color, even on a terminal."}])"));
  EXPECT_EQ(d["exitCodes"], nlohmann::json::parse(R"([
      {"code": 0, "meaning": "success"},
      {"code": 1, "meaning": "runtime error, message on stderr"},
      {"code": 64, "meaning": "usage error, message on stderr"}])"));
  // Slashes stay unescaped, keys sorted.
  EXPECT_EQ(text->rfind("{\n  \"composition\" : ", 0), 0u);
}

TEST_F(SchemaCommand, ListsTheShippingModelsSortedWithTheirRunners) {
  std::vector<std::string> ids;
  for (const auto &model : (*document)["models"])
    ids.push_back(model["id"]);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(ids.size(), 15u);
  // These ids must stay out of the catalog altogether, unlike the two below, which are listed as
  // not runnable.
  for (const char *absent : {"mirel", "formik", "vexlo"})
    EXPECT_EQ(std::count(ids.begin(), ids.end(), absent), 0) << absent;
  for (const auto &model : (*document)["models"]) {
    SCOPED_TRACE(model["id"].get<std::string>());
    EXPECT_EQ(model["verb"], model["id"]);
    // A model that emits nothing leaves the key out instead of writing null.
    EXPECT_FALSE(model.contains("emits") && model["emits"].is_null());
    // Models that cannot run here keep their entry and verb. `input` and `emits` are left out, but
    // `options` and `accepts` stay as empty arrays, so a reader can loop over them without a
    // check.
    if (model["id"] == "kurvo" || model["id"] == "pendro") {
      EXPECT_EQ(model["runnableHere"], false);
      EXPECT_FALSE(model.contains("input"));
      EXPECT_FALSE(model.contains("emits"));
      EXPECT_EQ(model["options"], nlohmann::json::array());
      EXPECT_EQ(model["accepts"], nlohmann::json::array());
    }
  }
  // The blotti runner of this build, with its options.
  const auto blotti = std::find_if((*document)["models"].begin(), (*document)["models"].end(),
                                   [](const auto &m) { return m["id"] == "blotti"; });
  // An assertion, because the lines below dereference the iterator.
  ASSERT_NE(blotti, (*document)["models"].end());
  EXPECT_EQ((*blotti)["input"], "text");
  EXPECT_EQ((*blotti)["runnableHere"], true);
  EXPECT_FALSE((*blotti)["options"].empty());
}

// The expected values come from the step registry linked into this test, the actual ones from the
// program's output. A new step therefore needs no edit here, but the catalog must keep the
// registry's order, as entries are compared by position.
TEST_F(SchemaCommand, ListsEveryFlowStepAsTheRegistryDefinesIt) {
  const auto &steps = (*document)["flowSteps"];
  const auto &defs = flows::Steps::all();
  // Sizes are asserted before the loop, which uses one index for both lists; the same goes for the
  // ports below.
  ASSERT_EQ(steps.size(), defs.size());
  for (std::size_t i = 0; i < defs.size(); ++i) {
    const flows::StepDef &def = defs[i];
    const auto &entry = steps[i];
    SCOPED_TRACE(def.type);
    EXPECT_EQ(entry["type"], def.type);
    EXPECT_EQ(entry["category"], std::string(flows::textValue(def.category)));
    // `model` appears only for a step that has one, whereas `runsHere` is written for each step
    // and is true when the definition gives no reason for being unavailable.
    EXPECT_EQ(entry.contains("model"), def.model.has_value());
    EXPECT_EQ(entry["runsHere"], !def.unavailable.has_value());
    ASSERT_EQ(entry["inputs"].size(), def.inputs.size());
    for (std::size_t p = 0; p < def.inputs.size(); ++p) {
      const auto &port = entry["inputs"][p];
      // A flag is written only when it is set, so its presence equals the definition's value. The
      // loop over the items then makes sure that a flag which is present says true, ruling out an
      // entry like "list": false.
      EXPECT_EQ(port.contains("list"), def.inputs[p].list);
      EXPECT_EQ(port.contains("optional"), def.inputs[p].optional);
      EXPECT_FALSE(port.contains("each"));
      for (const auto &[key, value] : port.items()) {
        if (key != "id" && key != "type") {
          EXPECT_EQ(value, true) << key;
        }
      }
    }
    ASSERT_EQ(entry["outputs"].size(), def.outputs.size());
    for (std::size_t p = 0; p < def.outputs.size(); ++p) {
      const auto &port = entry["outputs"][p];
      EXPECT_EQ(port.contains("each"), def.outputs[p].each);
      EXPECT_FALSE(port.contains("list") || port.contains("optional"));
    }
    ASSERT_TRUE(entry["settings"].is_object());
    // Equal sizes together with a match for each default mean that the entry has no extra
    // settings.
    EXPECT_EQ(entry["settings"].size(), def.defaults.size());
    for (const auto &[name, value] : def.defaults)
      EXPECT_EQ(entry["settings"][name], value.encoded()) << name;
  }
  // Whole numbers are written as integers, not 3.0.
  EXPECT_EQ(text->find(".0,\n"), std::string::npos);
}

// The catalog is JSON already, so the flags must make no difference, down to the last byte.
TEST_F(SchemaCommand, WritesTheSameBytesUnderEveryGlobalFlag) {
  for (const char *flag : {"--json", "--quiet", "--no-color"}) {
    SCOPED_TRACE(flag);
    const auto result = runProgram(test::velkorPath(), {"schema", flag});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, *text);
  }
}

// Captures what Docs::print writes to descriptor 1. The spacing state is shared across the
// process, so it is reset first to give each rendering the same start. Colour is set by hand,
// which keeps the result independent of the terminal the tests run in.
std::string render(std::string_view markdown, bool colour) {
  Spacing::shared().reset();
  Palette palette;
  palette.enabled = colour;
  Redirect out(1, Redirect::To::pipe);
  Docs::print(markdown, Output(), palette);
  return out.finish();
}

TEST(DocsPages, RendersFencesGreyHeadingsBoldAndShrinksEmptyLines) {
  // Empty lines at the start and end are dropped, and the two after the text shrink to one. The
  // line of three spaces does not count as empty and stays. `# a comment` stands inside a fence,
  // so it must not turn bold like a heading.
  const std::string fixture = "\n\n# Title\n\nText with `code`.\n\n\n   \n```yaml\n# a comment\n"
                              "steps: 1\n```\n## Section\n- item\n\n";
  EXPECT_EQ(render(fixture, false),
            "# Title\n\nText with `code`.\n\n   \n```yaml\n# a comment\nsteps: 1\n```\n"
            "## Section\n- item\n");
  // In colour, only the fence lines themselves are grey; the lines between them stay plain.
  const std::string grey = "\x1b[38;2;154;165;161m";
  EXPECT_EQ(render(fixture, true), "\x1b[1m# Title\x1b[0m\n\nText with `code`.\n\n   \n" + grey +
                                       "```yaml\x1b[0m\n# a comment\nsteps: 1\n" + grey +
                                       "```\x1b[0m\n\x1b[1m## Section\x1b[0m\n- item\n");
}

// The names are compared by position, so the order of the listing is fixed as well. The listing
// comes from the program, while Docs::find looks in the pages linked into this test.
TEST(DocsPages, HasThirteenPagesWithTheirTitles) {
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"index", "velkor"},
      {"agents", "Using velkor from an agent"},
      {"snippa", "Clips"},
      {"lumek", "Photos and video"},
      {"files", "Files and the cache"},
      {"flows", "Flows"},
      {"json", "JSON contracts"},
      {"performance", "Performance"},
      {"pipelines", "Pipelines"},
      {"sayla", "Transcripts and captions"},
      {"dorvik", "Speakers"},
      {"skill", "velkor"},
      {"codex", "velkor models"}};
  const auto result = runProgram(test::velkorPath(), {"docs", "--json"});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto listing = nlohmann::json::parse(result.out);
  ASSERT_EQ(listing.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(listing[i]["name"], expected[i].first);
    EXPECT_EQ(listing[i]["title"], expected[i].second);
    const Docs::Page *page = Docs::find(expected[i].first);
    ASSERT_NE(page, nullptr);
    // Setup adds its own line break between the page and the end marker, so a page ending in one
    // would leave an empty line there.
    EXPECT_FALSE(page->markdown.ends_with("\n")) << page->name;
  }
  EXPECT_TRUE(Docs::find("codex")->markdown.ends_with(
      "\nCopy this file, or its contents, into a project's `AGENTS.md` to make the CLI part of "
      "that project's toolkit."));
  // The front matter is skipped, and only a first-level heading gives a title. A page with nothing
  // but sections has none.
  EXPECT_EQ(Docs::title("---\nname: x\n---\n## Not this\n# This one"), "This one");
  EXPECT_EQ(Docs::title("## Only a section"), "");
}

TEST(DocsPages, FindsPagesInAnyCaseAndRefusesUnknownOnes) {
  const auto skill = runProgram(test::velkorPath(), {"docs", "skill", "--json"});
  ASSERT_EQ(skill.status, 0);
  const auto page = nlohmann::json::parse(skill.out);
  EXPECT_EQ(page["name"], "skill");
  EXPECT_EQ(page["title"], "velkor");
  // rfind with position 0 can match only at the very start, which makes it a prefix test.
  EXPECT_EQ(page["markdown"].get<std::string>().rfind("---\nname: velkor\ndescription: ", 0), 0u);

  // One run sets NO_COLOR and the other does not. Equal output shows that INDEX is the default
  // page and that captured output is plain without the variable.
  const auto index = runProgram(test::velkorPath(), {"docs", "INDEX"}, {{"NO_COLOR", "1"}});
  const auto bare = runProgram(test::velkorPath(), {"docs"});
  EXPECT_EQ(index.out, bare.out);
  EXPECT_EQ(index.out.rfind("# velkor\n", 0), 0u);
  EXPECT_EQ(index.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(runProgram(test::velkorPath(), {"docs", "Agents", "--json"}).status, 0);

  // An unknown page is a usage error. Even with --json the message is plain text on stderr, and
  // stdout stays empty so that a script never parses half a result.
  const auto unknown = runProgram(test::velkorPath(), {"docs", "nope", "--json"});
  EXPECT_EQ(unknown.status, 64);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err.rfind("Error: No page named nope. Pages: index, agents, snippa, lumek, "
                              "files, flows, json, performance, pipelines, sayla, dorvik, skill, "
                              "codex.\n",
                              0),
            0u)
      << unknown.err;
}

// withSection takes the file's text and the body and returns the new text. Markers in the right
// order have the part between them replaced; otherwise the section goes to the end, after one
// empty line.
TEST(SetupSection, PutsInOrRefreshesTheMarkedSection) {
  const std::string section = "<!-- velkor start -->\nbody\n<!-- velkor end -->\n";
  struct Case {
    const char *name;
    std::string text;
    std::string expected;
  };
  // Line breaks at the start of the text are dropped and those at its end become a single empty
  // line. In the CRLF case this also takes the last \r\n, so `b` is followed by plain line feeds,
  // while the break after `a` is kept.
  const std::vector<Case> cases = {
      {"no file", "", section},
      {"text without markers", "\n\n# Project\nRules.\n\n", "# Project\nRules.\n\n" + section},
      {"an old body replaced in place",
       "before\n<!-- velkor start -->\nold\n<!-- velkor end -->\nafter\n",
       "before\n" + section + "after\n"},
      {"CRLF text keeps its line ends outside the section", "a\r\nb\r\n", "a\r\nb\n\n" + section},
      {"reversed markers: appended, text kept", "x <!-- velkor end --> y <!-- velkor start --> z",
       "x <!-- velkor end --> y <!-- velkor start --> z\n\n" + section},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string once = Setup::withSection(c.text, "\n\nbody\n");
    EXPECT_EQ(once, c.expected);
    // The first call passes the body with line breaks around it and this one without, so they must
    // be trimmed. The reversed case is the hard one: its old text still holds a stray start marker
    // ahead of the real section, and even so nothing may be added or replaced.
    EXPECT_EQ(Setup::withSection(once, "body"), once) << "a second run changes nothing";
  }
}

// Gives each test a small machine of its own in a temporary folder: a home, a project and a PATH
// folder, all empty at first. Setup runs against these, so the real home folder is neither read
// nor written.
class SetupCommand : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = fs::temp_directory_path().string() + "/setup-XXXXXX";
    // mkdtemp replaces the X's in the buffer it is given, hence the writable string.
    root = ::mkdtemp(pattern.data());
    fs::create_directories(root / "home");
    fs::create_directories(root / "project");
    fs::create_directories(root / "path");
  }
  void TearDown() override { fs::remove_all(root); }

  // PATH holds only the test's own folder, so agents installed on the real machine are not found.
  // env and velkor are started by their paths and do not need it. Because -C changes the folder
  // first, a relative path to velkor would be looked up inside the project.
  test::ProcessResult setup(const std::vector<std::string> &arguments) {
    std::vector<std::string> all = {"setup"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    // The program runs in the project folder through a shell-free wrapper: env -C.
    std::vector<std::string> wrapped = {"-C", (root / "project").string(), test::velkorPath()};
    wrapped.insert(wrapped.end(), all.begin(), all.end());
    return runProgram("/usr/bin/env", wrapped,
                      {{"HOME", (root / "home").string()},
                       {"PATH", (root / "path").string()},
                       {"NO_COLOR", "1"}});
  }

  fs::path root;
};

TEST_F(SetupCommand, WritesThenReportsCurrentWithoutTouchingTheFile) {
  const auto first = setup({"codex"});
  ASSERT_EQ(first.status, 0) << first.err;
  const fs::path agents = root / "project/AGENTS.md";
  EXPECT_EQ(first.out, "written codex  " + agents.string() + "\n");
  const std::string codex(Docs::find("codex")->markdown);
  EXPECT_EQ(readFile(agents), "<!-- velkor start -->\n" + codex + "\n<!-- velkor end -->\n");

  // Time and inode are compared together: writing the same text in place would change the time,
  // and swapping in a new file would change the inode.
  struct stat before {};
  ASSERT_EQ(::stat(agents.c_str(), &before), 0);
  const auto second = setup({"codex"});
  EXPECT_EQ(second.out, "current codex  " + agents.string() + "\n");
  struct stat after {};
  ASSERT_EQ(::stat(agents.c_str(), &after), 0);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_ino, after.st_ino);

  // An edited skill file is replaced, keeping its permissions.
  const fs::path skill = root / "project/.claude/skills/velkor/SKILL.md";
  ASSERT_EQ(setup({"claude"}).status, 0);
  // The temporary stream closes at the end of this statement, so the edit is on disk before setup
  // runs again.
  std::ofstream(skill) << "edited";
  // Mode 0640 differs from the usual 0644 of a new file, so a replacement that lost the
  // permissions would be noticed.
  fs::permissions(skill, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const auto updated = setup({"claude"});
  EXPECT_EQ(updated.out, "updated claude  " + skill.string() + "\n");
  // The skill file is the page and nothing else, without the markers that AGENTS.md gets, so an
  // edit is overwritten as a whole.
  EXPECT_EQ(readFile(skill), std::string(Docs::find("skill")->markdown));
  EXPECT_EQ(fs::status(skill).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// The steps build on one another: first no agent, then codex, then claude as well. Their order
// cannot be changed without changing the expected rows.
TEST_F(SetupCommand, DetectsAgentsAndWritesWhereEachLooks) {
  {
    SCOPED_TRACE("none found");
    const auto none = setup({});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "Error: no coding agent found on this machine. Name one: velkor setup "
                        "claude, codex, or pi.\n");
  }
  // A .codex folder in the home is enough for codex to count as present.
  fs::create_directories(root / "home/.codex");
  {
    SCOPED_TRACE("only .codex");
    const auto only = setup({"--json"});
    ASSERT_EQ(only.status, 0) << only.err;
    const auto rows = nlohmann::json::parse(only.out);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["agent"], "codex");
  }
  // For claude, an executable of that name on PATH is enough; its home folder is still missing.
  std::ofstream(root / "path/claude") << "#!/bin/sh\n";
  fs::permissions(root / "path/claude", fs::perms::owner_all);
  {
    SCOPED_TRACE("claude on PATH too, globally");
    const auto both = setup({"--global", "--json"});
    ASSERT_EQ(both.status, 0) << both.err;
    // Codex was already set up in the project above, yet it is reported as written again, because
    // --global leads to another file. The order of the rows counts: claude comes before codex.
    EXPECT_EQ(nlohmann::json::parse(both.out),
              nlohmann::json::parse(R"([{"agent": "claude", "path": ")" +
                                    (root / "home/.claude/skills/velkor/SKILL.md").string() +
                                    R"(", "action": "written"}, {"agent": "codex", "path": ")" +
                                    (root / "home/.codex/AGENTS.md").string() +
                                    R"(", "action": "written"}])"));
  }
  // Pi is checked by its destination alone. Its global path has an extra `agent` folder that the
  // project path lacks.
  EXPECT_EQ(
      Setup::destination(Setup::Agent::pi, true).ends_with("/.pi/agent/skills/velkor/SKILL.md"),
      true);
  EXPECT_EQ(Setup::destination(Setup::Agent::pi, false).ends_with("/.pi/skills/velkor/SKILL.md"),
            true);
  const auto refused = setup({"foo"});
  EXPECT_EQ(refused.status, 64);
  EXPECT_NE(refused.err.find("claude, codex, or pi"), std::string::npos) << refused.err;
}

// AGENTS.md can hold the user's own notes, so when it cannot be read, setup must fail with its
// path in the message and leave it alone. Each block clears the path for the next one.
TEST_F(SetupCommand, LeavesAnAgentsFileItCannotReadUntouched) {
  const fs::path agents = root / "project/AGENTS.md";
  {
    SCOPED_TRACE("not UTF-8");
    // The bytes 0xff and 0xfe never occur in UTF-8. The space after them also ends the escape,
    // which would otherwise take in following hex digits.
    const std::string bytes = "notes \xff\xfe kept\n";
    std::ofstream(agents, std::ios::binary) << bytes;
    const auto result = setup({"codex"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(agents.string()), std::string::npos) << result.err;
    EXPECT_EQ(readFile(agents), bytes);
    fs::remove(agents);
  }
  {
    SCOPED_TRACE("a folder");
    fs::create_directories(agents);
    const auto result = setup({"codex"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(agents.string()), std::string::npos) << result.err;
    EXPECT_TRUE(fs::is_directory(agents));
    // This removes the folder only because it is empty, which it is if setup put nothing inside.
    fs::remove(agents);
  }
  {
    SCOPED_TRACE("endless: read within the whole-text limit, not until memory runs out");
    fs::create_symlink("/dev/zero", agents);
    const auto result = setup({"codex"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Error: " + agents.string() +
                              " holds more than 32 MB of text, the most velkor reads at once.\n");
    // Replacing the path with a new file would have turned the link into a regular one.
    EXPECT_TRUE(fs::is_symlink(agents));
  }
}

} // namespace
} // namespace vkl
