/*
 * Checks what FlowRunCommand works out before a flow runs, with flows read by FlowFile::read and
 * files in a temporary folder. settings() turns --set texts into values by step id and key, and
 * bindings() takes those together with the command's inputs and gives one entry per run. models()
 * lists the models a flow needs. What can't be used is thrown as a RunError, whose full sentence
 * the tests compare.
 */
#include "VelkorFlows/FlowRunCommand.hpp"

#include "TestFolder.hpp"
#include "VelkorCLI/Output/Output.hpp"
#include "VelkorCLI/RunError.hpp"
#include "VelkorFlows/FlowFile.hpp"

#include <gtest/gtest.h>

using namespace vkl::flows;
using vkl::flows::testing::TestFolder;

namespace {

// audio → sayla → snippa, and a watch step that takes two settings.
const char *const kClipsFlow = "flow: 1\n"
                               "steps:\n"
                               "  - type: audio\n"
                               "  - type: sayla\n"
                               "  - type: snippa\n"
                               "  - type: blotti\n"
                               "    uses: {text: sayla.text}\n"
                               "  - id: inbox\n"
                               "    type: watch\n";

// Gives the message settings() throws, or "" when it accepts the texts. Other exceptions are not
// caught and fail the test.
std::string refusal(const std::vector<std::string> &texts, const Flow &flow) {
  try {
    FlowRunCommand::settings(texts, flow);
  } catch (const vkl::RunError &error) {
    return error.what();
  }
  return "";
}

TEST(FlowRunSettings, SplitsAtTheFirstEqualsAndTheFirstDot) {
  const Flow flow = FlowFile::read(kClipsFlow);
  // The flow must be sound first, or the cases below could fail for reasons unrelated to settings.
  // The streamed front() is evaluated only on failure, when the list has an entry.
  ASSERT_TRUE(flow.problems.empty()) << flow.problems.front().message;
  struct Case {
    const char *name;
    std::vector<std::string> texts;
    // The step's id, not its type: the watch step of this flow is addressed as inbox.
    std::string step;
    std::string key;
    Param value;
  };
  // The first equals sign ends the name, and the dot is looked for only before it. So
  // inbox.folder=a.b=c gives step inbox, key folder and value a.b=c. A value that reads as a
  // number becomes one, as 3 does, while 3=4 stays text. Nothing after the equals sign is a valid,
  // empty value.
  const Case cases[] = {
      {"the value keeps later equals signs", {"snippa.count=3=4"}, "snippa", "count", "3=4"},
      {"a number", {"snippa.count=3"}, "snippa", "count", 3},
      {"an empty value", {"inbox.folder="}, "inbox", "folder", ""},
      {"the later of two wins", {"snippa.count=2", "snippa.count=5"}, "snippa", "count", 5},
      {"dots in the value", {"inbox.folder=a.b=c"}, "inbox", "folder", "a.b=c"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const FlowRunCommand::Settings settings = FlowRunCommand::settings(c.texts, flow);
    // Both sizes must be 1 even for the row with two texts, which shows that the later count
    // replaces the earlier one instead of standing beside it.
    ASSERT_EQ(settings.size(), 1u);
    ASSERT_EQ(settings.at(c.step).size(), 1u);
    EXPECT_EQ(settings.at(c.step).at(c.key), c.value);
  }
  // Settings of several steps and keys stay apart.
  const auto both =
      FlowRunCommand::settings({"snippa.count=1", "snippa.style=outline", "inbox.files=x"}, flow);
  EXPECT_EQ(both.at("snippa").size(), 2u);
  EXPECT_EQ(both.at("snippa").at("style"), Param("outline"));
  EXPECT_EQ(both.at("inbox").at("files"), Param("x"));
  EXPECT_TRUE(FlowRunCommand::settings({}, flow).empty());
}

TEST(FlowRunSettings, RefusesWhatNamesNoSettingOfTheFlow) {
  const Flow flow = FlowFile::read(kClipsFlow);
  // Shared start of the messages about form. Each row adds its own text and a period, since the
  // refused text is quoted back whole.
  const std::string e1 = "--set takes step.setting=value, as snippa.count=3, not ";
  struct Case {
    const char *name;
    std::vector<std::string> texts;
    std::string message;
  };
  // Steps are listed in flow order but setting names in sorted order. A step is looked up by id,
  // while messages about its settings name its type, so inbox.recursive is answered with "the
  // watch step". In the last row the texts are taken one by one: x.y=1 throws before the malformed
  // count=3 is reached.
  const Case cases[] = {
      {"no dot", {"count=3"}, e1 + "count=3."},
      {"nothing before the equals sign", {"=3"}, e1 + "=3."},
      {"no equals sign", {"snippa.count"}, e1 + "snippa.count."},
      {"the dot only after the equals sign", {"count=3.5"}, e1 + "count=3.5."},
      {"a key with a dot is looked up whole",
       {"a.b.c=1"},
       "--set a.b.c=1 names step a, and the flow has no step a. Its steps are audio, sayla, "
       "snippa, blotti, and inbox."},
      {"an unknown step",
       {"x.y=1"},
       "--set x.y=1 names step x, and the flow has no step x. Its steps are audio, sayla, "
       "snippa, blotti, and inbox."},
      {"a step without settings",
       {"sayla.model=big"},
       "--set sayla.model=big: the sayla step has no settings."},
      {"two keys sorted",
       {"inbox.recursive=1"},
       "--set inbox.recursive=1: the watch step has no setting recursive. Its settings are files "
       "and folder."},
      {"one key",
       {"blotti.limit=2"},
       "--set blotti.limit=2: the blotti step has no setting limit. Its settings are "
       "confidence."},
      {"many keys sorted",
       {"snippa.counts=3"},
       "--set snippa.counts=3: the snippa step has no setting counts. Its settings are align, "
       "captions, color, count, font, lines, position, quality, size, style, weight, and "
       "words."},
      {"the first bad text stops",
       {"snippa.count=1", "x.y=1", "count=3"},
       "--set x.y=1 names step x, and the flow has no step x. Its steps are audio, sayla, "
       "snippa, blotti, and inbox."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal(c.texts, flow), c.message);
  }
}

TEST(FlowRunSettings, AStepOfAnUnknownTypeHasNoSettings) {
  // Reading keeps a step of unknown type, so its id is found. It has no definition to list
  // settings from and gets the same answer as a known step without settings.
  const Flow flow = FlowFile::read("flow: 1\nsteps:\n  - id: odd\n    type: nope\n");
  EXPECT_EQ(refusal({"odd.x=1"}, flow), "--set odd.x=1: the nope step has no settings.");
}

TEST(FlowRunModels, NamesEachModelOnceInFirstUseOrder) {
  // The second guardel step adds no second entry, and the steps image, duplicates, readtext and
  // the unknown nope add none at all. The order is that of first use, so guardel comes before
  // lumek.
  const Flow flow = FlowFile::read("flow: 1\n"
                                   "steps:\n"
                                   "  - type: image\n"
                                   "  - type: guardel\n"
                                   "  - type: lumek\n"
                                   "  - type: duplicates\n"
                                   "    uses: {photos: image.image}\n"
                                   "  - id: again\n"
                                   "    type: guardel\n"
                                   "  - type: readtext\n"
                                   "  - type: nope\n");
  EXPECT_EQ(FlowRunCommand::models(flow), (std::vector<std::string>{"guardel", "lumek"}));
  EXPECT_TRUE(FlowRunCommand::models(FlowFile::read("flow: 1\nsteps:\n  - type: text\n")).empty());
}

std::string bindingRefusal(const FlowRunCommand &command, const Flow &flow) {
  try {
    // Passes no settings, so only the flow's own values and the command's inputs count. The result
    // is dropped, and a call that succeeds shows as "".
    command.bindings(flow, {}, vkl::Output{});
  } catch (const vkl::RunError &error) {
    return error.what();
  }
  return "";
}

TEST(FlowRunBindings, OneRunPerFileOrOneForAListTakingStep) {
  TestFolder folder;
  // b.wav is written before a.m4a so that the sorted order expected below can't come from the
  // order of creation.
  folder.write("in/b.wav", "");
  folder.write("in/a.m4a", "");
  folder.write("in/notes.txt", "");
  FlowRunCommand command;
  command.inputs = {folder / "in", folder / "missing.mp3"};
  vkl::Output quiet;
  quiet.quiet = true;
  const auto perFile =
      command.bindings(FlowFile::read("flow: 1\nsteps:\n  - type: audio\n"), {}, quiet);
  // The audio step gets one run per file: the folder gives its two audio files, sorted, and
  // notes.txt is left out. The missing.mp3 named directly is passed on although it was not
  // created, so bindings() doesn't insist that a named file exists.
  ASSERT_EQ(perFile.size(), 3u);
  EXPECT_EQ(perFile[0], Binding::paths({folder / "in/a.m4a"}));
  EXPECT_EQ(perFile[1], Binding::paths({folder / "in/b.wav"}));
  EXPECT_EQ(perFile[2], Binding::paths({folder / "missing.mp3"}));

  const auto listed =
      command.bindings(FlowFile::read("flow: 1\nsteps:\n  - type: files\n"), {}, vkl::Output{});
  // The files step takes a list, so everything goes into a single run, notes.txt included. Files
  // found in the folder keep the place of that folder among the inputs, ahead of missing.mp3.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], Binding::paths({folder / "in/a.m4a", folder / "in/b.wav",
                                       folder / "in/notes.txt", folder / "missing.mp3"}));

  // Only the folder is left, and it holds no image. An empty result is refused with the folder's
  // path rather than returned as a list without runs.
  command.inputs = {folder / "in"};
  EXPECT_EQ(bindingRefusal(command, FlowFile::read("flow: 1\nsteps:\n  - type: photos\n")),
            "no image files in " + folder / "in" + ".");
}

