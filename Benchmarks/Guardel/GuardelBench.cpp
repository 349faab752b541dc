// A 12-megapixel JPEG with an ICC profile and orientation 6: the codec's decode (colour
// conversion and orientation included) against a bare libjpeg-turbo decode of the same file, and
// the eight `accurate` crops against Pillow doing the same crops and resizes.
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

void BM_CodecDecodeUpright(benchmark::State &state) {
  for (auto _ : state) {
    vkl::image::DecodedImage image = vkl::image::decode(photo());
    vkl::image::Pixels upright = vkl::image::oriented(
        {image.width, image.height, 4, std::move(image.rgba)}, image.orientation);
    benchmark::DoNotOptimize(upright.bytes.data());
  }
}
BENCHMARK(BM_CodecDecodeUpright)->Unit(benchmark::kMillisecond);

void BM_BareLibjpegDecode(benchmark::State &state) {
  for (auto _ : state) {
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
}
BENCHMARK(BM_BareLibjpegDecode)->Unit(benchmark::kMillisecond);

const vkl::guardel::ImagePixels &pixels() {
  static const vkl::guardel::ImagePixels upright = vkl::guardel::ImagePixels::data(photo());
  return upright;
}

void BM_AccurateCrops(benchmark::State &state) {
  pixels();
  for (auto _ : state)
    benchmark::DoNotOptimize(
        vkl::guardel::Preprocess::crops(pixels(), vkl::guardel::Quality::accurate));
}
BENCHMARK(BM_AccurateCrops)->Unit(benchmark::kMillisecond);

// Pillow's crop, bilinear resize and mirror of the same eight windows; the script times only
// that work and prints the seconds it took.
void BM_PillowAccurateCrops(benchmark::State &state) {
  if (std::system("/usr/bin/python3 -c 'import PIL' >/dev/null 2>&1") != 0) {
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
  const std::string script = "import time; from PIL import Image; im = Image.frombytes('RGB', (" +
                             std::to_string(pixels().width()) + ", " +
                             std::to_string(pixels().height()) + "), open('" + raw +
                             "', 'rb').read()); t = time.perf_counter(); "
                             "[(c, c.transpose(Image.FLIP_LEFT_RIGHT)) for c in "
                             "(im.crop(b).resize((384, 384), Image.BILINEAR) for b in [" +
                             boxes + "])]; print(time.perf_counter() - t)";
  for (auto _ : state) {
    FILE *pipe = ::popen(("/usr/bin/python3 -c \"" + script + "\"").c_str(), "r");
    double seconds = 0;
    if (!pipe || std::fscanf(pipe, "%lf", &seconds) != 1) {
      if (pipe)
        ::pclose(pipe);
      state.SkipWithError("the Pillow script failed");
      break;
    }
    ::pclose(pipe);
    state.SetIterationTime(seconds);
  }
  std::remove(raw.c_str());
}
BENCHMARK(BM_PillowAccurateCrops)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
