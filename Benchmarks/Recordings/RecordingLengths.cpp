// Every audio verb and the worker over recordings of 1, 10, 60 and 180 minutes, as a podcaster
// would run them: speech-like sentences from espeak-ng with pauses (sox) over a faint noise,
// 44.1 kHz stereo MP3 and M4A (ffmpeg), the tiny models from a local hub. Each run is one
// whole process timed by /usr/bin/time -v (wall time and peak RSS); the table ends with each
// verb's growth from 10 to 180 minutes: the exponent of time over length and the memory added
// per audio hour.
//
//   taskset -c 2,3 build/bench/RecordingLengths [minutes ...]
//
// VKL_LENGTH_VERBS (comma-separated, e.g. "dorvik,hesko") and VKL_LENGTH_CONTAINERS ("mp3,m4a")
// narrow the runs. Recordings are made once into the build's bench-data folder.

#include "BenchPrograms/BenchPrograms.hpp"
#include "LocalHub/LocalHub.hpp"
#include "ModelWriter/ModelWriter.hpp"
#include "RecordingModels/RecordingModels.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace vkl;

// What the samples of one audio hour take at 16 kHz mono in 32-bit floats.
constexpr double kSampleMBPerHour = 3600.0 * 16000 * 4 / 1e6;

const char *const kSentences[] = {
    "Welcome back to the show. Today we talk about gardens in the city.",
    "Thanks for having me. I started with three pots on a balcony.",
    "What grew best in the first year, would you say?",
    "Tomatoes, without a doubt. And basil, lots of basil.",
    "Our listeners often ask about the soil and the water.",
    "Good soil matters more than anything else, honestly.",
    "Let us take a short break and come back with questions.",
    "So, one question from the mail: what about winter?",
};
const char *const kVoices[] = {"en+m3", "en+f3"};

std::vector<std::string> listFrom(const char *variable, std::vector<std::string> fallback) {
  const char *value = std::getenv(variable);
  if (value == nullptr || *value == '\0')
    return fallback;
  std::vector<std::string> items;
  std::stringstream text(value);
  for (std::string item; std::getline(text, item, ',');)
    if (!item.empty())
      items.push_back(item);
  return items;
}

void run(const std::vector<std::string> &args) {
  const std::optional<std::string> program = bench::findOnPath(args.front());
  if (!program || !bench::runQuietly(*program, {args.begin() + 1, args.end()}))
    throw std::runtime_error("failed: " + args.front() + " " + args.back());
}

// Nearly two minutes of two voices taking turns, a pause after each sentence.
std::string conversation() {
  return bench::madeOnce("talk-base.wav", [](const std::string &path) {
    const fs::path folder = fs::path(path).parent_path() / "talk-parts";
    fs::create_directories(folder);
    std::vector<std::string> parts = {"sox"};
    int n = 0;
    for (int round = 0; round < 3; ++round)
      for (const char *sentence : kSentences) {
        const std::string part = (folder / (std::to_string(n) + ".wav")).string();
        const std::string voice = kVoices[n % 2];
        run({"espeak-ng", "-v", voice, "-s", std::to_string(150 + 10 * (round % 3)), "-w", part,
             sentence});
        const std::string padded = (folder / (std::to_string(n) + "p.wav")).string();
        run({"sox", part, padded, "pad", "0", n % 3 == 0 ? "1.2" : "0.5"});
        parts.push_back(padded);
        ++n;
      }
    parts.push_back(path);
    run(parts);
  });
}

