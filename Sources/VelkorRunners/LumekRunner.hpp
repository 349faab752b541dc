#pragma once

#include "Lumek/Analysis.hpp"
#include "Lumek/ImagePixels.hpp"
#include "Lumek/Records.hpp"
#include "Lumek/Tag.hpp"
#include "VelkorRunners/RegisteredRunner.hpp"

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vkl {

// The photo model as the lumek runner uses it; the registry fills it with the real model, tests
// with scripted answers.
class LumekRunnerModel : public RunnerModel {
public:
  virtual lumek::Analysis analyze(const lumek::ImagePixels &pixels,
                                  const lumek::Options &options) = 0;
};

// `lumek`: photo understanding on photos and videos, and questions about a set of photos. One
// per process, from the registry; the model loads lazily on first use.
class LumekRunner final : public ModelBackedRunner<LumekRunnerModel, SetRunner> {
public:
  using Model = LumekRunnerModel;

  struct Question {
    struct Similar {
      std::string path;
      bool operator==(const Similar &) const = default;
    };
    struct Sort {
      std::string key; // lower-cased
      bool operator==(const Sort &) const = default;
    };
    struct Duplicates {
      bool operator==(const Duplicates &) const = default;
    };
    struct Best {
      bool operator==(const Best &) const = default;
    };
    std::variant<Similar, Sort, Duplicates, Best> value;
    bool operator==(const Question &) const = default;
  };

  struct Settings {
    lumek::Options options{lumek::Parts::all, 20};
    lumek::Level level = lumek::Level::recommended;
    std::vector<lumek::Tag> has;
    std::vector<lumek::Tag> notTags; // the `not` option
    std::optional<Question> question;
    std::optional<long long> limit;
    std::optional<std::pair<std::string, double>> crop; // the option text and its ratio
    bool thumbnail = false;
    std::optional<double> every;
    std::optional<std::string> outputDir;
    bool force = false;
    long long shown = 8;
    bool allTags = false;
    bool embedding = false;
  };

  // One face of the photo document; its tags are never cut.
  struct Face {
    lumek::Box box;
    double confidence = 0;
    double quality = 0;
    lumek::Pose pose;
    std::map<std::string, double> tags;
  };
  // A crop that was written.
  struct Crop {
    std::string aspect; // the option text, such as "16:9"
    lumek::Box box;
    std::optional<std::string> file;
  };
  // The document of one photo (or video frame). Absent optionals are left out of the JSON.
  struct Photo {
    std::string input;
    std::optional<double> time;
    std::string model;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::optional<std::string> kind;
    std::optional<lumek::Scores> scores;
    std::optional<double> sharpness;
    std::optional<std::int64_t> rotation;
    std::map<std::string, double> tags;
    std::optional<std::vector<Face>> faces;
    std::optional<std::vector<lumek::Detection>> people;
    std::optional<std::vector<lumek::Detection>> pets;
    std::optional<Crop> crop;
    std::optional<std::vector<float>> embedding;
  };

  // The frame a video's thumbnail is taken from.
  struct Thumbnail {
    double time = 0;
    std::optional<double> cover;
    std::optional<lumek::Box> crop;
    std::optional<std::string> file;
  };
  // A stretch of a video, seconds from its start.
  struct Span {
    double start = 0;
    double end = 0;
    bool operator==(const Span &) const = default;
  };
  // The document of one video.
  struct Video {
    std::string input;
    double durationSec = 0;
    double every = 0;
    std::optional<std::string> kind;
    std::map<std::string, double> tags; // share of the analysed frames that carry each tag
    std::optional<Thumbnail> thumbnail;
    std::optional<std::vector<Span>> matches;
    std::vector<Photo> frames;
  };
  // The answers about a set of photos.
  struct Group {
    std::string keep;
    std::vector<std::string> others;
  };
  struct Duplicates {
    std::int64_t photos = 0;
    std::vector<Group> groups;
  };
  struct Best {
    std::string best;
    std::int64_t photos = 0;
  };
  struct Ranked {
    std::string input;
    double score = 0;
  };

  // One analysed video frame: its own time and its analysis.
  struct Frame {
    double time = 0;
    lumek::Analysis analysis;
  };
  // One sampled frame of a video and whether it matches --has and --not.
  struct Match {
    double time = 0;
    bool match = false;
  };

  static const std::map<std::string, lumek::Parts> &partNames();
  static const std::vector<std::string> &scoreKeys();

  // Over the default model cache.
  LumekRunner();
  explicit LumekRunner(std::shared_ptr<Model> model);
  // The real photo model over the default model cache; loads on its first analysis.
  static std::shared_ptr<Model> realModel();

  // The settings of the options; throws RunError naming the first bad one.
  static Settings settings(const RunArguments &arguments);

  std::string id() const override { return "lumek"; }
  void validate(const RunArguments &arguments) const override;
  // Throws RunError "could not download lumek: …" with the hint for the closed beta.
  void download(const RunnerProgress &progress) const override;
  void run(const std::string &input, const RunArguments &arguments,
           const Output &out) const override;
  bool asksSetQuestion(const RunArguments &arguments) const override;
  // Answers the settings' question (or the --has/--not filter) about the photos among `files`;
  // a lone video without a question goes to `video`. A photo that fails is reported on stderr
  // and the others go on; after the answer the run throws RunError "<f> of <n> files failed.
  // The messages are above.". Other failures throw RunError before anything is printed.
  void runSet(const std::vector<std::string> &files, bool batch, const RunArguments &arguments,
              const Output &out) const override;

  // A video: frames sampled and analysed, the thumbnail (written when asked), the tags, the kind
  // and, with --has or --not, the stretches that match; the text report or the Video document.
  // Throws RunError (the opening's, "could not read a frame of <path>.", the analysis's, the
  // thumbnail file's) before anything is printed.
  void video(const std::string &path, const Settings &settings, const Output &out) const;
  // The spacing of the sampled frames: `every` when given, else max(duration ÷ 100, 1).
  static double interval(double duration, std::optional<double> every);
  // The sample times: from min(duration ÷ 2, step ÷ 2) every step (at least 0.1 s) while below
  // the duration; one sample at 0 for a duration of 0 or less.
  static std::vector<double> sampleTimes(double duration, double every);
  // One span per run of consecutive matches, half an interval wider on each side, inside
  // 0 … duration.
  static std::vector<Span> spans(const std::vector<Match> &matches, double every, double duration);
  // The index of the thumbnail frame: the highest cover score (0 without scores; the earliest
  // of equals) among the frames without closed eyes or blur, or among all when none is left.
  // `frames` must not be empty.
  static std::size_t thumbnailFrame(const std::vector<Frame> &frames);
  // The most frequent kind (of equal counts the smallest name); none when no frame has one.
  static std::optional<lumek::Tag> videoKind(const std::vector<Frame> &frames);
  // The share of the frames that carry each tag at `level`.
  static std::map<std::string, double> tagShares(const std::vector<Frame> &frames,
                                                 lumek::Level level);
  // The text report of a video document.
  static void report(const Video &video, const Settings &settings, const Output &out);

  // The analysis of decoded pixels with the settings' options. The model's own errors become
  // "could not analyze <input>: <the case's message>"; others pass through.
  lumek::Analysis analyze(const lumek::ImagePixels &pixels, const std::string &input,
                          const Settings &settings) const;
  static Photo document(const lumek::Analysis &analysis, const std::string &input,
                        std::optional<double> time, std::optional<Crop> crop,
                        const Settings &settings);
  // The lines for a person.
  static void show(const lumek::Analysis &analysis, const std::optional<Crop> &crop,
                   const Settings &settings, const Output &out);
  // The best crop for `aspect`, narrowed or shortened about its centre to that pixel ratio.
  static std::optional<lumek::Box> cropBox(const lumek::Analysis &analysis, double aspect);
  // Where a side file of `input` goes: beside it or in the output folder (made with its
  // parents), never the input itself, a free name unless `force`.
  static std::string destination(const std::string &input, const std::string &suffix,
                                 const std::string &extension, const Settings &settings);
  // Writes the crop of `pixels` for `input` and gives its path: created exclusively at a free
  // name, or under `force` written aside and renamed over the old file.
  static std::string writeCrop(const lumek::ImagePixels &pixels, const lumek::Box &box,
                               const std::string &input, const Settings &settings);
  // The same for any side file of `input`: its suffix and extension, the pixels cut to `box`
  // when given.
  static std::string writeSideImage(const lumek::ImagePixels &pixels,
                                    const std::optional<lumek::Box> &box, const std::string &input,
                                    const std::string &suffix, const std::string &extension,
                                    const Settings &settings);
  // The crops of a set of photos, in order, stopping at the first failure (the crops written
  // before it stay); "crop  <path>" on stderr for each unless --json or --quiet.
  static std::map<std::string, Crop>
  writeCrops(const std::vector<std::pair<std::string, lumek::Analysis>> &photos,
             const Settings &settings, const Output &out);
  // On stderr in every mode: the tags no analysis has a confidence for.
  static void warnUnknown(const std::vector<lumek::Tag> &tags,
                          const std::vector<lumek::Analysis> &analyses, const Output &out);
  // The input's lower-cased extension is a video container's (mp4, mov, m4v).
  static bool isVideo(const std::string &input);
  // The crop file's extension: the input's own (lower-cased) when it is one a crop keeps.
  static std::string cropExtension(const std::string &input);

private:
  struct SetPhoto {
    std::string input;
    lumek::Analysis analysis;
  };
  void answer(const std::vector<SetPhoto> &photos, std::size_t of,
              const std::vector<std::string> &videos,
              const std::optional<lumek::Analysis> &reference, const Settings &settings,
              const Output &out) const;
  static void rankedOutput(const std::vector<Ranked> &ranked, const std::vector<SetPhoto> &photos,
                           const Settings &settings, const Output &out);
  // A photo's score by a sort key: a score name, else a tag's confidence. Throws RunError
  // "sort takes …" for a key that is neither.
  static std::optional<double> score(const lumek::Analysis &analysis, const std::string &key);
  // Whether the analysis has every --has tag and none of the --not tags at the settings' level.
  static bool passes(const lumek::Analysis &analysis, const Settings &settings);
};

void to_json(nlohmann::json &json, const LumekRunner::Face &face);
void to_json(nlohmann::json &json, const LumekRunner::Crop &crop);
void to_json(nlohmann::json &json, const LumekRunner::Photo &photo);
void to_json(nlohmann::json &json, const LumekRunner::Thumbnail &thumbnail);
void to_json(nlohmann::json &json, const LumekRunner::Span &span);
void to_json(nlohmann::json &json, const LumekRunner::Video &video);
void to_json(nlohmann::json &json, const LumekRunner::Group &group);
void to_json(nlohmann::json &json, const LumekRunner::Duplicates &duplicates);
void to_json(nlohmann::json &json, const LumekRunner::Best &best);
void to_json(nlohmann::json &json, const LumekRunner::Ranked &ranked);

} // namespace vkl
