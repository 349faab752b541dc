#pragma once

#include "ModelStore/ModelDistribution.hpp"
#include "Sonvel/ModelVariant.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The value records of one enhancement: what to do, what came back and how far it got. Plain
// values, safe to copy between threads.
namespace vkl::sonvel {

// How much of the model's output goes into the delivered audio: a blend weight 0 … 1.
class Strength {
public:
  // Not finite (NaN, ±infinity) gives 1.0; anything else is clamped to 0 … 1. Implicit, so a
  // plain number stands for a strength.
  Strength(double value); // NOLINT(google-explicit-constructor)

  double value() const noexcept { return value_; }

  static Strength full() { return Strength(1.0); }
  static Strength medium() { return Strength(0.7); }
  static Strength subtle() { return Strength(0.4); }

private:
  double value_;
};

enum class ChannelMode {
  mono,     // mix the channels down to one before enhancing
  preserve, // enhance and deliver every channel
};

// The loudness target of the mastering stage.
struct Mastering {
  double integratedLUFS;
  double truePeakDBTP;
  // Carried with the target; nothing reads it.
  double loudnessRangeLU;
  // When false the other fields are ignored.
  bool enabled;
  // In memory only: bring each channel to this loudness on its own before the common gain.
  std::optional<double> balanceChannelsLUFS;
  double maxLoudnessGainDB;

  // Note the order: the maximum gain comes before the balance.
  Mastering(double integratedLUFS, double truePeakDBTP, double loudnessRangeLU, bool enabled,
            double maxLoudnessGainDB, std::optional<double> balanceChannelsLUFS = std::nullopt);

  bool operator==(const Mastering &) const = default;

  // The named targets: -1.5 dBTP, 9 dB maximum gain, no balance.
  static Mastering applePodcasts(); // -19 LUFS, 7 LU
  static Mastering podcast();       // the same as applePodcasts
  static Mastering spotify();       // -14 LUFS, 7 LU
  static Mastering youtube();       // the same as spotify
  static Mastering broadcast();     // -23 LUFS, 10 LU
  static Mastering bypass();        // podcast's values, disabled
  // `lufs` with -1.5 dBTP, 7 LU, enabled, 9 dB, no balance.
  static Mastering targetLUFS(double lufs);
};

// The delivery platforms with their loudness targets.
enum class LoudnessPreset { applePodcasts, spotify, youtube, broadcast };

inline constexpr std::array<LoudnessPreset, 4> kAllLoudnessPresets = {
    LoudnessPreset::applePodcasts, LoudnessPreset::spotify, LoudnessPreset::youtube,
    LoudnessPreset::broadcast};

// The raw value, which is also the id ("applePodcasts" …).
std::string_view textValue(LoudnessPreset preset);
// "Apple Podcasts", "Spotify", "YouTube", "Broadcast (EBU R128)".
std::string_view displayName(LoudnessPreset preset);
// "Apple", "Spotify", "YouTube", "EBU".
std::string_view shortName(LoudnessPreset preset);
double integratedLUFS(LoudnessPreset preset);
// The preset's loudness and range, -1.5 dBTP, enabled, 9 dB, no balance.
Mastering masteringOf(LoudnessPreset preset);
// Exactly one of the four raw values (case-sensitive), else none.
std::optional<LoudnessPreset> loudnessPresetFromText(std::string_view text);

// The request of one enhancement.
struct Options {
  Strength strength;
  Mastering mastering;
  // Hz of the delivered audio; the model itself works at 48000.
  double sampleRate;
  ChannelMode channelMode;

  Options(Strength strength, Mastering mastering, double sampleRate, ChannelMode channelMode);
  // Mastering enabled exactly when a target is given (-19 LUFS stands in otherwise), 7 LU, no
  // balance.
  Options(Strength strength, std::optional<double> targetLUFS, double peakCeilingDBFS,
          double maxGainDB, double sampleRate, ChannelMode channelMode);

  // The mastering target when mastering is on, else none.
  std::optional<double> targetLUFS() const;

  // Full strength, the podcast target, 48000 Hz, mono.
  static Options defaults();
};

// Seconds spent per stage of an in-memory enhancement; 0 for a stage that did not run.
struct PhaseTimings {
  double decodeResampleSec = 0;
  double stftForwardSec = 0;
  double computeFeaturesSec = 0;
  double modelPredictSec = 0;
  double stftInverseSec = 0;
  double blendSec = 0;
  double masteringSec = 0;
  double deliverySec = 0;

  // The eight added in field order.
  double totalSec() const;
  bool operator==(const PhaseTimings &) const = default;
};

// What one enhancement gives back.
struct Result {
  // One array per channel at `sampleRate`; empty when the audio went straight to a file.
  std::vector<std::vector<float>> channels;
  double sampleRate = 0;
  // Delivered frames divided by `sampleRate`.
  double durationSec = 0;
  // From the moment the loaded model was available to the end, on a monotonic clock.
  double processingSec = 0;
  // Integrated loudness before the gain; none when mastering is off or nothing passed the gates.
  std::optional<double> measuredLUFS;
  // Peak of the mastered audio at 48 kHz (-infinity for silence); none when mastering is off.
  std::optional<double> measuredTruePeakDBFS;
  std::optional<ModelVariant> modelVariant;
  std::optional<std::string> modelRevision;
  std::optional<ModelRuntime> modelRuntime;
  PhaseTimings phaseTimings;

  // The first channel, or empty.
  std::vector<float> samples() const;
  size_t channelCount() const { return channels.size(); }
  // durationSec / processingSec when processingSec > 0, else 0.
  double realtimeFactor() const;
};

enum class Phase {
  loadingModel, // the model is being downloaded or prepared
  analyzing,    // the audio is being transformed and its features computed
  enhancing,    // the model runs and the result is finished
};

struct Progress {
  Phase phase;
  // The completed share of that phase, 0 … 1.
  double fraction;
  bool operator==(const Progress &) const = default;
};

} // namespace vkl::sonvel