TEST(FlowRunBindings, WithoutInputsTheStepsOwnSettingsFeedIt) {
  TestFolder folder;
  const std::string talk = folder.write("talk.wav", "");
  FlowRunCommand command;
  struct Case {
    const char *name;
    std::string flow;
    FlowRunCommand::Settings settings;
  };
  // No row passes inputs, so each input step must find its source in its own settings, whether
  // from the flow file or from --set. The last row has no input step and needs no source.
  const Case cases[] = {
      {"file under with", "flow: 1\nsteps:\n  - type: audio\n    with: {file: " + talk + "}\n", {}},
      {"file by --set", "flow: 1\nsteps:\n  - type: audio\n", {{"audio", {{"file", talk}}}}},
      {"folder",
       "flow: 1\nsteps:\n  - type: watch\n    with: {folder: " + folder.path() + "}\n",
       {}},
      {"files", "flow: 1\nsteps:\n  - type: photos\n    with: {files: [a.jpg]}\n", {}},
      {"folders", "flow: 1\nsteps:\n  - type: files\n    with: {folders: [x]}\n", {}},
      {"text", "flow: 1\nsteps:\n  - type: text\n    with: {text: hello}\n", {}},
      {"items",
       "flow: 1\nsteps:\n  - type: textlist\n",
       {{"textlist", {{"items", Param::Array{"a"}}}}}},
      {"no input step", "flow: 1\nsteps:\n  - type: template\n", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const auto bindings = command.bindings(FlowFile::read(c.flow), c.settings, vkl::Output{});
    ASSERT_EQ(bindings.size(), 1u);
    // One entry without a value means a single run in which nothing is handed to the input step
    // from the command line.
    EXPECT_FALSE(bindings[0].has_value());
  }
}

TEST(FlowRunBindings, RefusesWhatItCannotRunOn) {
  FlowRunCommand none;
  struct Case {
    const char *name;
    std::string flow;
    std::string message;
  };
  // The article follows the step type: "an audio step" but "a photos step".
  const Case cases[] = {
      {"audio", "flow: 1\nsteps:\n  - type: audio\n",
       "this flow starts with an audio step. Pass a file or a folder after the flow's name."},
      {"image", "flow: 1\nsteps:\n  - type: image\n",
       "this flow starts with an image step. Pass a file or a folder after the flow's name."},
      {"photos", "flow: 1\nsteps:\n  - type: photos\n",
       "this flow starts with a photos step. Pass a file or a folder after the flow's name."},
      // A blank path and one under /samples/ are no path.
      {"a path set empty", "flow: 1\nsteps:\n  - type: audio\n    with: {file: \"  \"}\n",
       "this flow starts with an audio step. Pass a file or a folder after the flow's name."},
      {"a sample path", "flow: 1\nsteps:\n  - type: image\n    with: {file: /samples/a.jpg}\n",
       "this flow starts with an image step. Pass a file or a folder after the flow's name."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bindingRefusal(none, FlowFile::read(c.flow)), c.message);
  }
  FlowRunCommand given;
  given.inputs = {"a.m4a"};
  // The opposite case: files are given but no step could take them, so they are refused instead of
  // being ignored.
  EXPECT_EQ(bindingRefusal(given, FlowFile::read("flow: 1\nsteps:\n  - type: template\n")),
            "this flow has no input step, so it takes no files.");
}

TEST(FlowRunBindings, ASetValueOverridesTheFlowsOwn) {
  const Flow flow = FlowFile::read("flow: 1\nsteps:\n  - type: audio\n    with: {file: a.wav}\n");
  FlowRunCommand command;
  // Shows that a.wav from the flow is enough by itself, so the refusal below can come only from
  // the setting.
  EXPECT_EQ(command.bindings(flow, {}, vkl::Output{}).size(), 1u);
  const std::string message =
      "this flow starts with an audio step. Pass a file or a folder after the flow's name.";
  // Written out because bindingRefusal passes no settings. The empty value replaces a.wav instead
  // of falling back to it, which leaves the step without a path, as if none had been given.
  try {
    command.bindings(flow, {{"audio", {{"file", Param("")}}}}, vkl::Output{});
    // Without this the test would pass when nothing is thrown, because the comparison sits in the
    // handler.
    ADD_FAILURE() << "an emptied file setting still fed the step";
  } catch (const vkl::RunError &error) {
    EXPECT_EQ(std::string(error.what()), message);
  }
}

} // namespace
