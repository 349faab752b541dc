// Decoding a 12 MP JPEG that carries a Display P3 profile and EXIF orientation 6, as phones
// write them: our decode, upright and in sRGB, against libjpeg-turbo's bare decode of the same
// bytes (the twenty lines below: no profile, no turning), alternated round by round in this
// process, both into a new buffer each time and into one the peer keeps warm; and the whole
// `djpeg` program on the same file. Target: at most 1.3 times the bare decode's time. Both decoders
// run on one thread (neither splits a decode); the figure is the same whatever `taskset` allows.

#include "BenchPrograms/BenchPrograms.hpp"
#include "ImageCodec/ImageCodec.hpp"
#include "ImageCodec/Orientation.hpp"
#include "ImageFixtures/ImageFixtures.hpp"
#include "PhotoPixels.hpp"

#include <benchmark/benchmark.h>
#include <lcms2.h>
// After <cstdio>, which libjpeg's header needs first.
#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using vkl::testsupport::Bytes;
constexpr int kWidth = 4000;
constexpr int kHeight = 3000;
constexpr int kRounds = 9;

// The peer: what a user would write against libjpeg-turbo to get the pixels, as RGBA like ours
// (libjpeg-turbo writes the fourth byte itself, at no cost).
void decodeInto(const Bytes &file, std::uint8_t *rgba);

std::unique_ptr<std::uint8_t[]> bareDecode(const Bytes &file) {
  // Not cleared first: every byte is written.
  std::unique_ptr<std::uint8_t[]> rgba(new std::uint8_t[std::size_t{kWidth} * kHeight * 4]);
  decodeInto(file, rgba.get());
  return rgba;
}

void decodeInto(const Bytes &file, std::uint8_t *rgba) {
  jpeg_decompress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, file.data(), static_cast<unsigned long>(file.size()));
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&info);
  const std::size_t stride = std::size_t{info.output_width} * 4;
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = rgba + info.output_scanline * stride;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
}

Bytes displayP3() {
  const cmsCIExyY white{0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE primaries{{0.680, 0.320, 1}, {0.265, 0.690, 1}, {0.150, 0.060, 1}};
  // sRGB's own curve, as Display P3 has it.
  const cmsFloat64Number parameters[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  cmsToneCurve *curve = cmsBuildParametricToneCurve(nullptr, 4, parameters);
  cmsToneCurve *curves[3] = {curve, curve, curve};
  cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(profile, nullptr, &size);
  Bytes bytes(size);
  cmsSaveProfileToMem(profile, bytes.data(), &size);
  cmsCloseProfile(profile);
  cmsFreeToneCurve(curve);
  return bytes;
}

const std::string &photoFile() {
  static const std::string path =
      vkl::bench::madeOnce("photo-12mp-p3-orientation6.jpg", [](const std::string &out) {
        vkl::testsupport::writeFile(
            out, vkl::testsupport::jpeg({kWidth, kHeight, 3, photoPixels(kWidth, kHeight), 90,
                                         vkl::testsupport::exifWithOrientation(6), displayP3()}));
      });
  return path;
}

const Bytes &photoBytes() {
  static const Bytes bytes = [] {
    std::ifstream in(photoFile(), std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }();
  return bytes;
}

template <class Work> double secondsOf(Work &&work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Rounds of ours then the peer, after one warm-up of each; the ratio of each pair.
void alternate(benchmark::State &state, const std::function<void()> &ours,
               const std::function<void()> &peer) {
  ours();
  peer();
  std::vector<double> ratios, oursSeconds, peerSeconds;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const double a = secondsOf(ours);
      const double b = secondsOf(peer);
      oursSeconds.push_back(a);
      peerSeconds.push_back(b);
      ratios.push_back(a / b);
    }
  }
  state.counters["ours_ms"] = median(oursSeconds) * 1e3;
  state.counters["peer_ms"] = median(peerSeconds) * 1e3;
  state.counters["peer_best_ms"] = *std::min_element(peerSeconds.begin(), peerSeconds.end()) * 1e3;
  state.counters["ratio_median"] = median(ratios);
  state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
  state.counters["threads"] = 1;
  state.counters["bench_threads"] = vkl::bench::benchThreads();
}

// Upright and in sRGB straight from the decoder.
void BM_DecodeUprightVsBareLibjpeg(benchmark::State &state) {
  const Bytes &file = photoBytes();
  alternate(
      state,
      [&] { benchmark::DoNotOptimize(vkl::image::decode(file, {.upright = true}).rgba.data()); },
      [&] { benchmark::DoNotOptimize(bareDecode(file).get()); });
}

// The bound: libjpeg-turbo's loop alone, into a buffer allocated once and already faulted in, so
// the peer pays for neither its allocation nor its page faults, which ours must (a decode hands
// out a new image each time).
void BM_DecodeUprightVsWarmLibjpeg(benchmark::State &state) {
  const Bytes &file = photoBytes();
  const std::unique_ptr<std::uint8_t[]> warm = bareDecode(file);
  alternate(
      state,
      [&] { benchmark::DoNotOptimize(vkl::image::decode(file, {.upright = true}).rgba.data()); },
      [&] {
        decodeInto(file, warm.get());
        benchmark::DoNotOptimize(warm.get());
      });
}

// As the models' image readers still do it: decode, then turn with a copy.
void BM_DecodeThenOrientedVsBareLibjpeg(benchmark::State &state) {
  const Bytes &file = photoBytes();
  alternate(
      state,
      [&] {
        vkl::image::DecodedImage image = vkl::image::decode(file);
        benchmark::DoNotOptimize(
            vkl::image::oriented({image.width, image.height, 4, std::move(image.rgba)},
                                 image.orientation)
                .bytes.data());
      },
      [&] { benchmark::DoNotOptimize(bareDecode(file).get()); });
}

// The whole djpeg program (libjpeg-turbo-progs) writing the PPM to /dev/null, against the
// twenty lines above in this process: what starting a program and writing its output cost.
void BM_DjpegProcessVsBareLibjpeg(benchmark::State &state) {
  const std::optional<std::string> djpeg = vkl::bench::findOnPath("djpeg");
  if (!djpeg) {
    state.SkipWithError(
        "djpeg is not installed (libjpeg-turbo-progs; Tools/setup-bench installs it)");
    return;
  }
  const std::string &path = photoFile();
  const Bytes &file = photoBytes();
  alternate(
      state,
      [&] {
        vkl::bench::runQuietly(*djpeg, {"-outfile", "/dev/null", path});
      },
      [&] { benchmark::DoNotOptimize(bareDecode(file).get()); });
}

BENCHMARK(BM_DecodeUprightVsBareLibjpeg)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_DecodeUprightVsWarmLibjpeg)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_DecodeThenOrientedVsBareLibjpeg)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_DjpegProcessVsBareLibjpeg)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

} // namespace
