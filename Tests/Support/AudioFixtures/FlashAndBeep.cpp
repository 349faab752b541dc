/*
 * Makes a test video with ffmpeg whose flashes and beeps come from one list of start times, and
 * measures where they begin in a finished file. The writer gates a generated picture and tone with
 * the same time expression; the readers look for the step from dark to bright, or from quiet to
 * loud. The writer and the flash reader use recordingTools() directly, so the caller must first
 * know that the tools are present.
 */
#include "AudioFixtures/FlashAndBeep.hpp"

#include "AudioFixtures/Media.hpp"

#include <cmath>
#include <sstream>

namespace vkl::testsupport {
namespace {

std::string secondsText(double value) {
  std::ostringstream text;
  text.precision(17);
  text << value;
  return text.str();
}

// An ffmpeg `enable` expression that holds during every flash, `shift` seconds earlier.
std::string during(double shift) {
  std::string expression;
  for (const double at : kFlashTimes) {
    if (!expression.empty())
      expression += "+";
    // `between` includes both ends, so the millisecond taken off keeps the next frame dark: 2.0 to
    // 2.039 lights the frame at 2.0 but not the one at 2.04.
    expression += "between(t," + secondsText(at - shift) + "," +
                  secondsText(at - shift + kFlashSeconds - 0.001) + ")";
  }
  return expression;
}

} // namespace

ToolRun writeFlashAndBeep(const std::string &path, double soundDelay,
                          const std::vector<std::string> &videoOptions,
                          const std::string &pictureFilter) {
  const std::string picture = "color=c=black:s=64x36:r=" + std::to_string(kFlashFramesPerSecond) +
                              ":d=" + secondsText(kFlashSourceSeconds) +
                              ",drawbox=c=white:t=fill:enable='" + during(0) + "'" + pictureFilter;
  // `volume=0` mutes the tone wherever no flash is due. With a delay of 0.5 the tone opens at 1.5
  // of its own time, which `-itsoffset` moves to 2.0, and lasts 5.5 seconds so that it still ends
  // at 6.
  const std::string sound =
      "sine=f=1000:r=48000:d=" + secondsText(kFlashSourceSeconds - soundDelay) +
      ",volume=0:enable='not(" + during(soundDelay) + ")'";
  std::vector<std::string> arguments = {
      "-v",    "error", "-nostdin", "-y",         "-f",
      "lavfi", "-i",    picture,    "-itsoffset", secondsText(soundDelay),
      "-f",    "lavfi", "-i",       sound,        "-c:a",
      "aac"};
  arguments.insert(arguments.end(), videoOptions.begin(), videoOptions.end());
  arguments.push_back(path);
  return runTool(recordingTools()->ffmpeg, arguments);
}

std::vector<double> flashTimes(const std::string &path) {
  const ToolRun probe = runTool(
      recordingTools()->ffprobe,
      {"-v", "error", "-f", "lavfi", "-i", "movie=" + path + ",signalstats", "-show_entries",
       "frame=pts_time:frame_tags=lavfi.signalstats.YAVG", "-of", "csv=p=0"});
  std::vector<double> times;
  bool lit = false;
  std::istringstream lines(probe.out);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t comma = line.find(',');
    if (comma == std::string::npos)
      continue;
    const bool bright = std::stod(line.substr(comma + 1)) > 128;
    // Only the first bright frame of a run counts; a file that opens bright gives a flash at its
    // first frame.
    if (bright && !lit)
      times.push_back(std::stod(line.substr(0, comma)));
    lit = bright;
  }
  return times;
}

std::vector<double> beepTimes(const std::string &path) {
  const fixtures::DecodedSound sound = fixtures::decodeSound(path);
  std::vector<double> times;
  const auto quiet = static_cast<std::size_t>(0.1 * sound.sampleRate);
  std::size_t last = 0;
  bool heard = false;
  for (std::size_t i = 0; i < sound.samples.size(); ++i) {
    if (std::fabs(sound.samples[i]) < 0.05f)
      continue;
    // A wave passes through zero many times within a beep, so only a gap of over 0.1 seconds (4800
    // samples at 48 kHz) starts a new one.
    if (!heard || i - last > quiet)
      times.push_back(static_cast<double>(i) / sound.sampleRate);
    heard = true;
    last = i;
  }
  return times;
}

} // namespace vkl::testsupport
