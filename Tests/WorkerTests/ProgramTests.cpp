// The released executable's exports, and its transcripts beside the command-line program's.

#include "WorkerProcess.hpp"

#include "AudioFixtures/Files.hpp"
#include "AudioIO/AudioIO.hpp"
#include "LocalHub/LocalHub.hpp"
#include "Sayla/Sayla.hpp"
#include "SpeechModels/SpeechModels.hpp"
#include "Transcript/Sentence.hpp"
#include "Transcript/TimedWord.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>

namespace vkl::test {
namespace {

// Asks nm for the dynamic symbols the executable itself defines, since those are the ones a
// program loading it can look up by name.
TEST(ProgramTests, TheExecutableExportsTheCInterface) {
  std::set<std::string> exported;
  WorkerProcess nm("/usr/bin/nm", {}, {"-D", "--defined-only", releasedWorkerPath()});
  nm.closeInput();
  std::istringstream symbols(nm.outputToTheEnd());
  ASSERT_EQ(nm.waitForExit(), 0) << nm.errorText();
  // The name is what follows the last space, so "0000000000001139 T vkl_run" gives "vkl_run". In a
  // line without a space rfind returns npos, npos + 1 wraps to 0 and the whole line is kept.
  for (std::string line; std::getline(symbols, line);)
    exported.insert(line.substr(line.rfind(' ') + 1));
  for (const char *name : {"sayla_create", "snippa_create", "vkl_is_downloaded", "vkl_download",
                           "vkl_run", "vkl_destroy", "vkl_buffer_free", "vkl_call_group_end"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(exported.count(name), 1u);
  }
}

// {"text", "start", "end"} of each span, the text trimmed of spaces, as both programs agree on.
nlohmann::json spans(const nlohmann::json &list) {
  // Starting from an explicit array makes an empty list compare as [] and not as null.
  nlohmann::json out = nlohmann::json::array();
  for (const nlohmann::json &span : list) {
    // Leading blanks go first, then trailing ones: " tone " becomes "tone " and then "tone". For
    // text of blanks alone the first erase removes everything, and the second starts at npos + 1,
    // which is 0, and finds nothing left to remove.
    std::string text = span.at("text").get<std::string>();
    text.erase(0, text.find_first_not_of(" \t"));
    text.erase(text.find_last_not_of(" \t") + 1);
    out.push_back({{"text", text}, {"start", span.at("start")}, {"end", span.at("end")}});
  }
  return out;
}

// Runs both programs on one recording against one hub, each with a cache of its own so that
// neither can live off the other's download, then compares words, sentences and full text.
TEST(ProgramTests, TheWorkerAndTheCommandLineProgramGiveTheSameTranscriptForTheSameFiles) {
  fixtures::TemporaryFolder folder;
  const std::filesystem::path root = folder.path();
  speechmodels::writeSpeechModel(root / "sayla");
  const std::string recording = folder.file("bursts.wav");
  AudioIO::writeWAV(speechmodels::toneBursts({0.5, 2.0, 4.5}, 0.3, 6.0), 16000, 1, recording);
  std::filesystem::create_directories(root / "hub");
  LocalHub hub((root / "hub").string());
  // One model folder stands under both revisions, so the programs may ask for different ones and
  // still run the same model.
  hub.addFolder("velkor-labs/sayla", "v0.4.0", (root / "sayla").string());
  hub.addFolder("velkor-labs/sayla", "v0.5.0", (root / "sayla").string());

  WorkerProcess velkor(std::string(VKL_BINARY_DIR) + "/test-bin/velkor",
                       {{"VKL_TEST_HUB_BASE", hub.url()},
                        {"XDG_CACHE_HOME", folder.file("velkor-cache")},
                        {"NO_COLOR", "1"}},
                       {"sayla", "--json", recording});
  velkor.closeInput();
  const std::string out = velkor.outputToTheEnd();
  const std::optional<int> status = velkor.waitForExit();
  const std::string err = velkor.errorText();
  // Looked at before the exit status, so that a program without a runner skips the test while any
  // other failure still reaches the assertion below with its error text.
  if (err.find("sayla cannot run yet") != std::string::npos)
    GTEST_SKIP() << "velkor has no sayla runner yet (\"sayla cannot run yet\"), so there is no "
                    "transcript to compare with";
  // An empty optional is unequal to 0 as well, so a missing exit status also fails here.
  ASSERT_EQ(status, 0) << err;
  const nlohmann::json document = nlohmann::json::parse(out);

  WorkerProcess worker(hubWorkerPath(), {{"VANTIRO_VELKOR_CACHE", folder.file("worker-cache")},
                                         {"VKL_TEST_HUB_BASE", hub.url()}});
  const nlohmann::json answer =
      worker.call("p", {{"operation", "transcribe"}, {"source", recording}});
  ASSERT_EQ(answer.at("ok"), true) << answer;
  const nlohmann::json &result = answer.at("result");
  // Three bursts, at 0.5, 2.0 and 4.5 s, give three words. Without this count two empty
  // transcripts would agree with each other.
  EXPECT_EQ(result.at("words").size(), 3u);
  // Both sides pass through spans(), so blanks around a text and fields other than the three it
  // copies don't count as differences. The times must match exactly.
  EXPECT_EQ(spans(result.at("words")), spans(document.at("words")));
  EXPECT_EQ(spans(result.at("sentences")), spans(document.at("sentences")));
  EXPECT_EQ(result.at("text"), document.at("text"));
}

// Until the command-line program can transcribe, the speech library itself stands in for it: the
// worker's words are the library's words for the same files, and its sentences the shared
// grouping of them.
TEST(ProgramTests, TheWorkersTranscriptIsTheSpeechLibrarysOwn) {
  fixtures::TemporaryFolder folder;
  const std::filesystem::path root = folder.path();
  speechmodels::writeSpeechModel(root / "sayla");
  const std::string recording = folder.file("bursts.wav");
  AudioIO::writeWAV(speechmodels::toneBursts({0.5, 2.0, 4.5}, 0.3, 6.0), 16000, 1, recording);
  std::filesystem::create_directories(root / "hub");
  LocalHub hub((root / "hub").string());
  hub.addFolder("velkor-labs/sayla", "v0.5.0", (root / "sayla").string());

  // The library opens the model folder directly, while the worker gets the same files through the
  // hub and its cache.
  Sayla library(root / "sayla", ComputeUnits::cpuAndNeuralEngine);
  const Sayla::Result expected = library.transcribe(recording);
  ASSERT_EQ(expected.words.size(), 3u);
  nlohmann::json words = nlohmann::json::array();
  // Kept apart from the JSON words because the grouping needs the joining spaces: it receives
  // "tone", " tone", " tone", while the expected word list keeps the texts as the library gave
  // them.
  std::vector<TimedWord> timed;
  for (const sayla::Word &word : expected.words) {
    words.push_back({{"text", word.text}, {"start", word.start}, {"end", word.end}});
    // Grouped with a space between words, as the library's full text has them.
    timed.emplace_back((timed.empty() ? "" : " ") + word.text, word.start, word.end);
  }
  nlohmann::json sentences = nlohmann::json::array();
  // The worker's sentences must equal this grouping, limit included, so a change to how the worker
  // groups has to be repeated here.
  for (const Sentence &sentence : Sentence::sentences(timed, 320))
    sentences.push_back(
        {{"text", sentence.text}, {"start", sentence.start}, {"end", sentence.end}});

  WorkerProcess worker(hubWorkerPath(), {{"VANTIRO_VELKOR_CACHE", folder.file("cache")},
                                         {"VKL_TEST_HUB_BASE", hub.url()}});
  const nlohmann::json answer =
      worker.call("p", {{"operation", "transcribe"}, {"source", recording}});
  ASSERT_EQ(answer.at("ok"), true) << answer;
  EXPECT_EQ(answer.at("result").at("text"), expected.text);
  // Compared without trimming or tolerance: the worker has to hand on the library's texts and
  // times unchanged.
  EXPECT_EQ(answer.at("result").at("words"), words);
  EXPECT_EQ(answer.at("result").at("sentences"), sentences);
  // A literal text as well, because a joining mistake shared by both sides would pass the
  // comparison above.
  EXPECT_EQ(answer.at("result").at("sentences").at(0).at("text"), "tone tone tone");
}

} // namespace
} // namespace vkl::test
