#pragma once

#include "VelkorCLI/Execution/ModelRunner.hpp"

#include "ModelStore/ModelStore.hpp"
#include "PlatformSupport/OnceComputation.hpp"
#include "Sayla/Sayla.hpp"
#include "Transcript/TimedWord.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vkl {

// The speech adapter as its users see it: the sayla runner, the clip pipeline and the flows.
class Transcriber {
public:
  virtual ~Transcriber() = default;
  // The model id users put in their progress labels.
  virtual std::string name() const = 0;
  // Whether the model's files are complete in the cache; loads nothing, downloads nothing.
  virtual bool isDownloaded() const = 0;
  // Makes the model ready, downloading it first when missing; `progress` gets fractions 0…1.
  virtual void prepare(const RunnerProgress &progress) = 0;
  // The timed words of one recording or video.
  virtual std::vector<TimedWord> transcribe(const std::string &path,
                                            const RunnerProgress &progress) = 0;
};

// Recognition with sayla: holds the speech model once made, for the adapter's life, and reads
// the sound out of a video before recognition. Its one piece of state sits behind one lock that
// is never held across a download or a recognition. Thread-safe.
class SaylaTranscriber final : public Transcriber {
public:
  struct Transcription {
    std::string text;             // as the model gives it
    std::vector<TimedWord> words; // every word after the first with one leading space
    double duration = 0;          // seconds of sound the model read
    double processingTime = 0;    // seconds the recognition took
    bool operator==(const Transcription &) const = default;
  };

  // What the adapter asks of a made speech model; `Sayla` in the program, a script in tests.
  class Model {
  public:
    virtual ~Model() = default;
    virtual Sayla::Result transcribe(const std::string &path,
                                     const Sayla::ProgressCallback &progress) = 0;
  };
  // Where the model comes from: whether its files are in the cache, and how one is made
  // (downloading first when missing, with the download's reports).
  struct Source {
    std::function<bool()> isDownloaded;
    std::function<std::shared_ptr<Model>(const DownloadProgressCallback &)> make;
  };

  // The speech model of this build in the default model cache.
  SaylaTranscriber();
  explicit SaylaTranscriber(Source source);

  std::string name() const override { return "sayla"; }
  bool isDownloaded() const override;
  // Returns at once when a model is held; else makes one, passing each download report on as
  // its fraction. Concurrent calls share one making; a failure is passed on unchanged and
  // forgotten, so the next call tries again.
  void prepare(const RunnerProgress &progress) override;
  // The words of `transcription`.
  std::vector<TimedWord> transcribe(const std::string &path,
                                    const RunnerProgress &progress) override;

  // Prepares when no model is held, then recognises the sound of `path` (a temporary sound file
  // for a video, removed however recognition ends), passing the model's fractions on. Throws
  // RunError "sayla did not load", "no speech found in <file name of path>" and the errors of
  // `audioOnly`, the model and its making, unchanged.
  Transcription transcription(const std::string &path, const RunnerProgress &progress);

private:
  // The model's words as TimedWords: a space before every word after the first, no word ending
  // before it starts.
  static std::vector<TimedWord> spaced(const std::vector<sayla::Word> &words);
  std::shared_ptr<Model> model(const RunnerProgress &progress);

  Source source_;
  OnceComputation<std::shared_ptr<Model>> model_;
};

} // namespace vkl
