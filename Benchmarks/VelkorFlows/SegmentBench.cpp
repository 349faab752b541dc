// Splitting 50 MB of text into sentences, against `pcre2grep -M -U -o` running the same pattern
// over the same text in the same run. The target is a ratio of at most 2.0. pcre2grep comes
// from Debian's pcre2-utils (Tools/setup-bench); without it the comparison is skipped and says
// so.

#include "VelkorFlows/Segment.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using vkl::flows::Segment;

constexpr std::size_t kTextBytes = 50 * 1024 * 1024;

// The pattern the sentence mode cuts at, with Unicode properties on as ICU has them.
const char *const kPattern =
    "(*UCP)[.!?]+[\"'\u201D\u2019)]*(\\s+(?=[\\p{Lu}\\d\"'\u201C\u2018(])|\\s*\\n+)";

// Prose with every kind of end: plain, quoted, bracketed, ellipses, numbers, abbreviations,
// lower-case continuations, line and paragraph breaks, and some text beyond ASCII.
std::string prose() {
  const char *const pieces[] = {
      "The meeting starts at nine. ",
      "Dr. Smith joins later! ",
      "She said \u201Cyes.\u201D ",
      "Then she left (quietly.) ",
      "Version 2.5 is out. ",
      "it costs 3. then more? ",
      "Wait... What? ",
      "\u00C4rger gibt es nicht. ",
      "Nobody knew why\n",
      "the lights went out.\n\n",
      "Caf\u00E9 au lait, s'il vous plait! ",
      "42 people came. ",
      "\"Quoted,\" he said. ",
      "done.\r\nNext line here. ",
  };
  std::string text;
  text.reserve(kTextBytes + 256);
  std::uint32_t state = 12345;
  while (text.size() < kTextBytes) {
    state = state * 1664525u + 1013904223u;
    text += pieces[(state >> 16) % (sizeof pieces / sizeof *pieces)];
  }
  return text;
}

std::string pcre2grepPath() {
  for (const char *candidate : {"/usr/bin/pcre2grep", "/usr/local/bin/pcre2grep"})
    if (access(candidate, X_OK) == 0)
      return candidate;
  return {};
}

// Runs `pcre2grep -M -U -o pattern path` with its output thrown away; false when it could not
// run or found nothing.
bool runPcre2grep(const std::string &grep, const std::string &path) {
  const char *argv[] = {grep.c_str(), "-M", "-U", "-o", kPattern, path.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int started =
      posix_spawn(&pid, grep.c_str(), &actions, nullptr, const_cast<char *const *>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0)
    return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void sentences(benchmark::State &state) {
  const std::string text = prose();
  std::size_t pieces = 0;
  for (auto _ : state) {
    const auto split = Segment::split(Segment::Mode::sentences, text);
    pieces = split.size();
    benchmark::DoNotOptimize(split.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["sentences"] = static_cast<double>(pieces);
}

void sentencesAgainstPcre2grep(benchmark::State &state) {
  const std::string grep = pcre2grepPath();
  if (grep.empty()) {
    state.SkipWithError("pcre2grep is not installed (pcre2-utils; Tools/setup-bench installs it)");
    return;
  }
  const std::string text = prose();
  char path[] = "/tmp/velkor-segment-bench-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    state.SkipWithError("could not make a temporary file");
    return;
  }
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  using Clock = std::chrono::steady_clock;
  std::chrono::duration<double> ours{0}, theirs{0};
  bool ran = written;
  for (auto _ : state) {
    const auto a = Clock::now();
    // The pieces are freed after the clock stops: the split is timed, not the caller's cleanup.
    const auto pieces = Segment::split(Segment::Mode::sentences, text);
    const auto b = Clock::now();
    benchmark::DoNotOptimize(pieces.data());
    ran = runPcre2grep(grep, path) && ran;
    const auto c = Clock::now();
    ours += b - a;
    theirs += c - b;
    state.SetIterationTime(std::chrono::duration<double>(b - a).count());
  }
  unlink(path);
  if (!ran) {
    state.SkipWithError("pcre2grep failed on the text");
    return;
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = 1000 * ours.count() / iterations;
  state.counters["pcre2grep_ms"] = 1000 * theirs.count() / iterations;
  state.counters["ours_MB_per_s"] =
      static_cast<double>(text.size()) / 1e6 / (ours.count() / iterations);
  state.counters["ratio"] = ours.count() / theirs.count();
}

BENCHMARK(sentences)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(sentencesAgainstPcre2grep)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
