// Burning a cue every 1.5 s into a one-minute 1080 × 1920 clip at each quality, against the
// ffmpeg program overlaying the same cue bitmaps (overlay with enable='between(t,a,b)') at the
// same rate settings, in the same run, ours first: on 1, 2 and all the CPUs of the process's
// affinity mask, which both encoders (and the ffmpeg program) are limited to.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "AudioFixtures/Media.hpp"
#include "BenchPrograms/BenchPrograms.hpp"
#include "VelkorBurn/BurnedCaptions.hpp"
#include "VelkorBurn/CaptionWriter.hpp"

namespace {

constexpr double kSourceSeconds = 60;
constexpr int kWidth = 1080;
constexpr int kHeight = 1920;
constexpr int kFramesPerSecond = 30;
constexpr double kCueSeconds = 1.5;
// A bold face that Tools/packages installs, for when the shipped fonts folder is not built.
constexpr const char *kFallbackFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

// Generated once into the build folder and reused by later runs.
const std::string &oneMinutePortrait() {
  // The clip is looked up by this name, so a change to the settings below needs a new name, or the
  // clip of an earlier run is used.
  static const std::string path =
      vkl::bench::madeOnce("one-minute-1080x1920.mp4", [](const std::string &out) {
        vkl::fixtures::VideoFixture video;
        video.width = kWidth;
        video.height = kHeight;
        video.framesPerSecond = kFramesPerSecond;
        video.seconds = kSourceSeconds;
        video.keyframeInterval = 60;
        vkl::fixtures::writeTestVideo(out, video);
      });
  return path;
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Tries the font lookup at weight 700, then the fallback file. Either one reports failure by
// throwing, which is caught here so that the caller gets nullopt and can skip the benchmark.
std::optional<vkl::CaptionFont> benchFont() {
  try {
    return vkl::CaptionFont::resolve(std::nullopt, 700);
  } catch (const std::exception &) {
  }
  try {
    return vkl::CaptionFont::read(kFallbackFont, 0);
  } catch (const std::exception &) {
  }
  return std::nullopt;
}

std::vector<vkl::Caption> cueEveryStep() {
  std::vector<vkl::Caption> cues;
  // This makes 40 cues: i = 39 starts at 58.5 s, and i = 40 would start at 60 s, where the clip
  // ends. Each cue ends exactly where the next one starts.
  for (int i = 0; i * kCueSeconds < kSourceSeconds; ++i) {
    cues.push_back({i * kCueSeconds, (i + 1) * kCueSeconds,
                    "Caption number " + std::to_string(i + 1) + "\nof this clip"});
  }
  return cues;
}

// ffmpeg's arguments for the same clip: each cue bitmap a raw RGBA input laid over the picture
// while its cue is on, the same encoder settings.
std::vector<std::string> ffmpegArguments(const std::string &source,
                                         const std::vector<vkl::DrawnCue> &drawn,
                                         vkl::CaptionStyle::Quality quality,
                                         const std::string &output) {
  std::vector<std::string> args = {"-nostdin", "-v", "quiet", "-y", "-i", source};
  std::string graph;
  std::string last = "0:v";
  for (std::size_t i = 0; i < drawn.size(); ++i) {
    const vkl::DrawnCue &cue = drawn[i];
    // The names do not depend on the quality, so each benchmark writes the files anew before its
    // ffmpeg rounds read them.
    const std::string bitmap = vkl::bench::dataFolder() + "/cue-" + std::to_string(i) + ".rgba";
    std::ofstream(bitmap, std::ios::binary)
        .write(reinterpret_cast<const char *>(cue.image.pixels.data()),
               static_cast<std::streamsize>(cue.image.pixels.size()));
    // Raw video has no header, so the pixel format and size must stand before the -i they
    // describe. A file holds one frame, which overlay goes on repeating by default after that
    // input ends.
    args.insert(args.end(),
                {"-f", "rawvideo", "-pix_fmt", "rgba", "-s",
                 std::to_string(cue.image.width) + "x" + std::to_string(cue.image.height), "-i",
                 bitmap});
    const int x = static_cast<int>(cue.rect.x);
    // The vertical axis is flipped: rect measures from the bottom edge, ffmpeg from the top. A
    // rect with y 300 and height 200 lands at 1920 - 300 - 200 = 1420.
    const int y = static_cast<int>(kHeight - cue.rect.y - cue.rect.height);
    const std::string next = "v" + std::to_string(i + 1);
    // The overlays form a chain in which each output label is the next one's base:
    // "[0:v][1:v]overlay...[v1];[v1][2:v]overlay...[v2]". The clip is input 0, so cue i is input i
    // + 1, and the bitmaps must be added to args in this same order.
    graph += (i == 0 ? "" : ";") + std::string("[") + last + "][" + std::to_string(i + 1) +
             ":v]overlay=x=" + std::to_string(x) + ":y=" + std::to_string(y) +
             ":alpha=premultiplied:enable='between(t," + std::to_string(cue.cue.start) + "," +
             std::to_string(cue.cue.end) + ")'[" + next + "]";
    last = next;
  }
  args.insert(args.end(),
              {"-filter_complex", graph, "-map", "[" + last + "]", "-map", "0:a", "-c:v", "libx264",
               "-preset", "medium", "-profile:v", "high", "-pix_fmt", "yuv420p"});
  // A positive value selects an average bit rate, computed from the frame duration of 1/30 s, not
  // from the frame rate; otherwise the encoder runs at constant quality.
  const double bits = vkl::bitsPerPixel(quality);
  if (bits > 0) {
    args.insert(args.end(), {"-b:v", std::to_string(vkl::CaptionWriter::averageBitRate(
                                         1.0 / kFramesPerSecond, bits, kWidth, kHeight))});
  } else {
    args.insert(args.end(), {"-crf", vkl::CaptionWriter::constantQuality});
  }
  // The output path must come last, since ffmpeg applies output options to the file that follows
  // them.
  args.insert(args.end(), {"-c:a", "aac", "-b:a", "192k", "-ar", "48000", "-ac", "2", output});
  return args;
}

void BM_BurnVsFFmpegOverlay(benchmark::State &state, vkl::CaptionStyle::Quality quality) {
  const int cores = static_cast<int>(state.range(0));
  const auto font = benchFont();
  if (!font) {
    state.SkipWithError("no caption font: neither the fonts folder nor DejaVu Sans");
    return;
  }
  const std::string &source = oneMinutePortrait();
  vkl::CaptionStyle style;
  style.quality = quality;
  const vkl::BurnedCaptions burning{cueEveryStep(), style, *font};
  const auto ffmpeg = vkl::bench::findOnPath("ffmpeg");
  const std::string ours = vkl::bench::dataFolder() + "/burned-ours.mp4";
  const std::string theirs = vkl::bench::dataFolder() + "/burned-ffmpeg.mp4";
  // Drawn before the loop, so ffmpeg's time does not include drawing, whereas cut() is handed the
  // captions and style rather than finished bitmaps.
  const std::vector<vkl::DrawnCue> drawn =
      vkl::drawCues(burning, vkl::CaptionFrame(kWidth, kHeight, style));
  const std::vector<std::string> theirArgs = ffmpegArguments(source, drawn, quality, theirs);

  // Declared after the preparation and alive until the function returns, so it covers the rounds
  // of both sides but not the making of the clip and bitmaps.
  const vkl::bench::CoreLimit limit(cores);
  double oursSeconds = 0;
  vkl::bench::RoundPairs pairs;
  bool theirsFailed = false;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    // The one range covers the entire clip, 1800 frames. The output of an earlier row is still in
    // the data folder, hence replace.
    vkl::cut(source, {{0, kSourceSeconds}}, burning, vkl::CaptionFrame(kWidth, kHeight, style),
             ours, vkl::ExistingOutput::replace);
    const double oursRound = seconds(std::chrono::steady_clock::now() - t0);
    oursSeconds += oursRound;
    if (ffmpeg) {
      const auto t1 = std::chrono::steady_clock::now();
      // The |= keeps a failure from any round. The pair is still added, but the branches after the
      // loop then report no ratio.
      theirsFailed |= !vkl::bench::runQuietly(*ffmpeg, theirArgs);
      pairs.add(oursRound, seconds(std::chrono::steady_clock::now() - t1));
    }
  }
  const auto n = static_cast<double>(state.iterations());
  const double frames = kSourceSeconds * kFramesPerSecond;
  state.counters["cores"] = cores;
  state.counters["oursSeconds"] = oursSeconds / n;
  // Total frames over total time: one round of 30 s gives 1800 / 30 = 60 frames per second.
  state.counters["oursFPS"] = frames * n / oursSeconds;
  if (!ffmpeg) {
    state.SetLabel("ffmpeg not on PATH: peer skipped (Tools/setup-bench installs it)");
  } else if (theirsFailed) {
    state.SetLabel("ffmpeg failed: peer skipped");
  } else {
    // This takes the peer's best round while oursFPS takes the mean; with Iterations(1) each rests
    // on a single round.
    state.counters["ffmpegFPS"] = frames / pairs.bestPeer();
    pairs.report(state, "ratio", vkl::bench::RoundPairs::Ratio::oursOverPeer);
  }
}

BENCHMARK_CAPTURE(BM_BurnVsFFmpegOverlay, low, vkl::CaptionStyle::Quality::low)
    ->Apply(vkl::bench::addThreadRows)
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_BurnVsFFmpegOverlay, medium, vkl::CaptionStyle::Quality::medium)
    ->Apply(vkl::bench::addThreadRows)
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_BurnVsFFmpegOverlay, high, vkl::CaptionStyle::Quality::high)
    ->Apply(vkl::bench::addThreadRows)
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

} // namespace

BENCHMARK_MAIN();
