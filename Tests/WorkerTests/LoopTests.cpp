// The request loop of the worker over stand-in models, through its pipes.

#include "WorkerProcess.hpp"

#include "JSON/JSON.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace vkl::test {
namespace {

using namespace std::chrono_literals;

// One worker serves all the cases, so each also shows that the lines before it neither stopped the
// loop nor shifted its answers. A line that cannot be decoded gets the empty id even where an id
// was readable, as with "a" in several cases.
TEST(LoopTests, EveryLineGetsOneAnswerAndUndecodableLinesGetTheEmptyId) {
  struct Case {
    const char *name;
    // A std::string, because some lines hold NUL bytes that a C string would end at. For "z2" the
    // text before the NUL is a complete request, so an answer with that id would mean the line had
    // been cut there.
    std::string line;
    bool ok;
    std::string id;
  };
  // The large limit, 18446744073709551615, is 2^64 - 1 and does not fit a signed 64-bit integer. A
  // bad byte inside a string only changes the text, while one between keys breaks the JSON. The
  // two bytes of the overlong NUL become two replacement characters. The id with an escaped NUL is
  // built with an explicit length of 3, since it would otherwise end after "a".
  const Case cases[] = {
      {"empty line", "", false, ""},
      {"not JSON", "hello", false, ""},
      {"JSON but no object", "[1, 2]", false, ""},
      {"numeric id", R"({"id": 1, "request": {"operation": "title"}})", false, ""},
      {"no request", R"({"id": "a"})", false, ""},
      {"no id", R"({"request": {"operation": "title"}})", false, ""},
      {"request not an object", R"({"id": "a", "request": "title"})", false, ""},
      {"no operation", R"({"id": "a", "request": {}})", false, ""},
      {"operation not a string", R"({"id": "a", "request": {"operation": 3}})", false, ""},
      {"limit a Boolean", R"({"id": "a", "request": {"operation": "select", "limit": true}})",
       false, ""},
      {"limit with a fraction", R"({"id": "a", "request": {"operation": "select", "limit": 1.5}})",
       false, ""},
      {"limit past 64 bits",
       R"({"id": "a", "request": {"operation": "select", "limit": 18446744073709551615}})", false,
       ""},
      {"text a number", R"({"id": "a", "request": {"operation": "title", "text": 5}})", false, ""},
      {"sentences not an array",
       R"({"id": "a", "request": {"operation": "select", "sentences": {}}})", false, ""},
      {"sentence without end",
       R"({"id": "a", "request": {"operation": "select", "sentences": [{"start": 0, "text": "x"}]}})",
       false, ""},
      {"sentence start a string",
       R"({"id": "a", "request": {"operation": "select", "sentences": [{"start": "0", "end": 1, "text": "x"}]}})",
       false, ""},
      {"sentence text null",
       R"({"id": "a", "request": {"operation": "select", "sentences": [{"start": 0, "end": 1, "text": null}]}})",
       false, ""},
      {"extra keys ignored",
       R"({"id": "k", "x": [1], "request": {"operation": "title", "text": "hi", "y": {"z": 1}}})",
       true, "k"},
      {"null optional keys count as absent",
       R"({"id": "n", "request": {"operation": "title", "text": null, "limit": null, "model": null, "source": null, "sentences": null}})",
       true, "n"},
      {"integer sentence times",
       R"({"id": "s", "request": {"operation": "select", "limit": 2, "sentences": [{"start": 0, "end": 1, "text": "x"}]}})",
       true, "s"},
      {"carriage return before the line feed",
       std::string(R"({"id": "r", "request": {"operation": "title"}})") + "\r", true, "r"},
      {"NUL byte after the request",
       std::string(R"({"id":"z2","request":{"operation":"nope"}})") + '\0' + " trailing", false,
       ""},
      {"NUL byte before the request",
       '\0' + std::string(R"({"id": "z3", "request": {"operation": "title"}})"), false, ""},
      {"escaped NUL in the id", R"({"id": "a\u0000b", "request": {"operation": "title"}})", true,
       std::string("a\0b", 3)},
      {"invalid UTF-8 between the keys",
       "{\"id\": \"u\"\xFF, \"request\": {\"operation\": \"title\"}}", false, ""},
      {"overlong NUL in the id", "{\"id\": \"\xC0\x80\", \"request\": {\"operation\": \"title\"}}",
       true, "\uFFFD\uFFFD"},
  };
  WorkerProcess worker(fakeWorkerPath());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    worker.send(c.line + "\n");
    const nlohmann::json answer = worker.answer();
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer.at("ok"), c.ok) << answer.dump();
    EXPECT_EQ(answer.at("id"), c.id);
    // Three keys: id, ok and either result or error.
    EXPECT_EQ(answer.size(), 3u);
    if (c.ok) {
      EXPECT_TRUE(answer.at("result").is_object());
    } else {
      ASSERT_TRUE(answer.at("error").is_string());
      EXPECT_FALSE(answer.at("error").get<std::string>().empty());
    }
  }
  // Closing the input ends the loop. Output left over after the exit would mean that some line had
  // been answered twice.
  worker.closeInput();
  EXPECT_EQ(worker.waitForExit(), 0);
  EXPECT_EQ(worker.unreadOutput(), "") << "one answer per line";
}

