/*
 * Turns decoded tokens into timed words and joins the word lists of neighbouring windows.
 * timedWords assembles words from pieces, and refineEnds pulls their ends back to the last loud
 * step of audio. spliceOverlap looks for a run of words both lists share around the boundary, and
 * repairJoin then mends the seam between the two halves. clampMonotonic puts starts in order and
 * removes overlaps. Words are matched by their folds, so case and punctuation do not hide a match.
 * No state is kept between calls.
 */
#include "Sayla/WordTiming.hpp"

#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace vkl::sayla {
namespace {

// U+2581, the word-start mark of the pieces, in UTF-8.
constexpr std::string_view kWordMark = "\xE2\x96\x81";
// Starts of the same word in two windows differ by at most this much.
constexpr double kRunMatchSeconds = 1.0;
// A frame counts as part of the word while it holds this share of the loudest frame's energy.
constexpr float kLoudShare = 0.05f;

// Gives the NFC form, or the text unchanged when ICU reports a failure, so callers need no error
// path.
icu::UnicodeString composed(const icu::UnicodeString &text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2 *nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status))
    return text;
  icu::UnicodeString out = nfc->normalize(text, status);
  return U_FAILURE(status) ? text : out;
}

std::string utf8(const icu::UnicodeString &text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Canonically equivalent texts compare equal.
bool sameText(const std::string &a, const std::string &b) {
  if (a == b)
    return true;
  return composed(icu::UnicodeString::fromUTF8(a)) == composed(icu::UnicodeString::fromUTF8(b));
}

bool beginsWith(const std::string &text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool isControlPiece(const std::string &piece) {
  return !piece.empty() && piece.front() == '<' && piece.back() == '>';
}

std::string withoutWordMarks(const std::string &piece) {
  std::string out;
  out.reserve(piece.size());
  // Comparing bytes is enough: in valid UTF-8 the mark's three bytes cannot begin inside another
  // character.
  for (std::size_t i = 0; i < piece.size();) {
    if (piece.compare(i, kWordMark.size(), kWordMark) == 0) {
      i += kWordMark.size();
    } else {
      out += piece[i++];
    }
  }
  return out;
}

// Whether the first character (a code point and the marks that follow it) is lower case: it
// changes when upper-cased and does not when lower-cased.
bool beginsLowercase(const std::string &text) {
  const icu::UnicodeString whole = icu::UnicodeString::fromUTF8(text);
  if (whole.isEmpty())
    return false;
  // Takes the combining marks along, so an "e" followed by a separate accent is judged as one
  // letter.
  int32_t end = whole.moveIndex32(0, 1);
  while (end < whole.length() && (U_GET_GC_MASK(whole.char32At(end)) & U_GC_M_MASK) != 0)
    end = whole.moveIndex32(end, 1);
  const icu::UnicodeString first(whole, 0, end);
  icu::UnicodeString upper = first, lower = first;
  upper.toUpper(icu::Locale::getRoot());
  lower.toLower(icu::Locale::getRoot());
  // Digits and punctuation fail the first test because upper-casing does not change them. The root
  // locale keeps the answer independent of the user's language.
  return upper != first && lower == first;
}

bool endsSentence(const std::string &text) {
  return !text.empty() && (text.back() == '.' || text.back() == '!' || text.back() == '?');
}

// The truncated integer of a finite value within range, else nothing.
std::optional<std::int64_t> truncated(double value) {
  // Just under the 64-bit limit of about 9.22e18, beyond which the cast would be undefined.
  constexpr double limit = 9.0e18;
  if (!std::isfinite(value) || value >= limit || value <= -limit)
    return std::nullopt;
  return static_cast<std::int64_t>(value);
}

struct Indexed {
  const Word *word;
  std::size_t position;
};

} // namespace

// An end before the start is raised to it: start 2.0 with end 1.5 gives a word of zero length at
// 2.0.
Word::Word(std::string text_, double start_, double end_)
    : text(std::move(text_)), start(start_), end(std::max(start_, end_)) {}

void to_json(nlohmann::json &json, const Word &word) {
  json = nlohmann::json{{"text", word.text}, {"start", word.start}, {"end", word.end}};
}

void from_json(const nlohmann::json &json, Word &word) {
  // A missing key makes at() throw, so incomplete JSON is rejected instead of filled with
  // defaults.
  word.text = json.at("text").get<std::string>();
  word.start = json.at("start").get<double>();
  word.end = json.at("end").get<double>();
}

// Keeps only letters, marks, numbers and the ASCII apostrophe of the case-folded text: "Don't,"
// becomes "don't". A text of punctuation alone folds to an empty string. The result is composed
// again because case folding and dropped characters can leave sequences that are no longer in NFC.
std::string fold(const std::string &text) {
  icu::UnicodeString folded = composed(icu::UnicodeString::fromUTF8(text));
  folded.foldCase(U_FOLD_CASE_DEFAULT);
  icu::UnicodeString kept;
  for (int32_t i = 0; i < folded.length();) {
    const UChar32 c = folded.char32At(i);
    if (c == U'\'' || (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0)
      kept.append(c);
    i = folded.moveIndex32(i, 1);
  }
  return utf8(composed(kept));
}

std::vector<Word> timedWords(std::span<const std::int64_t> tokens,
                             std::span<const std::int64_t> frames,
                             std::span<const std::int64_t> ends,
                             const std::vector<std::string> &vocabulary, double secondsPerFrame,
                             double timeOffset) {
  std::vector<Word> words;
  std::string text;
  std::int64_t startFrame = 0;
  // Runs across all words and is not reset by emit, so ends never go backwards: token ends 10 and
  // then 8 both give 10.
  std::int64_t largestEnd = 0;
  const auto emit = [&] {
    words.emplace_back(text, timeOffset + secondsPerFrame * static_cast<double>(startFrame),
                       timeOffset + secondsPerFrame * static_cast<double>(largestEnd));
    text.clear();
  };
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::int64_t id = tokens[i];
    // Ids outside the vocabulary and control pieces are skipped entirely; their frames and ends do
    // not affect the word either.
    if (id < 0 || id >= static_cast<std::int64_t>(vocabulary.size()))
      continue;
    const std::string &piece = vocabulary[static_cast<std::size_t>(id)];
    if (isControlPiece(piece))
      continue;
    if (beginsWith(piece, kWordMark) && !text.empty())
      emit();
    // A piece consisting only of the mark leaves the text empty, so the start is taken again from
    // the next piece, the first that adds text.
    if (text.empty())
      startFrame = i < frames.size() ? frames[i] : 0;
    if (i < ends.size())
      largestEnd = std::max(largestEnd, ends[i]);
    text += withoutWordMarks(piece);
  }
  if (!text.empty())
    emit();
  return words;
}

std::vector<Word> refineEnds(const std::vector<Word> &words, std::span<const float> samples,
                             double windowStart, double sampleRate, double frame) {
  if (words.empty() || samples.empty())
    return words;
  // Samples per energy step, at least 1 so that the loop below advances even when the product is
  // tiny or not finite.
  const std::int64_t F =
      std::max<std::int64_t>(truncated(sampleRate * frame).value_or(1), std::int64_t{1});
  const auto count = static_cast<std::int64_t>(samples.size());
  std::vector<Word> out;
  out.reserve(words.size());
  std::vector<float> energies;
  for (const Word &word : words) {
    const auto s = truncated((word.start - windowStart) * sampleRate);
    const auto e = truncated((word.end - windowStart) * sampleRate);
    // A word whose range is empty, not representable or outside the samples keeps its end, as
    // there is no audio to judge it by.
    if (!s || !e || *s < 0 || *s >= *e || *e > count) {
      out.push_back(word);
      continue;
    }
    energies.clear();
    float peak = 0;
    for (std::int64_t at = *s; at < *e; at += F) {
      // Limited by the samples, not by the word, so the last step may take in a little audio after
      // the word's end.
      const std::int64_t stop = std::min(at + F, count);
      float sum = 0;
      for (std::int64_t i = at; i < stop; ++i)
        sum += samples[static_cast<std::size_t>(i)] * samples[static_cast<std::size_t>(i)];
      const float energy = stop > at ? sum / static_cast<float>(stop - at) : 0.0f;
      energies.push_back(energy);
      peak = std::max(peak, energy);
    }
    // True for pure silence, where a share of the peak would say nothing.
    if (!(peak > 0)) {
      out.push_back(word);
      continue;
    }
    // With energies 1.0, 0.4, 0.06 and 0.01 the limit is 0.05, so the third step is the last loud
    // one and the word ends three steps after its start. A quiet gap in the middle does not cut
    // the word, because the search runs to the final step.
    std::size_t lastLoud = 0;
    for (std::size_t j = 0; j < energies.size(); ++j)
      if (energies[j] >= kLoudShare * peak)
        lastLoud = j;
    const std::int64_t loudStart = *s + static_cast<std::int64_t>(lastLoud) * F;
    const double refined = windowStart + static_cast<double>(loudStart + F) / sampleRate;
    // Refining can shorten a word but never lengthen it.
    out.emplace_back(word.text, word.start, std::min(refined, word.end));
  }
  return out;
}

std::vector<Word> spliceOverlap(const std::vector<Word> &left, const std::vector<Word> &right,
                                double boundary, double overlap) {
  if (left.empty() || right.empty()) {
    std::vector<Word> out = left;
    out.insert(out.end(), right.begin(), right.end());
    return out;
  }
  // With a boundary of 30 and an overlap of 3, the tail holds left words from 27 on and the head
  // right words before 33. Positions are kept to find the way back into the full lists.
  std::vector<Indexed> tail, head;
  for (std::size_t i = 0; i < left.size(); ++i)
    if (left[i].start >= boundary - overlap)
      tail.push_back({&left[i], i});
  for (std::size_t i = 0; i < right.size(); ++i)
    if (right[i].start < boundary + overlap)
      head.push_back({&right[i], i});

  // The fallback without a shared run: each side keeps the words on its own side, and one starting
  // exactly at the boundary comes from the right.
  const auto cutAtBoundary = [&] {
    std::pair<std::vector<Word>, std::vector<Word>> parts;
    for (const Word &word : left)
      if (word.start < boundary)
        parts.first.push_back(word);
    for (const Word &word : right)
      if (word.start >= boundary)
        parts.second.push_back(word);
    return parts;
  };
  if (tail.empty() || head.empty()) {
    auto [l, r] = cutAtBoundary();
    l.insert(l.end(), r.begin(), r.end());
    return l;
  }

  // Folds are compared many times; compute each once.
  std::vector<std::string> tailFolds, headFolds;
  for (const auto &entry : tail)
    tailFolds.push_back(fold(entry.word->text));
  for (const auto &entry : head)
    headFolds.push_back(fold(entry.word->text));

  std::size_t bestT = 0, bestH = 0, bestK = 0;
  double bestDifference = std::numeric_limits<double>::infinity();
  // Tries every pair of starting words and extends each as far as both folds and times agree. The
  // longest run wins, then the one whose first words lie closer in time; on a full tie the first
  // found stays.
  for (std::size_t t = 0; t < tail.size(); ++t) {
    for (std::size_t h = 0; h < head.size(); ++h) {
      std::size_t k = 0;
      while (t + k < tail.size() && h + k < head.size() &&
             std::abs(tail[t + k].word->start - head[h + k].word->start) <= kRunMatchSeconds &&
             tailFolds[t + k] == headFolds[h + k])
        ++k;
      // One shared word does not count as a run, so bestK is either 0 or at least 2.
      if (k < 2)
        continue;
      const double difference = std::abs(tail[t].word->start - head[h].word->start);
      if (k > bestK || (k == bestK && difference < bestDifference)) {
        bestT = t;
        bestH = h;
        bestK = k;
        bestDifference = difference;
      }
    }
  }
  if (bestK == 0) {
    auto [l, r] = cutAtBoundary();
    return repairJoin(std::move(l), std::move(r));
  }
  // The run itself is taken from the left. Left "we go home now um" and right "uh home now and"
  // share "home now", giving "we go home now and": left words after the run and right words before
  // it are dropped.
  std::vector<Word> leftPart(left.begin(),
                             left.begin() + static_cast<std::ptrdiff_t>(tail[bestT].position));
  for (std::size_t i = 0; i < bestK; ++i)
    leftPart.push_back(*tail[bestT + i].word);
  std::vector<Word> rightPart;
  for (std::size_t i = head[bestH].position + bestK; i < right.size(); ++i)
    rightPart.push_back(right[i]);
  return repairJoin(std::move(leftPart), std::move(rightPart));
}

std::vector<Word> repairJoin(std::vector<Word> left, std::vector<Word> right) {
  if (left.empty() || right.empty()) {
    left.insert(left.end(), right.begin(), right.end());
    return left;
  }
  {
    const Word &a = left.back();
    const Word &c = right.front();
    // Equal folds at the seam count as one word heard twice if the spelling differs or the times
    // overlap. "no" followed by an identical "no" that starts after the first has ended is kept as
    // a real repetition.
    if (fold(a.text) == fold(c.text) && (!sameText(a.text, c.text) || c.start < a.end))
      right.erase(right.begin());
  }
  // A lower-case continuation shows that the sentence went on, so "home." before "and" becomes
  // "home". Only one mark is removed, and it is a single byte in UTF-8.
  if (!right.empty() && beginsLowercase(right.front().text) && endsSentence(left.back().text)) {
    Word &a = left.back();
    std::string text = a.text.substr(0, a.text.size() - 1);
    a = Word(std::move(text), a.start, a.end);
  }
  left.insert(left.end(), right.begin(), right.end());
  return left;
}

// Works in two passes, because ends can be trimmed only once the starts are in order. Starts 1.0,
// 3.0, 2.5 become 1.0, 3.0, 3.0.
std::vector<Word> clampMonotonic(std::vector<Word> words) {
  double largestStart = std::numeric_limits<double>::lowest();
  for (Word &word : words) {
    largestStart = std::max(largestStart, word.start);
    if (word.start < largestStart)
      word = Word(word.text, largestStart, std::max(largestStart, word.end));
  }
  // Trims each end to the next start; of two words sharing a start, the earlier gets zero length.
  for (std::size_t i = 0; i + 1 < words.size(); ++i)
    if (words[i + 1].start < words[i].end)
      words[i].end = std::max(words[i].start, words[i + 1].start);
  return words;
}

} // namespace vkl::sayla
