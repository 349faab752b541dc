#pragma once

// Scripted parts of the clip pipeline for tests: a selection model handing out fixed clips, a
// speech adapter giving fixed words, and the words and clips they share.

#include "VelkorRunners/ClipPipeline.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vkl::test {

// Hands out fixed clips and notes what it was asked.
class ScriptedSelector final : public ClipSelector {
public:
  explicit ScriptedSelector(std::vector<Clip> clips) : clips_(std::move(clips)) {}
  bool isDownloaded() override { return true; }
  void download(const RunnerProgress &progress) override { progress(1.0); }
  std::vector<Clip> clips(const std::vector<std::string> &sentences,
                          std::optional<std::int64_t> limit) override {
    asked.push_back(sentences);
    limits.push_back(limit);
    return clips_;
  }
  std::vector<std::vector<std::string>> asked;
  std::vector<std::optional<std::int64_t>> limits;

private:
  std::vector<Clip> clips_;
};

// What the scripted speech adapters of one test did.
struct SpeechLog {
  int made = 0;
  int prepared = 0;
  std::vector<std::string> transcribed;
  bool downloaded = true;
};

class ScriptedTranscriber final : public Transcriber {
public:
  ScriptedTranscriber(SpeechLog &log, std::vector<TimedWord> words)
      : log_(log), words_(std::move(words)) {}
  std::string name() const override { return "sayla"; }
  bool isDownloaded() const override { return log_.downloaded; }
  void prepare(const RunnerProgress &progress) override {
    ++log_.prepared;
    if (!log_.downloaded) {
      progress(0.5);
      progress(1.0);
      log_.downloaded = true;
    }
  }
  std::vector<TimedWord> transcribe(const std::string &path,
                                    const RunnerProgress &progress) override {
    log_.transcribed.push_back(path);
    progress(0.5);
    progress(1.0);
    return words_;
  }

private:
  SpeechLog &log_;
  std::vector<TimedWord> words_;
};

// Eight sentences "Word<i> end<i>." at i + 0.2 … i + 0.8 seconds.
inline std::vector<TimedWord> eightSentences() {
  std::vector<TimedWord> words;
  for (int i = 0; i < 8; ++i) {
    words.emplace_back((i == 0 ? "" : " ") + std::string("Word") + std::to_string(i), i + 0.2,
                       i + 0.5);
    words.emplace_back(" end" + std::to_string(i) + ".", i + 0.5, i + 0.8);
  }
  return words;
}

inline Clip clip(std::int64_t id, std::vector<std::int64_t> sentences, std::string text,
                 double score) {
  Clip c;
  c.id = id;
  c.sentenceIDs = std::move(sentences);
  c.text = std::move(text);
  c.score = score;
  return c;
}

// The model numbers its clips its own way; the picks are numbered 1, 2 … in its order.
inline std::vector<Clip> twoClips() {
  return {clip(7, {1, 2}, "Word1 end1. Word2 end2.", 0.875), clip(3, {4}, "Word4 end4.", 0.5)};
}

} // namespace vkl::test
