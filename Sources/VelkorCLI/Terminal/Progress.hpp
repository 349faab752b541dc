#pragma once

#include "VelkorCLI/Terminal/Color.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace vkl {

// The spinner of the progress line.
struct Loader {
  // The eight glyphs, a pulse that grows and shrinks; one turn takes 2.2 seconds.
  static const std::string frames[8];
  static constexpr double turnSeconds = 2.2;
  // The glyph for an elapsed time in seconds, painted in sage.
  static std::string frame(double elapsedSeconds, const Palette &palette);
  // The index of that glyph in `frames`.
  static int frameIndex(double elapsedSeconds);
};

// One line on stderr with a spinner, a label and a percentage, redrawn every 80 ms by one
// background thread, only while stderr is a terminal and --quiet is off.
class Progress {
public:
  Progress(const Palette &palette, bool quiet);
  // Whether the line is drawn: stderr is a terminal and --quiet is off.
  Progress(const Palette &palette, bool quiet, bool live);
  ~Progress();
  Progress(const Progress &) = delete;
  Progress &operator=(const Progress &) = delete;

  // Stores the fraction (0…1, absent while unknown) and label; starts the redraw thread on the
  // first call while live. Any thread; never throws.
  void update(std::optional<double> fraction, const std::string &label);
  // Stops the redraw thread and erases the line when live. May be called more than once.
  void finish();

  bool live() const { return live_; }
  // The bytes of one frame at an elapsed time (what the redraw thread writes).
  std::string frameText(double elapsedSeconds) const;
  // The same frame on a terminal of `columns` columns (0: unknown): a label too long for the
  // line is shortened, since a line that wraps cannot be erased and every redraw would leave
  // a row behind.
  std::string frameText(double elapsedSeconds, int columns) const;

  static constexpr std::chrono::milliseconds redrawInterval{80};

private:
  struct State;
  static std::string frameOf(State &state, const Palette &palette,
                             std::optional<double> elapsedSeconds = std::nullopt, int columns = 0);
  Palette palette_;
  bool live_;
  std::shared_ptr<State> state_;
  std::jthread ticker_;
};

} // namespace vkl
