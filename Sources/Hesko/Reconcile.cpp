/*
 * Removes the time of fillers from timed words. Each word starts as a single piece, and the
 * fillers are cut from its pieces in start order, so what one filler leaves is the input for the
 * next.
 */
#include "Hesko/Hesko.hpp"

#include <algorithm>

namespace vkl {
namespace {

using WordRange = Hesko::WordRange;

void sortByStart(std::vector<WordRange> &words) {
  std::stable_sort(words.begin(), words.end(),
                   [](const WordRange &a, const WordRange &b) { return a.start < b.start; });
}

// What one filler [fs, fe) leaves of one piece.
void cut(const WordRange &piece, double fs, double fe, const Hesko::ReconcileOptions &options,
         std::vector<WordRange> &out) {
  const double ps = piece.start, pe = piece.end;
  const double length = pe - ps;
  if (length <= 0)
    return;
  const double overlap = std::min(fe, pe) - std::max(fs, ps);
  if (overlap <= 0) {
    out.push_back(piece);
    return;
  }
  const auto part = [&](double start, double end) { out.emplace_back(start, end, piece.word); };
  if (fs <= ps && fe >= pe)
    return;
  // For a word from 1.0 to 2.0 and a minimum of 0.5, a filler from 0.5 to 1.6 overlaps 0.6 and
  // leaves 1.6 to 2.0; one ending at 1.4 overlaps too little and the word stays whole.
  if (fs <= ps) {
    if (overlap / length < options.minOverlapFraction)
      out.push_back(piece);
    else
      part(fe, pe);
    return;
  }
  if (fe >= pe) {
    if (overlap / length < options.minOverlapFraction)
      out.push_back(piece);
    else
      part(ps, fs);
    return;
  }
  // The minimum overlap plays no part inside a word. Without splitting, equal sides keep the
  // earlier one.
  if (options.splitContainedWords) {
    part(ps, fs);
    part(fe, pe);
  } else if (pe - fe > fs - ps) {
    part(fe, pe);
  } else {
    part(ps, fs);
  }
}

} // namespace

std::vector<Hesko::WordRange> Hesko::reconcileWords(const std::vector<WordRange> &words,
                                                    const std::vector<Detection> &fillers,
                                                    const ReconcileOptions &options) {
  std::vector<WordRange> out;
  if (fillers.empty()) {
    for (const WordRange &word : words)
      if (word.end > word.start)
        out.push_back(word);
    sortByStart(out);
    return out;
  }
  std::vector<Detection> sorted = fillers;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Detection &a, const Detection &b) { return a.start < b.start; });
  for (const WordRange &word : words) {
    std::vector<WordRange> pieces{word};
    for (const Detection &filler : sorted) {
      // Later fillers start no earlier than this one, so none of them can reach the word either.
      if (pieces.empty() || filler.start >= pieces.back().end)
        break;
      if (filler.end <= pieces.front().start)
        continue;
      std::vector<WordRange> next;
      for (const WordRange &piece : pieces)
        cut(piece, filler.start, filler.end, options, next);
      pieces = std::move(next);
    }
    out.insert(out.end(), pieces.begin(), pieces.end());
  }
  // Words of no length that met no filler are still here. The negated test also drops a piece with
  // a NaN time.
  std::erase_if(out, [](const WordRange &w) { return !(w.end > w.start); });
  sortByStart(out);
  return out;
}

} // namespace vkl
