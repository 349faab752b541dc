/*
 * Runs two audio analyses for the command line: one ranks the languages heard in a file, the other
 * lists its filler sounds with their times. Each run checks the file, decodes it at one fixed
 * rate, hands the samples to a Model and copies the result into a Document, which is then either
 * emitted as JSON or printed as text lines. The two adapters put the real engines behind the Model
 * interfaces, so a runner can also be built on another Model.
 */
#include "VelkorRunners/AudioRunners.hpp"

#include "AudioIO/AudioIO.hpp"
#include "Tonkel/Tonkel.hpp"
#include "Tonkel/TonkelError.hpp"
#include "VelkorCLI/Execution/Runners.hpp"
#include "VelkorCLI/Output/Output.hpp"
#include "VelkorCLI/RunError.hpp"
#include "VelkorCLI/Terminal/Color.hpp"
#include "VelkorCLI/Terminal/FirstLoad.hpp"
#include "VelkorCLI/Terminal/Format.hpp"
#include "VelkorCLI/Terminal/Progress.hpp"
#include "VelkorRunners/RunnerFormat.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>

namespace vkl {
namespace {

using runners::requireFile;
using runners::twoDecimals;

// Used both to decode and to tell the model the rate, so the two cannot drift apart. It is a whole
// number, so the cast to int for Hesko loses nothing.
constexpr double kRate = 16000;

class StoredTonkel final : public TonkelRunner::Model {
public:
  bool isDownloaded() override { return tonkel_.isDownloaded(); }
  void download(const RunnerProgress &progress) override { tonkel_.download(progress); }
  tonkel::Detection identify(const std::vector<float> &samples, double sampleRate,
                             std::int64_t windows) override {
    return tonkel_.identify(samples, sampleRate, windows);
  }

private:
  Tonkel tonkel_{std::nullopt};
};

// Forwards to one Hesko that it owns. The interface has no options parameter, so analyze fills in
// the default Options here; quality and compute units are likewise fixed where the member is
// built.
class StoredHesko final : public HeskoRunner::Model {
public:
  bool isDownloaded() override { return hesko_.isDownloaded(); }
  void download(const RunnerProgress &progress) override { hesko_.download(progress); }
  Hesko::Result analyze(const std::vector<float> &samples, int sampleRate,
                        const std::function<void(double)> &progress) override {
    return hesko_.analyze(samples, sampleRate, Hesko::Options{}, progress);
  }

private:
  Hesko hesko_{std::nullopt, Hesko::defaultQuality, ComputeUnits::cpuAndNeuralEngine};
};

} // namespace

TonkelRunner::TonkelRunner() : TonkelRunner(realModel()) {}
TonkelRunner::TonkelRunner(std::shared_ptr<Model> model) : ModelBackedRunner(std::move(model)) {}

std::shared_ptr<TonkelRunner::Model> TonkelRunner::realModel() {
  return std::make_shared<StoredTonkel>();
}

// Turns an empty decode into an error, so that run does not pass an empty vector to identify.
std::vector<float> TonkelRunner::samples(const std::string &path) {
  std::vector<float> samples = AudioIO::decode(path, kRate);
  if (samples.empty())
    throw TonkelError::invalidAudio(path + " decoded to no audio");
  return samples;
}

void TonkelRunner::run(const std::string &input, const RunArguments &arguments,
                       const Output &out) const {
  requireFile(input);
  const Palette palette = Palette::resolve(out.noColor, out.json);
  // Declared outside the block so that it outlives the progress display, which is finished and
  // destroyed before any result is written.
  tonkel::Detection detection;
  {
    Progress progress(palette, out.quiet);
    progress.update(std::nullopt, "reading audio");
    const std::vector<float> samples = TonkelRunner::samples(input);
    progress.update(std::nullopt, "analyzing");
    detection = model().identify(samples, kRate, 3);
    progress.finish();
  }
  // Text and JSON alike: a negative count keeps nothing.
  const std::int64_t top = std::max<std::int64_t>(arguments.integer("top").value_or(defaultTop), 0);
  Document document;
  document.input = input;
  document.language = detection.language();
  document.confidence = detection.confidence();
  // A candidate must pass both tests, and the index counts dropped ones too: with a top of 3 and a
  // third candidate below keptProbability, two are kept and the fourth does not move up. Language
  // and confidence come straight from the detection, whatever top is.
  for (std::size_t i = 0; i < detection.candidates.size() && static_cast<std::int64_t>(i) < top;
       ++i)
    if (detection.candidates[i].probability >= keptProbability)
      document.candidates.push_back(
          {detection.candidates[i].language, detection.candidates[i].probability});
  if (out.json) {
    out.emit(document);
    return;
  }
  const Color muted = palette.dim();
  // Also guards the candidates[0] below, since the filter above can leave the list empty. JSON
  // output has already returned by then and shows an empty list instead.
  if (document.candidates.empty()) {
    out.line(palette.paint(muted, "no speech to listen to"));
    return;
  }
  // The first kept candidate is the headline and the rest follow dimmed, in the order the model
  // gave them; nothing is sorted here.
  out.line(palette.bold(document.candidates[0].language) + "  " +
           palette.paint(muted, twoDecimals(document.candidates[0].probability)));
  for (std::size_t i = 1; i < document.candidates.size(); ++i)
    out.line(palette.paint(muted, document.candidates[i].language + "  " +
                                      twoDecimals(document.candidates[i].probability)));
}

HeskoRunner::HeskoRunner() : HeskoRunner(realModel()) {}
HeskoRunner::HeskoRunner(std::shared_ptr<Model> model) : ModelBackedRunner(std::move(model)) {}

std::shared_ptr<HeskoRunner::Model> HeskoRunner::realModel() {
  return std::make_shared<StoredHesko>();
}

void HeskoRunner::run(const std::string &input, const RunArguments &, const Output &out) const {
  requireFile(input);
  const Palette palette = Palette::resolve(out.noColor, out.json);
  Hesko::Result result;
  {
    Progress progress(palette, out.quiet);
    progress.update(std::nullopt, "reading audio");
    const std::vector<float> samples = AudioIO::decode(input, kRate);
    // Throwing inside the block destroys the progress display during unwinding, before the error
    // reaches the caller.
    if (samples.empty())
      throw runners::noAudioIn(input);
    // This label stands until the model's first progress call replaces it with a fraction and
    // "analyzing".
    progress.update(std::nullopt, FirstLoad::label("hesko"));
    // The callback holds a reference to the block's local progress, so a Model must not call it
    // after analyze has returned.
    result = model().analyze(samples, static_cast<int>(kRate),
                             [&](double fraction) { progress.update(fraction, "analyzing"); });
    progress.finish();
  }
  // Skipped when decoding or analysis throws, so only a completed analysis is remembered.
  FirstLoad::remember("hesko");
  Document document;
  document.input = input;
  document.durationSec = result.audioDuration;
  for (const Hesko::Detection &detection : result.fillers) {
    // The duration is derived here: a filler from 1.25 to 1.75 lasts 0.5 seconds. The type starts
    // unset and is filled in only when the model named one; without it the text line says "filler"
    // and the JSON has no type key.
    Filler filler{detection.start, detection.end, detection.end - detection.start, std::nullopt,
                  detection.confidence};
    if (detection.type)
      filler.type = std::string(Hesko::rawValue(*detection.type));
    document.fillers.push_back(filler);
  }
  if (out.json) {
    out.emit(document);
    return;
  }
  for (const Filler &filler : document.fillers)
    out.line(palette.paint(Color::darkTeal, Format::stamp(filler.start)) + "  " +
             filler.type.value_or("filler") + "  " +
             palette.paint(palette.dim(), Format::elapsed(filler.durationSec)));
  // Gives "No fillers", "1 filler" or "2 fillers"; the closing note is written even when no filler
  // line came before it.
  const std::size_t count = document.fillers.size();
  const std::string counted = count == 0   ? "No fillers"
                              : count == 1 ? "1 filler"
                                           : std::to_string(count) + " fillers";
  out.note(counted + " in " + Format::spoken(result.audioDuration) + " of audio.");
}

// The JSON library finds these overloads by argument-dependent lookup, so they must stay in the
// namespace of the runners. Converting a document's vector calls the overload for its elements.
void to_json(nlohmann::json &json, const TonkelRunner::Candidate &candidate) {
  json = {{"language", candidate.language}, {"probability", candidate.probability}};
}

void to_json(nlohmann::json &json, const TonkelRunner::Document &document) {
  json = {{"input", document.input},
          {"confidence", document.confidence},
          {"candidates", document.candidates}};
  // An unknown language leaves the key out rather than writing null, so readers must test for its
  // presence.
  if (document.language)
    json["language"] = *document.language;
}

void to_json(nlohmann::json &json, const HeskoRunner::Filler &filler) {
  json = {{"start", filler.start},
          {"end", filler.end},
          {"durationSec", filler.durationSec},
          {"confidence", filler.confidence}};
  if (filler.type)
    json["type"] = *filler.type;
}

void to_json(nlohmann::json &json, const HeskoRunner::Document &document) {
  json = {{"input", document.input},
          {"durationSec", document.durationSec},
          {"fillers", document.fillers}};
}

} // namespace vkl
