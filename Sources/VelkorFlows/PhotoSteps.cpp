/*
 * Runs the photo steps. Each run function takes a StepRun, finds the path of its photo or photos,
 * and returns its results as named outputs; `runFor` picks the function by type name and hands
 * readtext to ReadText. The lumek and duplicates steps both get their analyses through
 * `PhotoSteps::reading`, so within one run's FlowModels they share the model and the readings
 * already made. A wrong input or a threshold out of range ends the step with a StepError.
 */
#include "VelkorFlows/PhotoSteps.hpp"

#include "Guardel/Moderation.hpp"
#include "Lumek/Lumek.hpp"
#include "VelkorFlows/FlowRun.hpp"
#include "VelkorFlows/LumekFields.hpp"
#include "VelkorFlows/ReadText.hpp"
#include "VelkorRunners/ImageAndMediaRunners.hpp"
#include "VelkorRunners/Pictures.hpp"

#include <cmath>
#include <memory>
#include <optional>
#include <set>

namespace vkl::flows {

namespace {

// A run made without a context fails here with a StepError instead of dereferencing null.
StepContext &contextOf(const StepRun &run) {
  if (run.context == nullptr)
    throw StepError("the step has no run context.");
  return *run.context;
}

StepOutputs runLumek(const StepRun &run) {
  const std::string path = PhotoSteps::photo(run);
  contextOf(run).progress("analyzing", std::nullopt);
  const LumekReading reading{PhotoSteps::reading(path, run), path};
  StepOutputs outputs;
  // A field that has no value for this reading adds no output, so the result can hold fewer names
  // than there are fields.
  for (const LumekFields::Field &field : LumekFields::all())
    if (std::optional<Value> value = field.value(reading))
      outputs.insert_or_assign(field.name, std::move(*value));
  return outputs;
}

StepOutputs runGuardel(const StepRun &run) {
  const std::string path = PhotoSteps::photo(run);
  StepContext &context = contextOf(run);
  const auto model = context.run().models().model<GuardelRunner::Model>(
      "guardel", [] { return GuardelRunner::realModel(); });
  double threshold = guardel::Options::defaultThreshold;
  // A setting without a number reading, such as null or "high", keeps the default threshold
  // instead of failing.
  if (const auto found = run.params.find("threshold"); found != run.params.end())
    if (const std::optional<double> number = found->second.number())
      threshold = *number;
  // Written as a negated range so that NaN, which a text setting "nan" reads as, is rejected too;
  // `threshold < 0 || threshold > 1` would let it through.
  if (!(threshold >= 0 && threshold <= 1))
    throw StepError("threshold must be between 0 and 1.");
  context.progress("analyzing", std::nullopt);
  const guardel::ImagePixels pixels = GuardelRunner::pixels(path);
  const guardel::Moderation moderation = model->analyze(
      pixels, guardel::Options(threshold, guardel::Policy::standard, guardel::Quality::accurate));
  return {{"safe", Value::boolean(!moderation.isNSFW)},
          {"score", Value::number(moderation.score)},
          {"image", Value::image(path)}};
}

StepOutputs runDuplicates(const StepRun &run) {
  std::vector<std::string> paths;
  // Values that are not images are dropped here, so the indexes used from now on count positions
  // in `paths`, not in the input.
  if (const auto found = run.inputs.find("photos"); found != run.inputs.end())
    for (const Value &item : found->second.present())
      if (item.which() == Value::Case::image)
        paths.push_back(*item.ifPath());
  const std::size_t count = paths.size();
  std::vector<lumek::Analysis> analyses;
  // The fraction counts finished photos: with four it reports 0, 0.25, 0.5 and 0.75. With no
  // photos the context is never asked for.
  for (std::size_t i = 0; i < count; ++i) {
    contextOf(run).progress("analyzing " + std::to_string(i + 1) + " of " + std::to_string(count),
                            static_cast<double>(i) / static_cast<double>(count));
    analyses.push_back(PhotoSteps::reading(paths[i], run));
  }
  // Capture dates only help when every photo has one.
  std::optional<std::vector<std::optional<double>>> dates;
  if (count > 0) {
    std::vector<std::optional<double>> all;
    bool complete = true;
    for (const std::string &path : paths) {
      all.push_back(Pictures::captureDate(path));
      complete = complete && all.back().has_value();
    }
    if (complete)
      dates = std::move(all);
  }
  const std::vector<std::vector<std::int64_t>> groups =
      count > 0 ? Lumek::duplicates(analyses, dates) : std::vector<std::vector<std::int64_t>>{};
  std::set<std::int64_t> others;
  std::vector<Value::Item> groupValues;
  // The first member of a group is the one to keep. A group {0, 2, 5} puts 2 and 5 in `others`,
  // while 0 stays out of it.
  for (const std::vector<std::int64_t> &group : groups) {
    std::vector<Value::Item> members;
    for (std::size_t k = 0; k < group.size(); ++k) {
      const auto index = static_cast<std::size_t>(group[k]);
      // The cast turns a negative index into a huge one, so this one test skips indexes off either
      // end.
      if (index >= count)
        continue;
      members.emplace_back(Value::image(paths[index]));
      if (k > 0)
        others.insert(group[k]);
    }
    groupValues.emplace_back(Value::list(std::move(members)));
  }
  std::vector<Value::Item> keep;
  std::vector<Value::Item> rest;
  // Walking the photos rather than the groups keeps both lists in input order, and a photo in no
  // group lands in `keep`.
  for (std::size_t i = 0; i < count; ++i)
    (others.contains(static_cast<std::int64_t>(i)) ? rest : keep)
        .emplace_back(Value::image(paths[i]));
  return {{"keep", Value::list(std::move(keep))},
          {"others", Value::list(std::move(rest))},
          {"groups", Value::list(std::move(groupValues))}};
}

} // namespace

StepFunction PhotoSteps::runFor(std::string_view type) {
  if (type == "lumek")
    return runLumek;
  if (type == "guardel")
    return runGuardel;
  if (type == "duplicates")
    return runDuplicates;
  if (type == "readtext")
    return ReadText::run;
  return {};
}

std::optional<std::string> PhotoSteps::unavailable(std::string_view type) {
  return type == "readtext" ? ReadText::unavailable() : std::nullopt;
}

std::string PhotoSteps::photo(const StepRun &run) {
  const auto found = run.inputs.find("image");
  if (found != run.inputs.end() && found->second.which() == Value::Case::image)
    return *found->second.ifPath();
  const std::string kind =
      found == run.inputs.end() ? std::string("nothing") : std::string(found->second.kind());
  throw StepError(contextOf(run).step().id + " takes a photo, and got " + kind + ".");
}

// Both objects are asked for by a fixed name, and the factory supplies one when it is needed. The
// readings take the model as an argument, so the model is fetched first.
lumek::Analysis PhotoSteps::reading(const std::string &path, const StepRun &run) {
  FlowModels &models = contextOf(run).run().models();
  const auto model =
      models.model<LumekRunner::Model>("lumek", [] { return LumekRunner::realModel(); });
  const auto readings = models.model<LumekReadings>(
      "lumek-readings", [] { return std::make_shared<LumekReadings>(); });
  return readings->reading(path, *model);
}

} // namespace vkl::flows
