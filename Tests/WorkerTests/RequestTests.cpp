// Request lines read in process: the records they decode to, and the line splitting.

#include "Worker/LineReader.hpp"
#include "Worker/WorkerRequest.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace vkl::worker {
namespace {

TEST(RequestTests, DecodesEveryKeyIntoTheRecord) {
  const Envelope envelope = decodeEnvelope(
      R"({"id": "r1", "request": {"operation": "select", "limit": 4611686018427387904,)"
      R"( "model": "m", "source": "/a/b.wav", "text": "t",)"
      R"( "sentences": [{"start": 0, "end": 1.5, "text": "One."}, {"text": "Two.", "end": 3, "start": 1.5}]}})");
  // The limit 1 << 62 is 4611686018427387904, so the field must hold 64 bits. The second sentence
  // gives its keys in another order, and its 3 is a JSON integer that must still equal the
  // record's time.
  const Request expected{"select",
                         std::vector<InputSentence>{{0, 1.5, "One."}, {1.5, 3, "Two."}},
                         std::int64_t{1} << 62,
                         "m",
                         "/a/b.wav",
                         "t"};
  EXPECT_EQ(envelope, (Envelope{"r1", expected}));
}

TEST(RequestTests, AbsentAndNullOptionalKeysAreNone) {
  for (const char *line : {R"({"id": "", "request": {"operation": "x"}})",
                           R"({"id": "", "request": {"operation": "x", "sentences": null,)"
                           R"( "limit": null, "model": null, "source": null, "text": null}})"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(decodeEnvelope(line), (Envelope{"", Request{"x", {}, {}, {}, {}, {}}}));
  }
  // None and an empty list must stay apart: a null "sentences" gives an empty optional, while []
  // gives one holding a vector with no elements.
  EXPECT_EQ(decodeEnvelope(R"({"id": "", "request": {"operation": "x", "sentences": []}})")
                .request.sentences,
            std::vector<InputSentence>{})
      << "an empty list is a list";
}

TEST(RequestTests, ALineWithANulByteDoesNotDecode) {
  const std::string request = R"({"id":"z2","request":{"operation":"nope"}})";
  // Built by count, because appending the literal "\0" would add nothing: a C string ends at its
  // first NUL.
  const auto nul = std::string(1, '\0');
  struct Case {
    const char *name;
    std::string line;
  };
  // The NUL stands in each place a parser could treat differently: outside the object, between
  // tokens, inside a string and behind another bad byte.
  const Case cases[] = {
      {"after the object, then more", request + nul + " trailing"},
      {"as the last byte", request + nul},
      {"before the object", nul + request},
      {"between two keys", R"({"id":"z2",)" + nul + R"("request":{"operation":"nope"}})"},
      {"inside the id", R"({"id":"z)" + nul + R"(2","request":{"operation":"nope"}})"},
      {"after invalid UTF-8", request + "\xFF" + nul},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    try {
      decodeEnvelope(c.line);
      ADD_FAILURE() << "decoded";
    } catch (const nlohmann::json::exception &error) {
      // The message must name the NUL, so an error about something else in the line, such as the
      // \xFF before it, does not pass.
      EXPECT_NE(std::string(error.what()).find("NUL"), std::string::npos) << error.what();
    }
  }
  // The expected literal is split because "\02" would be read as one octal escape. The length 3 is
  // needed since the constructor would otherwise stop at the NUL.
  EXPECT_EQ(decodeEnvelope(R"({"id":"z\u00002","request":{"operation":"nope"}})").id,
            std::string("z\0"
                        "2",
                        3))
      << "an escaped NUL is a character of the string";
}

TEST(RequestTests, ASentenceEncodesWithItsThreeKeys) {
  EXPECT_EQ(nlohmann::json(InputSentence{0.5, 2, "Hi."}),
            (nlohmann::json{{"start", 0.5}, {"end", 2.0}, {"text", "Hi."}}));
}

// The lines a reader gives for bytes arriving in the given pieces.
std::vector<std::string> readLines(const std::vector<std::string> &pieces,
                                   bool nonBlocking = false) {
  int ends[2];
  EXPECT_EQ(pipe(ends), 0);
  if (nonBlocking)
    fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK);
  // Written while read: a piece may be larger than the pipe holds.
  std::thread writer([&] {
    for (const std::string &piece : pieces) {
      if (nonBlocking)
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the reader finds no data
      std::size_t done = 0;
      // One write may take only part of a large piece, so the rest is sent from where it stopped.
      while (done < piece.size()) {
        const ssize_t n = ::write(ends[1], piece.data() + done, piece.size() - done);
        if (n <= 0)
          break;
        done += static_cast<std::size_t>(n);
      }
    }
    // Closing the write end is what gives the reader its end of input; until then the loop over
    // next() could not finish.
    close(ends[1]);
  });
  LineReader reader(ends[0]);
  std::vector<std::string> lines;
  while (const auto line = reader.next())
    lines.push_back(*line);
  // The writer is joined before the read end closes, since a write to a pipe without a reader
  // raises SIGPIPE.
  writer.join();
  close(ends[0]);
  return lines;
}

TEST(RequestTests, LinesEndAtALineFeedWithACarriageReturnBeforeItDropped) {
  struct Case {
    const char *name;
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
  };
  // In "split across reads" the carriage return and its line feed lie in different pieces, so they
  // may come from different reads and must still be taken as one line end.
  const Case cases[] = {
      {"nothing", {}, {}},
      {"one line", {"a\n"}, {"a"}},
      {"last line without a line feed", {"a\nb"}, {"a", "b"}},
      {"empty lines count", {"\n\na\n"}, {"", "", "a"}},
      {"CRLF", {"a\r\nb\r\n"}, {"a", "b"}},
      {"a lone carriage return stays", {"a\rb\n"}, {"a\rb"}},
      {"only one carriage return goes", {"a\r\r\n"}, {"a\r"}},
      {"split across reads", {"{\"id\"", ": 1}\r", "\nx"}, {"{\"id\": 1}", "x"}},
      {"a NUL byte stays in its line", {std::string("a\0b\n", 4)}, {std::string("a\0b", 3)}},
      {"a NUL byte as a last line", {std::string("a\n\0", 3)}, {"a", std::string(1, '\0')}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readLines(c.pieces), c.lines);
  }
}

TEST(RequestTests, ANonBlockingInputWithNoDataYetIsNotItsEnd) {
  // "a" and "b\n" arrive about 20 ms apart and must join into "ab"; "c" ends with the input,
  // without a line feed.
  EXPECT_EQ(readLines({"a", "b\n", "c"}, true), (std::vector<std::string>{"ab", "c"}));
}

TEST(RequestTests, ALongLineIsReadWhole) {
  // 300 * 1024 is 307200 bytes, more than a Linux pipe holds by default, so the line needs several
  // reads. The "y" shows that what follows it is kept.
  const std::string line(300 * 1024, 'x');
  EXPECT_EQ(readLines({line + "\n", "y"}), (std::vector<std::string>{line, "y"}));
}

} // namespace
} // namespace vkl::worker
