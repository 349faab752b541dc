#pragma once

#include "VelkorCLI/Execution/ModelRunner.hpp"
#include "VelkorClipping/Caption.hpp"
#include "VelkorClipping/CaptionFont.hpp"
#include "VelkorClipping/CaptionFrame.hpp"
#include "VelkorClipping/CaptionStyle.hpp"
#include "VelkorMedia/MediaCutter.hpp"
#include "VelkorRunners/ClipReport.hpp"
#include "VelkorRunners/SaylaTranscriber.hpp"

#include "Transcript/Clip.hpp"
#include "Transcript/TimeRange.hpp"
#include "Transcript/TimedWord.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vkl {

class Snippa;

// What the pipeline asks of the clip-selection model; `Snippa` in the program, a script in
// tests. One object serves every run of its owner, so the model loads at most once.
class ClipSelector {
public:
  virtual ~ClipSelector() = default;
  virtual bool isDownloaded() = 0;
  virtual void download(const RunnerProgress &progress) = 0;
  // The clips of the sentence texts, their sentence ids positions from 0 in `sentences`.
  virtual std::vector<Clip> clips(const std::vector<std::string> &sentences,
                                  std::optional<std::int64_t> limit) = 0;
};

// The selection model of this build over a `Snippa` object.
class SnippaSelector final : public ClipSelector {
public:
  // Over the default model cache, on the CPU and the neural engine.
  SnippaSelector();
  explicit SnippaSelector(std::shared_ptr<Snippa> model);
  bool isDownloaded() override;
  void download(const RunnerProgress &progress) override;
  std::vector<Clip> clips(const std::vector<std::string> &sentences,
                          std::optional<std::int64_t> limit) override;

private:
  std::shared_ptr<Snippa> model_;
};

// What a clip with burned captions is cut from: the cues on the clip's own time line, their look
// and the font they are drawn with.
struct ClipBurn {
  std::vector<Caption> cues;
  CaptionStyle style;
  CaptionFont font;
};

// Cuts `ranges` of `source` into `output` with the captions drawn into the picture of `frame`,
// as `existing` says (ExistingOutput), and gives the path written. Throws the burn-in's errors.
using ClipBurner = std::function<std::string(
    const std::string &source, const std::vector<TimeRange> &ranges, const ClipBurn &captions,
    const CaptionFrame &frame, const std::string &output, ExistingOutput existing)>;

// Progress reports of a clip run, in the order a run gives them.
struct ClipPhase {
  struct Downloading {
    std::string model;
    double fraction = 0;
    bool operator==(const Downloading &) const = default;
  };
  struct Loading {
    std::string model;
    bool operator==(const Loading &) const = default;
  };
  struct Transcribing {
    double fraction = 0;
    bool operator==(const Transcribing &) const = default;
  };
  struct Cutting {
    std::int64_t done = 0;
    std::int64_t of = 0;
    bool operator==(const Cutting &) const = default;
  };
  struct Selecting {
    bool operator==(const Selecting &) const = default;
  };
  using Phase = std::variant<Downloading, Loading, Transcribing, Cutting, Selecting>;
  Phase value;
  bool operator==(const ClipPhase &) const = default;
};

// The engine behind clip cutting: one recording's sentences (from a transcript file, given words
// or the speech model), the selection model's picks, one media file per pick and its captions.
// Prints nothing; its progress goes to a callback and everything else into the report.
class ClipPipeline {
public:
  struct Request {
    std::string media;
    std::optional<std::string> transcript;
    std::optional<std::int64_t> count;
    std::optional<std::string> outputDirectory;
    bool selectOnly = false;
    bool force = false;
    std::optional<std::vector<TimedWord>> words; // used only without a transcript file
    CaptionMode captions = CaptionMode::off;
    CaptionStyle style;
  };
  // Called on the pipeline's thread; returns before the run goes on.
  using ProgressHandler = std::function<void(const ClipPhase &)>;
  // A new speech adapter for one run.
  using TranscriberMaker = std::function<std::unique_ptr<Transcriber>()>;
  // Seconds on a steady clock.
  using Clock = std::function<double()>;

  // The parts a run uses besides the media cutter; absent ones take the program's own (a new
  // `SaylaTranscriber` per run, the built-in burn-in, the steady clock).
  struct Parts {
    TranscriberMaker transcriber;
    ClipBurner burner;
    Clock clock;
  };

  // Over the selection model of this build in the default model cache.
  ClipPipeline();
  explicit ClipPipeline(std::shared_ptr<ClipSelector> clips, Parts parts = {});

  ClipSelector &clips() const { return *clips_; }

  // One run, step by step: probe, audio check, caption mode, font, sentences, selection, picks,
  // cutting and captions. Throws RunError for no audio, fewer than three sentences and an output
  // that is the input; every other part's error passes on unchanged. Files written before a
  // failure stay.
  ClipReport run(const Request &request, const ProgressHandler &progress) const;

  // The built-in burner: the frame-by-frame compositor.
  static std::string burnCaptions(const std::string &source, const std::vector<TimeRange> &ranges,
                                  const ClipBurn &captions, const CaptionFrame &frame,
                                  const std::string &output, ExistingOutput existing);

private:
  std::shared_ptr<ClipSelector> clips_;
  Parts parts_;
};

} // namespace vkl
