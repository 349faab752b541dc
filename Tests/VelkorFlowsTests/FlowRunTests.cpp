/*
 * Exercises a flow run from the report it yields down to its temporary folder, input binding and
 * model cache. Engine tests build a FlowRun from a Flow assembled in memory, index probe step
 * definitions, and hand both to Engine::run, then read the FlowReport or whatever the probe's
 * closure captured. Tests that need a single step's view of the run construct a StepContext
 * directly from the run, a step and its position. The temporary folder lives exactly as long as
 * the FlowRun, while models sit in a FlowModels that several runs can share.
 */
#include "VelkorFlows/Engine.hpp"
#include "VelkorFlows/FlowReport.hpp"
#include "VelkorFlows/FlowRun.hpp"

#include "TestFolder.hpp"
#include "VelkorCLI/Output/Output.hpp"
#include "VelkorCLI/Terminal/Progress.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

using namespace vkl::flows;
using vkl::flows::testing::ScopedVariable;
using vkl::flows::testing::TestFolder;
namespace fs = std::filesystem;

namespace flow_run_tests {
namespace {

std::unique_ptr<vkl::Progress> quietProgress() {
  return std::make_unique<vkl::Progress>(vkl::Palette{}, true);
}

// The flow does not pass through the YAML reader, so a step type may be a name that exists only in
// the test's own index, such as quiet.
Flow flowOf(std::vector<FlowStep> steps, std::string title = "") {
  Flow flow;
  flow.title = std::move(title);
  flow.steps = std::move(steps);
  return flow;
}

// The empty braces leave the settings and wires empty. A test that needs a wire adds it to uses
// afterwards, as the model cache test does. The values are positional, so a member added in the
// middle of FlowStep shifts them.
FlowStep step(const char *id, const char *type) { return FlowStep{id, type, true, {}, {}, {}}; }

// A null models pointer gives the run a fresh cache, so models are shared between runs only when a
// test passes the same FlowModels to both. The FlowRun constructor makes the temporary folder, so
// this call throws when TMPDIR is unusable, and a test must set TMPDIR before it.
std::shared_ptr<FlowRun> makeRun(Flow flow = {}, std::optional<Binding> binding = std::nullopt,
                                 FlowOptions options = {},
                                 std::shared_ptr<FlowModels> models = nullptr) {
  return std::make_shared<FlowRun>(std::move(flow), std::move(binding), std::move(options),
                                   models ? models : std::make_shared<FlowModels>(),
                                   quietProgress());
}

// Wraps a closure as a step type with one output port, out. A closure may still return no outputs:
// the model probe does so and its step is reported as done.
StepDef probe(const char *type, std::function<StepOutputs(const StepRun &)> run,
              std::vector<Port> inputs = {}) {
  StepDef def;
  def.type = type;
  def.summary = "A probe.";
  def.inputs = std::move(inputs);
  def.outputs = {Port{"out", PortType::any, false, false, false}};
  def.run = std::move(run);
  return def;
}

// Checks the 8-4-4-4-12 shape: 36 characters, hyphens at indexes 8, 13, 18 and 23, and digits or
// capital A to F elsewhere. Lowercase hex is refused, and the version digits are not looked at.
bool isUpperUUID(const std::string &text) {
  if (text.size() != 36)
    return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    // The cast matters because std::isdigit is undefined for a negative char other than EOF.
    if (hyphen ? c != '-'
               : !(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F')))
      return false;
  }
  return true;
}

} // namespace

// The report is filled in by hand, so this pins the JSON form alone, without an engine. Keys come
// out sorted, whatever order the members were set in.
TEST(FlowRunTests, ReportMatchesTheGoldenDocument) {
  FlowReport report;
  report.flow = "flows/clips.yaml";
  report.title = "Clips";
  report.inputs = {"/talks/a.m4a"};
  // The rows cover the optional members. A missing time or note drops its key, as for view, while
  // a time of 0 is still written as "ms" : 0. A step can be done and carry a note.
  report.steps = {{"audio", "audio", FlowReport::Status::done, 3, std::nullopt},
                  {"sayla", "sayla", FlowReport::Status::failed, 12, "no file at x."},
                  {"view", "view", FlowReport::Status::skipped, std::nullopt, std::nullopt},
                  {"tags", "tagora", FlowReport::Status::done, 0,
                   "1 of 2 items failed. The "
                   "first error was bad."}};
  // Inserted as tags and then audio, but written with audio first. A record becomes a plain
  // object, and an audio value becomes an object with the single key audio.
  report.outputs.emplace(
      "tags", Value::record({{"name", Value::text("sport")}, {"score", Value::number(0.5)}}));
  report.outputs.emplace("audio", Value::audio("/talks/a.m4a"));
  report.files = {"/talks/a-2.txt"};
  EXPECT_EQ(vkl::emittedText(report.encoded()), R"({
  "files" : [
    "/talks/a-2.txt"
  ],
  "flow" : "flows/clips.yaml",
  "inputs" : [
    "/talks/a.m4a"
  ],
  "outputs" : {
    "audio" : {
      "audio" : "/talks/a.m4a"
    },
    "tags" : {
      "name" : "sport",
      "score" : 0.5
    }
  },
  "steps" : [
    {
      "id" : "audio",
      "ms" : 3,
      "status" : "done",
      "type" : "audio"
    },
    {
      "id" : "sayla",
      "ms" : 12,
      "note" : "no file at x.",
      "status" : "failed",
      "type" : "sayla"
    },
    {
      "id" : "view",
      "status" : "skipped",
      "type" : "view"
    },
    {
      "id" : "tags",
      "ms" : 0,
      "note" : "1 of 2 items failed. The first error was bad.",
      "status" : "done",
      "type" : "tagora"
    }
  ],
  "title" : "Clips"
})");
  // Neither the skipped step nor the done step with a note counts as failed. The size is asserted
  // first because the next line indexes the result.
  ASSERT_EQ(report.failed().size(), 1u);
  EXPECT_EQ(report.failed()[0].id, "sayla");
}

TEST(FlowRunTests, ReportOfARunThatShowedAndSavedNothingKeepsEveryKey) {
  const std::vector<StepDef> types{probe("quiet", [](const StepRun &) { return StepOutputs{}; })};
  // A text binding has no paths, so inputs must come out as an empty array, not as the text and
  // not as a missing key.
  auto run = makeRun(flowOf({step("q", "quiet")}), Binding::text("stdin text"));
  const nlohmann::json json = Engine::run(*run, "quiet.yaml", Steps::index(types)).encoded();
  EXPECT_EQ(json.at("outputs"), nlohmann::json::object());
  EXPECT_EQ(json.at("files"), nlohmann::json::array());
  EXPECT_EQ(json.at("inputs"), nlohmann::json::array());
  EXPECT_EQ(json.at("title"), "");
  EXPECT_EQ(json.at("steps").size(), 1u);
}

// Follows three things from a step to the report: recorded files, shown values, and the paths of
// the binding. The input paths are reported as given, without being made absolute.
TEST(FlowRunTests, EngineReportsShownValuesWrittenFilesAndBindingPaths) {
  const std::vector<StepDef> types{probe("saver", [](const StepRun &run) {
    // b.txt is recorded before a.txt, and the report must keep that order instead of sorting.
    run.context->run().recordWritten("/out/b.txt");
    run.context->run().recordWritten("/out/a.txt");
    // The value reaches the report's outputs under this name, which need not be a step id. The
    // lines of text stay with the run and are read through shownValues().
    run.context->run().show("other", Value::number(2), {"2"});
    return StepOutputs{};
  })};
  auto run = makeRun(flowOf({step("s", "saver")}, "Saver"), Binding::paths({"x.m4a", "y.m4a"}));
  const FlowReport report = Engine::run(*run, "saver.yaml", Steps::index(types));
  EXPECT_EQ(report.files, (std::vector<std::string>{"/out/b.txt", "/out/a.txt"}));
  EXPECT_EQ(report.inputs, (std::vector<std::string>{"x.m4a", "y.m4a"}));
  ASSERT_TRUE(report.outputs.contains("other"));
  EXPECT_EQ(report.outputs.at("other").json(false), "2");
  ASSERT_EQ(run->shownValues().size(), 1u);
  EXPECT_EQ(run->shownValues()[0].text, std::vector<std::string>{"2"});
}

TEST(FlowRunTests, TemporaryFolderIsPrivateAndGoesWithTheRun) {
  TestFolder folder;
  // Must come before makeRun, since the run picks its folder when it is constructed.
  ScopedVariable tmpdir("TMPDIR", folder / "tmp");
  fs::create_directory(folder / "kept");
  const std::string keptFile = folder.write("kept/precious.txt", "keep me");

  // Both paths are declared outside the block because they are checked after the run has been
  // destroyed at the block's end.
  std::string temp;
  std::string scratchFile;
  {
    // The return type is spelled out because the body only throws; it would otherwise be deduced
    // as void and not fit the probe's function type.
    const std::vector<StepDef> types{probe("scratchy", [&](const StepRun &run) -> StepOutputs {
      scratchFile = run.context->scratch("work.wav");
      std::ofstream(scratchFile) << "scratch";
      // A link to a folder outside: removing the run must not follow it.
      fs::create_directory_symlink(folder / "kept", run.context->run().temp() + "/link");
      throw StepError("the step failed after writing.");
    })};
    auto run = makeRun(flowOf({step("s", "scratchy")}));
    temp = run->temp();
    EXPECT_EQ(fs::path(temp).parent_path(), fs::path(folder / "tmp"));
    // The prefix velkor-flow- is 12 characters long, so substr(12) leaves the UUID. The assertion
    // on the prefix also keeps substr from throwing on a shorter name.
    const std::string name = fs::path(temp).filename();
    ASSERT_TRUE(name.starts_with("velkor-flow-"));
    EXPECT_TRUE(isUpperUUID(name.substr(12))) << name;
    struct stat info {};
    ASSERT_EQ(::stat(temp.c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also holds. What remains, 0700, gives access
    // to the owner and to nobody else.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    const FlowReport report = Engine::run(*run, "s.yaml", Steps::index(types));
    EXPECT_EQ(report.steps.at(0).status, FlowReport::Status::failed);
    // A failed step does not clear the folder early: the files stay until the FlowRun itself goes.
    EXPECT_TRUE(fs::exists(scratchFile));
  }
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_FALSE(fs::exists(scratchFile));
  EXPECT_TRUE(fs::exists(keptFile));
}

// TMPDIR names a regular file, so no folder can be created beneath it. The error comes from
// constructing the run, before a step could start.
TEST(FlowRunTests, ATemporaryFolderThatCannotBeMadeFailsTheRun) {
  TestFolder folder;
  ScopedVariable tmpdir("TMPDIR", folder.write("a-file", "not a folder"));
  EXPECT_THROW(makeRun(), std::system_error);
}

// A scratch path has the form temp/own folder/clip.m4a. The folder exists on return but the file
// does not, so the step can write a file of that exact name without meeting one from an earlier
// call.
TEST(FlowRunTests, EachScratchCallGetsAFolderOfItsOwn) {
  auto run = makeRun(flowOf({step("a", "text")}));
  // The position counts from 1, while the index into steps counts from 0.
  StepContext context(*run, run->flow().steps[0], 1);
  const std::string first = context.scratch("clip.m4a");
  const std::string second = context.scratch("clip.m4a");
  EXPECT_NE(first, second);
  for (const std::string &path : {first, second}) {
    EXPECT_EQ(fs::path(path).filename(), "clip.m4a");
    EXPECT_EQ(fs::path(path).parent_path().parent_path(), fs::path(run->temp()));
    EXPECT_TRUE(fs::is_directory(fs::path(path).parent_path()));
    EXPECT_FALSE(fs::exists(path));
  }
  // With the run's folder gone, a scratch folder cannot be made and the step fails.
  fs::remove_all(run->temp());
  fs::create_directories(fs::path(run->temp()).parent_path());
  // A regular file at the folder's path blocks the creation of anything below it, even if the code
  // tries to make the missing parents again.
  std::ofstream(run->temp()) << "a file in its place";
  EXPECT_THROW(context.scratch("x"), std::system_error);
  fs::remove(run->temp());
}

// Pins the order of precedence: the output folder option, then the input folder option, then the
// folder of a single input, then the current folder. The first case sets all three sources and the
// option wins. Nothing at these paths has to exist.
TEST(FlowRunTests, OutputRootFollowsTheOptionsAndTheFirstInput) {
  // Fixes what the tilde expands to, so ~/out becomes /home/tester/out on whatever machine runs
  // the test.
  ScopedVariable home("HOME", "/home/tester");
  const std::string current = fs::current_path().string();
  struct Case {
    const char *name;
    std::optional<Binding> binding;
    FlowOptions options;
    std::string root;
  };
  const Case cases[] = {
      {"--output-dir ~/out", Binding::paths({"/a/b/c.m4a"}),
       FlowOptions{"~/out", "/a/b", false, false, {}}, "/home/tester/out"},
      {"a relative --output-dir", std::nullopt, FlowOptions{"out/", std::nullopt, false, false, {}},
       current + "/out"},
      {"an input folder", Binding::paths({"/a/b"}),
       FlowOptions{std::nullopt, "/a/b", false, false, {}}, "/a/b"},
      {"a single input", Binding::paths({"/a/b/c.m4a"}), {}, "/a/b"},
      {"a relative single input", Binding::paths({"c.m4a"}), {}, current},
      {"a text binding", Binding::text("hello"), {}, current},
      {"no binding", std::nullopt, {}, current},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(makeRun({}, c.binding, c.options)->outputRoot(), c.root);
  }
}

// An empty list of paths gives no first input instead of failing, and a text that looks like a
// file name is still not a path.
TEST(FlowRunTests, FirstInputIsTheFirstPathOfAPathsBinding) {
  EXPECT_EQ(makeRun({}, Binding::paths({"a.m4a", "b.m4a"}))->firstInput(), "a.m4a");
  EXPECT_EQ(makeRun({}, Binding::paths({}))->firstInput(), std::nullopt);
  EXPECT_EQ(makeRun({}, Binding::text("a.m4a"))->firstInput(), std::nullopt);
  EXPECT_EQ(makeRun()->firstInput(), std::nullopt);
}

// With the steps view, audio, audio, the binding goes to the second step alone: being first in the
// flow is not enough, and a later step of the same type gets null. Without a binding, even a lone
// audio step gets null.
TEST(FlowRunTests, OnlyTheInputStepIsBound) {
  const Binding binding = Binding::paths({"a.m4a"});
  auto run =
      makeRun(flowOf({step("first", "view"), step("in", "audio"), step("more", "audio")}), binding);
  const std::vector<FlowStep> &steps = run->flow().steps;
  StepContext before(*run, steps[0], 1), input(*run, steps[1], 2), after(*run, steps[2], 3);
  EXPECT_EQ(before.bound(), nullptr);
  ASSERT_NE(input.bound(), nullptr);
  EXPECT_EQ(*input.bound(), binding);
  EXPECT_EQ(after.bound(), nullptr);
  auto unbound = makeRun(flowOf({step("in", "audio")}));
  StepContext alone(*unbound, unbound->flow().steps[0], 1);
  EXPECT_EQ(alone.bound(), nullptr);
}

// The total comes from the number of steps in the flow and the position from the context, so the
// second of two steps reads "step 2 of 2, b". A detail follows after a colon, and a fraction of
// 0.25 is shown as 25%.
TEST(FlowRunTests, ProgressLabelNamesTheStepAndItsPosition) {
  auto run = makeRun(flowOf({step("a", "text"), step("b", "text")}));
  StepContext context(*run, run->flow().steps[1], 2);
  EXPECT_EQ(context.label(std::nullopt), "step 2 of 2, b");
  EXPECT_EQ(context.label("loading"), "step 2 of 2, b: loading");
  context.progress("loading", 0.25);
  EXPECT_NE(run->progress().frameText(0).find("step 2 of 2, b: loading  25%"), std::string::npos);
}

namespace {

// The serial tells which call of a maker produced the object.
struct Counted {
  int serial;
};

} // namespace

// The source streams ten items and the model step runs once per item, so two runs make 20 calls.
// One make and 20 equal pointers show that the object is shared across items and across runs.
TEST(FlowRunTests, ModelCacheMakesOneObjectPerIdAcrossItemsAndRuns) {
  auto models = std::make_shared<FlowModels>();
  int makes = 0;
  std::vector<const Counted *> seen;
  const std::vector<StepDef> types{
      probe("source",
            [](const StepRun &) {
              std::vector<Value::Item> items;
              for (int i = 0; i < 10; ++i)
                items.emplace_back(Value::number(i));
              return StepOutputs{{"out", Value::stream(std::move(items))}};
            }),
      probe("model",
            [&](const StepRun &run) {
              auto object = run.context->run().models().model<Counted>(
                  "probe", [&] { return std::make_shared<Counted>(Counted{++makes}); });
              // A raw pointer is enough here because the cache in models keeps the object alive
              // beyond each run.
              seen.push_back(object.get());
              return StepOutputs{};
            },
            {Port{"in", PortType::any, false, false, false}})};
  const StepDefs defs = Steps::index(types);
  FlowStep user = step("m", "model");
  // Joins the model's port in to the port out of step s, the id given to the source below.
  user.uses.emplace("in", Wire{"s", "out"});
  for (int i = 0; i < 2; ++i) {
    auto run = makeRun(flowOf({step("s", "source"), user}), std::nullopt, {}, models);
    EXPECT_EQ(Engine::run(*run, "m.yaml", defs).steps.at(1).status, FlowReport::Status::done);
  }
  EXPECT_EQ(makes, 1);
  ASSERT_EQ(seen.size(), 20u);
  for (const Counted *object : seen)
    EXPECT_EQ(object, seen.front());
}

// A maker that throws leaves nothing behind in the cache, so the next request calls a maker again:
// two failures count two attempts.
TEST(FlowRunTests, ModelCacheRetriesAFailedMakeAndReplacesAnotherType) {
  FlowModels models;
  int attempts = 0;
  const auto failing = [&]() -> std::shared_ptr<Counted> {
    ++attempts;
    throw std::runtime_error("no memory for the model.");
  };
  EXPECT_THROW(models.model<Counted>("sayla", failing), std::runtime_error);
  EXPECT_THROW(models.model<Counted>("sayla", failing), std::runtime_error);
  EXPECT_EQ(attempts, 2);
  auto made = models.model<Counted>("sayla", [] { return std::make_shared<Counted>(Counted{7}); });
  EXPECT_EQ(made->serial, 7);
  // The throwing maker is passed on purpose to a filled entry: it must not be called, so attempts
  // stays at 2.
  EXPECT_EQ(models.model<Counted>("sayla", failing), made);
  EXPECT_EQ(attempts, 2);
  // Under the same id, an object of another type is made anew and replaces it.
  auto text = models.model<std::string>("sayla", [] { return std::make_shared<std::string>("x"); });
  EXPECT_EQ(*text, "x");
  // Getting 8 and not 7 shows that an id holds one object in total, not one per type: the text
  // displaced the first Counted.
  auto again = models.model<Counted>("sayla", [] { return std::make_shared<Counted>(Counted{8}); });
  EXPECT_EQ(again->serial, 8);
}
} // namespace flow_run_tests
