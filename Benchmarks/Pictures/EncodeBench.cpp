// Writing a 4000×3000 crop: Pictures::write as JPEG (quality 92) and HEIC (lossy quality 92)
// against `cjpeg -quality 92` and `heif-enc -q 92` on the same pixels, in the same run (target:
// at most 1.1 times the peer's time). The peers also read their input file (a PPM for cjpeg, an
// uncompressed PNG for heif-enc), which costs them a little; ours starts from decoded pixels.

#include "ImageFixtures/ImageFixtures.hpp"
#include "Lumek/ImagePixels.hpp"
#include "VelkorRunners/Pictures.hpp"

#include "PhotoPixels.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// Times four encodes of one shared picture: two in this process through Pictures::write, two by
// spawning an external encoder and waiting for it to exit. The shared fixture holds the decoded
// pixels for the first kind and the same pixels as files on disk for the second. Each benchmark
// fetches the fixture before its loop, so building it is never timed. A peer that is not found is
// reported as skipped.
extern char **environ;

namespace {

namespace fs = std::filesystem;
constexpr int kWidth = 4000;
constexpr int kHeight = 3000;

struct Fixture {
  fs::path root;
  // A 1×1 placeholder until the constructor body puts the real picture in its place.
  vkl::lumek::ImagePixels image = vkl::lumek::ImagePixels::rgb(1, 1, {0, 0, 0});
  std::string ppm, png;
  Fixture() {
    std::string pattern = "/tmp/velkor-encode-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
      std::abort();
    // mkdtemp has filled in the X's in place, so the pattern now holds the real folder name.
    root = pattern;
    std::vector<std::uint8_t> rgb = photoPixels(kWidth, kHeight);
    ppm = (root / "in.ppm").string();
    std::ofstream out(ppm, std::ios::binary);
    // P6 with a maximum of 255 means three bytes a pixel, so 4000 × 3000 needs 36,000,000 bytes
    // after this header.
    out << "P6\n" << kWidth << " " << kHeight << "\n255\n";
    out.write(reinterpret_cast<const char *>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
    out.close();
    vkl::testsupport::PNGImage source;
    source.width = kWidth;
    source.height = kHeight;
    source.samples = rgb;
    const auto encoded = vkl::testsupport::png(source);
    png = (root / "in.png").string();
    std::ofstream(png, std::ios::binary)
        .write(reinterpret_cast<const char *>(encoded.data()),
               static_cast<std::streamsize>(encoded.size()));
    // Comes last because the PPM and the PNG source above still needed these samples.
    image = vkl::lumek::ImagePixels::rgb(kWidth, kHeight, std::move(rgb));
  }
  ~Fixture() { fs::remove_all(root); }
};

// Built on the first call and removed with its folder at normal exit.
Fixture &fixture() {
  static Fixture shared;
  return shared;
}

// Returns a full path, since posix_spawn does not search PATH; /usr/bin wins over /usr/local/bin,
// and an empty string means neither has it.
std::string found(const char *name) {
  for (const char *folder : {"/usr/bin/", "/usr/local/bin/"})
    if (::access((std::string(folder) + name).c_str(), X_OK) == 0)
      return std::string(folder) + name;
  return "";
}

bool spawn(const std::vector<std::string> &arguments) {
  std::vector<char *> argv;
  for (const std::string &argument : arguments)
    argv.push_back(const_cast<char *>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only stdout is silenced; the encoder's error messages still reach the terminal.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0)
    return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal has no exit status and counts as failed.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void ours(benchmark::State &state, const char *extension) {
  Fixture &f = fixture();
  int round = 0;
  for (auto _ : state) {
    // Each round writes a new name, ours-0.jpg then ours-1.jpg, and deletes it with the clock
    // paused. Only the extension tells the two formats apart.
    const std::string out = (f.root / ("ours-" + std::to_string(round++) + extension)).string();
    vkl::Pictures::write(f.image, std::nullopt, out);
    state.PauseTiming();
    fs::remove(out);
    state.ResumeTiming();
  }
}

void BM_PicturesJPEG(benchmark::State &state) { ours(state, ".jpg"); }
void BM_PicturesHEIC(benchmark::State &state) { ours(state, ".heic"); }

void BM_Cjpeg(benchmark::State &state) {
  const std::string cjpeg = found("cjpeg");
  if (cjpeg.empty()) {
    state.SkipWithError(
        "cjpeg is not installed (libjpeg-turbo-progs; Tools/setup-bench installs it)");
    return;
  }
  Fixture &f = fixture();
  const std::string out = (f.root / "peer.jpg").string();
  for (auto _ : state)
    if (!spawn({cjpeg, "-quality", "92", "-outfile", out, f.ppm}))
      state.SkipWithError("cjpeg failed");
}

void BM_HeifEnc(benchmark::State &state) {
  const std::string heifEnc = found("heif-enc");
  if (heifEnc.empty()) {
    state.SkipWithError(
        "heif-enc is not installed (libheif-examples; Tools/setup-bench installs it)");
    return;
  }
  Fixture &f = fixture();
  const std::string out = (f.root / "peer.heic").string();
  for (auto _ : state)
    if (!spawn({heifEnc, "-q", "92", "-o", out, f.png}))
      state.SkipWithError("heif-enc failed");
}

// Real time is needed because a peer works in a child process, whose CPU time would not show in
// this one's.
BENCHMARK(BM_PicturesJPEG)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Cjpeg)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PicturesHEIC)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_HeifEnc)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
