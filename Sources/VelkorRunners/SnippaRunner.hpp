#pragma once

#include "VelkorClipping/CaptionStyle.hpp"
#include "VelkorRunners/ClipPipeline.hpp"
#include "VelkorRunners/RegisteredRunner.hpp"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vkl {

// `snippa`: cuts the moments worth keeping out of one recording through the clip pipeline and
// prints them for a person, or emits the pipeline's report under --json. One per process, from
// the registry: its pipeline holds the selection model, which loads once.
class SnippaRunner final : public RegisteredRunner<> {
public:
  // Seconds on a steady clock; the closing note's time is measured with it.
  using Clock = std::function<double()>;

  // The selection model of the default model cache.
  SnippaRunner();
  explicit SnippaRunner(ClipPipeline pipeline, Clock clock = {});

  std::string id() const override { return "snippa"; }
  // The caption mode, the style and, when burning, the font: before any download.
  void validate(const RunArguments &arguments) const override { captions(arguments); }
  // The selection model only; the pipeline fetches the speech model when it has to transcribe.
  bool isDownloaded() const override { return pipeline_.clips().isDownloaded(); }
  void download(const RunnerProgress &progress) const override {
    pipeline_.clips().download(progress);
  }
  void run(const std::string &input, const RunArguments &arguments,
           const Output &out) const override;

  // The caption mode ("captions", any case, default off) and the style of the caption options;
  // the font is resolved (and dropped) only when burning. Throws RunError "captions is burn,
  // srt, or off, not <text>." and the style's and the font's errors.
  static std::pair<CaptionMode, CaptionStyle> captions(const RunArguments &arguments);

  // The progress line of one phase: its fraction (absent: indeterminate) and label; cuts are
  // called "captioning" when burning, else "cutting".
  static std::pair<std::optional<double>, std::string> progressLine(const ClipPhase &phase,
                                                                    CaptionMode mode);

private:
  ClipPipeline pipeline_;
  Clock clock_;
};

} // namespace vkl
