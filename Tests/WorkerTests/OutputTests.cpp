// The worker's writer in process: whole writes, a full non-blocking pipe, a reader that is gone.

#include "Worker/Output.hpp"

#include "JSON/JSON.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace vkl::worker {
namespace {

// Every byte has to cross a pipe that fills long before the 1 MiB is through, so writeAll must
// carry on after short writes and after refusals because the pipe is full. The reader drains from
// its own thread; without it the pipe would stay full.
TEST(OutputTests, EverythingArrivesThroughAFullNonBlockingPipe) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  // The present flags are read first, so O_NONBLOCK is added without clearing the others.
  fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) | O_NONBLOCK);
  const std::string bytes(1 << 20, 'x'); // far more than the pipe holds
  std::string received;
  std::thread reader([&] {
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(ends[0], buffer, sizeof buffer)) > 0)
      received.append(buffer, static_cast<std::size_t>(n));
  });
  EXPECT_TRUE(writeAll(ends[1], bytes));
  // Closing the write end gives the reader its end of file; joining first would wait forever.
  close(ends[1]);
  reader.join();
  close(ends[0]);
  EXPECT_EQ(received.size(), bytes.size());
}

TEST(OutputTests, AReaderThatIsGoneIsReportedAsAFailedWrite) {
  // By default SIGPIPE would end the test process before write could return EPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  close(ends[0]);
  errno = 0;
  EXPECT_FALSE(writeAll(ends[1], "answer\n"));
  EXPECT_EQ(errno, EPIPE);
  close(ends[1]);
}

TEST(OutputTests, AnswerLinesAreCompactJSONWithALineFeed) {
  EXPECT_EQ(failureLine("a", "went wrong"), R"({"error":"went wrong","id":"a","ok":false})"
                                            "\n");
  // 0xFF is never valid UTF-8 and 0xC3 opens a sequence that breaks off; each becomes U+FFFD, the
  // bytes EF BF BD.
  EXPECT_EQ(failureLine("a\xFF", "bad \xC3"),
            "{\"error\":\"bad \xEF\xBF\xBD\",\"id\":\"a\xEF\xBF\xBD\",\"ok\":false}\n")
      << "the message of a failure is always writable";
  EXPECT_EQ(successLine("b", {{"ready", true}, {"preparationSeconds", 0.5}}),
            R"({"id":"b","ok":true,"result":{"preparationSeconds":0.5,"ready":true}})"
            "\n");
  // JSON has no NaN, so a result holding one throws.
  EXPECT_THROW(successLine("c", {{"processingSec", std::nan("")}}), JSONEncodingError);
}

} // namespace
} // namespace vkl::worker
