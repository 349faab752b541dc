// The video path of the photo runner: sampled frames, their summary, the thumbnail file and the
// stretches that match --has and --not.

#include "VelkorRunners/LumekRunner.hpp"

#include "VelkorCLI/RunError.hpp"
#include "VelkorCLI/Terminal/Color.hpp"
#include "VelkorCLI/Terminal/Format.hpp"
#include "VelkorCLI/Terminal/Progress.hpp"
#include "VelkorMedia/VideoFrames.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace vkl {

namespace {

// Frames for analysis are scaled to this side and may lie this far from the sample time, so
// that a nearby decoded frame serves instead of decoding to the exact time.
constexpr double kAnalysisSide = 1280;
constexpr double kAnalysisTolerance = 0.25;
// Without --every a video gives about this many samples, at most one a second.
constexpr double kDefaultSamples = 100;
// Lower bound for the sample step: --every 0.01 samples as if it were 0.1, about 100 frames for a
// 10 second clip. With a step of zero or below, the loop in sampleTimes would never reach the
// duration.
constexpr double kShortestStep = 0.1;
// A tag on fewer frames than this share is not printed.
constexpr double kShownShare = 0.25;

// For printed text only: the JSON summary keeps the raw tag names with their underscores.
std::string spaced(std::string text) {
  std::replace(text.begin(), text.end(), '_', ' ');
  return text;
}

} // namespace

// An explicit --every is passed on as it stands; the lower bound is applied later, in sampleTimes.
// Without it a 300 second video gets a step of 3, and a 40 second one a step of 1, because 0.4 is
// raised to 1.
double LumekRunner::interval(double duration, std::optional<double> every) {
  return every ? *every : std::max(duration / kDefaultSamples, 1.0);
}

std::vector<double> LumekRunner::sampleTimes(double duration, double every) {
  // The negated test also catches a NaN duration. The single sample at 0 still gives the caller
  // one frame to try.
  if (!(duration > 0))
    return {0};
  const double step = every <= kShortestStep ? kShortestStep : every;
  // Samples sit in the middle of their steps: 10 seconds with a step of 4 give 2 and 6, and the
  // next time, 10, is no longer below the duration. Half the duration caps the start, so a 3
  // second clip with a step of 10 still gets one sample, at 1.5.
  const double first = std::min(duration / 2, step / 2);
  std::vector<double> times;
  // Each time straight from k: adding the step again and again would drift.
  for (double k = 0;; ++k) {
    const double t = std::fma(k, step, first);
    if (!(t < duration))
      break;
    times.push_back(t);
  }
  return times;
}

// Joins neighbouring matching samples into stretches, each widened by half a step at both ends
// because a sample stands for the time around it. With a step of 2, a duration of 6 and samples at
// 1, 3 and 5, matches on the first two give 0 to 4. The matches must come in rising time order;
// neighbours are judged by index, not by the time between them.
std::vector<LumekRunner::Span> LumekRunner::spans(const std::vector<Match> &matches, double every,
                                                  double duration) {
  const double half = every / 2;
  std::vector<Span> result;
  for (std::size_t i = 0; i < matches.size();) {
    if (!matches[i].match) {
      ++i;
      continue;
    }
    std::size_t last = i;
    while (last + 1 < matches.size() && matches[last + 1].match)
      ++last;
    // Clamped so that a match near either edge does not reach before 0 or past the end.
    result.push_back(
        {std::max(matches[i].time - half, 0.0), std::min(matches[last].time + half, duration)});
    i = last + 1;
  }
  return result;
}

// Picks the frame with the highest cover score among those tagged neither eyesClosed nor blurry at
// the recommended level. The list must not be empty, since front() is read without a check; video
// throws before it gets here with no frames.
std::size_t LumekRunner::thumbnailFrame(const std::vector<Frame> &frames) {
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const lumek::Analysis &analysis = frames[i].analysis;
    if (!analysis.has(lumek::Tag::eyesClosed, lumek::Level::recommended) &&
        !analysis.has(lumek::Tag::blurry, lumek::Level::recommended))
      candidates.push_back(i);
  }
  // If no frame passes that filter, all of them compete, so a thumbnail can still be chosen.
  if (candidates.empty())
    for (std::size_t i = 0; i < frames.size(); ++i)
      candidates.push_back(i);
  const auto cover = [&](std::size_t i) {
    const auto &scores = frames[i].analysis.scores;
    return scores ? scores->cover : 0.0;
  };
  // The strict comparison keeps the earliest frame on equal scores; a frame without scores counts
  // as 0.
  std::size_t chosen = candidates.front();
  for (const std::size_t i : candidates)
    if (cover(i) > cover(chosen))
      chosen = i;
  return chosen;
}

// Frames without a kind have no vote, and the result is none when no frame has one.
std::optional<lumek::Tag> LumekRunner::videoKind(const std::vector<Frame> &frames) {
  std::map<lumek::Tag, int> counts;
  for (const Frame &frame : frames)
    if (frame.analysis.kind)
      ++counts[*frame.analysis.kind];
  std::optional<lumek::Tag> kind;
  int most = 0;
  // In name order, so that of equal counts the smallest name stays.
  for (const auto &[tag, count] : counts)
    if (count > most) {
      most = count;
      kind = tag;
    }
  return kind;
}

// Shares are taken over all frames passed in, including those without tags: 3 of 12 gives 0.25,
// just enough for report to print the tag. With no frames the map stays empty and nothing is
// divided.
std::map<std::string, double> LumekRunner::tagShares(const std::vector<Frame> &frames,
                                                     lumek::Level level) {
  std::map<std::string, int> counts;
  for (const Frame &frame : frames)
    for (const lumek::Tag &tag : frame.analysis.tags(level))
      ++counts[tag.rawValue];
  std::map<std::string, double> shares;
  for (const auto &[tag, count] : counts)
    shares[tag] = static_cast<double>(count) / static_cast<double>(frames.size());
  return shares;
}

