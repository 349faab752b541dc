/*
 * Finds labelled spans in a text by combining rule matches with the output of a token
 * classification model. detect runs the rules first, masks the matches they own, and passes the
 * rest to mlSpans, which splits it into chunks; scoreChunk tokenizes each chunk and sends windows
 * of tokens through runWindow and logits. Token offsets are local to a chunk until scoreChunk
 * shifts them, and a shared Scored list gathers the results across windows and chunks. The final
 * passes work on the original text, so each rewritten copy has to keep its UTF-16 length.
 */
#include "Blotti/TokenClassifier.hpp"

#include "Blotti/BlottiError.hpp"
#include "Blotti/BlottiModel.hpp"
#include "Blotti/Deterministic.hpp"
#include "Blotti/Pipeline.hpp"
#include "Blotti/UTF16Text.hpp"
#include "ModelCatalog/StoredSessions.hpp"
#include "ModelStore/StoredModel.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace vkl::blotti {

namespace {

// The mark SentencePiece puts where a word begins, in place of the space. The chunk's own text
// does not contain it, so it has to be dropped before a token is searched for.
constexpr char32_t kWordMark = U'\u2581';

// The inputs that never change between predictions, built once.
const std::vector<std::int32_t> &positionIDs() {
  static const std::vector<std::int32_t> ids = [] {
    std::vector<std::int32_t> values(Model::inputLength);
    for (int i = 0; i < Model::inputLength; ++i)
      values[static_cast<std::size_t>(i)] = i;
    return values;
  }();
  return ids;
}

const std::vector<std::int32_t> &tokenTypeIDs() {
  // Parentheses matter here: braces would build a list of two elements instead of inputLength
  // zeros.
  static const std::vector<std::int32_t> ids(Model::inputLength, 0);
  return ids;
}

double clampedScore(double minScore) {
  if (!std::isfinite(minScore))
    return Model::defaultMinScore;
  return std::clamp(minScore, 0.0, 1.0);
}

// Replaces `units` with the UTF-16 form of the scalars first ..< last.
void unitsOf(std::vector<char32_t>::const_iterator first,
             std::vector<char32_t>::const_iterator last, std::u16string &units) {
  units.clear();
  for (; first != last; ++first) {
    char32_t c = *first;
    // Scalars above U+FFFF need a surrogate pair: U+1F600 leaves 0xF600, which gives 0xD83D and
    // 0xDE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      units.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(c));
    }
  }
}

// A decimal integer with an optional sign and nothing else, that fits 64 bits.
std::optional<std::int64_t> parseKey(const std::string &key) {
  std::size_t i = 0;
  bool negative = false;
  if (i < key.size() && (key[i] == '+' || key[i] == '-')) {
    negative = key[i] == '-';
    ++i;
  }
  if (i == key.size())
    return std::nullopt;
  // Accumulated as a negative number, whose range holds the lowest value too.
  std::int64_t value = 0;
  constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  for (; i < key.size(); ++i) {
    if (key[i] < '0' || key[i] > '9')
      return std::nullopt;
    const int digit = key[i] - '0';
    // Tests before multiplying, because signed overflow is undefined. Division truncates toward
    // zero, so after 922337203685477580 a digit 8 still fits and a 9 is refused.
    if (value < (lowest + digit) / 10)
      return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // The lowest value has no positive counterpart, so 9223372036854775808 is accepted only with a
    // minus sign.
    if (value == lowest)
      return std::nullopt;
    value = -value;
  }
  return value;
}

} // namespace

// Spans found in the chunks so far, each once per start, end and label.
struct Model::Scored {
  // Maps "start:end:label" to an index in list. The indices stay valid because entries are only
  // appended, not removed or reordered, while chunks are scored.
  std::map<std::string, std::size_t> best;
  std::vector<std::pair<Span, double>> list;
};

ModelAssets ModelAssets::blotti(const StoredModel &files) {
  ModelAssets assets;
  assets.tokenizer = files.fileSystem()->read(files.path(BlottiModel::tokenizer));
  assets.labelsJSON = files.readString(BlottiModel::labels);
  assets.session = inferenceSession(files, BlottiModel::coreML, ComputeUnits::all);
  return assets;
}

