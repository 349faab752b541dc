// The flow step `readtext` on a scanned page against the `tesseract` program (Debian's
// tesseract-ocr, installed by Tools/setup-bench; skipped with a note when missing), both on the
// same PNG in the same run with the same settings: LSTM engine, English, automatic page
// segmentation (the step's), the same data folder and one thread. Each round runs ours, then
// the program, so a change in the machine's load hits both. The program's time includes its
// start and its own PNG decoding, as the step's includes ours.
//
// Then the step's own share: decoding and turning the copy stored with EXIF orientation 6,
// against the whole step on that copy and the program on the upright page.
//
//   build/bench/ReadTextBench [rounds]        (default 5)

#include "ImageCodec/Orientation.hpp"
#include "ImageFixtures/ImageFixtures.hpp"
#include "TesseractLoader/TextRecognition.hpp"
#include "VelkorCLI/Terminal/Color.hpp"
#include "VelkorCLI/Terminal/Progress.hpp"
#include "VelkorClipping/CaptionRenderer.hpp"
#include "VelkorFlows/FlowFile.hpp"
#include "VelkorFlows/FlowRun.hpp"
#include "VelkorFlows/ReadText.hpp"
#include "VelkorFlows/Steps.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Draws a page of prose in memory, stores it as two PNGs in a temporary folder and prints how long
// reading them takes. main hands one Step object to compare, first with the dictionaries and then
// without, and afterwards to decodeShare, so the warmed-up step is shared by the timed rounds.
// Step::read and runTesseract both fill a Times and return text lines, which lets compare check
// the texts as well as the times. Per-round figures are gathered in vectors and reduced to median
// and range by spread when a table is printed.
extern char **environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A4 at 300 dpi, 11-point text on 56-pixel lines.
constexpr int kWidth = 2480;
constexpr int kHeight = 3508;
constexpr int kMargin = 240;
constexpr double kLineHeight = 56;
const char *const kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Adjacent literals join into one string, so the comma is what ends a paragraph. Text added here
// also has to fit the page, or scannedPage throws.
const char *const kParagraphs[] = {
    "The committee met on the first Tuesday of the month to review the budget for the coming "
    "year. Most of the discussion concerned the library, whose roof had been leaking since the "
    "storms of the previous winter, and the cost of repairing it before the autumn rains.",
    "Several members argued that the repairs should wait until the town had received the grant "
    "it had applied for in the spring. Others pointed out that every month of delay would add to "
    "the damage, and that the books on the upper floor had already been moved twice.",
    "After a long exchange the chairman proposed a compromise: the most urgent work would begin "
    "at once, paid for from the reserve fund, while the larger project would be planned in "
    "detail and put out to tender as soon as the decision on the grant was known.",
    "The treasurer reported that the reserve fund stood at a little over forty thousand pounds, "
    "enough to cover the emergency repairs with a reasonable margin. She warned, however, that "
    "the fund would then need several years of careful saving to recover its former level.",
    "Members also heard a short report from the parks department about the new footpath along "
    "the river. The path is now open to walkers and cyclists, and the number of visitors on "
    "weekends has grown steadily since the opening ceremony in the middle of June.",
    "Finally, the committee agreed to hold an open meeting in the village hall next month, so "
    "that residents can ask questions about both projects and give their views before any "
    "contract is signed. Notices will be placed in the local paper and on the library door.",
    "The meeting closed shortly after nine in the evening. The minutes will be circulated to all "
    "members within a week, and any corrections should be sent to the secretary in writing "
    "before the next meeting, which will take place at the usual time and place.",
};

