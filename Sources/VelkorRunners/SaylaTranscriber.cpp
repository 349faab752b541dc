/*
 * Recognises the speech of a recording and returns its timed words. The speech model is made
 * through the source on first need and shared by later calls; prepare only triggers that, while
 * transcription also extracts the sound, runs the model and spaces the words. The default source
 * wraps Sayla behind the Model interface.
 */
#include "VelkorRunners/SaylaTranscriber.hpp"

#include "VelkorCLI/RunError.hpp"
#include "VelkorMedia/AudioOnly.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

namespace vkl {
namespace {

class StoredSayla final : public SaylaTranscriber::Model {
public:
  explicit StoredSayla(const DownloadProgressCallback &progress)
      : sayla_(std::nullopt, std::nullopt, progress) {}
  Sayla::Result transcribe(const std::string &path,
                           const Sayla::ProgressCallback &progress) override {
    return sayla_.transcribe(path, {}, progress);
  }

private:
  Sayla sayla_;
};

} // namespace

SaylaTranscriber::SaylaTranscriber()
    : SaylaTranscriber(
          Source{[] { return Sayla::isDownloaded(); },
                 [](const DownloadProgressCallback &progress) -> std::shared_ptr<Model> {
                   return std::make_shared<StoredSayla>(progress);
                 }}) {}

SaylaTranscriber::SaylaTranscriber(Source source) : source_(std::move(source)) {}

bool SaylaTranscriber::isDownloaded() const { return source_.isDownloaded(); }

std::shared_ptr<SaylaTranscriber::Model> SaylaTranscriber::model(const RunnerProgress &progress) {
  return model_.get([&]() -> std::shared_ptr<Model> {
    std::shared_ptr<Model> made = source_.make([&](const DownloadProgress &report) {
      if (progress)
        progress(report.fraction());
    });
    // Thrown inside the computation, so a null model counts as a failed making and is not held.
    if (!made)
      throw RunError("sayla did not load");
    return made;
  });
}

void SaylaTranscriber::prepare(const RunnerProgress &progress) { model(progress); }

std::vector<TimedWord> SaylaTranscriber::transcribe(const std::string &path,
                                                    const RunnerProgress &progress) {
  return transcription(path, progress).words;
}

SaylaTranscriber::Transcription SaylaTranscriber::transcription(const std::string &path,
                                                                const RunnerProgress &progress) {
  // Download fractions are dropped here, so the caller's progress carries those of the recognition
  // only. The local pointer shares ownership of the model while it works.
  const std::shared_ptr<Model> speech = model([](double) {});
  // Declared outside the block, so the result outlives the sound file.
  Sayla::Result result;
  {
    // The sound made for one recognition goes however it ends.
    const SoundFile sound = audioOnly(path);
    result = speech->transcribe(sound.path(), [&](const Sayla::Progress &report) {
      if (progress)
        progress(report.fractionCompleted);
    });
  }
  if (result.words.empty())
    throw RunError("no speech found in " + std::filesystem::path(path).filename().string());
  return {result.text, spaced(result.words), result.duration, result.processingTime};
}

std::vector<TimedWord> SaylaTranscriber::spaced(const std::vector<sayla::Word> &words) {
  std::vector<TimedWord> result;
  result.reserve(words.size());
  // "Hi" and "there" become "Hi" and " there", so joining the words gives running text. A word
  // from 2.0 to 1.8 ends at 2.0, which keeps durations from being negative.
  for (const sayla::Word &word : words)
    result.emplace_back((result.empty() ? "" : " ") + word.text, word.start,
                        std::max(word.start, word.end));
  return result;
}

} // namespace vkl
