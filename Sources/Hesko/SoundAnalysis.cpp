/*
 * Runs sound classifiers over a stream of audio in fixed windows that may overlap, and reports
 * ranked labels for each window. SoundClassifierModel loads an interface file and a program from
 * one folder and turns a window into one probability per label. AudioStreamAnalyzer expects its
 * requests first, then audio in order through analyze, then completeAnalysis. All streams read one
 * buffer of received samples, but each keeps its own next window, so requests may differ in rate
 * and overlap. A failed classification ends only its own stream and is reported to that stream's
 * observer.
 */
#include "Hesko/SoundAnalysis.hpp"

#include "AudioIO/Resample.hpp"
#include "MLRuntime/MLRuntime.hpp"
#include "MLRuntime/ModelCompiler.hpp"
#include "JSON/JSONFields.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numeric>
#include <sstream>

namespace vkl::sound {

std::shared_ptr<const SoundClassifierModel>
SoundClassifierModel::load(const std::filesystem::path &folder, std::shared_ptr<const void> owner) {
  std::ifstream in(folder / mlrt::classifierFileName, std::ios::binary);
  if (!in)
    throw SoundAnalysisError("no classifier interface in " + folder.string());
  std::stringstream text;
  text << in.rdbuf();
  std::shared_ptr<SoundClassifierModel> result(new SoundClassifierModel());
  try {
    const nlohmann::json info = nlohmann::json::parse(text.str());
    result->inputName_ = json::stringField(info, "inputName");
    result->outputName_ = json::stringField(info, "probabilitiesName");
    result->windowSamples_ = json::integerField(info, "windowSamples");
    result->sampleRate_ = json::numberField(info, "sampleRate");
    result->labels_ = json::stringArrayField(info, "classLabels");
  } catch (const nlohmann::json::exception &error) {
    throw SoundAnalysisError("malformed classifier interface: " + std::string(error.what()));
  }
  // Later steps rely on these limits: the rate is a divisor, and a short recording is padded to a
  // buffer of the window's size.
  if (result->windowSamples_ < 1 || result->windowSamples_ > (std::int64_t{1} << 28) ||
      !std::isfinite(result->sampleRate_) || result->sampleRate_ <= 0 || result->labels_.empty())
    throw SoundAnalysisError("the classifier interface gives no usable window, rate or labels");
  result->model_ = mlrt::Model::load(folder);
  const auto *input = result->model_->modelDescription().input(result->inputName_);
  const auto *output = result->model_->modelDescription().output(result->outputName_);
  // probabilities builds its input as one dimension of windowSamples_ values, so a program
  // declaring another shape is refused here instead of at the first window.
  if (!input || !output ||
      input->multiArrayConstraint.shape != std::vector<std::int64_t>{result->windowSamples_})
    throw SoundAnalysisError("the classifier program does not match its interface");
  // The owner is only held, so whatever it keeps alive lasts as long as the model.
  result->owner_ = std::move(owner);
  return result;
}

std::vector<float> SoundClassifierModel::probabilities(std::span<const float> window) const {
  mlrt::FeatureDictionary inputs;
  inputs.emplace(inputName_, mlrt::MultiArray::fromFloats(window, {windowSamples_}));
  const mlrt::FeatureDictionary outputs = model_->prediction(inputs);
  const auto found = outputs.find(outputName_);
  if (found == outputs.end())
    throw SoundAnalysisError("the classifier gave no probabilities");
  std::vector<float> values = found->second.floatValues();
  // The ranking uses positions in these values to look up labels, so both lengths must agree.
  if (values.size() != labels_.size())
    throw SoundAnalysisError("the classifier gave " + std::to_string(values.size()) +
                             " probabilities for " + std::to_string(labels_.size()) + " labels");
  return values;
}

ClassifySoundRequest::ClassifySoundRequest(std::shared_ptr<const SoundClassifierModel> model)
    : model_(std::move(model)) {
  if (!model_)
    throw SoundAnalysisError("a classification request needs a model");
}

void ClassifySoundRequest::setOverlapFactor(double factor) {
  // Written as a negation so that NaN is refused too.
  if (!(factor >= 0.0 && factor < 1.0))
    throw SoundAnalysisError("the overlap factor must lie in [0, 1)");
  overlapFactor_ = factor;
}

// A window of 16000 with an overlap of 0.5 moves on by 8000 samples. A window of 3 with an overlap
// of 0.9 rounds down to 0 and is raised to 1, since a hop of 0 would keep classifyReady on the
// same window forever.
std::int64_t ClassifySoundRequest::hopSamples() const {
  const double hop =
      std::floor(static_cast<double>(model_->windowSamples()) * (1.0 - overlapFactor_));
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(hop));
}

// The progress of one request. windows tells the final pass whether anything was delivered, and
// failed, once set, makes every later pass skip the stream.
struct AudioStreamAnalyzer::Stream {
  std::shared_ptr<const ClassifySoundRequest> request;
  std::shared_ptr<ResultsObserver> observer;
  std::int64_t nextStart = 0; // at the model's rate
  std::int64_t windows = 0;
  bool failed = false;
};

