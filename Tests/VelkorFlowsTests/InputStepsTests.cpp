/*
 * Checks how the input steps turn a command-line binding or their own settings into output values.
 * The main test is a table: runInput builds a flow of one step, runs it once and writes the
 * outputs or the error as a single string, with describe replacing the temporary folder by "@" so
 * that the expected strings stay fixed. The remaining tests call the helpers behind the steps
 * directly: reading a path setting, listing a folder, choosing extensions and registering the step
 * definitions.
 */
#include "VelkorFlows/InputSteps.hpp"

#include "TestFolder.hpp"
#include "VelkorCLI/RunError.hpp"
#include "VelkorCLI/Terminal/Progress.hpp"
#include "VelkorFlows/FlowRun.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

using namespace vkl::flows;
using vkl::flows::testing::ScopedVariable;
using vkl::flows::testing::TestFolder;
namespace fs = std::filesystem;

namespace {

using Params = std::map<std::string, Param>;

// A value with its case, paths relative to the test folder written as "@": audio(@/b.m4a),
// "text", [a, _, b].
std::string describe(const Value &value, const std::string &folder) {
  // Lists are tried first, then paths, and what is left is written as JSON. Items go through the
  // same function, so a list shows the kind of each file in it.
  if (const auto *items = value.ifItems()) {
    std::string text = "[";
    // A gap is an empty optional and must not be dereferenced; writing it as "_" keeps the
    // positions of the other items visible.
    for (std::size_t i = 0; i < items->size(); ++i)
      text += (i ? ", " : "") + ((*items)[i] ? describe(*(*items)[i], folder) : std::string("_"));
    return text + "]";
  }
  if (const std::string *path = value.ifPath()) {
    std::string shown = *path;
    // Only a path that begins with the folder is shortened, so a file from elsewhere would show up
    // in full.
    if (shown.starts_with(folder))
      shown = "@" + shown.substr(folder.size());
    return std::string(value.kind()) + "(" + shown + ")";
  }
  return value.json(false);
}

// Runs the input type once, with its defaults under `with`: as the flow's input step when a
// binding is given, else on its settings alone. Gives "port=value; ..." or "error: message".
std::string runInput(const std::string &type, std::optional<Binding> binding, const Params &with,
                     const std::string &folder) {
  Flow flow;
  // The type also serves as the step's id, which is enough because the flow has a single step.
  flow.steps = {FlowStep{type, type, false, with, {}, {}}};
  FlowRun run(flow, std::move(binding), {}, std::make_shared<FlowModels>(),
              std::make_unique<vkl::Progress>(vkl::Palette{}, true));
  // The context refers to the run's own copy of the step, not to the local flow, and counts steps
  // from one.
  StepContext context(run, run.flow().steps[0], 1);
  const StepDef &def = *Steps::find(type);
  // Starts with the defaults of the type and lets the given settings replace them. A plain insert
  // would keep the default wherever both have the same key.
  Params params(def.defaults.begin(), def.defaults.end());
  for (const auto &[key, value] : with)
    params.insert_or_assign(key, value);
  // Errors become part of the returned text, so cases that fail and cases that succeed fit in one
  // table.
  try {
    std::string text;
    for (const auto &[port, value] : def.run(StepRun{{}, params, &context}))
      text += (text.empty() ? "" : "; ") + port + "=" + describe(value, folder);
    return text;
  } catch (const std::exception &error) {
    std::string message = error.what();
    // Replaces each occurrence, as a message may hold the folder more than once. The search ends
    // because "@" cannot contain the folder's path.
    for (std::size_t at = message.find(folder); at != std::string::npos; at = message.find(folder))
      message.replace(at, folder.size(), "@");
    return "error: " + message;
  }
}

Param list(std::vector<Param> items) { return Param(Param::Array(std::move(items))); }

} // namespace