// Cuts a paragraph into lines of at most `width` characters at spaces.
std::string wrapped(const std::string &paragraph, std::size_t width) {
  // Reading by words drops the original spacing. A word longer than the width is not cut; it gets
  // a line of its own.
  std::istringstream words(paragraph);
  std::string out, line;
  for (std::string word; words >> word;) {
    // The 1 is the space before the word. At width 72, a line of 66 characters takes a 5-letter
    // word (72) but a 6-letter one (73) starts a new line.
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      out += line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  return out + line;
}

// A grey scan: a noisy, slightly uneven paper tone with dark text of several paragraphs.
vkl::image::Pixels scannedPage() {
  // One channel, so a pixel is one byte and the index is y * kWidth + x, with no padding between
  // rows.
  vkl::image::Pixels page{kWidth, kHeight, 1, {}};
  page.bytes.resize(static_cast<std::size_t>(kWidth) * kHeight);
  // A fixed seed gives the same noise in every run, which keeps the page the same from one run to
  // the next.
  std::uint32_t noise = 2024;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      noise = noise * 1664525u + 1013904223u;
      // The slope adds 0 at the top left and 9 at the bottom right (5986 * 10 / 5988), and the top
      // four noise bits add 0 to 15. Tones therefore run from 226 to at most 250 and fit a byte.
      const int tone = 226 + (x + y) * 10 / (kWidth + kHeight) + static_cast<int>(noise >> 28);
      page.bytes[static_cast<std::size_t>(y) * kWidth + x] = static_cast<std::uint8_t>(tone);
    }

  // The renderer's white glyphs give the ink's coverage; their dark outline is left out so
  // letters stay apart.
  vkl::CaptionStyle style;
  style.color = {1, 1, 1, 1};
  style.look = vkl::CaptionStyle::Look::outline;
  style.weight = 400;
  style.align = vkl::CaptionStyle::Align::left;
  // The size is given as a share of the page height: 56 / 3508, about 0.016.
  style.size = kLineHeight / kHeight;
  const vkl::CaptionFont font = vkl::CaptionFont::read(kFont, 0);
  const vkl::CaptionRenderer renderer(font, vkl::CaptionFrame(kWidth, kHeight, style), style);
  int top = kMargin;
  for (const char *paragraph : kParagraphs) {
    const auto image = renderer.image(wrapped(paragraph, 72));
    if (!image)
      throw std::runtime_error("a paragraph could not be drawn");
    const vkl::CaptionBitmap &bitmap = image->bitmap;
    // Tested before a pixel is touched, because the blend below indexes the page directly.
    // Downwards the margin is kept free; to the right the bitmap may reach the page edge, so up to
    // 2240 pixels wide.
    if (top + bitmap.height > kHeight - kMargin || kMargin + bitmap.width > kWidth)
      throw std::runtime_error("the paragraphs do not fit on the page");
    for (int y = 0; y < bitmap.height; ++y)
      for (int x = 0; x < bitmap.width; ++x) {
        const int ink = bitmap.at(x, y)[0];
        std::uint8_t &paper = page.bytes[static_cast<std::size_t>(top + y) * kWidth + kMargin + x];
        // Mixes the paper towards ink tone 40 by coverage; the 127 rounds to nearest. Coverage 0
        // leaves the paper as it was, 255 gives 40, and 128 on paper 230 gives 34457 / 255 = 135.
        paper = static_cast<std::uint8_t>((paper * (255 - ink) + 40 * ink + 127) / 255);
      }
    // Leaves one line height of bare paper between paragraphs.
    top += bitmap.height + static_cast<int>(kLineHeight);
  }
  return page;
}

// Orientation 1 means upright in EXIF, so that page is written without an EXIF block at all.
void writeGreyPNG(const fs::path &path, const vkl::image::Pixels &pixels, int orientation) {
  vkl::testsupport::PNGImage png;
  png.width = pixels.width;
  png.height = pixels.height;
  // Colour type 0 is PNG's greyscale, one sample per pixel, which matches the single channel of
  // the pages passed in.
  png.colour = 0;
  png.samples = pixels.bytes;
  if (orientation != 1)
    png.exif = vkl::testsupport::exifWithOrientation(orientation);
  const auto bytes = vkl::testsupport::png(png);
  // The stream is a temporary, so the file is flushed and closed when this statement ends. main
  // asks for the file's size and other readers open it after that.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char *>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

struct Times {
  double wall = 0; // milliseconds
  double cpu = 0;  // user and system, milliseconds
};

// Seconds and microseconds combined: 1 s and 250000 µs give 1250 ms.
double milliseconds(const timeval &time) { return time.tv_sec * 1e3 + time.tv_usec / 1e3; }

// Counts all threads of this process but not its children, so the program's runs do not leak into
// the step's CPU time.
double cpuNow() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return milliseconds(usage.ru_utime) + milliseconds(usage.ru_stime);
}

