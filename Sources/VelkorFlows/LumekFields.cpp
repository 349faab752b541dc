/*
 * Turns the analysis of a photo into a fixed table of named values and keeps finished analyses by
 * path. Each table entry is a function that takes a reading and draws on its optional parts: photo
 * scores, layout, faces and sharpness. When a part is missing, some fields give no value while
 * others give a zero, an empty text or a default word, and callers see that difference. The label
 * helpers rank score maps and turn the winners into readable phrases. The cache is guarded by a
 * lock that is not held while the model works.
 */
#include "VelkorFlows/LumekFields.hpp"

#include "Lumek/LumekError.hpp"
#include "VelkorFlows/Steps.hpp"
#include "VelkorRunners/Pictures.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace vkl::flows {

namespace {

constexpr double kLeastConfidence = 0.25;
constexpr double kLeastArea = 0.003;

// Sorts out weak and tiny detections; both limits are inclusive and both must be met. A box of
// 0.05 by 0.05 has area 0.0025 and is dropped, one of 0.06 by 0.06 has 0.0036 and stays.
bool counts(double confidence, const lumek::Box &box) {
  return confidence >= kLeastConfidence && box.width() * box.height() >= kLeastArea;
}

std::vector<lumek::Detection> kept(const std::vector<lumek::Detection> &detections) {
  std::vector<lumek::Detection> result;
  for (const lumek::Detection &detection : detections)
    if (counts(detection.confidence, detection.box))
      result.push_back(detection);
  return result;
}

// The pointer leads into the reading, so it must not outlive it; the same holds for `layout`.
const lumek::Photo *photoOutputs(const LumekReading &reading) {
  const auto &details = reading.analysis.details;
  return details && details->photo ? &*details->photo : nullptr;
}

const lumek::Details::Layout *layout(const LumekReading &reading) {
  const auto &details = reading.analysis.details;
  return details && details->layout ? &*details->layout : nullptr;
}

// A shared static map, so photoMap can return a reference even when there are no photo outputs.
const lumek::ScoreMap &emptyMap() {
  static const lumek::ScoreMap empty;
  return empty;
}

// Missing photo outputs look like a map without labels, so the fields built on this need no check
// of their own.
const lumek::ScoreMap &photoMap(const LumekReading &reading, lumek::ScoreMap lumek::Photo::*map) {
  const lumek::Photo *photo = photoOutputs(reading);
  return photo ? photo->*map : emptyMap();
}

// A score of the photo outputs, else of the summary scores; rounded.
std::optional<Value> score(const LumekReading &reading, double lumek::Photo::*fromPhoto,
                           double lumek::Scores::*fromSummary) {
  if (const lumek::Photo *photo = photoOutputs(reading))
    return Value::number(LumekFields::rounded(photo->*fromPhoto));
  // The summary scores stand in only when there are no photo outputs at all; the two are never
  // mixed within a reading.
  if (reading.analysis.scores)
    return Value::number(LumekFields::rounded(*reading.analysis.scores.*fromSummary));
  return std::nullopt;
}

// The highest (or lowest) of a face number over the kept faces; none without one.
std::optional<Value> faceExtreme(const LumekReading &reading, double lumek::FaceDetails::*number,
                                 bool highest) {
  const std::vector<lumek::FaceDetails> faces = reading.faces();
  if (faces.empty())
    return std::nullopt;
  // Starts from the first face, not from 0, so negative numbers come out right. The result is not
  // rounded; the callers do that.
  double best = faces.front().*number;
  for (const lumek::FaceDetails &face : faces)
    best = highest ? std::max(best, face.*number) : std::min(best, face.*number);
  return Value::number(best);
}

// The best label of a map by score, ties to the lower label; none for an empty map.
std::optional<std::pair<std::string, double>> best(const lumek::ScoreMap &map) {
  const auto first = LumekFields::ranked(map, 1);
  if (first.empty())
    return std::nullopt;
  return first.front();
}

// Builds the table in the order `all` gives it. The functions capture nothing and work only on the
// reading they are handed.
std::vector<LumekFields::Field> makeAll() {
  using R = const LumekReading &;
  std::vector<LumekFields::Field> all;
  all.push_back({"subject", [](R r) -> std::optional<Value> {
                   std::vector<Value::Item> items;
                   for (const std::string &label :
                        LumekFields::subject(photoMap(r, &lumek::Photo::scenes)))
                     items.emplace_back(Value::text(label));
                   return Value::list(std::move(items));
                 }});
  all.push_back({"scenes", [](R r) -> std::optional<Value> {
                   std::vector<Value::Item> items;
                   // At most five labels, best first, with their scores left unrounded.
                   for (const auto &[label, score] :
                        LumekFields::ranked(photoMap(r, &lumek::Photo::scenes), 5))
                     items.emplace_back(Value::record(
                         {{"label", Value::text(label)}, {"score", Value::number(score)}}));
                   return Value::list(std::move(items));
                 }});
  all.push_back({"type", [](R r) -> std::optional<Value> {
                   return Value::text(
                       LumekFields::readable(LumekFields::top(photoMap(r, &lumek::Photo::type))));
                 }});
  all.push_back({"animal", [](R r) -> std::optional<Value> {
                   const lumek::ScoreMap &scenes = photoMap(r, &lumek::Photo::scenes);
                   bool animal = false;
                   // Looks each animal label up instead of ranking, so it need not be the top
                   // scene: Cat at 0.82 below Sofa at 0.9 still gives true. Without photo outputs
                   // the answer is false, not none.
                   for (const std::string &label : LumekFields::animals())
                     if (const auto found = scenes.find(label);
                         found != scenes.end() && found->second >= 0.8)
                       animal = true;
                   return Value::boolean(animal);
                 }});
  all.push_back({"people", [](R r) -> std::optional<Value> {
                   // Without a layout this is 0, not a missing value; `pets` and `faces` likewise
                   // count 0 when their part is missing.
                   return Value::number(static_cast<double>(r.people().size()));
                 }});
  all.push_back({"pets", [](R r) -> std::optional<Value> {
                   return Value::number(static_cast<double>(r.pets().size()));
                 }});
  all.push_back(
      {"keeper", [](R r) { return score(r, &lumek::Photo::keeper, &lumek::Scores::keeper); }});
  all.push_back({"reason", [](R r) -> std::optional<Value> {
                   return Value::text(LumekFields::reason(photoMap(r, &lumek::Photo::reject),
                                                          photoMap(r, &lumek::Photo::blur)));
                 }});
  all.push_back({"aesthetic", [](R r) {
                   return score(r, &lumek::Photo::aesthetic, &lumek::Scores::aesthetic);
                 }});
  all.push_back(
      {"cover", [](R r) { return score(r, &lumek::Photo::cover, &lumek::Scores::cover); }});
  all.push_back({"sharp", [](R r) -> std::optional<Value> {
                   const auto &details = r.analysis.details;
                   // Unlike `keeper`, `aesthetic` and `cover`, this has no summary score to fall
                   // back on.
                   if (!details || !details->sharpness)
                     return std::nullopt;
                   return Value::number(LumekFields::rounded(details->sharpness->score));
                 }});
  all.push_back({"blur", [](R r) -> std::optional<Value> {
                   return Value::text(LumekFields::top(photoMap(r, &lumek::Photo::blur)));
                 }});
  all.push_back({"sensitive", [](R r) -> std::optional<Value> {
                   const auto found = best(photoMap(r, &lumek::Photo::sensitive));
                   // Written as a negated test so that a NaN score gives "none" as well.
                   if (!found || !(found->second >= 0.5))
                     return Value::text("none");
                   return Value::text(LumekFields::readable(found->first));
                 }});
  all.push_back({"faces", [](R r) -> std::optional<Value> {
                   return Value::number(static_cast<double>(r.faces().size()));
                 }});
  all.push_back({"smile", [](R r) -> std::optional<Value> {
                   const auto smile = faceExtreme(r, &lumek::FaceDetails::smile, true);
                   if (!smile)
                     return std::nullopt;
                   // The best smile may still be negative; it is raised to 0, so -0.2 reads as 0.
                   return Value::number(LumekFields::rounded(std::max(0.0, *smile->ifNumber())));
                 }});
  all.push_back({"eyesOpen", [](R r) -> std::optional<Value> {
                   // Takes the lowest value, so one person with closed eyes decides: 0.95 and 0.1
                   // give 0.1. `smile` and `looking` take the highest, where one face is enough.
                   const auto eyes = faceExtreme(r, &lumek::FaceDetails::eyesOpen, false);
                   if (!eyes)
                     return std::nullopt;
                   return Value::number(LumekFields::rounded(*eyes->ifNumber()));
                 }});
  all.push_back({"looking", [](R r) -> std::optional<Value> {
                   const auto looking = faceExtreme(r, &lumek::FaceDetails::looking, true);
                   if (!looking)
                     return std::nullopt;
                   return Value::number(LumekFields::rounded(*looking->ifNumber()));
                 }});
  all.push_back({"expression", [](R r) -> std::optional<Value> {
                   // Only the first kept face is read, so the result depends on the order in which
                   // the faces are listed. No face gives empty text, where the numeric face fields
                   // give none.
                   const std::vector<lumek::FaceDetails> faces = r.faces();
                   if (faces.empty())
                     return Value::text("");
                   return Value::text(
                       LumekFields::readable(LumekFields::top(faces.front().expression)));
                 }});
  all.push_back({"shot", [](R r) -> std::optional<Value> {
                   const lumek::Details::Layout *found = layout(r);
                   return Value::text(found ? LumekFields::readable(LumekFields::top(found->shot))
                                            : "");
                 }});
  all.push_back({"crop", [](R r) -> std::optional<Value> {
                   const lumek::Details::Layout *found = layout(r);
                   // The test for an empty list must come before `front`, which needs at least one
                   // crop.
                   if (!found || found->crops.empty())
                     return std::nullopt;
                   const lumek::Crop *bestCrop = &found->crops.front();
                   // The strict comparison keeps the earlier of two crops with equal scores.
                   for (const lumek::Crop &crop : found->crops)
                     if (crop.score > bestCrop->score)
                       bestCrop = &crop;
                   const lumek::Box &box = bestCrop->box;
                   return Value::record({{"x0", Value::number(box.x0)},
                                         {"y0", Value::number(box.y0)},
                                         {"x1", Value::number(box.x1)},
                                         {"y1", Value::number(box.y1)}});
                 }});
  all.push_back({"detail", [](R r) -> std::optional<Value> {
                   // The same document `velkor lumek --json` writes for the photo; a document
                   // that cannot be built or carried leaves the field out.
                   try {
                     // Made once, on first use, and shared by later calls. If making it throws,
                     // the handler below leaves the field out and the next call tries again.
                     static const LumekRunner::Settings settings =
                         LumekRunner::settings(RunArguments{});
                     const LumekRunner::Photo document = LumekRunner::document(
                         r.analysis, r.input, std::nullopt, std::nullopt, settings);
                     const nlohmann::json json = document;
                     // Goes through text to get from one JSON type to the other. dump throws on
                     // invalid UTF-8, which also ends in the handler below.
                     return JSONValue::decode(json.dump()).value;
                   } catch (const std::exception &) {
                     return std::nullopt;
                   }
                 }});
  return all;
}

} // namespace

