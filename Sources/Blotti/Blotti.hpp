#pragma once

#include "Blotti/Label.hpp"
#include "Blotti/Span.hpp"
#include "Blotti/TokenClassifier.hpp"
#include "Blotti/UTF16Text.hpp"
#include "ModelCatalog/BoundModel.hpp"
#include "ModelCatalog/LoadedModel.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vkl {

// The redaction model: a text comes back with every detected personal item replaced by a
// numbered placeholder such as "[EMAIL_1]". Holds only a load-once handle, so one object may be
// shared: loading is serialised there, and once loaded any number of redactions may run at once.
class Blotti final : public BoundModel {
public:
  using Model = blotti::Model;
  using ModelAssets = blotti::ModelAssets;

  // How the classifier's input is cut into chunks.
  static constexpr int chunkMaxChars = 150;
  static constexpr int chunkCarry = 1;
  static constexpr double defaultMinimumConfidence = 0.6;

  // What one request keeps.
  struct Options {
    // The lowest classifier probability that counts: NaN or infinite becomes 0.6, any other
    // value is clamped to 0 … 1.
    double minimumConfidence;
    // Nothing: the default set (every label but ORG); an empty set keeps no label.
    std::optional<std::set<Label>> labels;

    explicit Options(double minimumConfidence,
                     std::optional<std::set<Label>> labels = std::nullopt);
    bool operator==(const Options &) const = default;
  };

  struct Redaction {
    // A range of byte positions of the input text (UTF-8), half-open.
    struct Range {
      std::size_t lower = 0;
      std::size_t upper = 0;
      bool operator==(const Range &) const = default;
    };
    struct Item {
      Label label;
      std::string original;    // the replaced text, exactly as it stood in the input
      std::string placeholder; // "[", the label's raw value, "_", a number, "]"
      double confidence;
      Range range;
      bool operator==(const Item &) const = default;
    };

    std::string redactedText;
    std::vector<Item> items; // in text order

    // `text` with every occurrence of each item's placeholder replaced by its original, items
    // in order.
    std::string restore(std::string_view text) const;
    bool operator==(const Redaction &) const = default;
  };

  // A handle on the model's snapshot (revision "v0.4.0") in `directory` when given, else in the
  // cache under `cacheRoot` (the default cache root when absent). Loads nothing.
  explicit Blotti(std::optional<std::string> directory = std::nullopt,
                  std::optional<std::string> cacheRoot = std::nullopt);
  // A handle whose load only builds the model from `assets`; no store is involved.
  explicit Blotti(ModelAssets assets);

  // "velkor-labs/blotti" and "v0.4.0".
  static std::string modelRepo();
  static std::string modelRevision();

  // Whether the handle's files are present. Never downloads.
  bool isDownloaded() override;
  // Fetches and loads the model, reporting fractions from 0 to 1. Throws the load's error.
  void download(const std::function<void(double)> &progress) override;
  // Loads the model when needed. Throws the load's error; a failed load is tried again next
  // time.
  void waitUntilLoaded();

  // The redaction of one text. Throws the load's or the detection's error unchanged (store
  // errors, BlottiError, session errors); no partial result. Thread-safe.
  Redaction redaction(std::string_view text, const Options &options);

  // The C interface: the request is the text; the options are the minimum confidence (a
  // double) and a list of label names. Gives the result bytes, or nothing on any failure.
  std::optional<std::vector<std::uint8_t>> run(FFIReader input, FFIReader options) override;

private:
  std::vector<Span> spans(const UTF16Text &text, const Options &options);

  std::shared_ptr<LoadedModel<std::shared_ptr<const Model>>> model_;
};

} // namespace vkl
