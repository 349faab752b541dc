// Decoding an hour of AAC to 16 kHz mono: the whole-file decode and the chunked reader, against
// the ffmpeg program doing the same conversion in the same run, ours first in each round. AAC
// decodes on one thread on both sides.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "AudioFixtures/Tones.hpp"
#include "BenchPrograms/BenchPrograms.hpp"
#include "AudioIO/AudioIO.hpp"
#include "AudioIO/StreamingReader.hpp"
#include "AudioIO/StreamingWriter.hpp"

// Measures two ways of turning an hour-long AAC file into 16 kHz mono. The streaming benchmark
// pulls chunks and tracks how far resident memory rises, while the whole-file benchmark times a
// full decode and then, if ffmpeg is found, a child process doing the same conversion. Both read
// one generated file. The ffmpeg output is drained through a pipe and only counted, so its sample
// count can be set beside ours.
extern char **environ;

namespace {

constexpr int kSourceRate = 44100;
constexpr int kSourceChannels = 2;
constexpr double kHourSeconds = 3600;
constexpr double kTargetRate = 16000;
constexpr std::int64_t kReaderChunkFrames = 65536;

// Generated once into the build folder and reused by later runs.
const std::string &hourFile() {
  static const std::string path =
      vkl::bench::madeOnce("hour-44k-stereo.m4a", [](const std::string &out) {
        vkl::StreamingWriter writer(out, kSourceRate, kSourceChannels);
        // Ten seconds of tones under noise, repeated: music-like enough for the decoder to work.
        std::vector<float> block = vkl::fixtures::channelTones({440, 660}, 10, kSourceRate, 0.3f);
        const std::vector<float> hiss = vkl::fixtures::noise(10, kSourceRate, 0.05f, 2);
        // Adds in place over the length of block, so hiss must be at least as long; both are made
        // for the same duration, rate and channel count.
        for (std::size_t i = 0; i < block.size(); ++i) {
          block[i] += hiss[i];
        }
        // 3600 / 10 = 360 writes of the same ten-second block make up the hour.
        for (int i = 0; i < static_cast<int>(kHourSeconds / 10); ++i) {
          writer.write(block);
        }
        writer.finish();
      });
  return path;
}

// Runs ffmpeg converting to 16 kHz mono float on a pipe; returns the bytes it produced.
std::size_t runFFmpeg(const std::string &ffmpeg, const std::string &input) {
  int pipeFDs[2];
  if (::pipe(pipeFDs) != 0) {
    return 0;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // These actions run in the child, in order: its standard output becomes the pipe, it drops the
  // read end, and its input comes from /dev/null so it can't wait on the terminal.
  posix_spawn_file_actions_adddup2(&actions, pipeFDs[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeFDs[0]);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> args = {ffmpeg, "-nostdin", "-v",    "quiet", "-i",    input, "-ac",
                                   "1",    "-ar",      "16000", "-f",    "f32le", "-"};
  // argv points into the strings of args, so args must stay alive and unchanged until the spawn.
  // The list has to end with a null pointer.
  std::vector<char *> argv;
  for (auto &a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, ffmpeg.c_str(), &actions, nullptr, argv.data(), environ);
  // The parent then closes its own copy of the write end; otherwise the read loop would never see
  // end of file, even after ffmpeg exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFDs[1]);
  std::size_t total = 0;
  std::vector<char> buffer(1 << 20);
  if (spawned == 0) {
    // Draining must come before waitpid: a child blocked on a full pipe would never exit. Zero
    // means end of file and a negative value an error; both end the loop.
    for (;;) {
      const ssize_t n = ::read(pipeFDs[0], buffer.data(), buffer.size());
      if (n <= 0) {
        break;
      }
      total += static_cast<std::size_t>(n);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  ::close(pipeFDs[0]);
  return total;
}

// The first two fields of statm are total and resident size in pages: 25600 resident pages of 4096
// bytes give 100 MiB. If the file can't be read the result is 0.
double residentMiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) /
         (1024.0 * 1024.0);
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Registered first so its resident-memory figures are not masked by the whole-file decode.
void BM_StreamingReaderHourTo16kMono(benchmark::State &state) {
  const std::string &path = hourFile();
  double growth = 0;
  std::size_t frames = 0;
  for (auto _ : state) {
    // Taken before the reader exists, so the memory of opening it counts as growth too.
    const double start = residentMiB();
    double peak = start;
    vkl::StreamingReader reader(path, kTargetRate, 1);
    frames = 0;
    while (auto chunk = reader.next(kReaderChunkFrames)) {
      frames += chunk->size();
      // Sampled while the chunk is still held, so its buffer is part of the peak.
      peak = std::max(peak, residentMiB());
      benchmark::DoNotOptimize(chunk->data());
    }
    growth = peak - start;
  }
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["rssGrowthMiB"] = growth;
  // Seconds of audio per measured second: an hour handled in 20 s gives 180.
  state.counters["xRealtime"] = benchmark::Counter(
      kHourSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StreamingReaderHourTo16kMono)->Unit(benchmark::kSecond)->Iterations(1);

void BM_DecodeHourTo16kMonoVsFFmpeg(benchmark::State &state) {
  const std::string &path = hourFile();
  const auto ffmpeg = vkl::bench::findOnPath("ffmpeg");
  double ours = 0;
  vkl::bench::RoundPairs pairs;
  std::size_t samples = 0;
  std::size_t theirSamples = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::vector<float> mono = vkl::AudioIO::decode(path, kTargetRate);
    const auto t1 = std::chrono::steady_clock::now();
    samples = mono.size();
    ours += seconds(t1 - t0);
    if (ffmpeg) {
      const auto t2 = std::chrono::steady_clock::now();
      // The peer's time includes starting the process and moving its output through the pipe. The
      // byte count is divided down to samples.
      theirSamples = runFFmpeg(*ffmpeg, path) / sizeof(float);
      pairs.add(seconds(t1 - t0), seconds(std::chrono::steady_clock::now() - t2));
    }
  }
  const auto n = static_cast<double>(state.iterations());
  // The benchmark's own elapsed time spans both sides, so our mean decode time is given
  // separately.
  state.counters["oursSeconds"] = ours / n;
  state.counters["samples"] = static_cast<double>(samples);
  if (ffmpeg) {
    state.counters["ffmpegSamples"] = static_cast<double>(theirSamples);
    pairs.report(state, "ratio", vkl::bench::RoundPairs::Ratio::oursOverPeer);
  } else {
    state.SetLabel("ffmpeg not on PATH: peer skipped (Tools/setup-bench installs it)");
  }
}
BENCHMARK(BM_DecodeHourTo16kMonoVsFFmpeg)->Unit(benchmark::kSecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