AudioStreamAnalyzer::AudioStreamAnalyzer(double sampleRate) : sampleRate_(sampleRate) {
  if (!std::isfinite(sampleRate) || sampleRate <= 0)
    throw SoundAnalysisError("a stream needs a sample rate above 0");
}

AudioStreamAnalyzer::~AudioStreamAnalyzer() = default;

void AudioStreamAnalyzer::add(std::shared_ptr<const ClassifySoundRequest> request,
                              std::shared_ptr<ResultsObserver> observer) {
  if (!request || !observer)
    throw SoundAnalysisError("a request needs an observer");
  if (started_)
    throw SoundAnalysisError("requests are added before the analysis begins");
  auto stream = std::make_unique<Stream>();
  stream->request = std::move(request);
  stream->observer = std::move(observer);
  streams_.push_back(std::move(stream));
}

void AudioStreamAnalyzer::analyze(std::span<const float> samples, std::int64_t framePosition) {
  if (completed_)
    throw SoundAnalysisError("the analysis is complete");
  // After blocks of 1000 and 500 samples, the next block must come with position 1500.
  if (framePosition != static_cast<std::int64_t>(received_.size()))
    throw SoundAnalysisError("audio must arrive in order without gaps");
  started_ = true;
  received_.insert(received_.end(), samples.begin(), samples.end());
  for (auto &stream : streams_)
    classifyReady(*stream, false);
}

void AudioStreamAnalyzer::completeAnalysis() {
  if (completed_)
    return;
  started_ = true;
  for (auto &stream : streams_) {
    classifyReady(*stream, true);
    // A stream that failed also gets this call, after its didFail.
    stream->observer->didComplete(*stream->request);
  }
  completed_ = true;
}

void AudioStreamAnalyzer::classifyReady(Stream &stream, bool final) {
  if (stream.failed)
    return;
  const SoundClassifierModel &model = stream.request->model();
  const double rate = model.sampleRate();
  const std::int64_t window = model.windowSamples();
  try {
    // The whole stream at the model's rate; a resampled sample is settled once the input sample
    // after it has arrived.
    std::vector<float> converted;
    std::span<const float> audio = received_;
    std::int64_t settled = static_cast<std::int64_t>(received_.size());
    if (rate != sampleRate_) {
      // Converting the whole buffer each time keeps window starts valid between calls and avoids a
      // seam where two blocks meet. converted is declared outside this branch because audio only
      // points into it.
      converted = Resample::linear(received_, sampleRate_, rate);
      audio = converted;
      settled = static_cast<std::int64_t>(converted.size());
      // From 48000 to 16000 Hz the step is 3. With 10 samples received the limit is 9 / 3 = 3, so
      // outputs at input positions 0, 3 and 6 are settled, while the one at position 9 waits for
      // more audio.
      if (!final && received_.size() >= 2) {
        const double step = sampleRate_ / rate;
        const double limit = std::ceil(static_cast<double>(received_.size() - 1) / step);
        settled = std::min<std::int64_t>(settled, static_cast<std::int64_t>(limit));
      } else if (!final) {
        settled = 0;
      }
    }
    const auto deliver = [&](std::int64_t start, std::span<const float> samples) {
      const std::vector<float> p = model.probabilities(samples);
      std::vector<std::size_t> order(p.size());
      std::iota(order.begin(), order.end(), std::size_t{0});
      // Sorts positions instead of values so that each probability can still find its label; equal
      // probabilities stay in label order.
      std::stable_sort(order.begin(), order.end(),
                       [&](std::size_t a, std::size_t b) { return p[a] > p[b]; });
      ClassificationResult result;
      // The second value is the window's length in seconds, not its end.
      result.timeRange = {static_cast<double>(start) / rate, static_cast<double>(window) / rate};
      for (std::size_t k : order)
        result.classifications.push_back({model.labels()[k], static_cast<double>(p[k])});
      ++stream.windows;
      stream.observer->didProduce(*stream.request, result);
    };
    while (stream.nextStart + window <= settled) {
      deliver(stream.nextStart, audio.subspan(static_cast<std::size_t>(stream.nextStart),
                                              static_cast<std::size_t>(window)));
      stream.nextStart += stream.request->hopSamples();
    }
    // A recording shorter than one window still gives one result, padded with zeros. Once a full
    // window has been delivered, a shorter tail is left unclassified.
    if (final && stream.windows == 0 && !audio.empty()) {
      std::vector<float> padded(audio.begin(), audio.end());
      padded.resize(static_cast<std::size_t>(window), 0.0f);
      deliver(0, padded);
    }
  } catch (...) {
    // An exception thrown by the observer's didProduce also lands here and ends the stream.
    stream.failed = true;
    stream.observer->didFail(*stream.request, std::current_exception());
  }
}

} // namespace vkl::sound