lumek::Analysis LumekReadings::reading(const std::string &path, LumekRunner::Model &model) {
  {
    // The lock covers just the lookup, so a slow analysis does not hold up other paths. Two
    // threads asking for the same new path may therefore both analyze it, and the later result is
    // the one kept.
    std::lock_guard guard(lock_);
    if (const auto found = byPath_.find(path); found != byPath_.end())
      return found->second;
  }
  // Outside the try block, so errors from reading the picture pass through as they are.
  const lumek::ImagePixels pixels = Pictures::pixels(path);
  lumek::Analysis analysis;
  try {
    analysis = model.analyze(pixels, lumek::Options(lumek::Parts::all, 20));
  } catch (const LumekError &error) {
    // Only the model's own error is turned into a StepError naming the path. Nothing is stored on
    // failure, so the next request tries again.
    throw StepError("could not analyze " + path + ": " + error.what());
  }
  std::lock_guard guard(lock_);
  byPath_.insert_or_assign(path, analysis);
  // Gives back a copy, so the caller needs no lock to use it.
  return analysis;
}

std::vector<lumek::Detection> LumekReading::people() const {
  const auto &details = analysis.details;
  return details && details->layout ? kept(details->layout->people)
                                    : std::vector<lumek::Detection>{};
}

std::vector<lumek::Detection> LumekReading::pets() const {
  const auto &details = analysis.details;
  return details && details->layout ? kept(details->layout->pets) : std::vector<lumek::Detection>{};
}

