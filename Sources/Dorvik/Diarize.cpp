// Piece analysis, diarizing a recording and linking the speakers of its pieces.

#include "AudioIO/Resample.hpp"
#include "Dorvik/AverageLinkage.hpp"
#include "Dorvik/DorvikError.hpp"
#include "Dorvik/Linker.hpp"
#include "Dorvik/Model.hpp"
#include "Dorvik/Voices.hpp"

#include <algorithm>
#include <cmath>
#include <set>

namespace vkl::dorvik {
namespace {

// Rates this close to the model's are treated as equal, so 16000.5 Hz against 16000 Hz is not
// resampled.
constexpr double kSameRateHz = 1;

// The resampled samples, or none when they are used as they are; refuses rates that would make
// the resampler allocate without bound.
std::optional<std::vector<float>> atModelRate(const std::vector<float> &samples, double rate,
                                              double modelRate) {
  // The negated test also catches zero, negative and NaN rates; their samples are used as if
  // already at the model rate.
  if (!(rate > 0) || std::fabs(rate - modelRate) <= kSameRateHz)
    return std::nullopt;
  // The length the resampler computes, checked before it is allocated.
  const double resampled = std::round(modelRate / rate * static_cast<double>(samples.size()));
  // An infinite rate gives a length of 0, which would pass the limit, so it is tested separately.
  // The negated comparison refuses a NaN length too, which a tiny rate with no samples can
  // produce.
  if (!std::isfinite(rate) || !(resampled <= Resample::maxOutputSamples))
    throw DorvikError::invalidAudio("sample rate out of range");
  return Resample::linear(samples, rate, modelRate);
}

} // namespace

// Runs one named session and returns its outputs as float lists in the order of `outputs`.
// `expected` holds the element count of each output, matched by position; outputs beyond its end
// are not returned.
std::vector<std::vector<float>> Model::run(const std::string &name, const TensorMap &inputs,
                                           const std::vector<std::string> &outputs,
                                           const std::vector<std::int64_t> &expected) const {
  const auto session = sessions_.find(name);
  if (session == sessions_.end())
    throw DorvikError::predictionFailed("no session " + name);
  const std::vector<Tensor> tensors = session->second->run(inputs, outputs);
  // Every caller reads each output it names.
  if (tensors.size() < outputs.size())
    throw DorvikError::predictionFailed(name + " returned " + std::to_string(tensors.size()) +
                                        " outputs, expected " + std::to_string(outputs.size()));
  std::vector<std::vector<float>> values;
  for (std::size_t i = 0; i < tensors.size() && i < expected.size(); ++i) {
    std::optional<std::vector<float>> floats = tensors[i].float32Values();
    // Callers slice these lists by computed offsets without further bounds checks, so a wrong type
    // or count has to stop here.
    if (!floats || tensors[i].count() != expected[i])
      throw DorvikError::predictionFailed(name + " returned " + std::to_string(tensors[i].count()) +
                                          " values, expected " + std::to_string(expected[i]));
    values.push_back(std::move(*floats));
  }
  return values;
}

// Fits the piece to a fixed window size, runs the encoder graph and then the query graph, and cuts
// the masks back to the piece's own length. The results are raw logits; `diarize` applies the
// sigmoid.
Model::Logits Model::logits(const std::vector<float> &samples, const Piece &piece,
                            const std::vector<float> &means) const {
  const std::int64_t length = piece.end - piece.first;
  if (length <= 0 || piece.first < 0 || piece.end > frontend_->frameCount(samples.size()))
    throw DorvikError::invalidAudio("a piece outside the recording");
  // The first window long enough wins, so the order of `windows_` decides the choice; the last one
  // is the fallback.
  const Meta::WindowInfo *window = &windows_.back();
  for (const Meta::WindowInfo &w : windows_)
    if (w.frames >= length) {
      window = &w;
      break;
    }
  const std::int64_t mels = frontend_->geometry().mels;
  const std::int64_t dim = meta_.model.dim;
  const std::int64_t q = meta_.model.queries;
  const auto frames = static_cast<std::size_t>(window->frames);
  const auto rowWidth = static_cast<std::size_t>(mels);

  std::vector<float> buffer = frontend_->features(samples, piece.first, piece.end, means);
  // Padding repeats the last feature row. It is copied out first because growing `buffer` may move
  // its storage, and a vector cannot insert a range of itself. The length check above ensures that
  // the piece has a last row.
  const std::vector<float> last(buffer.end() - static_cast<std::ptrdiff_t>(rowWidth), buffer.end());
  buffer.reserve(frames * rowWidth);
  for (auto f = static_cast<std::size_t>(length); f < frames; ++f)
    buffer.insert(buffer.end(), last.begin(), last.end());
  // A piece longer than every window (not one that `Pieces.cut` makes) gives the graph only
  // what its input holds.
  buffer.resize(frames * rowWidth);

  const std::string encoder = nameOf(window->encoder.compiled);
  TensorMap encoderInputs;
  encoderInputs.emplace(window->encoder.inputs.front(),
                        Tensor::float32(buffer, {1, window->frames, mels}));
  // Two outputs are needed: one with `low` rows for the whole window and one with a row per frame,
  // each row `dim` wide.
  const std::vector<std::vector<float>> encoded = run(
      encoder, encoderInputs, window->encoder.outputs, {dim * window->low, dim * window->frames});
  const std::vector<float> &lowRate = encoded[0];
  const std::vector<float> &frameRate = encoded[1];

  TensorMap queryInputs;
  queryInputs.emplace(window->queries.inputs.front(),
                      Tensor::float32(lowRate, {1, window->low, dim}));
  // The order matches the query graph's outputs: one presence per query, one vector of `dim`
  // values per query, then one mask block per chunk.
  std::vector<std::int64_t> expected{q, q * dim};
  std::int64_t row = 0;
  for (std::size_t k = 0; k < window->chunks.size(); ++k) {
    const std::int64_t c = window->chunks[k];
    // `row` counts the frames handed to earlier chunks, so chunks of 4 and 3 take rows 0–3 and
    // 4–6. Input 0 is the low-rate tensor, which is why chunk k goes to input k + 1.
    const auto begin = frameRate.begin() + static_cast<std::ptrdiff_t>(row * dim);
    queryInputs.emplace(
        window->queries.inputs[k + 1],
        Tensor::float32(std::vector<float>(begin, begin + static_cast<std::ptrdiff_t>(c * dim)),
                        {1, c, dim}));
    expected.push_back(q * c);
    row += c;
  }
  std::vector<std::vector<float>> outputs =
      run(nameOf(window->queries.compiled), queryInputs, window->queries.outputs, expected);

  Logits result;
  result.masks.assign(static_cast<std::size_t>(q * length), 0.0f);
  std::int64_t offset = 0;
  for (std::size_t k = 0; k + 2 < outputs.size() && k < window->chunks.size(); ++k) {
    const std::int64_t c = window->chunks[k];
    // Drops the padded frames: a piece of 5 frames with chunks of 4 and 3 takes 4 frames, then 1.
    const std::int64_t count = std::min(length - offset, c);
    if (count < 1)
      break;
    // Each chunk is query-major with stride `c`, the result with stride `length`. In that example,
    // query 1's first value in the second chunk moves from index 3 to index 1 × 5 + 4 = 9.
    for (std::int64_t j = 0; j < q; ++j)
      std::copy_n(outputs[k + 2].begin() + static_cast<std::ptrdiff_t>(j * c), count,
                  result.masks.begin() + static_cast<std::ptrdiff_t>(j * length + offset));
    offset += c;
  }
  result.presence = std::move(outputs[0]);
  result.queries = std::move(outputs[1]);
  return result;
}

// Makes one lane for each query that has a stretch in this piece, holding its turns in recording
// time and a per-frame flag for where it is active alone. `stretches` and `masks` have to come
// from the same piece, since both count frames from the piece's start.
std::vector<Model::Lane> Model::lanes(std::int64_t index, const Piece &piece,
                                      const std::vector<Decision::Stretch> &stretches,
                                      const std::vector<float> &masks) const {
  const std::int64_t length = piece.end - piece.first;
  std::set<std::int64_t> queries;
  for (const Decision::Stretch &s : stretches)
    queries.insert(s.query);
  // This compares the sigmoid masks directly, without the presence scaling or block averaging used
  // for stretches, so a frame can be active here and still lie outside every stretch.
  const auto active = [&](std::int64_t q, std::int64_t f) {
    const auto at = static_cast<std::size_t>(q * length + f);
    return at < masks.size() && masks[at] > decision_.maskThreshold;
  };
  const double step = clock_.step;
  const double base = step * static_cast<double>(piece.first);
  std::vector<Lane> result;
  for (std::int64_t q : queries) {
    Lane lane{
        index, q, {}, std::vector<float>(static_cast<std::size_t>(length), 0.0f), piece.first};
    for (std::int64_t f = 0; f < length; ++f) {
      if (!active(q, f))
        continue;
      // Only queries with a stretch compete; a query dropped by its presence does not spoil
      // another's solo frames.
      const bool alone = std::none_of(queries.begin(), queries.end(), [&](std::int64_t other) {
        return other != q && active(other, f);
      });
      lane.solo[static_cast<std::size_t>(f)] = alone ? 1.0f : 0.0f;
    }
    for (const Decision::Stretch &s : stretches) {
      if (s.query != q)
        continue;
      // The clamp comes before `base` is added, so it holds a turn at its piece's start, not just
      // at zero. With step 0.1, first centre 0 and a piece starting at frame 100, a stretch from
      // frame 0 starts at 10.0 seconds instead of 9.95.
      const double start =
          base + std::max(0.0, clock_.firstCentre + step * static_cast<double>(s.first) - step / 2);
      const double end =
          base + (step / 2 + (clock_.firstCentre + step * static_cast<double>(s.end - 1)));
      // Spacing by the query count keeps labels of different pieces apart: with 4 queries, query 1
      // of piece 2 gets 2 × 4 + 1 = 9.
      lane.turns.push_back({start, end, index * meta_.model.queries + q});
    }
    result.push_back(std::move(lane));
  }
  return result;
}

// Analyses a recording piece by piece and merges the results. With a single piece the queries are
// the speakers; with several, lanes are linked by voice when the voice parts are present.
Diarization Model::diarize(const std::vector<float> &input, double sampleRate) const {
  const auto modelRate = static_cast<double>(frontend_->geometry().sampleRate);
  const std::optional<std::vector<float>> resampled = atModelRate(input, sampleRate, modelRate);
  const std::vector<float> &samples = resampled ? *resampled : input;
  const double duration = static_cast<double>(samples.size()) / modelRate;
  // The means are taken once over the whole recording and passed to each piece, so pieces are not
  // normalised separately.
  const Frontend::Means means = frontend_->means(samples, meanBlockFrames);
  if (means.frames < 1)
    throw DorvikError::invalidAudio("shorter than one frame");
  const std::vector<Piece> pieces = Pieces::cut(means.frames, windows_.back().frames);

  // `masks` is an output because `lanes` needs the same values again. The next call overwrites it,
  // so a piece's lanes have to be built before the following piece is analysed.
  const auto analyse = [&](const Piece &piece, std::vector<float> &masks) {
    const Logits raw = logits(samples, piece, means.means);
    masks = Decision::sigmoid(raw.masks);
    return decision_.stretches(Decision::sigmoid(raw.presence), masks, piece.end - piece.first);
  };
  std::vector<float> masks;
  if (pieces.size() == 1)
    return Diarization(analyse(pieces.front(), masks), clock_, duration);

  std::vector<Lane> all;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::vector<Decision::Stretch> stretches = analyse(pieces[i], masks);
    for (Lane &lane : lanes(static_cast<std::int64_t>(i), pieces[i], stretches, masks))
      all.push_back(std::move(lane));
  }
  std::vector<LabelledTurn> turns;
  // `joined` dereferences these four without checking, so this condition is its precondition.
  if (voiceFrontend_ && embedding_ && meta_.voice && meta_.join) {
    const std::vector<std::int64_t> labels = joined(all, samples, means.frames);
    // `labels` runs parallel to `all`; the provisional label of each turn gives way to that of its
    // lane.
    for (std::size_t i = 0; i < all.size() && i < labels.size(); ++i)
      for (LabelledTurn turn : all[i].turns) {
        turn.label = labels[i];
        turns.push_back(turn);
      }
    return Diarization(Linker::joined(std::move(turns)), duration);
  }
  // Without voice linking, labels stay distinct per piece, so a person heard in two pieces counts
  // as two speakers.
  for (const Lane &lane : all)
    turns.insert(turns.end(), lane.turns.begin(), lane.turns.end());
  return Diarization(std::move(turns), duration);
}

