/*
 * Replaces the model behind LumekRunner with settable fields, so a test decides how a download
 * ends and what each analysis returns.
 */
#pragma once

#include "VelkorRunners/LumekRunner.hpp"

#include <functional>
#include <stdexcept>
#include <string>

namespace vkl {

// Answers from a script; counts what it was asked.
class ScriptedLumekModel final : public LumekRunner::Model {
public:
  bool downloaded = true;
  std::string downloadFailure;
  int analyses = 0;
  // Must be set before analyze is called; an empty std::function throws std::bad_function_call.
  std::function<lumek::Analysis(const lumek::ImagePixels &, const lumek::Options &)> answer;

  bool isDownloaded() override { return downloaded; }
  void download(const RunnerProgress &progress) override {
    // A scripted failure throws before progress is reported or downloaded changes.
    if (!downloadFailure.empty())
      throw std::runtime_error(downloadFailure);
    progress(1.0);
    downloaded = true;
  }
  lumek::Analysis analyze(const lumek::ImagePixels &pixels,
                          const lumek::Options &options) override {
    ++analyses;
    return answer(pixels, options);
  }
};

} // namespace vkl
