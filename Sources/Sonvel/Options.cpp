/*
 * Builds the settings of an enhancement call from loudness presets or plain numbers, and derives
 * summary figures from timings and results. The mastering factories and the preset table draw on
 * the same constants and pass through the local `preset` helper, so a preset and its factory give
 * equal settings. The flat `Options` constructor and `targetLUFS` translate between an optional
 * target and the mastering switch.
 */
#include "Sonvel/Options.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace vkl::sonvel {
namespace {

// The peak limit and the maximum gain are common to all masterings made by `preset`; callers
// choose only loudness, range and the switch.
constexpr double kPresetPeakDBTP = -1.5;
constexpr double kPresetMaxGainDB = 9;
constexpr double kPodcastLUFS = -19;
constexpr double kMusicServiceLUFS = -14;
constexpr double kBroadcastLUFS = -23;
constexpr double kSpeechRangeLU = 7;
constexpr double kBroadcastRangeLU = 10;

struct PresetRow {
  LoudnessPreset preset;
  std::string_view rawValue;
  std::string_view displayName;
  std::string_view shortName;
  double integratedLUFS;
  double loudnessRangeLU;
};

constexpr PresetRow kPresetRows[] = {
    {LoudnessPreset::applePodcasts, "applePodcasts", "Apple Podcasts", "Apple", kPodcastLUFS,
     kSpeechRangeLU},
    {LoudnessPreset::spotify, "spotify", "Spotify", "Spotify", kMusicServiceLUFS, kSpeechRangeLU},
    {LoudnessPreset::youtube, "youtube", "YouTube", "YouTube", kMusicServiceLUFS, kSpeechRangeLU},
    {LoudnessPreset::broadcast, "broadcast", "Broadcast (EBU R128)", "EBU", kBroadcastLUFS,
     kBroadcastRangeLU},
};
// Compares the counts only; the order of the rows matters as well, because `rowOf` indexes by enum
// value.
static_assert(std::size(kPresetRows) == kAllLoudnessPresets.size(), "every preset needs its row");

// The enum value is the row's index. Two swapped rows would still compile, but each preset would
// get the other's names and loudness.
const PresetRow &rowOf(LoudnessPreset preset) { return kPresetRows[static_cast<size_t>(preset)]; }

Mastering preset(double lufs, double range, bool enabled = true) {
  return Mastering(lufs, kPresetPeakDBTP, range, enabled, kPresetMaxGainDB);
}

} // namespace

// Values are limited to 0 through 1, so 1.7 becomes 1 and -0.2 becomes 0. Anything not finite
// becomes 1, even minus infinity; it is tested first because clamping does not remove a NaN.
Strength::Strength(double value)
    : value_(std::isfinite(value) ? std::clamp(value, 0.0, 1.0) : 1.0) {}

// In each pair the outer name is the member and the inner one the parameter that hides it. Values
// are stored as given, without a range check.
Mastering::Mastering(double integratedLUFS, double truePeakDBTP, double loudnessRangeLU,
                     bool enabled, double maxLoudnessGainDB,
                     std::optional<double> balanceChannelsLUFS)
    : integratedLUFS(integratedLUFS), truePeakDBTP(truePeakDBTP), loudnessRangeLU(loudnessRangeLU),
      enabled(enabled), balanceChannelsLUFS(balanceChannelsLUFS),
      maxLoudnessGainDB(maxLoudnessGainDB) {}

Mastering Mastering::applePodcasts() { return preset(kPodcastLUFS, kSpeechRangeLU); }
Mastering Mastering::podcast() { return preset(kPodcastLUFS, kSpeechRangeLU); }
Mastering Mastering::spotify() { return preset(kMusicServiceLUFS, kSpeechRangeLU); }
Mastering Mastering::youtube() { return preset(kMusicServiceLUFS, kSpeechRangeLU); }
Mastering Mastering::broadcast() { return preset(kBroadcastLUFS, kBroadcastRangeLU); }
// Carries the podcast numbers but is switched off, so `Options::targetLUFS` reports no target for
// it.
Mastering Mastering::bypass() { return preset(kPodcastLUFS, kSpeechRangeLU, false); }
Mastering Mastering::targetLUFS(double lufs) { return preset(lufs, kSpeechRangeLU); }

std::string_view textValue(LoudnessPreset preset) { return rowOf(preset).rawValue; }
std::string_view displayName(LoudnessPreset preset) { return rowOf(preset).displayName; }
std::string_view shortName(LoudnessPreset preset) { return rowOf(preset).shortName; }
double integratedLUFS(LoudnessPreset preset) { return rowOf(preset).integratedLUFS; }

Mastering masteringOf(LoudnessPreset preset) {
  // The qualifier is needed because the parameter `preset` hides the helper function of the same
  // name.
  return sonvel::preset(rowOf(preset).integratedLUFS, rowOf(preset).loudnessRangeLU);
}

// Matches the raw value exactly, not the display name: "applePodcasts" is found, "Apple Podcasts"
// is not.
std::optional<LoudnessPreset> loudnessPresetFromText(std::string_view text) {
  for (const auto &row : kPresetRows) {
    if (row.rawValue == text)
      return row.preset;
  }
  return std::nullopt;
}

Options::Options(Strength strength, Mastering mastering, double sampleRate, ChannelMode channelMode)
    : strength(strength), mastering(std::move(mastering)), sampleRate(sampleRate),
      channelMode(channelMode) {}

// The presence of a target is the mastering switch: -16 gives enabled mastering at -16, while no
// target gives disabled mastering with -19 as a filler. The ceiling and maximum gain are kept
// either way, and the range is fixed at 7 LU.
Options::Options(Strength strength, std::optional<double> targetLUFS, double peakCeilingDBFS,
                 double maxGainDB, double sampleRate, ChannelMode channelMode)
    : Options(strength,
              Mastering(targetLUFS.value_or(kPodcastLUFS), peakCeilingDBFS, kSpeechRangeLU,
                        targetLUFS.has_value(), maxGainDB),
              sampleRate, channelMode) {}

// Tests the switch first, so the loudness stored in a disabled mastering is never taken for a
// target.
std::optional<double> Options::targetLUFS() const {
  if (!mastering.enabled)
    return std::nullopt;
  return mastering.integratedLUFS;
}

Options Options::defaults() {
  // 48,000 Hz equals the working rate used by the rate checks, so delivery at this rate passes
  // their second test at any length.
  return Options(Strength::full(), Mastering::podcast(), 48000, ChannelMode::mono);
}

// The phases are added by hand; a new one must be added here too or the total leaves it out.
double PhaseTimings::totalSec() const {
  return decodeResampleSec + stftForwardSec + computeFeaturesSec + modelPredictSec +
         stftInverseSec + blendSec + masteringSec + deliverySec;
}

// Returns a copy of the first channel only. The empty case is handled apart because front() on an
// empty vector is undefined.
std::vector<float> Result::samples() const {
  return channels.empty() ? std::vector<float>{} : channels.front();
}

// Seconds of audio per second of work: 60 s processed in 3 s gives 20. Without a positive
// processing time the result is 0 instead of a division by zero.
double Result::realtimeFactor() const {
  return processingSec > 0 ? durationSec / processingSec : 0;
}

} // namespace vkl::sonvel