// The step as a flow runs it: through the registry, with its run context.
class Step {
public:
  // The context is made for the last step of the flow text, so readtext has to stay at the end of
  // it.
  Step()
      : run_(std::make_shared<vkl::flows::FlowRun>(
            vkl::flows::FlowFile::read("flow: 1\nsteps:\n  - type: image\n  - type: readtext\n"),
            std::nullopt, vkl::flows::FlowOptions{}, std::make_shared<vkl::flows::FlowModels>(),
            std::make_unique<vkl::Progress>(vkl::Palette{}, true))),
        context_(*run_, run_->flow().steps.back(), 2) {}

  // Parameters are built before the clocks start and the lines are unpacked after they stop.
  // Looking the step up in the registry is part of the measured time.
  std::vector<std::string> read(const std::string &path, bool fast, Times &times) {
    std::map<std::string, vkl::flows::Param> params;
    if (fast)
      params.emplace("fast", vkl::flows::Param("yes"));
    const double cpu = cpuNow();
    const auto start = Clock::now();
    const vkl::flows::StepOutputs outputs =
        vkl::flows::Steps::find("readtext")
            ->run(vkl::flows::StepRun{
                {{"image", vkl::flows::Value::image(path)}}, params, &context_});
    times.wall = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    times.cpu = cpuNow() - cpu;
    std::vector<std::string> lines;
    for (const vkl::flows::Value &line : outputs.at("lines").present())
      lines.push_back(*line.ifText());
    return lines;
  }

private:
  // Must stay declared before context_: members are initialised in this order, and context_ is
  // built from the run. Destruction goes the other way, so the context goes first.
  std::shared_ptr<vkl::flows::FlowRun> run_;
  vkl::flows::StepContext context_;
};

// Fixed places are tried in order instead of searching PATH; posix_spawn in runTesseract needs a
// path too.
std::string tesseractProgram() {
  for (const char *path : {"/usr/bin/tesseract", "/usr/local/bin/tesseract"})
    if (::access(path, X_OK) == 0)
      return path;
  return "";
}

// The program's text lines (blank ones and the page's form feed left out), or an empty list
// with a message when it fails.
std::vector<std::string> runTesseract(const std::string &program, const std::string &data,
                                      const std::string &png, const fs::path &output, bool fast,
                                      Times &times) {
  // --oem 1 picks the LSTM engine and --psm 3 automatic page segmentation; "stdout" as output name
  // sends the text to standard output.
  std::vector<std::string> arguments{program, png,     "stdout", "--tessdata-dir", data, "-l",
                                     "eng",   "--oem", "1",      "--psm",          "3"};
  if (fast)
    for (const char *setting : {"load_system_dawg=0", "load_freq_dawg=0"}) {
      arguments.emplace_back("-c");
      arguments.emplace_back(setting);
    }
  // These pointers lead into the strings of `arguments`, so they are taken after its last
  // insertion; a later one could move the strings and leave them dangling.
  std::vector<char *> argv;
  for (std::string &argument : arguments)
    argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Truncating matters because the same file serves every round: a shorter text would otherwise
  // keep the tail of the one before.
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno, which is why the message is
  // made from `started`.
  const int started = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) {
    std::printf("could not start %s: %s\n", program.c_str(), std::strerror(started));
    return {};
  }
  int status = 0;
  // wait4 reports the usage of this one child, so earlier rounds do not add up in it.
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  times.wall = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  times.cpu = milliseconds(usage.ru_utime) + milliseconds(usage.ru_stime);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::printf("%s failed on %s\n", program.c_str(), png.c_str());
    return {};
  }
  std::ifstream in(output);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    // Trimming the end turns a line holding just a form feed into an empty one, which is then
    // dropped.
    while (!line.empty() && (line.back() == ' ' || line.back() == '\f' || line.back() == '\r'))
      line.pop_back();
    if (!line.empty())
      lines.push_back(line);
  }
  return lines;
}

