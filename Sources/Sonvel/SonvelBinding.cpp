/*
 * Connects the enhancer to the C interface. The binding creates a model with a fixed variant and
 * revision, and run() decodes the request and options, calls the in-memory enhance() and
 * serializes its result. Field order is the wire contract, so reads and writes must keep their
 * sequence.
 */
#include "Sonvel/SonvelBinding.hpp"

#include "FFIBuffer/FFIBuffer.hpp"
#include "NativeBindings/NativeRuntime.hpp"
#include "Sonvel/Sonvel.hpp"

#include <cmath>

namespace vkl {
namespace {

// An absent measurement on the wire.
constexpr std::uint64_t kAbsentBits = 0x7FF8000000000000ull;
constexpr double kFieldBytes = 8;
constexpr double kLoudnessRangeLU = 7;

// Both branches write eight bytes, so the fields that follow keep their offsets.
void writeMeasurement(FFIWriter &writer, const std::optional<double> &value) {
  if (value)
    writer.f64(*value);
  else
    writer.u64(kAbsentBits);
}

// Each optional field is read only when a whole f64 remains.
std::optional<double> optionalField(FFIReader &reader) {
  // Nothing is consumed when a field is missing, so the later ones are missing too: 12 bytes left
  // yield one value, then none.
  if (static_cast<double>(reader.remaining()) < kFieldBytes)
    return std::nullopt;
  return reader.f64();
}

sonvel::Options readOptions(FFIReader &reader) {
  if (reader.isEmpty())
    return sonvel::Options::defaults();
  const double strength = reader.f64();
  const double target = reader.f64();
  const double ceiling = reader.f64();
  const double maxGain = reader.f64();
  const std::optional<double> rate = optionalField(reader);
  const std::optional<double> monoFlag = optionalField(reader);
  const std::optional<double> balance = optionalField(reader);
  // A NaN target switches mastering off; the podcast loudness then fills the field in its place.
  const bool enabled = !std::isnan(target);
  const sonvel::Mastering mastering(enabled ? target : sonvel::Mastering::podcast().integratedLUFS,
                                    ceiling, kLoudnessRangeLU, enabled, maxGain,
                                    balance && !std::isnan(*balance) ? balance : std::nullopt);
  // An absent, zero, negative or NaN rate falls back to 48000. Only a flag of exactly 0 keeps the
  // channels apart.
  return sonvel::Options(strength, mastering, rate && *rate > 0 ? *rate : Sonvel::workingSampleRate,
                         monoFlag && *monoFlag == 0 ? sonvel::ChannelMode::preserve
                                                    : sonvel::ChannelMode::mono);
}

} // namespace

const SonvelBinding &SonvelBinding::shared() {
  static const SonvelBinding binding;
  return binding;
}

std::string SonvelBinding::id() const { return "sonvel"; }

std::shared_ptr<BoundModel> SonvelBinding::make(const std::optional<std::string> &cacheRoot,
                                                const std::optional<std::string> &directory) const {
  // The constructor takes directory before cacheRoot, the reverse of make(); both have the same
  // type, so a swap would still compile.
  return std::make_shared<Sonvel>(directory, cacheRoot, sonvel::ModelVariant::sonvelStudio,
                                  RevisionRequirement::exact(sonvel::kModelRevision),
                                  ComputeUnits::all);
}

std::optional<std::vector<std::uint8_t>> Sonvel::run(FFIReader input, FFIReader options) {
  try {
    std::vector<std::vector<float>> channels{input.f32Array()};
    const double sampleRate = input.f64();
    // Written as a negation so that a NaN rate is refused as well.
    if (channels.front().empty() || !(sampleRate > 0))
      return std::nullopt;
    // The count excludes the first channel, so stereo sends 1; a mono request may end after the
    // rate.
    if (input.remaining() >= 4) {
      const std::int64_t extra = input.u32();
      for (std::int64_t i = 0; i < extra; ++i) {
        std::vector<float> channel = input.f32Array();
        if (channel.size() != channels.front().size())
          return std::nullopt;
        channels.push_back(std::move(channel));
      }
    }
    const Result result = enhance(channels, sampleRate, readOptions(options));

    FFIWriter writer;
    writer.f32Array(result.channels.empty() ? std::vector<float>{} : result.channels.front());
    writer.f64(result.sampleRate);
    writer.f64(result.durationSec);
    writer.f64(result.processingSec);
    writeMeasurement(writer, result.measuredLUFS);
    writeMeasurement(writer, result.measuredTruePeakDBFS);
    // The empty case is handled apart because size() - 1 would wrap around.
    writer.u32(result.channels.empty() ? 0 : static_cast<std::int64_t>(result.channels.size() - 1));
    for (size_t c = 1; c < result.channels.size(); ++c)
      writer.f32Array(result.channels[c]);
    return std::move(writer.bytes);
  } catch (...) {
    return std::nullopt;
  }
}

} // namespace vkl

extern "C" void *sonvel_create(const char *modelId, const char *cacheRoot, const char *directory) {
  return vkl::nativeCreate(vkl::SonvelBinding::shared(), modelId, cacheRoot, directory);
}