// Applies the same limits as for people and pets and keeps the order of the faces, which
// `expression` relies on.
std::vector<lumek::FaceDetails> LumekReading::faces() const {
  std::vector<lumek::FaceDetails> result;
  const auto &details = analysis.details;
  if (!details || !details->faces)
    return result;
  for (const lumek::FaceDetails &face : *details->faces)
    if (counts(face.confidence, face.box))
      result.push_back(face);
  return result;
}

const std::vector<LumekFields::Field> &LumekFields::all() {
  // Built on the first call and never changed, so references to the fields stay valid.
  static const std::vector<Field> fields = makeAll();
  return fields;
}

// Labels that `subject` leaves out. They must match the scene labels exactly, letter case
// included.
const std::set<std::string> &LumekFields::style() {
  static const std::set<std::string> labels{
      "Drawing", "Painting",     "Handwriting", "Art",        "Cartoon",
      "Sketch",  "Illustration", "Child art",   "Whiteboard", "Black-and-white"};
  return labels;
}

const std::set<std::string> &LumekFields::animals() {
  static const std::set<std::string> labels{"Animal", "Pet",    "Cat",   "Dog",  "Bird",   "Horse",
                                            "Mammal", "Kitten", "Puppy", "Fish", "Reptile"};
  return labels;
}