struct Spread {
  double median = 0, low = 0, high = 0;
};

// Takes a copy because it sorts. Needs at least one value. Five values give the third as median,
// four the mean of the second and third.
Spread spread(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {median, values.front(), values.back()};
}

void printRow(const char *name, const std::vector<double> &values, const char *unit) {
  const Spread s = spread(values);
  std::printf("  %-26s %9.3f %s   (%.3f … %.3f)\n", name, s.median, unit, s.low, s.high);
}

// Ours against the program, round by round, with the dictionaries on (the default) or off. Our
// lines of the last round.
std::vector<std::string> compare(Step &step, const std::string &program, const std::string &data,
                                 const std::string &png, const fs::path &output, bool fast,
                                 int rounds) {
  std::vector<double> ours, oursCPU, peer, peerCPU, ratio;
  bool same = true;
  std::vector<std::string> lines;
  for (int round = 0; round < rounds; ++round) {
    Times mine, theirs;
    const std::vector<std::string> ourLines = step.read(png, fast, mine);
    ours.push_back(mine.wall);
    oursCPU.push_back(mine.cpu);
    // Stored before the program's part, so the caller gets lines even when the program is absent
    // or its run ends the comparison early.
    lines = ourLines;
    if (program.empty())
      continue;
    const std::vector<std::string> theirLines =
        runTesseract(program, data, png, output, fast, theirs);
    // An empty list stops the rounds, and no table is printed for this setting.
    if (theirLines.empty())
      return lines;
    // Latches: one round with a differing line, or a different number of lines, keeps the answer
    // at NO.
    same = same && ourLines == theirLines;
    peer.push_back(theirs.wall);
    peerCPU.push_back(theirs.cpu);
    // Taken within a round, so the printed figure is the median of the ratios, not the ratio of
    // the medians. 900 ms against 1000 ms gives 0.9, the step being faster.
    ratio.push_back(mine.wall / theirs.wall);
  }
  std::printf("%s, %d rounds, %zu lines read: median (range)\n",
              fast ? "fast: dictionaries off" : "default: dictionaries on", rounds, lines.size());
  printRow("readtext", ours, "ms");
  printRow("readtext CPU", oursCPU, "ms");
  // Without the program its vectors are empty, and spread cannot take an empty one.
  if (program.empty())
    return lines;
  printRow("tesseract", peer, "ms");
  printRow("tesseract CPU", peerCPU, "ms");
  printRow("ratio readtext / tesseract", ratio, "");
  std::printf("  same lines as the program: %s\n", same ? "yes" : "NO");
  return lines;
}

// Decoding and turning the EXIF 6 copy (what the step does before Tesseract), the whole step on
// that copy, and the program on the upright page.
void decodeShare(Step &step, const std::string &program, const std::string &data,
                 const std::string &upright, const std::string &turned, const fs::path &output,
                 int rounds) {
  std::vector<double> decode, whole, peer, ofStep, ofPeer;
  for (int round = 0; round < rounds; ++round) {
    const auto start = Clock::now();
    const vkl::image::Pixels pixels = vkl::flows::ReadText::upright(turned);
    decode.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // The copy is stored on its side, 3508 by 2480, so a decode that ignored the orientation would
    // show swapped sides here. The check comes after the clock has stopped.
    if (pixels.width != kWidth || pixels.height != kHeight || pixels.channels != 1) {
      std::printf("the turned copy did not come back upright and grey\n");
      return;
    }
    Times mine;
    step.read(turned, false, mine);
    whole.push_back(mine.wall);
    // Percent of the same round: 30 ms of decoding in a step of 600 ms is 5. The step decodes
    // again itself, so the two times are separate measurements.
    ofStep.push_back(100 * decode.back() / mine.wall);
    if (program.empty())
      continue;
    Times theirs;
    // The text is tested just for being there; what counts in this table is the time.
    if (runTesseract(program, data, upright, output, false, theirs).empty())
      return;
    peer.push_back(theirs.wall);
    ofPeer.push_back(100 * decode.back() / theirs.wall);
  }
  std::printf("decoding and turning (EXIF orientation 6), %d rounds: median (range)\n", rounds);
  printRow("decode + turn", decode, "ms");
  printRow("readtext on the turned copy", whole, "ms");
  printRow("share of readtext", ofStep, "%");
  if (program.empty())
    return;
  printRow("tesseract (upright page)", peer, "ms");
  printRow("share of tesseract", ofPeer, "%");
}

} // namespace

