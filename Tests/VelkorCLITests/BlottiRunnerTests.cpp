// `velkor blotti` end to end: the program downloads the tiny redaction model from the local hub
// into a temporary cache, runs it, and prints the redacted text or the {redacted, items} document.

#include "BlottiModels/BlottiModels.hpp"
#include "LocalHub/LocalHub.hpp"
#include "ModelWriter/ModelWriter.hpp"
#include "ProcessCapture.hpp"

#include "Blotti/Blotti.hpp"
#include "VelkorCLI/Execution/Runners.hpp"
#include "VelkorRunners/BlottiRunner.hpp"
#include "VelkorRunners/ModelRunners.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace vkl::test {
namespace {

const std::string kText = "Jane wrote to jane@x.org and bob@y.com";
// Placeholders are numbered separately for each label: the name is GIVEN_NAME_1, and the two
// addresses count up from EMAIL_1.
const std::string kRedacted = "[GIVEN_NAME_1] wrote to [EMAIL_1] and [EMAIL_2]";

// Runs `program` with stdout on a pipe and stderr on a terminal, so that a progress line shows.
ProcessResult runAtTerminal(const std::string &program, const std::vector<std::string> &arguments,
                            const std::vector<std::string> &environment) {
  int master = -1, slave = -1, out[2];
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0 || pipe(out) != 0)
    throw std::runtime_error("openpty or pipe failed");
  // The given "NAME=value" entries replace the process's own of those names.
  std::vector<std::string> env = environment;
  for (char **entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    // The name keeps its "=", so a given "NO_COLOR=1" replaces "NO_COLOR=" but not a longer name
    // that starts the same way. For an entry without "=", npos + 1 wraps to 0 and the name is
    // empty, which matches the first given entry, so that text is dropped.
    const std::string name = text.substr(0, text.find('=') + 1);
    if (std::none_of(environment.begin(), environment.end(),
                     [&](const std::string &given) { return given.rfind(name, 0) == 0; }))
      env.push_back(text);
  }
  // These arrays point into the strings of env and args, so neither vector may change once its
  // pointers are taken. posix_spawn finds the end of each array by the closing null pointer.
  std::vector<char *> envp, argv;
  for (auto &text : env)
    envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {program};
  args.insert(args.end(), arguments.begin(), arguments.end());
  for (auto &text : args)
    argv.push_back(text.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The actions run in the child in the order they are added. Both copies onto 1 and 2 must come
  // before the closes below, which remove the descriptors they are made from.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, slave, 2);
  for (int fd : {out[0], out[1], master, slave})
    posix_spawn_file_actions_addclose(&actions, fd);
  pid_t pid = 0;
  // The path is used as given, without a search through PATH. A failure comes back as a nonzero
  // return value.
  const int spawned =
      posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its own copies of the write end and the terminal side. While it held
  // them, the reads below would not see the end of the output after the child exits.
  close(out[1]);
  close(slave);
  if (spawned != 0)
    throw std::runtime_error("could not start " + program);
  ProcessResult result;
  // stderr is read on a second thread while this one reads stdout. Read one after the other, a
  // child that fills the stream not being read would block, and both sides would wait for good.
  std::thread errReader([&] { result.err = readAll(master); }); // ends with EIO at the close
  result.out = readAll(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  errReader.join();
  close(out[0]);
  close(master);
  // A child ended by a signal has no exit code and becomes -1, which no normal exit can give.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// A hub serving one tiny model and an empty cache, and the program run against both.
class HubModel {
public:
  // Writes the tiny model to disk first and then offers that folder under the name and revision
  // the catalog lists for blotti. The cache stays empty until the first run.
  explicit HubModel(const testsupport::TinyBlotti &tiny = {}) : hub_((scratch_ / "hub").string()) {
    testsupport::writeTinyBlotti(scratch_ / "model", tiny);
    hub_.addFolder("velkor-labs/blotti", "v0.4.0", (scratch_ / "model").string());
  }
  ProcessResult run(const std::vector<std::string> &arguments) const {
    return runProgram(program(), arguments,
                      {{"XDG_CACHE_HOME", cache()},
                       {"VKL_TEST_HUB_BASE", hub_.url()},
                       {"VKL_COREML_COMPUTE_UNITS", std::nullopt},
                       {"NO_COLOR", "1"}});
  }
  ProcessResult runAtTerminal(const std::vector<std::string> &arguments) const {
    // The qualifier is needed: inside the class the plain name finds this member, which hides the
    // free function.
    return test::runAtTerminal(
        program(), arguments,
        {"XDG_CACHE_HOME=" + cache(), "VKL_TEST_HUB_BASE=" + hub_.url(), "NO_COLOR=1"});
  }
  LocalHub &hub() { return hub_; }

private:
  static std::string program() { return std::string(VKL_BINARY_DIR) + "/test-bin/velkor"; }
  std::string cache() const { return (scratch_ / "cache").string(); }

  // Must stay declared before hub_: the hub is built from a path inside this folder, and the
  // reverse order of destruction ends the hub before the folder.
  modelwriter::ScratchFolder scratch_;
  LocalHub hub_;
};

// Three runs share one cache, and their order counts: the first has to download, the second must
// not ask the hub for anything, and the third has a text with nothing to replace.
TEST(BlottiRunnerTests, RedactsDownloadingOnceThenFromTheCache) {
  HubModel model;
  const ProcessResult first = model.runAtTerminal({"blotti", kText, "--json"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.err.find("downloading blotti"), std::string::npos) << first.err;
  EXPECT_GT(model.hub().requestCount(), 0u);

  const nlohmann::json document = nlohmann::json::parse(first.out);
  EXPECT_EQ(document["redacted"], kRedacted);
  ASSERT_EQ(document["items"].size(), 3u);
  // Rebuilds the redaction from the printed document alone, so the restore below proves that the
  // JSON carries enough to get the original text back.
  Blotti::Redaction redaction{document["redacted"], {}};
  for (const nlohmann::json &item : document["items"]) {
    // Exactly label, original, placeholder and confidence; a fifth key in the output fails here.
    EXPECT_EQ(item.size(), 4u) << item.dump();
    const std::optional<Label> label = labelFromRawValue(item.at("label").get<std::string>());
    // Stops the test before the empty optional would be dereferenced below.
    ASSERT_TRUE(label) << item.dump();
    redaction.items.push_back(
        {*label, item.at("original"), item.at("placeholder"), item.at("confidence"), {}});
  }
  EXPECT_EQ(redaction.items[0].placeholder, "[GIVEN_NAME_1]");
  EXPECT_EQ(redaction.items[0].original, "Jane");
  EXPECT_EQ(redaction.items[0].confidence, 1.0);
  EXPECT_EQ(redaction.items[2].original, "bob@y.com");
  EXPECT_EQ(redaction.restore(redaction.redactedText), kText);
  // Keys sorted, pretty-printed, one document.
  EXPECT_LT(first.out.find("\"items\""), first.out.find("\"redacted\""));
  EXPECT_EQ(first.out.back(), '\n');

  // A second process finds the model in the cache: no request, no progress line.
  model.hub().clearRequests();
  const ProcessResult second = model.run({"blotti", kText});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, kRedacted + "\n");
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(model.hub().requestCount(), 0u);

  // Nothing to replace: the document still carries both keys.
  const ProcessResult plain = model.run({"blotti", "nothing to see", "--json"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(nlohmann::json::parse(plain.out),
            (nlohmann::json{{"redacted", "nothing to see"}, {"items", nlohmann::json::array()}}));
}

TEST(BlottiRunnerTests, MinConfidenceReachesTheModelAndDefaultsTo06) {
  // A weak name: its probability is about 0.405, so 0.6 keeps it and 0.3 replaces it.
  testsupport::TinyBlotti weak;
  weak.strength = 1.0f;
  HubModel model(weak);
  struct Case {
    const char *name;
    std::vector<std::string> arguments;
    std::string out;
  };
  // The threshold arrives in two ways, as a flag of the verb and as an option of "run", and 0.3
  // must give the same text by both. With "abc" the 0.6 applies and the name at 0.405 stays; -4 is
  // clamped to the lower end, so the name is replaced.
  const Case cases[] = {
      {"the default", {"blotti", "Jane wrote"}, "Jane wrote\n"},
      {"0.3 by the verb",
       {"blotti", "Jane wrote", "--min-confidence", "0.3"},
       "[GIVEN_NAME_1] wrote\n"},
      {"0.3 by run",
       {"run", "blotti", "--input", "Jane wrote", "--option", "min-confidence=0.3"},
       "[GIVEN_NAME_1] wrote\n"},
      {"a text that is not a number is 0.6",
       {"run", "blotti", "--input", "Jane wrote", "--option", "min-confidence=abc"},
       "Jane wrote\n"},
      {"out of range is clamped by the model",
       {"run", "blotti", "--input", "Jane wrote", "--option", "min-confidence=-4"},
       "[GIVEN_NAME_1] wrote\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult result = model.run(c.arguments);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, c.out);
  }
}

// Two models that fail in different ways: the first has a label table whose key is not a number,
// the second gives an output of the wrong rank. Both must end with status 1 and nothing on stdout,
// even with --json, so a reader of the output never gets half a document.
TEST(BlottiRunnerTests, AModelErrorEndsTheCommandWithItsMessage) {
  testsupport::TinyBlotti broken;
  broken.labelsJSON = R"({"id2label": {"x": "O"}})";
  HubModel model(broken);
  const ProcessResult result = model.run({"blotti", kText, "--json"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("Error: A Blotti model resource was not found."), std::string::npos)
      << result.err;

  testsupport::TinyBlotti flat;
  flat.rank2Output = true;
  // A hub and cache of its own, because the first ones already hold the model with the broken
  // labels.
  HubModel rank2(flat);
  const ProcessResult failed = rank2.run({"blotti", kText});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_NE(failed.err.find("Error: On-device PII detection failed."), std::string::npos)
      << failed.err;
}

TEST(BlottiRunnerTests, TheRunnerIsRegisteredWithItsRow) {
  const RunnerRegistry registry = Runners::registry(modelRunners());
  const ModelRunner *runner = registry.find("blotti");
  // An assertion that ends the test, since the pointer is dereferenced right after it.
  ASSERT_NE(runner, nullptr);
  EXPECT_EQ(runner->inputKind(), RunInputKind::text);
  EXPECT_EQ(runner->options(),
            (std::vector<RunOption>{
                {"min-confidence",
                 "Redact only what scores above this confidence, from 0 to 1. Default 0.6."}}));
  EXPECT_FALSE(registry.isPending("blotti"));
  EXPECT_FALSE(BlottiRunner::offNeuralEngine());
}

} // namespace
} // namespace vkl::test
