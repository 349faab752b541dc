// A 12-megapixel JPEG with an ICC profile and orientation 6: the codec's decode (colour
// conversion and orientation included) against a bare libjpeg-turbo decode of the same file, and
// the eight `accurate` crops against Pillow doing the same crops and resizes (warm, in one
// process), each a round of the peer's after each round of ours. The decode runs on one thread on
// both sides; the crops' argument is the CPUs of the affinity mask both sides get (Pillow uses
// one of them).
#include "BenchPrograms/BenchPrograms.hpp"
#include "Guardel/ImagePixels.hpp"
#include "Guardel/Preprocess.hpp"
#include "ImageCodec/ImageCodec.hpp"
#include "ImageCodec/Orientation.hpp"
#include "ImageFixtures/ImageFixtures.hpp"

#include <benchmark/benchmark.h>
#include <jpeglib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

namespace {

using vkl::testsupport::Bytes;

constexpr int kWidth = 4000;
constexpr int kHeight = 3000;

const Bytes &photo() {
  static const Bytes file = [] {
    Bytes rgb(static_cast<std::size_t>(kWidth) * kHeight * 3);
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < rgb.size(); ++i) {
      state = state * 1664525u + 1013904223u;
      const std::size_t pixel = i / 3;
      rgb[i] = static_cast<std::uint8_t>((pixel % kWidth) / 16 + (state >> 28));
    }
    return vkl::testsupport::jpeg({kWidth, kHeight, 3, rgb, 90,
                                   vkl::testsupport::exifWithOrientation(6),
                                   vkl::testsupport::linearRGBProfile()});
  }();
  return file;
}

double secondsOf(const std::function<void()> &body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void bareLibjpegDecode() {
  jpeg_decompress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, photo().data(), photo().size());
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  Bytes rgb(static_cast<std::size_t>(info.output_width) * info.output_height * 3);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row =
        rgb.data() + static_cast<std::size_t>(info.output_scanline) * info.output_width * 3;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  benchmark::DoNotOptimize(rgb.data());
}

// ratio_to_libjpeg: our time over the bare decode's, per round pair.
void BM_CodecDecodeUprightVsBareLibjpeg(benchmark::State &state) {
  photo();
  vkl::bench::RoundPairs pairs;
  for (auto _ : state) {
    const double ours = secondsOf([] {
      vkl::image::DecodedImage image = vkl::image::decode(photo());
      vkl::image::Pixels upright = vkl::image::oriented(
          {image.width, image.height, 4, std::move(image.rgba)}, image.orientation);
      benchmark::DoNotOptimize(upright.bytes.data());
    });
    pairs.add(ours, secondsOf(bareLibjpegDecode));
    state.SetIterationTime(ours);
  }
  pairs.report(state, "ratio_to_libjpeg", vkl::bench::RoundPairs::Ratio::oursOverPeer);
}
BENCHMARK(BM_CodecDecodeUprightVsBareLibjpeg)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

const vkl::guardel::ImagePixels &pixels() {
  static const vkl::guardel::ImagePixels upright = vkl::guardel::ImagePixels::data(photo());
  return upright;
}

// Pillow's crop, bilinear resize and mirror of the same eight windows; the script times only
// that work and answers each round with the seconds it took.
void BM_AccurateCropsVsPillow(benchmark::State &state) {
  pixels();
  const vkl::bench::CoreLimit limit(static_cast<int>(state.range(0)));
  state.counters["cores"] = static_cast<double>(state.range(0));
  const std::optional<std::string> python = vkl::bench::debianPython();
  if (!python || std::system((*python + " -c 'import PIL' >/dev/null 2>&1").c_str()) != 0) {
    state.SkipWithError("python3-pil is not installed (Tools/setup-bench installs it)");
    return;
  }
  const std::string raw = "/tmp/vkl-guardel-bench.rgb";
  {
    Bytes rgb;
    rgb.reserve(pixels().bytes().size() / 4 * 3);
    for (std::size_t i = 0; i < pixels().bytes().size(); i += 4)
      rgb.insert(rgb.end(), pixels().bytes().begin() + static_cast<std::ptrdiff_t>(i),
                 pixels().bytes().begin() + static_cast<std::ptrdiff_t>(i + 3));
    vkl::testsupport::writeFile(raw, rgb);
  }
  std::string boxes;
  for (const auto &w : vkl::guardel::Preprocess::windows(pixels(), vkl::guardel::Quality::accurate))
    boxes += "(" + std::to_string(w.x0) + "," + std::to_string(w.y0) + "," +
             std::to_string(w.x0 + w.size) + "," + std::to_string(w.y0 + w.size) + "),";
  const std::string script = "import sys, time\nfrom PIL import Image\nim = "
                             "Image.frombytes('RGB', (" +
                             std::to_string(pixels().width()) + ", " +
                             std::to_string(pixels().height()) + "), open('" + raw +
                             "', 'rb').read())\nfor _ in sys.stdin:\n    t = "
                             "time.perf_counter()\n    "
                             "[(c, c.transpose(Image.FLIP_LEFT_RIGHT)) for c in "
                             "(im.crop(b).resize((384, 384), Image.BILINEAR) for b in [" +
                             boxes + "])]\n    print(time.perf_counter() - t, flush=True)\n";
  vkl::bench::PeerProcess pillow({*python, "-c", script});
  vkl::bench::RoundPairs pairs;
  for (auto _ : state) {
    const double ours = secondsOf([] {
      benchmark::DoNotOptimize(
          vkl::guardel::Preprocess::crops(pixels(), vkl::guardel::Quality::accurate));
    });
    const std::optional<std::string> answer = pillow.round();
    const std::optional<double> theirs = answer ? vkl::bench::answerSeconds(*answer) : std::nullopt;
    if (!theirs) {
      state.SkipWithError("the Pillow script failed");
      break;
    }
    pairs.add(ours, *theirs);
    state.SetIterationTime(ours);
  }
  pairs.report(state, "ratio_to_pillow", vkl::bench::RoundPairs::Ratio::oursOverPeer);
  std::remove(raw.c_str());
}
BENCHMARK(BM_AccurateCropsVsPillow)
    ->Apply(vkl::bench::addThreadRows)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