// Takes the assets apart by moving them. A tokenizer that can't be built counts as a missing
// resource, while malformed label JSON leaves as the JSON library's own exception.
Model::Model(ModelAssets assets, Chunking chunking) : chunking_(chunking) {
  std::optional<Tokenizer> tokenizer = Tokenizer::fromBytes(std::move(assets.tokenizer));
  if (!tokenizer)
    throw BlottiError(BlottiError::Case::resourceMissing);
  tokenizer_ = std::move(*tokenizer);
  id2label_ = parseLabels(assets.labelsJSON);
  session_ = std::move(assets.session);
}

// Maps class indices to tags. Keys that are not integers are skipped, so {"0":"O","x":"B-A"}
// yields only 0, but their values must still be strings. If no key is usable, the resource counts
// as missing.
std::map<std::int64_t, std::string> Model::parseLabels(const std::string &json) {
  // In document order, so that of two keys for one number the later one wins.
  const nlohmann::ordered_json document = nlohmann::ordered_json::parse(json);
  const nlohmann::ordered_json &entries = document.at("id2label");
  if (!entries.is_object())
    throw nlohmann::ordered_json::type_error::create(302, "id2label is not an object", &entries);
  std::map<std::int64_t, std::string> labels;
  for (const auto &[key, value] : entries.items()) {
    // A value that is not a text is a decoding error, as for the whole document.
    std::string tag = value.get<std::string>();
    if (std::optional<std::int64_t> index = parseKey(key))
      labels[*index] = std::move(tag);
  }
  if (labels.empty())
    throw BlottiError(BlottiError::Case::resourceMissing);
  return labels;
}

// Finds each token's half-open UTF-16 range by searching the chunk from left to right, giving
// exactly one range per token. For "Anna Berg", tokens "▁Anna" and "▁Berg" get (0,4) and (5,9). A
// bare word mark or a token not found gets an empty range at the cursor, which stays put so that
// later tokens can still match.
std::vector<std::pair<int, int>>
Model::reconstructOffsets(const std::u16string &chunk,
                          const std::vector<Tokenizer::Token> &tokens) {
  std::vector<std::pair<int, int>> ranges;
  ranges.reserve(tokens.size());
  std::size_t cursor = 0;
  std::u16string needle;
  for (const Tokenizer::Token &token : tokens) {
    auto first = token.scalars.begin();
    if (first != token.scalars.end() && *first == kWordMark)
      ++first;
    const int at = static_cast<int>(cursor);
    if (first == token.scalars.end()) {
      ranges.emplace_back(at, at);
      continue;
    }
    unitsOf(first, token.scalars.end(), needle);
    // Searching from the cursor keeps ranges in order and sends a repeated word to its next
    // occurrence.
    const std::size_t found = chunk.find(needle, cursor);
    if (found == std::u16string::npos) {
      ranges.emplace_back(at, at);
      continue;
    }
    cursor = found + needle.size();
    ranges.emplace_back(static_cast<int>(found), static_cast<int>(cursor));
  }
  return ranges;
}

std::vector<Span> Model::detect(std::string_view input, double minScore) const {
  return detect(UTF16Text(input), minScore);
}

std::vector<Span> Model::detect(const UTF16Text &text, double minScore) const {
  const double score = clampedScore(minScore);

  Deterministic::LabelSet enabled = Deterministic::owned();
  // The rules also look for PHONE, but only labels in owned() are masked below, so a match outside
  // that set stays readable to the model.
  enabled.insert("PHONE");
  const std::vector<Span> ruleSpans = Deterministic::detect(text, enabled);

  std::vector<Span> ownedSpans;
  for (const Span &span : ruleSpans)
    if (Deterministic::owned().contains(span.label))
      ownedSpans.push_back(span);
  UTF16Text read = Pipeline::maskText(text, ownedSpans);

  // The title-cased copy is used only if its UTF-16 length is unchanged. Otherwise the offsets
  // found in it would point at the wrong characters of the original text.
  if (Pipeline::isShouting(std::u16string_view(read.units))) {
    std::optional<std::string> titled = Pipeline::titleCase(read.text);
    if (titled) {
      UTF16Text titledText(*titled);
      if (titledText.units.size() == read.units.size())
        read = std::move(titledText);
    }
  }

  // From here on the passes get the original text, not the masked or recased copy.
  std::vector<Span> spans = Pipeline::resolve(ruleSpans, mlSpans(read, score));
  spans = Pipeline::relabelByContext(text, std::move(spans));
  return Pipeline::cleanSpans(text, std::move(spans));
}

