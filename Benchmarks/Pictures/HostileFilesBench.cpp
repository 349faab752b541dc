// Files of at most 1 MB made to cost the decoder time and memory: headers declaring far more than
// their data, and valid files that expand as far as their format lets them. Target: each decodes
// or fails within 0.5 s, with at most 64 MB of memory beyond its output. Each decode runs in a
// fresh child process (three of them per file), timed from the bytes in memory to the image,
// its peak resident memory measured beside its output's size.

#include "BenchPrograms/BenchPrograms.hpp"
#include "ImageCodec/ImageCodec.hpp"
#include "ImageFixtures/ImageFixtures.hpp"

#include <benchmark/benchmark.h>
#include <png.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using vkl::testsupport::Bytes;

void putBE(Bytes &bytes, std::size_t at, std::uint32_t value) {
  for (int k = 0; k < 4; ++k)
    bytes[at + k] = static_cast<std::uint8_t>(value >> (24 - 8 * k));
}

std::uint32_t crc32(const std::uint8_t *data, std::size_t size) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k)
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xFFFFFFFFu;
}

Bytes pngClaimingHuge() {
  Bytes file = vkl::testsupport::png({1, 1, PNG_COLOR_TYPE_RGB, 8, {1, 2, 3}});
  putBE(file, 16, 16384);
  putBE(file, 20, 16384);
  putBE(file, 29, crc32(file.data() + 12, 17));
  return file;
}

// A valid 1-bit PNG of 16384 × 16384, nearly all one colour: about 32 KB.
Bytes pngOneBitHuge() {
  vkl::testsupport::PNGImage image{16384, 16384, PNG_COLOR_TYPE_GRAY, 1};
  image.samples.assign(std::size_t{16384} * 16384 / 8, 0);
  for (std::size_t i = 0; i < image.samples.size(); i += 9973)
    image.samples[i] = 0x5A;
  return vkl::testsupport::png(image);
}

// A GIF of 16000 × 10000 whose frame of the same size is all index 0: LZW at its best.
Bytes gifHugeFrame() {
  return vkl::testsupport::gif({16000,
                                10000,
                                0,
                                0,
                                16000,
                                10000,
                                false,
                                Bytes(std::size_t{16000} * 10000, 0),
                                {0, 0, 0, 255, 255, 255}});
}

// A GIF of 2048 × 2048 (the most background allowed without coded pixels) with a 1 × 1 frame.
Bytes gifTinyFrame() {
  return vkl::testsupport::gif({2048, 2048, 5, 5, 1, 1, false, {1}, {0, 0, 0, 255, 255, 255}});
}

Bytes gifClaimingHugeCut() {
  Bytes file = vkl::testsupport::gif(2, 1, {0, 1}, {0, 0, 0, 255, 0, 0});
  const std::size_t frame = 13 + 256 * 3;
  for (std::size_t at : {std::size_t{6}, frame + 5}) {
    file[at] = 0x80, file[at + 1] = 0x3E;     // 16000
    file[at + 2] = 0x10, file[at + 3] = 0x27; // 10000
  }
  file.resize(frame + 13);
  return file;
}

// Deflate TIFF of 16384 × 16384 grey, all zero: deflate's 1032:1 at work.
Bytes tiffHuge() {
  return vkl::testsupport::tiff(
      {16384, 16384, 1, 8, 1, {}, false, 8, 512, 0, Bytes(std::size_t{16384} * 16384, 0)});
}

// A flat grey baseline JPEG of 9000 × 9000: six bits a block with libjpeg's standard tables,
// just under 1 MB.
Bytes jpegHugeFlat() {
  return vkl::testsupport::jpeg({9000, 9000, 1, Bytes(std::size_t{9000} * 9000, 128), 50});
}

Bytes jpegProgressiveClaimingHuge() {
  vkl::testsupport::JPEGImage image{8, 8, 3, Bytes(192, 100), 90};
  image.progressive = true;
  Bytes file = vkl::testsupport::jpeg(image);
  for (std::size_t at = 2; at + 9 < file.size(); ++at)
    if (file[at] == 0xFF && file[at + 1] == 0xC2) {
      file[at + 5] = 0x3E, file[at + 6] = 0x80; // 16000
      file[at + 7] = 0x3E, file[at + 8] = 0x80;
      break;
    }
  return file;
}