TEST(LoopTests, TheDecodersMessageNamesTheProblem) {
  WorkerProcess worker(fakeWorkerPath());
  // The line feed is a separate literal because a raw string would keep the backslash and the n as
  // two characters.
  worker.send(R"({"id": "a", "request": {"operation": "select", "limit": true}})"
              "\n");
  const nlohmann::json answer = worker.answer();
  EXPECT_NE(answer.at("error").get<std::string>().find("limit"), std::string::npos) << answer;
}

// These requests decode, so the answer keeps the id "op-1", unlike that of an undecodable line.
// Only the operation is refused, whether it differs in case, has a trailing space, is a prefix, is
// longer or is empty.
TEST(LoopTests, OperationsMatchWholeAndCaseSensitive) {
  WorkerProcess worker(fakeWorkerPath());
  for (const char *operation : {"Warmup", "WARMUP", "warmup ", "warm", "transcribe2", ""}) {
    SCOPED_TRACE(operation);
    const nlohmann::json answer = worker.call("op-1", {{"operation", operation}});
    EXPECT_EQ(answer, (nlohmann::json{
                          {"id", "op-1"}, {"ok", false}, {"error", "Unknown model operation"}}));
  }
}

TEST(LoopTests, InvalidUTF8IsReplacedBeforeDecoding) {
  WorkerProcess worker(fakeWorkerPath());
  // The literal is split after \xFF because the following b would otherwise be read as another hex
  // digit. \xC3 starts a two-byte character that never continues; it is replaced alone, and the
  // closing quote after it survives.
  worker.send("{\"id\": \"a\xFF"
              "b\", \"request\": {\"operation\": \"title\", \"text\": \"x\xC3\"}}\n");
  const nlohmann::json answer = worker.answer();
  EXPECT_EQ(answer.at("id"), "a\uFFFDb");
  EXPECT_EQ(answer.at("result").at("title"), "Title of x\uFFFD");
}

// The second line may already be in the worker's buffer when the first is answered, and it must
// still be processed. Its unknown operation also shows that a failure keeps the request's own id.
TEST(LoopTests, TwoRequestsInOneWriteAreAnsweredInOrder) {
  WorkerProcess worker(fakeWorkerPath());
  worker.send(R"({"id": "first", "request": {"operation": "title", "text": "one"}})"
              "\n"
              R"({"id": "second", "request": {"operation": "nothing"}})"
              "\n");
  const nlohmann::json first = worker.answer();
  const nlohmann::json second = worker.answer();
  EXPECT_EQ(first.at("id"), "first");
  EXPECT_EQ(first.at("result").at("title"), "Title of one");
  EXPECT_EQ(second.at("id"), "second");
  EXPECT_EQ(second.at("ok"), false);
}