// Returns a label per lane by comparing voices. It marks the columns where a lane is alone, pools
// the voice network's output over them, and clusters the resulting vectors.
std::vector<std::int64_t> Model::joined(const std::vector<Lane> &lanes,
                                        const std::vector<float> &audio,
                                        std::int64_t melFrames) const {
  const Meta::VoiceInfo &voice = *meta_.voice;
  const Meta::JoinInfo &join = *meta_.join;
  const std::int64_t perColumn = voice.melFramesPerColumn;
  const std::int64_t windowFrames = voice.melFrames;
  const std::int64_t columnWidth = embedding_->columns();
  const std::int64_t mels = voiceFrontend_->geometry().mels;

  const Frontend::Means voiceMeans = voiceFrontend_->means(audio, meanBlockFrames);
  // The two frontends may count frames differently, so the smaller count applies, rounded down to
  // whole columns: 1003 frames at 8 per column give 125 columns and 1000 usable frames.
  const std::int64_t usableFrames = std::min(melFrames, voiceMeans.frames);
  const std::int64_t columns = usableFrames / perColumn;
  const std::int64_t usable = columns * perColumn;
  const std::int64_t minSolo = Voices::soloMinimum(join.minSoloSeconds, clock_.step);

  // Each lane's solo columns, as (column, lane) in column order: a lane's pool then takes its
  // columns in recording order, and no window looks at lanes far from it in time.
  std::vector<std::optional<Embedding::Pool>> pools(lanes.size());
  std::vector<std::pair<std::int64_t, std::size_t>> soloColumns;
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    // A lane for which no mask is made gets no pool, and so no voice vector later.
    const std::optional<ColumnMask> mask =
        Voices::laneMask(lanes[i].solo, lanes[i].offset, minSolo, columns, perColumn);
    if (!mask)
      continue;
    pools[i] = Embedding::Pool::empty(columnWidth);
    for (std::size_t c = 0; c < mask->flags.size(); ++c)
      if (mask->flags[c])
        soloColumns.emplace_back(mask->first + static_cast<std::int64_t>(c), i);
  }
  // Stability keeps lanes in index order within a column. The sort is also what lets the window
  // loop below pass over the list just once.
  std::stable_sort(soloColumns.begin(), soloColumns.end(),
                   [](const auto &x, const auto &y) { return x.first < y.first; });

  const std::string session = nameOf(voice.compiled);
  const std::int64_t expected = (windowFrames / perColumn) * columnWidth;
  // Carried across windows: it marks the first solo column not yet handled and never moves back,
  // which relies on the windows coming in column order.
  std::size_t next = 0;
  for (const VoiceWindow &window :
       Voices::plan(usable, windowFrames, voice.marginMelFrames, perColumn)) {
    // The network input has a fixed size, so a window reaching past the usable frames is filled up
    // with zeros. With 1000 usable frames, a window of 100 starting at 960 computes 40 rows and
    // leaves 60 at zero.
    std::vector<float> input(static_cast<std::size_t>(mels * windowFrames), 0.0f);
    const std::int64_t count = std::min(usable - window.start, windowFrames);
    const std::vector<float> features =
        voiceFrontend_->features(audio, window.start, window.start + count, voiceMeans.means);
    std::copy(features.begin(), features.end(), input.begin());
    TensorMap inputs;
    inputs.emplace(voice.inputs.front(), Tensor::float32(input, {1, windowFrames, mels}));
    const std::vector<float> output = run(session, inputs, voice.outputs, {expected}).front();
    // The kept columns of successive windows follow each other from column 0 on.
    const std::int64_t placeHigh = window.placeLow + (window.keepHigh - window.keepLow);
    // Stops at the first column belonging to a later window, which then resumes from there.
    for (; next < soloColumns.size() && soloColumns[next].first < placeHigh; ++next) {
      const auto [column, lane] = soloColumns[next];
      // Converts a recording column to a row of this window's output: with `placeLow` 10 and
      // `keepLow` 2, column 12 is read from row 4.
      if (column >= window.placeLow)
        pools[lane]->add(output.data() + (window.keepLow + column - window.placeLow) * columnWidth);
    }
  }

  std::vector<std::vector<float>> embeddings;
  std::vector<std::int64_t> embedded;
  // Lanes without a pool or without a vector are left out, so positions in `embeddings` are not
  // lane numbers. `embedded` records the lane of each vector: if only lanes 0 and 2 have one, it
  // holds 0 and 2.
  for (std::size_t i = 0; i < lanes.size(); ++i)
    if (pools[i])
      if (std::optional<std::vector<float>> vector = embedding_->embed(*pools[i])) {
        embeddings.push_back(std::move(*vector));
        embedded.push_back(static_cast<std::int64_t>(i));
      }
  std::vector<std::vector<LabelledTurn>> laneTurns;
  for (const Lane &lane : lanes)
    laneTurns.push_back(lane.turns);
  // Cluster numbers follow the order of `embeddings`, so `embedded` goes along to lead them back
  // to lanes, while `laneTurns` covers the lanes without a vector too.
  return Voices::labels(AverageLinkage::cluster(embeddings, join.cosine), embedded, laneTurns,
                        join.voiceless);
}

} // namespace vkl::dorvik