const std::map<std::string, std::string> &LumekFields::why() {
  // Keyed by reject label. "keeper" and "technical_flaw" have no phrase because `reason` deals
  // with both before looking here.
  static const std::map<std::string, std::string> phrases{
      {"forgettable", "nothing special"},
      {"accidental", "taken by accident"},
      {"unusable", "unusable"},
      {"bad_framing", "badly framed"},
      {"bad_lighting", "too dark or too bright"},
      {"test_or_duplicate_shot", "test shot or duplicate"},
      {"reference_photo", "saved for reference"},
      {"low_content", "nothing in it"}};
  return phrases;
}

std::vector<std::pair<std::string, double>> LumekFields::ranked(const lumek::ScoreMap &map,
                                                                std::size_t limit) {
  std::vector<std::pair<std::string, double>> pairs(map.begin(), map.end());
  // The map is in label order already, so a stable sort by score keeps equal scores by label.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto &a, const auto &b) { return a.second > b.second; });
  // The cut comes after the sort, so the best labels are the ones left; a shorter map is given
  // whole.
  if (pairs.size() > limit)
    pairs.resize(limit);
  return pairs;
}

std::string LumekFields::top(const lumek::ScoreMap &map) {
  const auto first = ranked(map, 1);
  return first.empty() ? std::string() : first.front().first;
}

// Up to three scene labels close to the best one, styles left out. With Drawing 0.9, Beach 0.8,
// Sea 0.7 and Sun 0.6, Drawing goes, the bar is 0.8 - 0.15 = 0.65, and Beach and Sea remain.
std::vector<std::string> LumekFields::subject(const lumek::ScoreMap &scenes) {
  std::vector<std::pair<std::string, double>> remaining;
  for (const auto &pair : ranked(scenes, 40))
    if (!style().contains(pair.first))
      remaining.push_back(pair);
  std::vector<std::string> labels;
  for (std::size_t i = 0; i < remaining.size() && i < 3; ++i)
    if (remaining[i].second >= remaining.front().second - 0.15)
      labels.push_back(remaining[i].first);
  return labels;
}

std::string LumekFields::reason(const lumek::ScoreMap &reject, const lumek::ScoreMap &blur) {
  // Works on a copy without "keeper", so the best remaining label is the strongest reason to
  // reject; the original is still needed for the margin below.
  lumek::ScoreMap others = reject;
  others.erase("keeper");
  const auto found = best(others);
  // A map without other labels ends here too, so a photo without photo outputs reads as "keeper".
  if (!found || found->second < 0.8)
    return "keeper";
  // The reason must also lead the keeper score by 0.45: 0.9 against 0.5 leads by 0.4 and stays
  // "keeper", 0.9 against 0.3 is rejected. If the map has no keeper score, this test is skipped.
  if (const auto keeper = reject.find("keeper");
      keeper != reject.end() && found->second - keeper->second < 0.45)
    return "keeper";
  // The blur map tells the two kinds of flaw apart: a top label other than "none" means "blurry",
  // while "none" or an empty map means "poor quality".
  if (found->first == "technical_flaw") {
    const std::string blurLabel = top(blur);
    return !blurLabel.empty() && blurLabel != "none" ? "blurry" : "poor quality";
  }
  if (const auto phrase = why().find(found->first); phrase != why().end())
    return phrase->second;
  // A label without a phrase is still shown, with its underscores turned into blanks.
  return readable(found->first);
}

// Keeps three decimals: 0.12345 becomes 123.45, then 123, then 0.123. Halves round away from zero.
double LumekFields::rounded(double value) { return std::round(value * 1000) / 1000; }

std::string LumekFields::readable(std::string label) {
  // The replacement is as long as what it replaces, so the search can go on four bytes further.
  // "dark_or_too_bright" ends as "dark or too bright".
  for (std::size_t at = label.find("_or_"); at != std::string::npos;
       at = label.find("_or_", at + 4))
    label.replace(at, 4, " or ");
  std::replace(label.begin(), label.end(), '_', ' ');
  return label;
}

} // namespace vkl::flows