// The conversation looped to `minutes`, over pink noise, 44.1 kHz stereo.
std::string recording(int minutes, const std::string &container) {
  const std::string base = conversation();
  return bench::madeOnce(
      "talk-" + std::to_string(minutes) + "min." + container, [&](const std::string &path) {
        run({"ffmpeg",
             "-nostdin",
             "-loglevel",
             "error",
             "-y",
             "-stream_loop",
             "-1",
             "-i",
             base,
             "-f",
             "lavfi",
             "-i",
             "anoisesrc=color=pink:amplitude=0.004:sample_rate=44100",
             "-filter_complex",
             "[0:a]aresample=44100[s];[s][1:a]amix=inputs=2:duration=first:normalize=0,"
             "pan=stereo|c0=c0|c1=c0",
             "-t",
             std::to_string(minutes * 60),
             "-ar",
             "44100",
             "-ac",
             "2",
             "-c:a",
             container == "mp3" ? "libmp3lame" : "aac",
             "-b:a",
             "128k",
             path});
      });
}

struct Measure {
  double seconds = 0;
  double peakMB = 0;
  int status = -1;
  std::string heard; // what the verb reported, in a few words
};

// A few words of a verb's JSON answer, to see that it heard the talk.
std::string heard(const std::string &verb, const std::string &out) {
  // The worker answers one line per request; the verbs print one document.
  const nlohmann::json doc =
      nlohmann::json::parse(verb == "worker" ? out.substr(0, out.find('\n')) : out, nullptr, false);
  if (doc.is_discarded())
    return "(no JSON)";
  const auto count = [&](const nlohmann::json &d, const char *key) {
    return d.contains(key) ? std::to_string(d[key].size()) + " " + key : std::string("-");
  };
  if (verb == "dorvik")
    return std::to_string(doc.value("speakerCount", -1)) + " speakers, " + count(doc, "turns");
  if (verb == "hesko")
    return count(doc, "fillers");
  if (verb == "tonkel")
    return doc.value("language", std::string("no language"));
  if (verb == "sayla")
    return count(doc, "words");
  if (verb == "snippa")
    return count(doc, "clips");
  if (verb == "worker")
    return doc.contains("result") ? count(doc["result"], "words") : doc.dump().substr(0, 60);
  return doc.value("output", std::string("-")).empty() ? "-" : "written";
}

// One process under /usr/bin/time -v; `input` is fed to its standard input when given.
Measure timed(const std::vector<std::string> &command, const fs::path &scratch,
              const std::map<std::string, std::string> &environment,
              const std::optional<std::string> &input = std::nullopt) {
  const fs::path report = scratch / "time.txt";
  const fs::path in = scratch / "stdin.txt";
  std::ofstream(in) << input.value_or("");
  std::string line = "env";
  for (const auto &[name, value] : environment)
    line += " '" + name + "=" + value + "'";
  line += " /usr/bin/time -v -o '" + report.string() + "'";
  for (const std::string &arg : command)
    line += " '" + arg + "'";
  line += " < '" + in.string() + "' > '" + (scratch / "out.txt").string() + "' 2> '" +
          (scratch / "err.txt").string() + "'";
  const int status = std::system(line.c_str());
  Measure m;
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::stringstream out;
  out << std::ifstream(scratch / "out.txt").rdbuf();
  m.heard = heard(command.size() > 1 ? command[1] : "worker", out.str());
  std::ifstream text(report);
  for (std::string row; std::getline(text, row);) {
    if (row.find("Maximum resident set size") != std::string::npos)
      m.peakMB = std::stod(row.substr(row.rfind(':') + 1)) / 1000.0;
    if (row.find("Elapsed (wall clock)") != std::string::npos) {
      // h:mm:ss or m:ss.ss
      const std::string clock = row.substr(row.find(": ", row.find("(h:mm:ss")) + 2);
      double total = 0;
      std::stringstream parts(clock);
      for (std::string part; std::getline(parts, part, ':');)
        total = total * 60 + std::stod(part);
      m.seconds = total;
    }
  }
  return m;
}

} // namespace