TEST(LoopTests, EndOfInputWithoutARequestEndsQuietly) {
  WorkerProcess worker(fakeWorkerPath());
  worker.closeInput();
  EXPECT_EQ(worker.waitForExit(), 0);
  EXPECT_EQ(worker.unreadOutput(), "");
  EXPECT_TRUE(worker.markers().empty());
}

// The end of input closes the last line just as a line feed would.
TEST(LoopTests, ALastLineWithoutALineFeedIsAnswered) {
  WorkerProcess worker(fakeWorkerPath());
  worker.send(R"({"id": "last", "request": {"operation": "title", "text": "end"}})");
  worker.closeInput();
  const nlohmann::json answer = worker.answer();
  EXPECT_EQ(answer.at("id"), "last");
  EXPECT_EQ(answer.at("ok"), true);
  EXPECT_EQ(worker.waitForExit(), 0);
  EXPECT_EQ(worker.unreadOutput(), "");
}

// The request is the same as in the test before, which is accepted, so the NUL byte alone causes
// the refusal. It counts as part of the line and is not dropped as an end marker.
TEST(LoopTests, ALastLineWithANulByteAndNoLineFeedIsRefused) {
  WorkerProcess worker(fakeWorkerPath());
  worker.send(std::string(R"({"id": "last", "request": {"operation": "title", "text": "end"}})") +
              '\0');
  worker.closeInput();
  const nlohmann::json answer = worker.answer();
  EXPECT_EQ(answer.at("id"), "");
  EXPECT_EQ(answer.at("ok"), false);
  EXPECT_EQ(worker.waitForExit(), 0);
  EXPECT_EQ(worker.unreadOutput(), "");
}

TEST(LoopTests, AnswersAreCompactLines) {
  WorkerProcess worker(fakeWorkerPath());
  worker.request("c", {{"operation", "title"}, {"text", "a/b"}});
  const std::optional<std::string> line = worker.answerLine();
  ASSERT_TRUE(line);
  // Parsing the line and writing it again must reproduce it byte for byte, so extra spaces or
  // padding would show as a difference.
  EXPECT_EQ(*line, writeJSON(nlohmann::json::parse(*line))) << "compact, nothing around it";
  EXPECT_EQ(nlohmann::json::parse(*line).at("result").at("title"), "Title of a/b");
}

TEST(LoopTests, AResultThatCannotBeEncodedIsAnsweredWithTheEncodersMessage) {
  // The process id in the name keeps test processes that run at the same time from sharing a
  // script.
  const std::filesystem::path script =
      std::filesystem::temp_directory_path() / ("vkl-worker-nan-" + std::to_string(getpid()));
  // The temporary stream is closed at the end of this statement, so the script is complete before
  // the worker opens it. "nan" is a string because JSON has no literal for that number.
  std::ofstream(script) << R"({"text": "x", "words": [["x", 0, 1]], "processingTime": "nan"})";
  WorkerProcess worker(fakeWorkerPath());
  const nlohmann::json answer =
      worker.call("nan", {{"operation", "transcribe"}, {"source", script.string()}});
  // The failure arises only when the result is encoded, yet the answer still carries the request's
  // id.
  EXPECT_EQ(answer.at("id"), "nan");
  EXPECT_EQ(answer.at("ok"), false);
  EXPECT_NE(answer.at("error").get<std::string>().find("non-finite"), std::string::npos) << answer;
  // The loop goes on.
  EXPECT_EQ(worker.call("next", {{"operation", "title"}}).at("ok"), true);
  std::filesystem::remove(script);
}

TEST(LoopTests, AClosedAnswerStreamEndsTheWorkerNormally) {
  WorkerProcess worker(fakeWorkerPath());
  EXPECT_EQ(worker.call("before", {{"operation", "title"}}).at("ok"), true);
  // The worker's input stays open, so it can only end because writing the next answer fails. By
  // default such a write raises SIGPIPE and kills the process, which would not give exit status 0.
  worker.closeOutput();
  worker.request("after", {{"operation", "title"}});
  EXPECT_EQ(worker.waitForExit(), 0) << "not ended by SIGPIPE, and not waiting for more input";
}

} // namespace
} // namespace vkl::test