int main(int argc, char **argv) {
  // OpenMP reads its limit once, when libgomp loads (perhaps before main): start again with
  // exactly one thread allowed, whatever the caller's environment said, for both sides.
  if (const char *limit = std::getenv("OMP_THREAD_LIMIT");
      limit == nullptr || std::strcmp(limit, "1") != 0) {
    ::setenv("OMP_THREAD_LIMIT", "1", 1);
    ::execv("/proc/self/exe", argv);
    // Reached only if execv fails, since on success it does not return. The restarted process
    // finds the limit at 1 and goes past this block, so it restarts once.
    std::perror("could not restart with OMP_THREAD_LIMIT=1");
    return 1;
  }
  // atoi gives 0 for text that is no number, and max lifts that and negative values to 1, so
  // spread has a value to work on: "abc" and "-3" both mean one round.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  // A missing requirement counts as a skip, with exit status 0, not as a failure.
  if (const auto missing = vkl::flows::ReadText::unavailable()) {
    std::printf("skipped: %s\n", missing->c_str());
    return 0;
  }
  if (!fs::exists(kFont)) {
    std::printf("skipped: the page is drawn in DejaVu Sans (fonts-dejavu-core), not installed\n");
    return 0;
  }
  const std::string data = *vkl::tesseract::englishData();
  const std::string program = tesseractProgram();

  // mkdtemp writes the chosen name over the X's, so the string must be modifiable and holds the
  // real folder name afterwards.
  std::string pattern = (fs::temp_directory_path() / "velkor-readtext-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path root = pattern;
  const vkl::image::Pixels page = scannedPage();
  const std::string upright = (root / "page.png").string();
  const std::string turned = (root / "page-exif6.png").string();
  writeGreyPNG(upright, page, 1);
  // Stored a quarter turn to the left; orientation 6 turns it back.
  writeGreyPNG(turned, vkl::image::oriented(page, 8), 6);
  const fs::path output = root / "tesseract.txt";

  std::printf("readtext on a %dx%d grey scanned page (%ju KB PNG), one thread "
              "(OMP_THREAD_LIMIT=1), LSTM, English (%s), page segmentation 3\n",
              kWidth, kHeight, static_cast<std::uintmax_t>(fs::file_size(upright) / 1024),
              data.c_str());
  if (program.empty())
    std::printf("tesseract is not installed (tesseract-ocr; Tools/setup-bench installs it): "
                "the comparison is skipped\n");
  // Failures set this instead of returning, so the temporary folder is still removed below.
  int status = 0;
  try {
    Step step;
    Times warm;
    step.read(upright, false, warm); // loads Tesseract once, outside the figures
    const auto withDictionaries = compare(step, program, data, upright, output, false, rounds);
    const auto withoutThem = compare(step, program, data, upright, output, true, rounds);
    std::size_t changed = 0;
    // Compares by position up to the longer list, and a line without a partner counts as changed:
    // 30 lines against the same 30 plus one give 1. The length tests come first so that neither
    // list is indexed past its end.
    for (std::size_t i = 0; i < std::max(withDictionaries.size(), withoutThem.size()); ++i)
      changed += i >= withDictionaries.size() || i >= withoutThem.size() ||
                 withDictionaries[i] != withoutThem[i];
    std::printf("fast reads %zu of %zu lines differently\n", changed, withDictionaries.size());
    decodeShare(step, program, data, upright, turned, output, rounds);
  } catch (const std::exception &error) {
    std::printf("failed: %s\n", error.what());
    status = 1;
  }
  fs::remove_all(root);
  return status;
}
