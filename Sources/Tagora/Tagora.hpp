#pragma once

#include "ModelCatalog/BoundModel.hpp"
#include "ModelCatalog/LoadedModel.hpp"
#include "Tagora/Model.hpp"
#include "Tagora/TagoraVariant.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vkl {

// One topic of a classification.
struct Topic {
  std::string slug;
  std::string name; // the taxonomy's display name, or the slug when it has none
  double score = 0;

  const std::string &id() const { return slug; }
  bool operator==(const Topic &) const = default;
};

// The topic model: which of its topics a text is about, with a score per topic. Holds only a
// load-once handle, so one object may be shared: concurrent first calls share one load, and
// once loaded any number of calls may run at once.
class Tagora final : public BoundModel {
public:
  using Model = tagora::Model;
  using ModelAssets = tagora::ModelAssets;

  // What `tagged` gives: the model's default threshold, the slug → display-name map of the
  // taxonomy and every slug's score.
  struct Tagged {
    double threshold = 0;
    std::map<std::string, std::string> names;
    std::map<std::string, double> scores;
    bool operator==(const Tagged &) const = default;
  };

  // A handle on the variant's snapshot in `directory` when it holds every file, else in the
  // cache under `cacheRoot` (the default root when absent). Loads nothing.
  Tagora(TagoraVariant variant, std::optional<std::string> directory,
         std::optional<std::string> cacheRoot);
  Tagora(TagoraVariant variant, std::optional<std::string> directory);
  // A handle whose load only builds the model from `assets`: nothing is downloaded, and it
  // always counts as downloaded.
  explicit Tagora(ModelAssets assets);

  // "velkor-labs/tagora" and "v2.2.0".
  static std::string modelRepo();
  static std::string modelRevision();

  // The best topics of `text`, highest score first (equal scores in ascending slug order, a
  // NaN score last): the first `topK` (a negative one counts as 0), of which the first is
  // always kept and the others when at least `threshold` (the model's own when none is given;
  // NaN never is). Throws the load's or the scoring's error.
  std::vector<Topic> classify(std::string_view text, int topK,
                              std::optional<double> threshold = std::nullopt);
  // Every slug's score, unsorted and unfiltered. Throws as `classify`.
  std::map<std::string, double> scores(std::string_view text);
  // The default threshold, the names and the scores. Throws as `classify`.
  Tagged tagged(std::string_view text);

  // Downloads and builds the model when needed. Throws the load's error; a failed load is tried
  // again on the next call.
  void waitUntilLoaded();
  // Whether the file set is present. Never downloads.
  bool isDownloaded() override;
  // Downloads and prepares the model, reporting fractions from 0 to 1. Throws the load's error.
  void download(const std::function<void(double)> &progress) override;

  // The C interface: the request is the text (one string; a short one reads as empty), the
  // options are ignored. The result is the default threshold, the topic count and per topic,
  // in ascending slug order, the slug, its name and its score. Nothing on any failure.
  std::optional<std::vector<std::uint8_t>> run(FFIReader input, FFIReader options) override;

private:
  std::shared_ptr<const Model> model();

  std::shared_ptr<LoadedModel<std::shared_ptr<const Model>>> model_;
};

} // namespace vkl