std::vector<Span> Model::mlSpans(const UTF16Text &text, double minScore) const {
  Scored scored;
  // Collects candidates down to the lower of the two thresholds, so that hysteresis also receives
  // those between low and minScore.
  const double low = std::min(minScore, lowThresholdCap);
  for (const UTF16Range &range : Chunks::ranges(text, chunking_))
    scoreChunk(text.slice(range.lower, range.upper), range.lower, low, scored);

  std::vector<Span> spans = Pipeline::hysteresis(text, scored.list, minScore);
  spans = Pipeline::mergePriority(std::move(spans));
  spans = Pipeline::snapSpans(text, std::move(spans));
  spans = Pipeline::bridgeNameGaps(text, std::move(spans));
  spans = Pipeline::extendParticleNames(text, std::move(spans));
  spans = Pipeline::attachBuildingNumbers(text, std::move(spans));
  spans = Pipeline::redactUsStreet(text, std::move(spans));
  spans = Pipeline::attachStateCodes(text, std::move(spans));
  spans = Pipeline::redactSecondaryAddress(text, std::move(spans));
  // Merged a second time because the passes since the first merge return changed span lists.
  return Pipeline::mergePriority(std::move(spans));
}

// Adds the spans of one chunk to scored; at is the chunk's offset in the whole text. An empty
// chunk still runs one window, holding just the two special tokens.
void Model::scoreChunk(const std::string &chunk, int at, double low, Scored &scored) const {
  const std::vector<Tokenizer::Token> tokens = tokenizer_.tokenize(chunk);
  const std::vector<std::pair<int, int>> ranges = reconstructOffsets(toUTF16(chunk), tokens);
  const std::size_t n = tokens.size();
  std::size_t start = 0;
  std::size_t end = std::min<std::size_t>(n, windowPieces);
  while (true) {
    // Views of the window's tokens and their ranges: one range per token.
    Window window = runWindow(std::span(tokens).subspan(start, end - start),
                              std::span(ranges).subspan(start, end - start));
    for (std::size_t i = 0; i < window.tags.size(); ++i)
      if (window.probabilities[i] < low)
        window.tags[i] = "O";
    for (Span span : Pipeline::bioesToSpans(window.tags, window.ranges)) {
      double probability = 0;
      // A span takes the highest probability among the tokens overlapping it. The test a < b
      // leaves out empty ranges, including those of the special tokens.
      for (std::size_t i = 0; i < window.ranges.size(); ++i) {
        const auto [a, b] = window.ranges[i];
        if (a < b && a < span.end && span.start < b)
          probability = std::max(probability, window.probabilities[i]);
      }
      // Shifted only after the overlap test, which compares chunk offsets. With at 100, (5,9)
      // becomes (105,109).
      span.start += at;
      span.end += at;
      const std::string key =
          std::to_string(span.start) + ":" + std::to_string(span.end) + ":" + span.label;
      auto found = scored.best.find(key);
      if (found != scored.best.end()) {
        double &kept = scored.list[found->second].second;
        kept = std::max(kept, probability);
        continue;
      }
      // The size before appending is the index the new entry will get, so this must come before
      // emplace_back.
      scored.best.emplace(key, scored.list.size());
      span.score = 1.0;
      scored.list.emplace_back(std::move(span), probability);
    }
    if (end >= n)
      break;
    // The stride must be positive and no larger than windowPieces, or the loop would stall or skip
    // tokens.
    start += windowStride;
    end = std::min<std::size_t>(n, start + windowPieces);
  }
}