void LumekRunner::video(const std::string &path, const Settings &settings,
                        const Output &out) const {
  VideoFrames sampler(path, kAnalysisSide, kAnalysisTolerance);
  const double duration = sampler.duration();
  const double every = interval(duration, settings.every);
  const std::vector<double> times = sampleTimes(duration, every);

  std::vector<Frame> frames;
  {
    Progress progress(Palette::resolve(out.noColor, out.json), out.quiet);
    const std::size_t n = times.size();
    for (std::size_t k = 0; k < n; ++k) {
      progress.update(static_cast<double>(k) / static_cast<double>(n),
                      "analyzing frame " + std::to_string(k + 1) + " of " + std::to_string(n));
      // A sample that does not decode is left out without a word; the report counts frames.
      std::optional<lumek::ImagePixels> pixels;
      // Decoding and analysis have separate try blocks: a decoding error skips just this sample,
      // while an analysis error closes the progress display and ends the run. The time is taken
      // from the decoded frame, which may lie off times[k], so that stretches and thumbnail refer
      // to the picture really analyzed.
      double time = 0;
      try {
        VideoFrame still = sampler.frame(times[k]);
        time = still.time;
        pixels = lumek::ImagePixels::rgba(still.width, still.height, std::move(still.rgba));
      } catch (const std::exception &) {
        continue;
      }
      try {
        frames.push_back({time, analyze(*pixels, path, settings)});
      } catch (...) {
        progress.finish();
        throw;
      }
    }
    progress.finish();
  }
  if (frames.empty())
    throw RunError("could not read a frame of " + path + ".");

  // A reference into frames, so the vector must not grow from here on.
  const Frame &chosen = frames[thumbnailFrame(frames)];
  Thumbnail thumbnail;
  thumbnail.time = chosen.time;
  if (chosen.analysis.scores)
    thumbnail.cover = chosen.analysis.scores->cover;
  if (settings.crop)
    thumbnail.crop = cropBox(chosen.analysis, settings.crop->second);
  // The analyzed pixels were scaled down and not kept, so the chosen frame is decoded again for
  // the file.
  if (settings.crop || settings.thumbnail) {
    // The one frame taken at full size and at its exact time.
    VideoFrames exact(path, std::nullopt, 0);
    VideoFrame still = exact.frame(chosen.time);
    const lumek::ImagePixels pixels =
        lumek::ImagePixels::rgba(still.width, still.height, std::move(still.rgba));
    thumbnail.file = writeSideImage(pixels, thumbnail.crop, path, "_thumbnail", "jpg", settings);
  }

  Video summary;
  summary.input = path;
  summary.durationSec = duration;
  summary.every = every;
  if (const auto kind = videoKind(frames))
    summary.kind = kind->rawValue;
  summary.tags = tagShares(frames, settings.level);
  summary.thumbnail = thumbnail;
  // matches stays unset without --has or --not; an empty list means that tags were asked for and
  // no frame passed. report relies on this difference.
  if (!settings.has.empty() || !settings.notTags.empty()) {
    std::vector<Match> matches;
    for (const Frame &frame : frames)
      matches.push_back({frame.time, passes(frame.analysis, settings)});
    summary.matches = spans(matches, every, duration);
  }
  for (const Frame &frame : frames)
    summary.frames.push_back(document(frame.analysis, path, frame.time, std::nullopt, settings));

  if (out.json)
    out.emit(summary);
  else
    report(summary, settings, out);
}

void LumekRunner::report(const Video &video, const Settings &settings, const Output &out) {
  const Palette palette = Palette::resolve(out.noColor, out.json);
  const Color grey = palette.dim();
  const auto teal = [&](double seconds) {
    return palette.paint(Color::darkTeal, Format::stamp(seconds));
  };
  if (video.matches) {
    if (video.matches->empty())
      out.line(palette.paint(grey, "no frame matches"));
    for (const Span &span : *video.matches)
      out.line(teal(span.start) + " to " + teal(span.end) + "  " +
               palette.paint(grey, Format::elapsed(span.end - span.start)));
    return;
  }
  out.line(palette.bold(video.kind ? spaced(*video.kind) : "video") +
           palette.paint(grey, "  " + Format::spoken(video.durationSec) + ", " +
                                   std::to_string(video.frames.size()) + " frames"));

  // The kind already stands in the heading, so it is left out here; an unset kind compares unequal
  // to each tag.
  std::vector<std::pair<std::string, double>> shown;
  for (const auto &[tag, share] : video.tags)
    if (share >= kShownShare && tag != video.kind)
      shown.emplace_back(tag, share);
  // The map yields the tags in name order and the sort is stable, so equal shares stay in that
  // order.
  std::stable_sort(shown.begin(), shown.end(),
                   [](const auto &a, const auto &b) { return a.second > b.second; });
  std::string tags;
  for (std::size_t i = 0; i < shown.size() && static_cast<long long>(i) < settings.shown; ++i)
    tags += (tags.empty() ? "" : ", ") + spaced(shown[i].first);
  if (!tags.empty())
    out.line(tags);

  if (video.thumbnail) {
    std::string cover;
    if (video.thumbnail->cover) {
      char text[64];
      std::snprintf(text, sizeof text, "  cover %.2f", *video.thumbnail->cover);
      cover = text;
    }
    out.line("thumbnail  " + teal(video.thumbnail->time) + palette.paint(grey, cover));
    if (video.thumbnail->file)
      out.line(palette.paint(grey, *video.thumbnail->file));
  }
}

} // namespace vkl
