#include "VelkorCLI/Terminal/Progress.hpp"

#include "VelkorCLI/Terminal/TextLayout.hpp"

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <sys/ioctl.h>
#include <unistd.h>

namespace vkl {

const std::string Loader::frames[8] = {"+",      "\u271A", "\u2731", "\u2732",
                                       "\u2217", "\u2732", "\u2731", "\u271A"};

int Loader::frameIndex(double t) {
  double x = t / turnSeconds;
  double fraction = x - std::floor(x);
  if (fraction < 0)
    fraction += 1;
  int index = static_cast<int>(fraction * 8) % 8;
  return index < 0 ? index + 8 : index;
}

std::string Loader::frame(double t, const Palette &palette) {
  return palette.paint(Color::sage, frames[frameIndex(t)]);
}

struct Progress::State {
  std::mutex lock; // guards label and fraction
  std::string label;
  std::optional<double> fraction;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  bool tickerStarted = false;
  bool finished = false;
};

namespace {

void writeAll(int fd, const std::string &bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n <= 0)
      return; // fire and forget: a failed write never ends the command
    written += static_cast<size_t>(n);
  }
}

// The width of the terminal on stderr, or 0 when it cannot be read.
int stderrColumns() {
  winsize size{};
  return ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

// The glyph, the two spaces after it and the closing space.
constexpr int kFrameFixedColumns = 4;

// The label cut to what fits before the last column, where the terminal would wrap.
std::string fittedLabel(const std::string &label, const std::string &percentage, int columns) {
  if (columns <= 0)
    return label;
  const int room = columns - 1 - kFrameFixedColumns - displayWidth(percentage);
  if (displayWidth(label) <= room)
    return label;
  std::string cut;
  for (int width = room; width >= 1 && cut.empty(); --width) {
    std::string candidate = truncate(label, width);
    if (displayWidth(candidate) <= room)
      cut = std::move(candidate);
  }
  return cut;
}

} // namespace

std::string Progress::frameOf(State &state, const Palette &palette,
                              std::optional<double> elapsedSeconds, int columns) {
  std::string label;
  std::optional<double> fraction;
  double elapsed = 0;
  {
    std::lock_guard guard(state.lock);
    label = state.label;
    fraction = state.fraction;
    elapsed = elapsedSeconds
                  ? *elapsedSeconds
                  : std::chrono::duration<double>(std::chrono::steady_clock::now() - state.started)
                        .count();
  }
  std::string percentage;
  if (fraction) {
    long long percent = 0;
    if (*fraction >= 1)
      percent = 100;
    else if (std::isfinite(*fraction))
      percent = std::llround(std::max(*fraction, 0.0) * 100);
    percentage = "  " + std::to_string(percent) + "%";
  }
  return "\r\x1b[2K" + Loader::frame(elapsed, palette) + "  " +
         palette.paint(palette.dim(), fittedLabel(label, percentage, columns) + percentage) + " ";
}

Progress::Progress(const Palette &palette, bool quiet)
    : Progress(palette, quiet, !quiet && isatty(STDERR_FILENO) == 1) {}

Progress::Progress(const Palette &palette, bool quiet, bool live)
    : palette_(palette), live_(live && !quiet), state_(std::make_shared<State>()) {}

Progress::~Progress() {
  // Released without finish: stop drawing and leave the line as it is.
  std::jthread ticker;
  {
    std::lock_guard guard(state_->lock);
    ticker = std::move(ticker_);
  }
}

std::string Progress::frameText(double elapsed) const {
  return frameOf(*state_, palette_, elapsed);
}

std::string Progress::frameText(double elapsed, int columns) const {
  return frameOf(*state_, palette_, elapsed, columns);
}

void Progress::update(std::optional<double> fraction, const std::string &label) {
  {
    std::lock_guard guard(state_->lock);
    state_->label = label;
    state_->fraction = fraction;
    if (!live_ || state_->tickerStarted || state_->finished)
      return;
    // Decided under the lock, so at most one ticker ever runs for one line.
    state_->tickerStarted = true;
  }
  // The first frame at once, then one every interval.
  writeAll(STDERR_FILENO, frameOf(*state_, palette_, std::nullopt, stderrColumns()));
  std::weak_ptr<State> weak = state_;
  const Palette palette = palette_;
  std::jthread ticker([weak, palette](std::stop_token stop) {
    std::mutex sleepLock;
    std::condition_variable_any sleeper;
    for (;;) {
      {
        std::unique_lock hold(sleepLock);
        sleeper.wait_for(hold, stop, redrawInterval, [] { return false; });
      }
      if (stop.stop_requested())
        return;
      auto state = weak.lock();
      if (!state)
        return;
      writeAll(STDERR_FILENO, frameOf(*state, palette, std::nullopt, stderrColumns()));
    }
  });
  std::lock_guard guard(state_->lock);
  if (!state_->finished)
    ticker_ = std::move(ticker);
}

void Progress::finish() {
  std::jthread ticker;
  {
    std::lock_guard guard(state_->lock);
    state_->finished = true;
    ticker = std::move(ticker_);
  }
  ticker = {}; // joined outside the lock: the ticker takes it to draw
  if (live_)
    writeAll(STDERR_FILENO, "\r\x1b[2K");
}

} // namespace vkl