// Wraps the tokens in the begin and end markers and gives each position its best tag and
// probability. Since logits refuses more than inputLength ids, a window can hold at most
// inputLength - 2 tokens.
Model::Window Model::runWindow(std::span<const Tokenizer::Token> tokens,
                               std::span<const std::pair<int, int>> ranges) const {
  std::vector<std::int32_t> ids;
  ids.reserve(tokens.size() + 2);
  ids.push_back(tokenizer_.bosID);
  for (const Tokenizer::Token &token : tokens)
    ids.push_back(token.id);
  ids.push_back(tokenizer_.eosID);

  Window window;
  window.ranges.reserve(ids.size());
  window.ranges.emplace_back(0, 0);
  window.ranges.insert(window.ranges.end(), ranges.begin(), ranges.end());
  window.ranges.emplace_back(0, 0);
  window.ranges.resize(ids.size());

  const auto [values, classes] = logits(ids);
  if (classes <= 0 || values.size() != static_cast<std::size_t>(classes) * ids.size())
    throw BlottiError(BlottiError::Case::predictionFailed);
  const std::size_t width = static_cast<std::size_t>(classes);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const float *row = values.data() + i * width;
    std::size_t top = 0;
    for (std::size_t k = 1; k < width; ++k)
      if (row[k] > row[top])
        top = k;
    // Softmax of the top class only. Subtracting the top value keeps each exponential at 1 or
    // below, so none overflows: scores 2, 0, 0 sum to about 1.27, a probability of about 0.79.
    double sum = 0;
    for (std::size_t k = 0; k < width; ++k)
      sum += std::exp(static_cast<double>(row[k]) - static_cast<double>(row[top]));
    // A class index without a label counts as "O", outside any span.
    auto tag = id2label_.find(static_cast<std::int64_t>(top));
    window.tags.push_back(tag == id2label_.end() ? "O" : tag->second);
    window.probabilities.push_back(1.0 / sum);
  }
  return window;
}

// Pads the ids to the fixed input length, runs the session and returns the scores row by row, with
// the class count as row width.
std::pair<std::vector<float>, int> Model::logits(const std::vector<std::int32_t> &ids) const {
  if (ids.empty() || ids.size() > static_cast<std::size_t>(inputLength))
    throw BlottiError(BlottiError::Case::predictionFailed);
  std::vector<std::int32_t> inputIDs(inputLength, paddingID);
  std::vector<std::int32_t> mask(inputLength, 0);
  std::copy(ids.begin(), ids.end(), inputIDs.begin());
  // Ones mark the real ids; padding keeps zero so that the model can ignore it.
  std::fill(mask.begin(), mask.begin() + static_cast<std::ptrdiff_t>(ids.size()), 1);
  const std::vector<std::int64_t> shape{1, inputLength};
  const TensorMap inputs{
      {"input_ids", Tensor::int32(inputIDs, shape)},
      {"attention_mask", Tensor::int32(mask, shape)},
      {"position_ids", Tensor::int32(positionIDs(), shape)},
      {"token_type_ids", Tensor::int32(tokenTypeIDs(), shape)},
  };
  const std::vector<Tensor> outputs = session_->run(inputs, {"logits"});
  if (outputs.empty())
    throw BlottiError(BlottiError::Case::predictionFailed);
  const Tensor &output = outputs.front();
  std::optional<std::vector<float>> values = output.float32Values();
  if (!values || output.shape().size() != 3 || output.shape().back() <= 0)
    throw BlottiError(BlottiError::Case::predictionFailed);
  const std::int64_t classes = output.shape().back();
  if (classes > std::numeric_limits<int>::max() ||
      static_cast<std::uint64_t>(values->size()) / ids.size() < static_cast<std::uint64_t>(classes))
    throw BlottiError(BlottiError::Case::predictionFailed);
  // Drops the rows of the padding: with 5 ids and 9 classes, the first 45 values remain.
  values->resize(ids.size() * static_cast<std::size_t>(classes));
  return {std::move(*values), static_cast<int>(classes)};
}

} // namespace vkl::blotti
