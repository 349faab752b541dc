/*
 * Replaces detected personal items in a text with numbered placeholders, and can put the originals
 * back. A request goes from `run` through `redaction` to `spans`, which gets the model from the
 * load-once handle and returns the wanted spans sorted by start. `redaction` relies on that order
 * while it copies the text from left to right around them. Detection counts in UTF-16 units but
 * results hold UTF-8 byte positions, so two forward cursors translate between the two.
 */
#include "Blotti/Blotti.hpp"

#include "Blotti/BlottiModel.hpp"
#include "Blotti/UTF16Text.hpp"
#include "FFIBuffer/FFIBuffer.hpp"

#include <algorithm>
#include <cmath>
#include <map>

namespace vkl {

namespace {

using ModelPointer = std::shared_ptr<const Blotti::Model>;

Chunking facadeChunking() { return Chunking{Blotti::chunkMaxChars, Blotti::chunkCarry}; }

// The byte length of the UTF-8 sequence that starts with `lead` (valid text assumed).
std::size_t sequenceLength(unsigned char lead) {
  // The lead byte alone decides, so a cursor must stand at the start of a sequence: a continuation
  // byte would count as the lead of two bytes.
  if (lead < 0x80)
    return 1;
  if (lead >= 0xF0)
    return 4;
  if (lead >= 0xE0)
    return 3;
  return 2;
}

// Byte positions of valid UTF-8 text for increasing UTF-16 offsets, in one pass over it; an
// offset between the two halves of a surrogate pair maps to the start of that character.
class ByteCursor {
public:
  explicit ByteCursor(std::string_view text) : text_(text) {}
  std::size_t position(std::size_t unitOffset) {
    // An offset behind the cursor starts the count over, so a step back still gives the right
    // answer but costs a new scan.
    if (unitOffset < units_) {
      at_ = 0;
      units_ = 0;
    }
    while (at_ < text_.size()) {
      const std::size_t length = sequenceLength(static_cast<unsigned char>(text_[at_]));
      const std::size_t width = length == 4 ? 2 : 1;
      // With "a", a four-byte character and "b", offset 2 falls inside the surrogate pair: one
      // unit is counted after "a", 1 + 2 exceeds 2, and the answer is byte 1.
      if (units_ + width > unitOffset)
        break;
      units_ += width;
      at_ = std::min(text_.size(), at_ + length);
    }
    return at_;
  }

private:
  std::string_view text_;
  std::size_t at_ = 0;
  std::size_t units_ = 0;
};

// UTF-16 offsets of increasing byte positions of valid UTF-8 text, in one pass over it.
class UTF16Cursor {
public:
  explicit UTF16Cursor(std::string_view text) : text_(text) {}
  std::size_t offset(std::size_t bytePosition) {
    if (bytePosition < at_) {
      at_ = 0;
      units_ = 0;
    }
    // Whole sequences are stepped over, so a position inside a character counts all of it:
    // position 1 in a leading two-byte character gives offset 1.
    while (at_ < bytePosition && at_ < text_.size()) {
      const std::size_t length = sequenceLength(static_cast<unsigned char>(text_[at_]));
      units_ += length == 4 ? 2 : 1;
      at_ += length;
    }
    return units_;
  }

private:
  std::string_view text_;
  std::size_t at_ = 0;
  std::size_t units_ = 0;
};

void replaceAll(std::string &text, const std::string &needle, const std::string &replacement) {
  // An empty needle matches at every position, and the loop below would never end.
  if (needle.empty())
    return;
  std::size_t at = 0;
  while ((at = text.find(needle, at)) != std::string::npos) {
    text.replace(at, needle.size(), replacement);
    // The search resumes behind the inserted text, so a replacement that contains the needle is
    // not expanded again.
    at += replacement.size();
  }
}

} // namespace

// Finiteness is tested first because `std::clamp` would let NaN through: every ordered comparison
// with NaN is false.
Blotti::Options::Options(double minimumConfidence, std::optional<std::set<Label>> labels)
    : minimumConfidence(std::isfinite(minimumConfidence) ? std::clamp(minimumConfidence, 0.0, 1.0)
                                                         : defaultMinimumConfidence),
      labels(std::move(labels)) {}

std::string Blotti::Redaction::restore(std::string_view text) const {
  std::string restored(text);
  // The closing bracket keeps numbers apart: searching for "[EMAIL_1]" cannot hit "[EMAIL_10]".
  for (const Item &item : items)
    replaceAll(restored, item.placeholder, item.original);
  return restored;
}

Blotti::Blotti(std::optional<std::string> directory, std::optional<std::string> cacheRoot)
    : model_(LoadedModel<ModelPointer>::fromDistribution(
          BlottiModel::shared().distribution(), std::move(directory), std::move(cacheRoot),
          LoadedModel<ModelPointer>::PlainBuild([](const StoredModel &stored) -> ModelPointer {
            return std::make_shared<const Model>(ModelAssets::blotti(stored), facadeChunking());
          }))) {}

Blotti::Blotti(ModelAssets assets)
    : model_(LoadedModel<ModelPointer>::inMemory([assets = std::move(assets)]() -> ModelPointer {
        // The closure keeps its assets, passing them on as const, so the build can run more than
        // once.
        return std::make_shared<const Model>(assets, facadeChunking());
      })) {}

std::string Blotti::modelRepo() { return BlottiModel::shared().repo(); }
std::string Blotti::modelRevision() { return BlottiModel::shared().revision(); }

bool Blotti::isDownloaded() { return model_->isDownloaded(); }

void Blotti::download(const std::function<void(double)> &progress) { model_->download(progress); }

void Blotti::waitUntilLoaded() { (void)model_->value(); }

std::vector<Span> Blotti::spans(const UTF16Text &text, const Options &options) {
  std::set<std::string, std::less<>> filter;
  // Spans carry their label as text, so the wanted labels are turned into raw values for the
  // lookup.
  for (Label label : options.labels.value_or(defaultEnabledLabels()))
    filter.insert(std::string(rawValue(label)));
  const ModelPointer model = model_->value();
  std::vector<Span> kept;
  for (Span &span : model->detect(text, options.minimumConfidence))
    if (filter.contains(span.label))
      kept.push_back(std::move(span));
  // `redaction` needs ascending starts, since it drops a span that begins before the end of the
  // last one it replaced.
  std::stable_sort(kept.begin(), kept.end(), [](const Span &a, const Span &b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  return kept;
}

Blotti::Redaction Blotti::redaction(std::string_view input, const Options &options) {
  const UTF16Text text(input);
  const std::vector<Span> kept = spans(text, options);
  ByteCursor positions(text.text);
  std::u16string output;
  std::map<Label, int> counters;
  Redaction redaction;
  // The first UTF-16 unit not yet copied to the output.
  int cursor = 0;
  for (const Span &span : kept) {
    const std::optional<Label> label = labelFromRawValue(span.label);
    // Skips unknown labels, empty or out-of-range spans and overlaps: after 0 to 5 is replaced, a
    // span from 3 to 8 starts before cursor 5 and is dropped. A skipped span uses up no number.
    if (!label || span.start < cursor || span.start >= span.end || span.end > text.count())
      continue;
    // Each label counts on its own from 1, as a new map entry starts at 0. The same original found
    // twice gets two numbers.
    const int number = ++counters[*label];
    const std::string placeholder =
        "[" + std::string(rawValue(*label)) + "_" + std::to_string(number) + "]";
    // Braces evaluate their elements from left to right, so the start is looked up before the end
    // and `positions` only moves forward.
    redaction.items.push_back(
        Redaction::Item{*label, text.slice(span.start, span.end), placeholder, span.score,
                        Redaction::Range{positions.position(static_cast<std::size_t>(span.start)),
                                         positions.position(static_cast<std::size_t>(span.end))}});
    output.append(text.units, static_cast<std::size_t>(cursor),
                  static_cast<std::size_t>(span.start - cursor));
    output += toUTF16(placeholder);
    cursor = span.end;
  }
  // The cursor never exceeds the text's length, because spans that end beyond it were skipped; a
  // larger position would make `append` throw.
  output.append(text.units, static_cast<std::size_t>(cursor));
  redaction.redactedText = fromUTF16(output);
  return redaction;
}

std::optional<std::vector<std::uint8_t>> Blotti::run(FFIReader input, FFIReader options) {
  try {
    const std::string text = input.string();
    double minimumConfidence = defaultMinimumConfidence;
    std::optional<std::set<Label>> labels;
    // Empty options mean the defaults; otherwise the confidence must be read before the names, in
    // the order they are stored.
    if (!options.isEmpty()) {
      minimumConfidence = options.f64();
      const std::vector<std::string> names = options.strings();
      // An empty list leaves the default labels in force, but a list holding only unknown names
      // gives an empty set, which keeps nothing.
      if (!names.empty()) {
        labels.emplace();
        for (const std::string &name : names)
          if (std::optional<Label> label = labelFromRawValue(name))
            labels->insert(*label);
      }
    }
    const Redaction result = redaction(text, Options(minimumConfidence, std::move(labels)));

    // Offsets on the wire are UTF-16 units of the text as read (repaired when it was not UTF-8).
    const std::string read = UTF16Text(text).text;
    UTF16Cursor cursor(read);
    FFIWriter writer;
    writer.string(result.redactedText);
    // The count comes before the items so that a reader knows how many groups of six fields
    // follow.
    writer.u32(static_cast<std::int64_t>(result.items.size()));
    for (const Redaction::Item &item : result.items) {
      writer.string(rawValue(item.label));
      writer.string(item.original);
      writer.string(item.placeholder);
      writer.f64(item.confidence);
      writer.u32(static_cast<std::int64_t>(cursor.offset(item.range.lower)));
      writer.u32(static_cast<std::int64_t>(cursor.offset(item.range.upper)));
    }
    return std::move(writer.bytes);
  } catch (...) {
    // Every exception ends here as an empty result, so a caller of `run` cannot tell the failures
    // apart.
    return std::nullopt;
  }
}

} // namespace vkl
