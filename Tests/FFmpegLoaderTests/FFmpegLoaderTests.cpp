// The stubs forward every argument (in registers, on the stack, structures by value) and the
// result, open only the library a function lives in, and do so on its first call.
extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
#include <libswscale/swscale.h>
}

#include <gtest/gtest.h>

#include <link.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Whether a shared object whose file name starts with `prefix` is in the process.
bool loaded(const char *prefix) {
  struct Search {
    const char *prefix;
    bool found = false;
  } search{prefix};
  dl_iterate_phdr(
      [](dl_phdr_info *info, std::size_t, void *data) {
        auto *s = static_cast<Search *>(data);
        const char *slash = std::strrchr(info->dlpi_name, '/');
        const char *file = slash ? slash + 1 : info->dlpi_name;
        if (std::strncmp(file, s->prefix, std::strlen(s->prefix)) == 0)
          s->found = true;
        return 0;
      },
      &search);
  return search.found;
}

TEST(FFmpegLoaderTests, OpensALibraryOnlyAtTheFirstCallOfOneOfItsFunctions) {
  // No other test here calls into libswscale.
  EXPECT_FALSE(loaded("libswscale.so"));
  sws_freeContext(nullptr); // does nothing, but needs the library
  EXPECT_TRUE(loaded("libswscale.so"));
  EXPECT_FALSE(loaded("libavcodec.so")) << "libswscale does not need libavcodec";
}

TEST(FFmpegLoaderTests, ForwardsArgumentsAndResultsOnTheFirstAndLaterCalls) {
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call == 0 ? "first call" : "later call");
    EXPECT_STREQ(av_get_sample_fmt_name(AV_SAMPLE_FMT_S16), "s16");
    EXPECT_STREQ(av_get_sample_fmt_name(AV_SAMPLE_FMT_FLTP), "fltp");
    // Structures passed by value, and a 64-bit result.
    EXPECT_EQ(av_rescale_q(48000, AVRational{1, 48000}, AVRational{1, 1000}), 1000);
    EXPECT_EQ(av_rescale_q(int64_t{1} << 40, AVRational{3, 1}, AVRational{1, 2}), int64_t{6} << 40);
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    EXPECT_EQ(av_strerror(AVERROR_EOF, text, sizeof text), 0);
    EXPECT_STREQ(text, "End of file");
  }
}

int readNothing(void *, uint8_t *, int) { return AVERROR_EOF; }
int64_t seekNowhere(void *, int64_t, int) { return -1; }

TEST(FFmpegLoaderTests, ForwardsArgumentsPassedOnTheStack) {
  // Seven arguments: the seventh, the seek callback, goes on the stack.
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call == 0 ? "first call" : "later call");
    constexpr int kBufferBytes = 4096;
    auto *buffer = static_cast<unsigned char *>(av_malloc(kBufferBytes));
    ASSERT_NE(buffer, nullptr);
    int opaque = 0;
    AVIOContext *context =
        avio_alloc_context(buffer, kBufferBytes, 0, &opaque, readNothing, nullptr, seekNowhere);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->opaque, &opaque);
    EXPECT_EQ(context->read_packet, &readNothing);
    EXPECT_EQ(context->seek, &seekNowhere);
    EXPECT_EQ(context->buffer_size, kBufferBytes);
    EXPECT_EQ(context->write_flag, 0);
    av_freep(&context->buffer);
    avio_context_free(&context);
    EXPECT_EQ(context, nullptr);
  }
}

TEST(FFmpegLoaderTests, ThreadsRacingToTheFirstCallAllGetTheFunction) {
  // av_compare_ts has not been called yet: every thread may land in its resolver at once.
  constexpr int kThreads = 8;
  std::vector<int> results(kThreads, 99);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&results, i] {
      results[i] = av_compare_ts(i, AVRational{1, 1}, 3, AVRational{1, 1});
    });
  for (std::thread &thread : threads)
    thread.join();
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i], i < 3 ? -1 : i == 3 ? 0 : 1);
  }
}

} // namespace
