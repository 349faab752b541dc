// The photo runner's questions about a set of photos: the --has/--not filter, then at most one
// of similar, sort, duplicates and best over the photos that pass.

#include "VelkorRunners/LumekRunner.hpp"

#include "Lumek/Lumek.hpp"
#include "PlatformSupport/UTF8.hpp"
#include "VelkorCLI/Execution/Destination.hpp"
#include "VelkorCLI/RunError.hpp"
#include "VelkorCLI/Terminal/Color.hpp"
#include "VelkorCLI/Terminal/Progress.hpp"
#include "VelkorRunners/Pictures.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <set>

namespace vkl {

namespace {

// A photo's message names its file, which must not reach a terminal as escape sequences.
void writeError(const std::string &text) {
  // The text is written by its length and not as a format string, so a percent sign in a file name
  // is printed as it stands.
  const std::string shown = terminalText(text);
  std::fwrite(shown.data(), 1, shown.size(), stderr);
}

// Only a count of 1 goes without the "s": 0 gives "0 videos", 1 gives "1 video". The word must be
// one whose plural just adds an "s".
std::string plural(std::size_t count, const std::string &word) {
  return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

} // namespace

// Empty lists let the photo through, so without --has and --not all analysed photos reach the
// question. A tag named in both lists rejects whatever it is asked about.
bool LumekRunner::passes(const lumek::Analysis &analysis, const Settings &settings) {
  for (const lumek::Tag &tag : settings.has)
    if (!analysis.has(tag, settings.level))
      return false;
  for (const lumek::Tag &tag : settings.notTags)
    if (analysis.has(tag, settings.level))
      return false;
  return true;
}

// Sorts the input into photos and videos, analyses the photos one by one, filters them with
// passes() and hands the rest to answer(). The settings are parsed first, so a bad option throws
// before any picture is read.
void LumekRunner::runSet(const std::vector<std::string> &files, bool batch,
                         const RunArguments &arguments, const Output &out) const {
  const Settings settings = LumekRunner::settings(arguments);
  std::vector<std::string> photos;
  std::vector<std::string> videos;
  // Both lists keep the order in which the files were given, and later output without a ranking
  // follows it.
  for (const std::string &file : files)
    (isVideo(file) ? videos : photos).push_back(file);

  // Only a single video outside a batch goes straight to the video report. Next to a photo or
  // another video it is handled in answer(), where it becomes one entry among several.
  if (!batch && photos.empty() && videos.size() == 1 && !settings.question) {
    video(videos.front(), settings, out);
    return;
  }
  // With a question, videos are dropped with a notice as long as a photo remains to compare. If
  // there are only videos, nothing could be answered and the run ends here.
  if (settings.question && !videos.empty()) {
    if (photos.empty())
      throw RunError("that question compares photos, and these are videos. Pass photos, or ask "
                     "about a video with --has.");
    writeError("Left out " + plural(videos.size(), "video") + ": the question compares photos.\n");
    videos.clear();
  }

  std::optional<lumek::Analysis> reference;
  if (settings.question)
    if (const auto *similar = std::get_if<Question::Similar>(&settings.question->value)) {
      // This analysis lies outside the loop's try block, so a reference that can't be read or
      // analysed ends the run before the other photos cost any time. Without it there is nothing
      // to compare them with.
      reference = analyze(Pictures::pixels(similar->path), similar->path, settings);
      // The reference never ranks against itself, under whatever spelling of its path.
      std::erase_if(photos, [&](const std::string &photo) {
        return Destination::sameFile(photo, similar->path);
      });
    }

  const Palette palette = Palette::resolve(out.noColor, out.json);
  std::vector<SetPhoto> analysed;
  std::size_t failed = 0;
  auto progress = std::make_unique<Progress>(palette, out.quiet);
  for (std::size_t i = 0; i < photos.size(); ++i) {
    // The fraction counts finished photos and the text names the current one: the first of 4 shows
    // 0 with "1 of 4", the last 0.75 with "4 of 4". An empty list never enters the loop, so there
    // is no division by zero.
    progress->update(static_cast<double>(i) / static_cast<double>(photos.size()),
                     "analyzing " + std::to_string(i + 1) + " of " + std::to_string(photos.size()));
    // Decoding and analysis share one try block, so either failure costs just this photo. The
    // pixels are released at the end of each round and only the analysis is kept, which bounds the
    // memory a large set needs.
    try {
      const lumek::ImagePixels pixels = Pictures::pixels(photos[i]);
      analysed.push_back({photos[i], analyze(pixels, photos[i], settings)});
    } catch (const std::exception &error) {
      // The line is cleared for the message and drawn afresh by the next photo.
      progress->finish();
      progress = std::make_unique<Progress>(palette, out.quiet);
      writeError(std::string(error.what()) + "\n");
      ++failed;
    }
  }
  progress->finish();

  // The warning looks at the analyses before the filter runs. Afterwards, a tag no photo has would
  // leave no analysis to check it against.
  std::vector<lumek::Tag> named = settings.has;
  named.insert(named.end(), settings.notTags.begin(), settings.notTags.end());
  std::vector<lumek::Analysis> analyses;
  for (const SetPhoto &photo : analysed)
    analyses.push_back(photo.analysis);
  warnUnknown(named, analyses, out);

  std::vector<SetPhoto> kept;
  for (const SetPhoto &photo : analysed)
    if (passes(photo.analysis, settings))
      kept.push_back(photo);
  // The total passed on is the number of analysed photos, without the failed ones. With 10 photos,
  // 2 failures and 3 matches the note says "3 of 8 photos match.", and the error below says "2 of
  // 10 files failed."
  answer(kept, analysed.size(), videos, reference, settings, out);

  // Thrown last so that the answer for the good photos is already out. If answer() throws, its
  // error is the one that surfaces and this count is not reported.
  if (failed > 0)
    throw RunError(std::to_string(failed) + " of " + std::to_string(photos.size()) +
                   " files failed. The messages are above.");
}

// Takes one branch per question, or the filter branch when there is none. Each branch writes its
// crops before it prints the answer, so a crop that fails throws with no part of the answer
// printed.
void LumekRunner::answer(const std::vector<SetPhoto> &photos, std::size_t of,
                         const std::vector<std::string> &videos,
                         const std::optional<lumek::Analysis> &reference, const Settings &settings,
                         const Output &out) const {
  const Palette palette = Palette::resolve(out.noColor, out.json);
  // Runs parallel to `photos`: an index the Lumek functions return for this list is used directly
  // as an index into `photos`.
  std::vector<lumek::Analysis> analyses;
  for (const SetPhoto &photo : photos)
    analyses.push_back(photo.analysis);
  const auto entries = [&](const std::vector<std::size_t> &indexes) {
    std::vector<std::pair<std::string, lumek::Analysis>> list;
    for (const std::size_t i : indexes)
      list.emplace_back(photos[i].input, photos[i].analysis);
    return list;
  };

  if (!settings.question) {
    std::vector<std::size_t> all(photos.size());
    for (std::size_t i = 0; i < all.size(); ++i)
      all[i] = i;
    const std::map<std::string, Crop> crops = writeCrops(entries(all), settings, out);
    if (out.json) {
      std::vector<AnyEncodable> documents;
      for (const SetPhoto &photo : photos) {
        // The crops are looked up by input path. A photo without an entry gets no crop in its
        // document.
        const auto crop = crops.find(photo.input);
        documents.push_back(AnyEncodable::of(document(
            photo.analysis, photo.input, std::nullopt,
            crop == crops.end() ? std::nullopt : std::optional<Crop>(crop->second), settings)));
      }
      for (const std::string &path : videos) {
        // The video writes into a batch of its own, whose items are then appended to the list.
        // That way the answer is one JSON list, photos first and videos after them, whatever order
        // they were given in.
        Output own = out;
        own.batch = std::make_shared<Batch>();
        video(path, settings, own);
        for (const AnyEncodable &item : own.batch->items())
          documents.push_back(item);
      }
      out.emit(documents);
      return;
    }
    for (const SetPhoto &photo : photos)
      out.line(photo.input);
    for (const std::string &path : videos) {
      out.line(palette.bold(path));
      // The indent is set on a copy, so the next video's heading still starts at the caller's
      // indent.
      Output indented = out;
      indented.indent = out.indent + "  ";
      video(path, settings, indented);
    }
    // Left out when no photo was analysed, as in a batch of videos alone.
    if (of >= 1)
      out.note(std::to_string(photos.size()) + " of " + plural(of, "photo") + " match.");
    return;
  }

  const auto &question = settings.question->value;
  if (std::holds_alternative<Question::Best>(question)) {
    // An empty result is an error here, unlike in the other branches, because the answer has to
    // name one photo.
    const auto best = Lumek::best(analyses);
    if (!best)
      throw RunError("no photo to choose from.");
    const auto chosen = static_cast<std::size_t>(*best);
    writeCrops(entries({chosen}), settings, out);
    if (out.json) {
      out.emit(Best{photos[chosen].input, static_cast<std::int64_t>(photos.size())});
      return;
    }
    out.line(photos[chosen].input);
    out.note(photos.size() == 1 ? "The only photo that matches."
                                : "The best of " + std::to_string(photos.size()) + " photos.");
    return;
  }

  if (std::holds_alternative<Question::Duplicates>(question)) {
    std::vector<std::optional<double>> dates;
    bool everyDate = true;
    for (const SetPhoto &photo : photos) {
      // The dates must stay parallel to `analyses`, so a missing one is stored as an empty entry
      // and not skipped.
      dates.push_back(Pictures::captureDate(photo.input));
      everyDate = everyDate && dates.back().has_value();
    }
    // One photo without a date and the grouping goes by likeness alone.
    const auto indexGroups =
        Lumek::duplicates(analyses, everyDate ? std::optional(dates) : std::nullopt);
    Duplicates result{static_cast<std::int64_t>(photos.size()), {}};
    std::vector<std::size_t> keepers;
    std::size_t couldGo = 0;
    for (const auto &group : indexGroups) {
      Group named;
      for (std::size_t k = 0; k < group.size(); ++k) {
        const auto i = static_cast<std::size_t>(group[k]);
        // The first index of a group is taken as the photo to keep, the rest as the ones that
        // could go. Groups of 3 and 2 photos give two keepers and a `couldGo` of 3.
        if (k == 0) {
          named.keep = photos[i].input;
          keepers.push_back(i);
        } else {
          named.others.push_back(photos[i].input);
          ++couldGo;
        }
      }
      result.groups.push_back(std::move(named));
    }
    writeCrops(entries(keepers), settings, out);
    if (out.json) {
      out.emit(result);
      return;
    }
    for (std::size_t g = 0; g < result.groups.size(); ++g) {
      if (g > 0)
        out.line("");
      out.line(result.groups[g].keep + "  " + palette.paint(Color::sage, "keep"));
      for (const std::string &other : result.groups[g].others)
        out.line(palette.paint(palette.dim(), other));
    }
    const std::size_t n = result.groups.size();
    out.note((n == 0 ? std::string("No") : std::to_string(n)) + " group" + (n == 1 ? "" : "s") +
             " of near-duplicates in " + std::to_string(photos.size()) + " photos" +
             (couldGo == 0 ? "." : ". " + std::to_string(couldGo) + " could go."));
    return;
  }

  std::vector<Ranked> ranked;
  if (const auto *sort = std::get_if<Question::Sort>(&question)) {
    for (const SetPhoto &photo : photos) {
      // A single photo without the score stops the whole sort, before any crop is written or line
      // printed.
      const auto value = score(photo.analysis, sort->key);
      if (!value)
        throw RunError(photo.input + " has no " + sort->key +
                       " score. Leave --parts out, or add the part it needs.");
      ranked.push_back({photo.input, *value});
    }
    // Highest score first, equal scores by path. Scores of 0.2, NaN, 0.9 and 0.9 come out as the
    // two 0.9 by path, then 0.2, then NaN. The second NaN check is needed because NaN differs even
    // from itself; two of them must fall through to the path.
    std::sort(ranked.begin(), ranked.end(), [](const Ranked &a, const Ranked &b) {
      // A score that is no number goes last, so the order stays an order.
      if (std::isnan(a.score) != std::isnan(b.score))
        return std::isnan(b.score);
      if (a.score != b.score && !std::isnan(a.score))
        return a.score > b.score;
      return a.input < b.input;
    });
    // The cut comes after the sort, so it drops the lowest ranks. The size check means resize can
    // only shorten the list.
    if (settings.limit && static_cast<std::size_t>(*settings.limit) < ranked.size())
      ranked.resize(static_cast<std::size_t>(*settings.limit));
  } else if (std::holds_alternative<Question::Similar>(question) && reference) {
    // Without a limit the number of photos is passed, which leaves room for all of them. The order
    // of the result is kept as Lumek gives it.
    const std::int64_t limit =
        settings.limit ? *settings.limit : static_cast<std::int64_t>(photos.size());
    for (const lumek::SimilarPhoto &found : Lumek::similar(*reference, analyses, limit))
      ranked.push_back({photos[static_cast<std::size_t>(found.index)].input, found.similarity});
  }
  rankedOutput(ranked, photos, settings, out);
}

void LumekRunner::rankedOutput(const std::vector<Ranked> &ranked,
                               const std::vector<SetPhoto> &photos, const Settings &settings,
                               const Output &out) {
  // Crops are made only for photos that survived the limit, and in the order of `photos`, not by
  // rank. As writeCrops stops at the first failure, that order decides which crops exist
  // afterwards.
  std::set<std::string> listed;
  for (const Ranked &entry : ranked)
    listed.insert(entry.input);
  std::vector<std::pair<std::string, lumek::Analysis>> cropped;
  for (const SetPhoto &photo : photos)
    if (listed.count(photo.input))
      cropped.emplace_back(photo.input, photo.analysis);
  writeCrops(cropped, settings, out);
  if (out.json) {
    out.emit(ranked);
    return;
  }
  const Palette palette = Palette::resolve(out.noColor, out.json);
  for (const Ranked &entry : ranked) {
    // The text rounds to three decimals, so 0.87654 shows as 0.877, while the JSON above carries
    // the unrounded score. snprintf cuts at the buffer's size and always terminates the text.
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", entry.score);
    out.line(palette.paint(palette.dim(), text) + "  " + entry.input);
  }
}

// Score names are tried before tags, so a tag with the same name as a score can't be reached. An
// empty result means the analysis lacks the part that holds the score; an unknown key throws
// instead.
std::optional<double> LumekRunner::score(const lumek::Analysis &analysis, const std::string &key) {
  if (key == "aesthetic" || key == "keeper" || key == "cover") {
    if (!analysis.scores)
      return std::nullopt;
    return key == "aesthetic" ? analysis.scores->aesthetic
           : key == "keeper"  ? analysis.scores->keeper
                              : analysis.scores->cover;
  }
  if (key == "sharpness") {
    if (!analysis.details || !analysis.details->sharpness)
      return std::nullopt;
    return analysis.details->sharpness->score;
  }
  if (const auto confidence = analysis.confidence(lumek::Tag(key)))
    return confidence;
  // Reached only when the key is no score name and the analysis has no confidence for it as a tag.
  // The message lists the names from scoreKeys(), so that list has to match the names handled
  // above.
  std::string names;
  for (const std::string &name : scoreKeys())
    names += (names.empty() ? "" : ", ") + name;
  throw RunError("sort takes " + names + ", or a tag, and lumek has no tag " + key + ".");
}

} // namespace vkl