int main(int argc, char **argv) {
  std::vector<int> minutes;
  for (int i = 1; i < argc; ++i)
    minutes.push_back(std::atoi(argv[i]));
  if (minutes.empty())
    minutes = {1, 10, 60, 180};
  const std::vector<std::string> verbs = listFrom(
      "VKL_LENGTH_VERBS", {"dorvik", "hesko", "tonkel", "sayla", "sonvel", "snippa", "worker"});
  const std::vector<std::string> containers = listFrom("VKL_LENGTH_CONTAINERS", {"mp3", "m4a"});
  for (const char *tool : {"espeak-ng", "sox", "ffmpeg"})
    if (!bench::findOnPath(tool)) {
      std::cerr << tool << " is not installed (Tools/setup-bench)\n";
      return 2;
    }

  const modelwriter::ScratchFolder scratch;
  const fs::path root = scratch.path();
  fs::create_directories(root / "hub");
  test::LocalHub hub((root / "hub").string());
  testsupport::serveRecordingModels(root, hub);
  const std::map<std::string, std::string> environment = {
      {"XDG_CACHE_HOME", (root / "cache").string()},
      {"VANTIRO_VELKOR_CACHE", (root / "worker-cache").string()},
      {"VKL_TEST_HUB_BASE", hub.url()},
      {"NO_COLOR", "1"}};
  const std::string bin = std::string(VKL_BINARY_DIR) + "/test-bin/";
  // Sonvel writes its sound beside the input, and never over a file that is there.
  const auto removeEnhanced = [](const std::string &file) {
    const fs::path input(file);
    for (const auto &entry : fs::directory_iterator(input.parent_path()))
      if (entry.path().filename().string().rfind(input.stem().string() + "_sonvel", 0) == 0)
        fs::remove(entry.path());
  };

  const auto command = [&](const std::string &verb, const std::string &file) {
    if (verb == "worker")
      return std::vector<std::string>{bin + "velkor-worker"};
    std::vector<std::string> args = {bin + "velkor", verb, file, "--json"};
    if (verb == "snippa")
      args.push_back("--select-only");
    return args;
  };
  const auto request = [](const std::string &verb, const std::string &file) {
    if (verb != "worker")
      return std::optional<std::string>{};
    return std::optional<std::string>{"{\"id\":\"1\",\"request\":{\"operation\":\"transcribe\","
                                      "\"source\":\"" +
                                      file + "\"}}\n"};
  };

  std::cout << "load average: " << bench::loadAverage() << "\n";
  std::cout << "cores: " << bench::benchThreads() << "\n\n";
  // The first run of each verb downloads its model: not timed.
  const std::string first = recording(1, containers.front());
  for (const std::string &verb : verbs) {
    timed(command(verb, first), root, environment, request(verb, first));
    removeEnhanced(first);
  }

  std::map<std::string, std::map<int, Measure>> table;
  std::printf("%-8s %-4s %5s %10s %10s %4s  %s\n", "verb", "file", "min", "wall s", "peak MB",
              "exit", "heard");
  for (const std::string &container : containers)
    for (int length : minutes) {
      const std::string file = recording(length, container);
      for (const std::string &verb : verbs) {
        const Measure m = timed(command(verb, file), root, environment, request(verb, file));
        removeEnhanced(file);
        table[verb + " " + container][length] = m;
        std::printf("%-8s %-4s %5d %10.1f %10.0f %4d  %s\n", verb.c_str(), container.c_str(),
                    length, m.seconds, m.peakMB, m.status, m.heard.c_str());
        std::fflush(stdout);
      }
    }
  std::printf("\n%-14s %12s %16s %14s\n", "verb file", "time exp.", "MB per audio h",
              "samples MB/h");
  for (const auto &[name, rows] : table) {
    if (!rows.count(10) || !rows.count(180))
      continue;
    const Measure &low = rows.at(10);
    const Measure &high = rows.at(180);
    std::printf("%-14s %12.2f %16.0f %14.0f\n", name.c_str(),
                std::log(high.seconds / low.seconds) / std::log(18.0),
                (high.peakMB - low.peakMB) / (170.0 / 60.0), kSampleMBPerHour);
  }
  std::cout << "load average: " << bench::loadAverage() << "\n";
  return 0;
}