TEST(InputStepsTests, RunsEachInputStepFromItsBindingOrSettings) {
  TestFolder folder;
  // Makes the test folder the home folder, so that "~/a.m4a" names a file created below.
  ScopedVariable home("HOME", folder.path());
  const auto at = [&](const char *name) { return folder / name; };
  // Empty files are enough wherever a step goes by the extension and does not read the content.
  folder.write("a.m4a", "");
  folder.write("x.MOV", "");
  folder.write("one.txt", "first text\n");
  // The blanks at both ends and the empty line in the middle show which outputs trim and which
  // leave the text alone.
  folder.write("two.md", "  second\n\ntext ");
  // The last byte starts a UTF-8 sequence that does not continue, so the file cannot be read as
  // text.
  folder.write("bad.txt", "caf\xE9");
  folder.write("notes.txt", "notes");
  folder.write("b.jpg", "");
  // Created before 1.png although it is expected after it, since folder listings are in order of
  // name.
  folder.write("A/2.wav", "");
  folder.write("A/1.png", "");
  // Neither this hidden file nor the one in the subfolder may appear when A is listed.
  folder.write("A/.hidden", "");
  folder.write("A/sub/deep.txt", "");
  folder.write("W/a.jpg", "");
  folder.write("W/b.m4a", "");
  folder.write("W/c.txt", "seen");
  folder.write("W/d.pdf", "");
  // Has a text extension but no valid text. The text step would fail on such a file, whereas watch
  // leaves a gap for it and goes on.
  folder.write("W/e.txt", "\xFF not text");
  folder.write("P/d.pdf", "");
  fs::create_directories(at("Empty"));
  // A folder holding only folders gets a message of its own that mentions --recursive, unlike the
  // empty one above.
  fs::create_directories(at("OnlySub/inner"));

  // Wraps the paths as an optional binding, so that the cases can pass it or none in the same
  // place.
  const auto paths = [](std::vector<std::string> paths) {
    return std::optional<Binding>(Binding::paths(std::move(paths)));
  };
  const auto stdinText = [](std::string text) {
    return std::optional<Binding>(Binding::text(std::move(text)));
  };
  const std::optional<Binding> none;
  struct Case {
    const char *name;
    const char *type;
    std::optional<Binding> binding;
    Params with;
    std::string outputs;
  };
  // A binding with paths goes before the setting, and an empty one falls back to it. An empty
  // output string means that the step gave nothing and did not fail. Text files are joined by
  // "\n\n": "first text\n" already ends in a line break, so three stand before "  second". For
  // watch, index i means the same file in all four lists, so five files give five entries with
  // gaps, and a list made up of gaps alone is left out, as with the single PDF.
  const Case cases[] = {
      {"audio: no setting", "audio", none, {}, ""},
      {"audio: an empty setting", "audio", none, {{"file", Param("")}}, ""},
      {"audio: a blank setting", "audio", none, {{"file", Param(" \t ")}}, ""},
      {"audio: a sample path", "audio", none, {{"file", Param("/samples/talk.m4a")}}, ""},
      {"audio: a home path with blanks",
       "audio",
       none,
       {{"file", Param(" ~/a.m4a ")}},
       "audio=audio(@/a.m4a)"},
      {"audio: a missing setting path",
       "audio",
       none,
       {{"file", Param("~/gone.m4a")}},
       "error: no file at @/gone.m4a."},
      {"audio: an upper-case video extension",
       "audio",
       paths({at("x.MOV")}),
       {},
       "audio=video(@/x.MOV)"},
      {"audio: the binding before the setting",
       "audio",
       paths({at("a.m4a"), at("x.MOV")}),
       {{"file", Param("~/x.MOV")}},
       "audio=audio(@/a.m4a)"},
      {"audio: an empty paths binding falls back to the setting",
       "audio",
       paths({}),
       {{"file", Param("~/x.MOV")}},
       "audio=video(@/x.MOV)"},
      {"audio: a text binding reads the setting", "audio", stdinText("a.m4a"), {}, ""},
      {"audio: a missing bound path",
       "audio",
       paths({at("gone.m4a")}),
       {},
       "error: no file at @/gone.m4a."},
      {"audio: a folder counts as existing", "audio", paths({at("A")}), {}, "audio=audio(@/A)"},
      {"image: any extension named explicitly",
       "image",
       paths({at("notes.txt")}),
       {},
       "image=image(@/notes.txt)"},
      {"text: two files joined by an empty line",
       "text",
       paths({at("one.txt"), at("two.md")}),
       {},
       R"(lines=["first text", "second", "text"]; paragraphs=["first text", "second", "text"]; )"
       R"(sentences=["first text\n\n\n  second\n\ntext"]; text="first text\n\n\n  second\n\ntext ")"},
      {"text: stdin text untouched",
       "text",
       stdinText("  Hi. There\n\n \n"),
       {},
       R"(lines=["Hi. There"]; paragraphs=["Hi. There"]; sentences=["Hi.", "There"]; )"
       R"(text="  Hi. There\n\n \n")"},
      {"text: a number setting",
       "text",
       none,
       {{"text", Param(42)}},
       R"(lines=["42"]; paragraphs=["42"]; sentences=["42"]; text="42")"},
      {"text: an empty text still gives all four",
       "text",
       none,
       {},
       R"(lines=[]; paragraphs=[]; sentences=[]; text="")"},
      {"text: an empty paths binding",
       "text",
       paths({}),
       {},
       R"(lines=[]; paragraphs=[]; sentences=[]; text="")"},
      {"text: a missing file",
       "text",
       paths({at("one.txt"), at("gone.txt")}),
       {},
       "error: no file at @/gone.txt."},
      {"text: a file that is not UTF-8",
       "text",
       paths({at("bad.txt")}),
       {},
       "error: could not read @/bad.txt as UTF-8 text."},
      {"text: a folder cannot be read as text",
       "text",
       paths({at("A")}),
       {},
       "error: could not read @/A as UTF-8 text."},
      {"textlist: stdin lines trimmed, empty ones dropped",
       "textlist",
       stdinText("a\n\n  b  \n"),
       {},
       R"(items=["a", "b"])"},
      {"textlist: blank stdin gives nothing", "textlist", stdinText(" \n\t\n"), {}, ""},
      {"textlist: items of any kind as texts",
       "textlist",
       none,
       {{"items", list({Param(1), Param(true), Param("x"), Param(" "), list({})})}},
       R"(items=["1", "true", "x"])"},
      {"textlist: one item per file",
       "textlist",
       paths({at("two.md"), at("one.txt")}),
       {},
       R"(items=["second\n\ntext", "first text"])"},
      {"textlist: a file that is not UTF-8",
       "textlist",
       paths({at("bad.txt")}),
       {},
       "error: could not read @/bad.txt as UTF-8 text."},
      {"photos: a text file is an image here",
       "photos",
       paths({at("notes.txt"), at("b.jpg")}),
       {},
       "photos=[image(@/notes.txt), image(@/b.jpg)]"},
      {"photos: settings filtered like a path",
       "photos",
       none,
       {{"files", list({Param(" ~/b.jpg"), Param(""), Param("/samples/x.jpg")})}},
       "photos=[image(@/b.jpg)]"},
      {"photos: a missing path fails",
       "photos",
       paths({at("b.jpg"), at("gone.jpg")}),
       {},
       "error: no file at @/gone.jpg."},
      {"photos: a text binding gives nothing", "photos", stdinText("b.jpg"), {}, ""},
      {"files: a text file is a file",
       "files",
       paths({at("notes.txt"), at("b.jpg")}),
       {},
       "files=[file(@/notes.txt), image(@/b.jpg)]"},
      {"files: a folder's files first, then the files",
       "files",
       none,
       {{"folders", list({Param(at("A"))})}, {"files", list({Param(at("b.jpg"))})}},
       "files=[image(@/A/1.png), file(@/A/2.wav), image(@/b.jpg)]"},
      {"files: an empty folder",
       "files",
       none,
       {{"folders", list({Param(at("Empty"))})}},
       "error: no files in @/Empty."},
      {"files: a folder of folders",
       "files",
       none,
       {{"folders", list({Param(at("OnlySub"))})}},
       "error: no files in @/OnlySub. Pass --recursive to look inside its folders."},
      {"files: nothing set gives nothing", "files", none, {}, ""},
      {"watch: four lists in step",
       "watch",
       none,
       {{"folder", Param(at("W"))}},
       "audio=[_, audio(@/W/b.m4a), _, _, _]; "
       "files=[image(@/W/a.jpg), file(@/W/b.m4a), file(@/W/c.txt), file(@/W/d.pdf), "
       "file(@/W/e.txt)]; "
       "photos=[image(@/W/a.jpg), _, _, _, _]; "
       R"(text=[_, _, "seen", _, _])"},
      {"watch: a folder of one document gives files alone",
       "watch",
       none,
       {{"folder", Param(at("P"))}},
       "files=[file(@/P/d.pdf)]"},
      {"watch: no folder gives nothing", "watch", none, {}, ""},
      {"watch: a folder that is not there is one unchecked file",
       "watch",
       none,
       {{"folder", Param(at("nowhere"))}},
       "files=[file(@/nowhere)]"},
      {"watch: a folder of folders",
       "watch",
       none,
       {{"folder", Param(at("OnlySub"))}},
       "error: no files in @/OnlySub. Pass --recursive to look inside its folders."},
      {"watch: bound paths are not checked",
       "watch",
       paths({at("gone.txt"), at("gone.mov")}),
       {{"folder", Param(at("W"))}},
       "audio=[_, video(@/gone.mov)]; files=[file(@/gone.txt), file(@/gone.mov)]"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The expected strings list the ports in alphabetical order, so a new case has to follow that
    // order.
    EXPECT_EQ(runInput(c.type, c.binding, c.with, folder.path()), c.outputs);
  }
}

TEST(InputStepsTests, AFolderThatCannotBeListedFailsWithTheSystemsError) {
  // File permissions do not stop the superuser, so the listing would succeed and the test would
  // fail for no good reason.
  if (::geteuid() == 0)
    GTEST_SKIP() << "the superuser lists any folder";
  TestFolder folder;
  folder.write("Locked/a.txt", "");
  // Without read permission the folder exists but cannot be opened, which is a different failure
  // from a folder that is empty or absent.
  fs::permissions(folder / "Locked", fs::perms::none);
  // Expects the filesystem exception itself, not a "no files in" message that would hide the real
  // cause.
  EXPECT_THROW(InputSteps::listed({{"folders", Param(Param::Array{Param(folder / "Locked")})}}),
               fs::filesystem_error);
  // Gives access back, since the file inside cannot be deleted without it. EXPECT_THROW does not
  // end the test, so this line runs even when the check fails.
  fs::permissions(folder / "Locked", fs::perms::owner_all);
}

// Covers only the reading of the setting: none of these paths exists, and given does not check
// that.
TEST(InputStepsTests, GivenReadsAPathSetting) {
  ScopedVariable home("HOME", "/home/tester");
  struct Case {
    const char *name;
    Param setting;
    std::optional<std::string> path;
  };
  // No path results from an empty text, from a path under /samples/, or from a list or null.
  // Blanks are trimmed before the /samples/ check, so the leading space there makes no difference.
  // A number or Boolean is taken as its text, and ~ is expanded only when it stands alone or
  // before a slash.
  const Case cases[] = {
      {"a plain path", Param("a.m4a"), "a.m4a"},
      {"spaces and tabs trimmed", Param(" \ta.m4a\t "), "a.m4a"},
      {"a line break is not trimmed", Param("a.m4a\n"), "a.m4a\n"},
      {"the home folder alone", Param("~"), "/home/tester"},
      {"a path in the home folder", Param("~/x/a.m4a"), "/home/tester/x/a.m4a"},
      {"another user's folder stays", Param("~bob/a"), "~bob/a"},
      {"empty", Param(""), std::nullopt},
      {"under /samples/", Param(" /samples/a.m4a"), std::nullopt},
      {"a whole number", Param(3), "3"},
      {"a fraction", Param(2.5), "2.5"},
      {"a Boolean", Param(true), "true"},
      {"a list", Param(Param::Array{Param("a")}), std::nullopt},
      {"null", Param(), std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(InputSteps::given(&c.setting), c.path);
  }
  // A null pointer stands for a setting that is absent and gives the same answer as an empty one.
  EXPECT_EQ(InputSteps::given(nullptr), std::nullopt);
}

TEST(InputStepsTests, ExtensionsFollowTheInputType) {
  const auto audio = InputSteps::extensions("audio");
  // The set is read through the optional below, so an empty one has to end the test here.
  ASSERT_TRUE(audio);
  // Video containers such as mov belong to the audio step as well, which matches the video values
  // it gives in the table above.
  EXPECT_TRUE(audio->contains("m4a") && audio->contains("mov"));
  EXPECT_FALSE(audio->contains("jpg"));
  for (const char *type : {"image", "photos"}) {
    const auto images = InputSteps::extensions(type);
    ASSERT_TRUE(images) << type;
    // Guards the boundary with video: a photo type accepts heic but not mov.
    EXPECT_TRUE(images->contains("heic") && !images->contains("mov")) << type;
  }
  for (const char *type : {"text", "textlist"})
    EXPECT_EQ(InputSteps::extensions(type), InputSteps::textExtensions()) << type;
  // Pins the complete set, so adding a text extension means changing this line too.
  EXPECT_EQ(InputSteps::textExtensions(), (std::set<std::string>{"txt", "md", "markdown", "text"}));
  // No set at all differs from an empty set: these types place no limit on the extension. The
  // answer is the same for sayla, which is not one of the input steps.
  for (const char *type : {"files", "watch", "sayla"})
    EXPECT_EQ(InputSteps::extensions(type), std::nullopt) << type;
}

TEST(InputStepsTests, TheRegistryHoldsTheInputRuns) {
  std::vector<std::string> types;
  // Compares addresses, not contents: looking up a type must lead to the very same definition, or
  // the registry could hold a version without the run function.
  for (const StepDef *def : InputSteps::all()) {
    types.push_back(def->type);
    EXPECT_EQ(def, Steps::find(def->type));
  }
  // The order of the definitions is part of the check, so a new input step has to be added at its
  // place in this list.
  EXPECT_EQ(types, (std::vector<std::string>{"text", "textlist", "audio", "image", "photos",
                                             "files", "watch"}));
  // Settings alone: the text step answers with its text instead of failing as unbuilt.
  const StepOutputs outputs =
      InputSteps::text().run(StepRun{{}, {{"text", Param("One. Two.")}}, nullptr});
  // The step ran with a null context, so it must manage without one when the text comes from its
  // settings. "One. Two." is split after each full stop and the blank between the sentences is
  // dropped.
  EXPECT_EQ(outputs.at("sentences").json(false), R"(["One.","Two."])");
}
