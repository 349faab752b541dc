/*
 * Assigns timed words to speakers and writes the labelled result as text, SRT, VTT or RTTM. Words
 * take a speaker by overlap with the turns, stray runs are absorbed and each run is cut into
 * sentences; the resulting lines are grouped into paragraphs, from which the text and caption
 * files are built. RTTM is written directly from turns. The summary takes its seconds from one
 * list of turns and its turn counts from a joined one, so joining must come before it.
 */
#include "VelkorClipping/Speakers.hpp"

#include "VelkorClipping/Captions.hpp"
#include "VelkorClipping/TranscriptFile.hpp"

#include "Transcript/Sentence.hpp"

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>

namespace vkl {
namespace {

constexpr double kNearest = 1.0;       // seconds a span may lie from a turn and still take it
constexpr double kStrayLength = 0.6;   // a stray run lasts less than this
constexpr std::size_t kStrayWords = 2; // and holds at most this many words
constexpr std::int64_t kRunOnLimit = 320;
// Margin in seconds when words are matched to a paragraph by time, so that a tiny difference at
// either edge does not drop a word.
constexpr double kSlack = 0.001;

// The scale sets the decimals kept: with 1000, 1.23456 becomes 1235 / 1000 = 1.235.
double rounded(double value, double scale) { return std::round(value * scale) / scale; }

std::string trimmedSpacesAndTabs(const std::string &text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos)
    return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The pieces between white space (any Unicode white space) joined by "_"; "audio" when none.
std::string token(const std::string &text) {
  std::string result;
  std::string piece;
  const auto *bytes = reinterpret_cast<const uint8_t *>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t offset = 0;
  while (offset < length) {
    const int32_t begin = offset;
    UChar32 point;
    // Moves offset past one code point. Malformed bytes give a negative value, which skips the
    // white space test, and are copied unchanged.
    U8_NEXT(bytes, offset, length, point);
    if (point >= 0 && u_isUWhiteSpace(point)) {
      // Adjacent white space leaves the piece empty and adds nothing, so "Ann  Lee" becomes
      // "Ann_Lee" with a single underscore.
      if (!piece.empty())
        result += (result.empty() ? "" : "_") + piece;
      piece.clear();
    } else {
      piece.append(text, static_cast<std::size_t>(begin), static_cast<std::size_t>(offset - begin));
    }
  }
  if (!piece.empty())
    result += (result.empty() ? "" : "_") + piece;
  return result.empty() ? "audio" : result;
}

// A stretch of consecutive words, as indexes, that belong to one speaker.
struct Run {
  std::int64_t speaker;
  std::size_t begin;
  std::size_t end; // exclusive
};

// Speakers 0, 0, 1, 0 give the runs [0, 2), [2, 3) and [3, 4), so the runs cover every word in
// order without gaps.
std::vector<Run> runs(const std::vector<std::int64_t> &speakers) {
  std::vector<Run> result;
  for (std::size_t i = 0; i < speakers.size(); ++i) {
    if (!result.empty() && result.back().speaker == speakers[i])
      result.back().end = i + 1;
    else
      result.push_back({speakers[i], i, i + 1});
  }
  return result;
}

std::string fixed3(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

} // namespace

// nlohmann::json finds these overloads by argument-dependent lookup, so they must stay in the
// namespace of their types. The keys are the field names of the JSON output.
void to_json(nlohmann::json &json, const SpeakerTurn &turn) {
  json = {{"start", turn.start}, {"end", turn.end}, {"speaker", turn.speaker}};
}

void to_json(nlohmann::json &json, const SpeakerSummary &summary) {
  json = {{"speaker", summary.speaker},
          {"name", summary.name},
          {"seconds", summary.seconds},
          {"share", summary.share},
          {"turns", summary.turns}};
}

void to_json(nlohmann::json &json, const SpokenLine &line) {
  json = {{"start", line.start}, {"end", line.end}, {"speaker", line.speaker}, {"text", line.text}};
}

std::string Speakers::name(std::int64_t speaker, const std::vector<std::string> &names) {
  if (speaker >= 0 && static_cast<std::size_t>(speaker) < names.size())
    return names[static_cast<std::size_t>(speaker)];
  return "Speaker " + std::to_string(speaker + 1);
}

std::vector<std::string> Speakers::names(const std::optional<std::string> &option) {
  std::vector<std::string> result;
  if (!option)
    return result;
  std::size_t start = 0;
  // Blank pieces are dropped before they get an index, so in "Ann, ,Bob" the name Bob belongs to
  // speaker 1, not 2.
  while (start <= option->size()) {
    std::size_t comma = option->find(',', start);
    if (comma == std::string::npos)
      comma = option->size();
    const std::string piece = trimmedSpacesAndTabs(option->substr(start, comma - start));
    if (!piece.empty())
      result.push_back(piece);
    start = comma + 1;
  }
  return result;
}

std::vector<SpeakerTurn> Speakers::join(const std::vector<SpeakerTurn> &turns, double gap) {
  std::vector<SpeakerTurn> sorted = turns;
  std::stable_sort(sorted.begin(), sorted.end(), [](const SpeakerTurn &a, const SpeakerTurn &b) {
    if (a.start != b.start)
      return a.start < b.start;
    return a.speaker < b.speaker;
  });
  std::vector<SpeakerTurn> result;
  for (const SpeakerTurn &turn : sorted) {
    // Only the last kept turn is compared, so a turn of another speaker in between prevents a
    // merge however short the pause. With a gap of 0.5, turns 0-2 and 2.3-4 of one speaker become
    // 0-4.
    if (!result.empty() && result.back().speaker == turn.speaker &&
        turn.start - result.back().end <= gap) {
      SpeakerTurn &last = result.back();
      // A turn may lie inside the one before it, such as 1-3 after 0-5; taking the later end keeps
      // the merged turn from shrinking.
      last.end = std::max(last.end, turn.end);
      last.start = rounded(last.start, 1000);
      last.end = rounded(last.end, 1000);
    } else {
      result.push_back(turn);
    }
  }
  // Rounding can upset the order: a merged start of 1.0006 becomes 1.001 and would stand before a
  // turn starting at 1.0008.
  std::stable_sort(result.begin(), result.end(),
                   [](const SpeakerTurn &a, const SpeakerTurn &b) { return a.start < b.start; });
  return result;
}

std::vector<SpeakerSummary> Speakers::summary(const std::vector<SpeakerTurn> &turns,
                                              const std::vector<SpeakerTurn> &joined,
                                              double duration,
                                              const std::vector<std::string> &names) {
  std::map<std::int64_t, double> sums;
  // Every turn adds its full length, so where speakers talk over each other the shares can add up
  // to more than 1.
  for (const SpeakerTurn &turn : turns)
    sums[turn.speaker] += turn.end - turn.start;
  std::vector<SpeakerSummary> result;
  for (const auto &[speaker, sum] : sums) {
    const auto count = std::count_if(joined.begin(), joined.end(), [&](const SpeakerTurn &turn) {
      return turn.speaker == speaker;
    });
    // The share is taken from the unrounded sum: 30.126 s of 120 s shows as 30.13 seconds and a
    // share of 0.251.
    result.push_back({speaker, name(speaker, names), rounded(sum, 100),
                      duration > 0 ? rounded(sum / duration, 1000) : 0.0,
                      static_cast<std::int64_t>(count)});
  }
  std::stable_sort(result.begin(), result.end(),
                   [](const SpeakerSummary &a, const SpeakerSummary &b) {
                     // The seconds compared are already rounded, so speakers equal to two decimals
                     // are ordered by index.
                     if (a.seconds != b.seconds)
                       return a.seconds > b.seconds;
                     return a.speaker < b.speaker;
                   });
  return result;
}

std::optional<std::int64_t> Speakers::speaker(double start, double end,
                                              const std::vector<SpeakerTurn> &turns) {
  std::map<std::int64_t, double> totals;
  const SpeakerTurn *nearest = nullptr;
  double nearestDistance = 0;
  for (const SpeakerTurn &turn : turns) {
    const double overlap = std::min(end, turn.end) - std::max(start, turn.start);
    // Overlap is summed over all turns of a speaker. For the span 10-12, speaker 0 with 10-10.7
    // and 11.4-12 has 1.3 s and beats speaker 1, who holds the 0.7 s between.
    if (overlap > 0)
      totals[turn.speaker] += overlap;
    // One difference is positive when the turn lies after the span, the other when it lies before.
    // Neither is when they touch or overlap, which counts as distance 0. That is also how a word
    // of zero length inside a turn finds its speaker, since it has no overlap to add.
    double distance = std::max(turn.start - end, start - turn.end);
    if (!(distance > 0))
      distance = 0;
    // Of equally near turns the first in the list is kept.
    if (!nearest || distance < nearestDistance) {
      nearest = &turn;
      nearestDistance = distance;
    }
  }
  std::optional<std::int64_t> best;
  double bestTotal = 0;
  for (const auto &[speaker, total] : totals) // by index, so a tie keeps the lower one
    if (total > bestTotal) {
      best = speaker;
      bestTotal = total;
    }
  if (best)
    return best;
  // A word 0.8 s from the closest turn takes its speaker; at 1.2 s the result is absent and the
  // caller decides.
  if (nearest && nearestDistance <= kNearest)
    return nearest->speaker;
  return std::nullopt;
}

std::vector<SpokenLine> Speakers::lines(const std::vector<TimedWord> &words,
                                        const std::vector<SpeakerTurn> &turns) {
  std::vector<SpokenLine> result;
  if (words.empty())
    return result;
  std::vector<std::int64_t> speakers;
  for (const TimedWord &word : words)
    speakers.push_back(
        speaker(word.start, word.end, turns).value_or(speakers.empty() ? 0 : speakers.back()));
  std::vector<Run> spans = runs(speakers);
  // Only a run with a neighbour on each side can be absorbed, so the first and last runs are never
  // candidates.
  if (spans.size() > 2) {
    std::size_t i = 1;
    while (i + 1 < spans.size()) {
      const Run &middle = spans[i];
      const bool few = middle.end - middle.begin <= kStrayWords;
      // The length includes the pause between the words: two words of 0.2 s with 0.3 s between
      // them last 0.7 s and stay a run of their own.
      const bool brief = words[middle.end - 1].end - words[middle.begin].start < kStrayLength;
      if (few && brief && spans[i - 1].speaker == spans[i + 1].speaker) {
        // The left run grows over the stray run and the one after it, then both are erased: [0,
        // 5), [5, 6), [6, 9) become [0, 9). The index stays put, so the next run is tested against
        // the grown one. The reference to the middle run is invalid after the erase.
        spans[i - 1].end = spans[i + 1].end;
        spans.erase(spans.begin() + static_cast<std::ptrdiff_t>(i),
                    spans.begin() + static_cast<std::ptrdiff_t>(i + 2));
      } else {
        ++i;
      }
    }
  }
  for (const Run &run : spans) {
    // Each run is split by itself, so no sentence can mix the words of two speakers.
    const std::vector<TimedWord> part(words.begin() + static_cast<std::ptrdiff_t>(run.begin),
                                      words.begin() + static_cast<std::ptrdiff_t>(run.end));
    for (const Sentence &sentence : Sentence::sentences(part, kRunOnLimit)) {
      std::string text = trimmedSpacesAndTabs(sentence.text);
      if (!text.empty())
        result.push_back({sentence.start, sentence.end, run.speaker, std::move(text)});
    }
  }
  return result;
}

std::vector<SpeakerFile::Paragraph> SpeakerFile::paragraphs(const std::vector<SpokenLine> &lines) {
  std::vector<Paragraph> result;
  for (const SpokenLine &line : lines) {
    // A speaker who returns after someone else opens a new paragraph, which keeps the lines in
    // their given order.
    if (result.empty() || result.back().speaker != line.speaker)
      result.push_back({line.speaker, {}});
    result.back().lines.push_back(line);
  }
  return result;
}

// Each paragraph is captioned separately, which is what keeps a cue from holding two speakers. Its
// lines become sentences numbered from 0, and the words inside its time range, when there are
// some, are cut into cues along them.
std::vector<std::pair<Caption, std::int64_t>>
SpeakerFile::captions(const std::vector<SpokenLine> &lines,
                      const std::optional<std::vector<TimedWord>> &words, double until) {
  std::vector<std::pair<Caption, std::int64_t>> result;
  for (const Paragraph &paragraph : paragraphs(lines)) {
    std::vector<Sentence> sentences;
    for (std::size_t i = 0; i < paragraph.lines.size(); ++i) {
      const SpokenLine &line = paragraph.lines[i];
      // An end before the start is raised to the start, so that no sentence has a negative length.
      sentences.emplace_back(static_cast<std::int64_t>(i), line.text, line.start,
                             std::max(line.start, line.end));
    }
    std::vector<TimedWord> selected;
    if (words) {
      // Words are chosen by time alone and must lie wholly inside: a paragraph from 10 to 14 takes
      // those between 9.999 and 14.001. Its lines are expected in order of time, as only the first
      // start and the last end are read.
      const double from = paragraph.lines.front().start - kSlack;
      const double to = paragraph.lines.back().end + kSlack;
      for (const TimedWord &word : *words)
        if (word.start >= from && word.end <= to)
          selected.push_back(word);
    }
    std::vector<Caption> cues;
    // Without words in range, each line becomes one cue with its own times.
    if (!selected.empty()) {
      cues = Captions::captions(selected, sentences, until);
    } else {
      for (const Sentence &sentence : sentences)
        cues.push_back({sentence.start, sentence.end, sentence.text});
    }
    for (Caption &cue : cues)
      result.emplace_back(std::move(cue), paragraph.speaker);
  }
  return result;
}

std::string SpeakerFile::text(const std::vector<SpokenLine> &lines,
                              const std::vector<std::string> &names) {
  std::string result;
  for (const Paragraph &paragraph : paragraphs(lines)) {
    // The separator goes in front of every paragraph but the first, so the result ends in the
    // single "\n" added at the return.
    if (!result.empty())
      result += "\n\n";
    result += Speakers::name(paragraph.speaker, names) + ": ";
    for (std::size_t i = 0; i < paragraph.lines.size(); ++i)
      result += (i == 0 ? "" : " ") + paragraph.lines[i].text;
  }
  return result + "\n";
}

std::string SpeakerFile::srt(const std::vector<SpokenLine> &lines,
                             const std::optional<std::vector<TimedWord>> &words,
                             const std::vector<std::string> &names, double until) {
  std::vector<Caption> cues;
  std::optional<std::int64_t> previous;
  for (auto &[cue, speaker] : captions(lines, words, until)) {
    // The absent value differs from every speaker, so the first cue is always named. Cues of
    // speakers 0, 0, 1 get a name on the first and the third.
    if (previous != speaker)
      cue.text = Speakers::name(speaker, names) + ": " + cue.text;
    previous = speaker;
    cues.push_back(std::move(cue));
  }
  return TranscriptFile::srt(cues);
}

std::string SpeakerFile::vtt(const std::vector<SpokenLine> &lines,
                             const std::optional<std::vector<TimedWord>> &words,
                             const std::vector<std::string> &names, double until) {
  std::vector<Caption> cues;
  for (auto &[cue, speaker] : captions(lines, words, until)) {
    // Unlike in SRT, the name is repeated on each cue, so a cue names its speaker without the ones
    // before it.
    cue.text = "<v " + Speakers::name(speaker, names) + ">" + cue.text;
    cues.push_back(std::move(cue));
  }
  return TranscriptFile::vtt(cues);
}

std::string SpeakerFile::rttm(const std::vector<SpeakerTurn> &turns, const std::string &input,
                              const std::vector<std::string> &names) {
  if (turns.empty())
    return "";
  // Fields of an RTTM line are separated by spaces, so names must hold none: "talks/My show.wav"
  // gives "My_show".
  const std::string file = token(std::filesystem::path(input).stem().string());
  std::string result;
  // The second time is the length, not the end: a turn from 2.5 to 4 is written as "2.500 1.500".
  for (const SpeakerTurn &turn : turns)
    result += "SPEAKER " + file + " 1 " + fixed3(turn.start) + " " + fixed3(turn.end - turn.start) +
              " <NA> <NA> " + token(Speakers::name(turn.speaker, names)) + " <NA> <NA>\n";
  return result;
}

} // namespace vkl
