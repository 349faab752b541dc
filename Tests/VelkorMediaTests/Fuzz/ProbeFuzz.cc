// Any bytes under a media name either probe to a sane MediaInfo or fail with the cutter's
// unreadable-file message; nothing crashes, hangs or escapes as another exception.
#include "../../BlottiTests/Fuzz/FuzzDriver.hpp"

#include "AudioFixtures/Files.hpp"
#include "AudioFixtures/Media.hpp"
#include "VelkorMedia/MediaCutter.hpp"
#include "VelkorCLI/RunError.hpp"

#include <cmath>
#include <cstdlib>
#include <string>

namespace {

// Built on first use and then shared by the seeds and every input, so a run writes into one
// folder.
vkl::fixtures::TemporaryFolder &folder() {
  static vkl::fixtures::TemporaryFolder instance;
  return instance;
}

} // namespace

std::vector<std::vector<std::uint8_t>> fuzzSeeds() {
  vkl::fixtures::VideoFixture video;
  video.seconds = 0.2;
  video.keyframeInterval = 3;
  const std::string mp4 = folder().file("seed.mp4");
  vkl::fixtures::writeTestVideo(mp4, video);
  const std::string wav = folder().file("seed.wav");
  vkl::fixtures::writeTestAudio(wav, 0.05, 8000);
  const std::string mp3 = folder().file("seed.mp3");
  // The last argument adds a cover picture, so this seed is sound that also carries an image.
  vkl::fixtures::writeTestAudio(mp3, 0.1, 8000, true);
  return {vkl::fixtures::readFile(mp4), vkl::fixtures::readFile(wav), vkl::fixtures::readFile(mp3)};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // The name is fixed because the expected message below begins with it; each input overwrites the
  // one before.
  const std::string path = folder().file("input.mp4");
  vkl::fixtures::writeFile(path, std::vector<std::uint8_t>(data, data + size));
  try {
    const vkl::MediaInfo info = vkl::AVFoundationCutter().probe(path);
    // NaN compares false with everything, so the sign test alone would let it through; isfinite
    // stops it and infinity. Without video, both sizes must be exactly 0.
    if (info.width < 0 || info.height < 0 || !std::isfinite(info.duration) || info.duration < 0 ||
        (!info.hasVideo && (info.width != 0 || info.height != 0))) {
      std::abort();
    }
  } catch (const vkl::RunError &error) {
    // Any other RunError text aborts, and an exception of another type is not caught here, so it
    // ends the run too.
    if (std::string(error.what()) != "input.mp4 is not a media file this machine can read") {
      std::abort();
    }
  }
  return 0;
}
