// Transcript cues for a three-hour talk (30,000 words in 3,000 sentences) at 1×, 2× and 4× its
// length: the time per word must stay flat as the transcript grows. And reading the words of a
// 30,000-word JSON transcript document, timed against `jq -c .words` on the same file in the
// same run (Tools/setup-bench installs jq): time_ratio is ours over jq's, the target at most 1.
#include "VelkorClipping/Captions.hpp"
#include "VelkorClipping/TranscriptFile.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Builds a synthetic talk in memory and measures two jobs on it. One benchmark hands the words and
// sentences straight to the cue builder at three sizes. The other writes the talk to a temporary
// JSON file, then alternates reads in this process with runs of a jq child process, keeps the
// fastest of each and removes the file at the end. Both rely on talk() giving exactly one timed
// word per word asked for.
extern char **environ;

namespace {

constexpr int kWords = 30000;
// Also the number of entries in kTexts, which is indexed by i % kWordsPerSentence: a larger value
// would read past that array. Word counts must be multiples of it, or the last words get no
// sentence.
constexpr int kWordsPerSentence = 10;
// Three hours over 30,000 words.
constexpr double kSecondsPerWord = 0.36;
constexpr int kReadRepeats = 5;

struct Transcript {
  std::vector<vkl::TimedWord> words;
  std::vector<vkl::Sentence> sentences;
};

Transcript talk(int words) {
  Transcript transcript;
  static const char *const kTexts[] = {"so", "the",  "model",   "runs",    "here,",
                                       "on", "your", "machine", "without", "sending"};
  std::string text;
  for (int i = 0; i < words; ++i) {
    const double start = i * kSecondsPerWord;
    std::string word = kTexts[i % kWordsPerSentence];
    if (i % kWordsPerSentence == kWordsPerSentence - 1)
      word += ".";
    // Every word but the first carries its leading space. A word fills 80% of its slot, so word 0
    // ends at 0.288 s and word 1 starts at 0.36 s.
    transcript.words.emplace_back((i ? " " : "") + word, start, start + kSecondsPerWord * 0.8);
    text += (text.empty() ? "" : " ") + word;
    if (i % kWordsPerSentence == kWordsPerSentence - 1) {
      const auto id = static_cast<std::int64_t>(transcript.sentences.size());
      // The sentence starts with its first word and ends with its last: at i = 19 the start is (19
      // + 1 - 10) * 0.36 = 3.6 s, and the end is word 19's, 7.128 s.
      transcript.sentences.emplace_back(id, text, (i + 1 - kWordsPerSentence) * kSecondsPerWord,
                                        transcript.words.back().end);
      text.clear();
    }
  }
  return transcript;
}

void BM_TranscriptCues(benchmark::State &state) {
  const Transcript transcript = talk(kWords * static_cast<int>(state.range(0)));
  std::size_t cues = 0;
  for (auto _ : state) {
    auto captions = vkl::Captions::captions(transcript.words, transcript.sentences);
    cues = captions.size();
    benchmark::DoNotOptimize(captions);
  }
  state.counters["cues"] = static_cast<double>(cues);
  // Inverting the rate gives time per word, in seconds: 3 ms for 30,000 words comes out as 1e-7,
  // or 100n on the console.
  state.counters["ns_per_word"] = benchmark::Counter(static_cast<double>(transcript.words.size()),
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}
BENCHMARK(BM_TranscriptCues)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);

std::filesystem::path writeDocument(const Transcript &transcript) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("vkl-clipping-bench-" + std::to_string(getpid()) + ".json");
  std::ofstream out(path);
  // Serves words and sentences alike, since both have start, end and text. The text is written
  // unescaped, which holds only while kTexts has no quotes or backslashes.
  const auto line = [&out](const auto &item, bool first) {
    char times[64];
    std::snprintf(times, sizeof times, "%.3f, \"end\": %.3f", item.start, item.end);
    out << (first ? "" : ",\n    ") << "{\"start\": " << times << ", \"text\": \"" << item.text
        << "\"}";
  };
  out << "{\n  \"text\": \"…\",\n  \"sentences\": [\n    ";
  for (std::size_t i = 0; i < transcript.sentences.size(); ++i)
    line(transcript.sentences[i], i == 0);
  out << "\n  ],\n  \"words\": [\n    ";
  for (std::size_t i = 0; i < transcript.words.size(); ++i)
    line(transcript.words[i], i == 0);
  out << "\n  ]\n}\n";
  return path;
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The wall time of `jq -c .words path` with its output discarded; negative when jq is missing.
double jqSeconds(const std::filesystem::path &path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string program = "jq", filter = "-c", query = ".words", file = path.string();
  char *argv[] = {program.data(), filter.data(), query.data(), file.data(), nullptr};
  // The clock starts before the spawn, so jq's time includes starting its process.
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "jq", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0)
    return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // A jq that starts but fails gives the same -1, so a quick failure can't pass for a fast run.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return -1;
  return seconds(std::chrono::steady_clock::now() - start);
}

void BM_ReadWordsOfAJSONDocument(benchmark::State &state) {
  const auto path = writeDocument(talk(kWords));
  for (auto _ : state) {
    double ours = 1e9;
    double theirs = 1e9;
    for (int repeat = 0; repeat < kReadRepeats; ++repeat) {
      const auto start = std::chrono::steady_clock::now();
      auto words = vkl::TranscriptFile::words(path);
      ours = std::min(ours, seconds(std::chrono::steady_clock::now() - start));
      if (!words || words->size() != static_cast<std::size_t>(kWords))
        state.SkipWithError("the words did not read");
      benchmark::DoNotOptimize(words);
      // A single -1 from jqSeconds stays the minimum, so one failed run out of the five drops the
      // ratio and sets jq_missing.
      theirs = std::min(theirs, jqSeconds(path));
    }
    state.SetIterationTime(ours);
    if (theirs > 0)
      state.counters["time_ratio"] = ours / theirs;
    else
      state.counters["jq_missing"] = 1;
  }
  std::filesystem::remove(path);
}
// One iteration is enough because it already takes the best of kReadRepeats reads. Manual time
// reports that best read alone, without jq's runs.
BENCHMARK(BM_ReadWordsOfAJSONDocument)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