Bytes bmpRunLengths(int side) {
  vkl::testsupport::BMPImage image{side, side, 8, 1, 40};
  image.palette = {1, 2, 3};
  image.pixels = {0x01, 0x00, 0x00, 0x01}; // one pixel, then the end of the bitmap
  return vkl::testsupport::bmp(image);
}

struct Hostile {
  const char *name;
  Bytes (*make)();
};

const Hostile kFiles[] = {
    {"png-claims-16384-squared", pngClaimingHuge},
    {"png-1-bit-16384-squared", pngOneBitHuge},
    {"gif-cut-claims-160-mp", gifClaimingHugeCut},
    {"gif-160-mp-frame", gifHugeFrame},
    {"gif-1-pixel-on-4-mp", gifTinyFrame},
    {"tiff-deflate-16384-squared", tiffHuge},
    {"jpeg-flat-9000-squared", jpegHugeFlat},
    {"jpeg-progressive-claims-256-mp", jpegProgressiveClaimingHuge},
    {"bmp-rle-16384-squared", [] { return bmpRunLengths(16384); }},
    {"bmp-rle-2048-squared", [] { return bmpRunLengths(2048); }},
};

Bytes fileOf(const Hostile &hostile) {
  const std::string path = vkl::bench::madeOnce(
      std::string("hostile-") + hostile.name + ".bin",
      [&](const std::string &out) { vkl::testsupport::writeFile(out, hostile.make()); });
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Run {
  double seconds;
  double beyondMiB; // peak resident memory beyond the output and the process before the decode
  double outputMiB;
  bool refused;
};

// One decode in a child process of its own; its figures come back through a pipe.
Run runInChild(const Bytes &file, bool keepGrey) {
  int pipeEnds[2];
  if (::pipe(pipeEnds) != 0)
    std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeEnds[0]);
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    Run run{};
    const auto start = std::chrono::steady_clock::now();
    try {
      const vkl::image::DecodedImage image = vkl::image::decode(file, {.keepGrey = keepGrey});
      run.outputMiB = static_cast<double>(image.rgba.size()) / (1 << 20);
    } catch (const vkl::image::ImageCodecError &) {
      run.refused = true;
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    run.beyondMiB = static_cast<double>(after.ru_maxrss - before.ru_maxrss) / 1024 - run.outputMiB;
    if (::write(pipeEnds[1], &run, sizeof run) != sizeof run)
      ::_exit(1);
    ::_exit(0);
  }
  ::close(pipeEnds[1]);
  Run run{};
  const bool read = ::read(pipeEnds[0], &run, sizeof run) == sizeof run;
  ::close(pipeEnds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!read)
    std::abort();
  return run;
}

void BM_HostileFile(benchmark::State &state, const Hostile *hostile, bool keepGrey) {
  const Bytes file = fileOf(*hostile);
  // The formats module mapped once in the parent, as a long-running program has it.
  try {
    vkl::image::decode(vkl::testsupport::png({1, 1, PNG_COLOR_TYPE_GRAY, 8, {0}}));
  } catch (...) {
  }
  std::vector<Run> runs;
  for (auto _ : state)
    for (int process = 0; process < 3; ++process)
      runs.push_back(runInChild(file, keepGrey));
  std::vector<double> seconds;
  double beyond = 0;
  for (const Run &run : runs) {
    seconds.push_back(run.seconds);
    beyond = std::max(beyond, run.beyondMiB);
  }
  std::sort(seconds.begin(), seconds.end());
  state.counters["file_KiB"] = static_cast<double>(file.size()) / 1024;
  state.counters["seconds_median"] = seconds[seconds.size() / 2];
  state.counters["seconds_max"] = seconds.back();
  state.counters["beyond_output_MiB_max"] = beyond;
  state.counters["output_MiB"] = runs.front().outputMiB;
  state.counters["refused"] = runs.front().refused ? 1 : 0;
  state.counters["within_target"] =
      seconds.back() <= 0.5 && beyond <= 64 && file.size() <= (1u << 20) ? 1 : 0;
}

int registerAll() {
  for (const Hostile &hostile : kFiles) {
    benchmark::RegisterBenchmark((std::string("BM_HostileFile/") + hostile.name).c_str(),
                                 BM_HostileFile, &hostile, false)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark("BM_HostileFile/png-1-bit-16384-squared-kept-grey", BM_HostileFile,
                               &kFiles[1], true)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  return 0;
}
const int registered = registerAll();

} // namespace
