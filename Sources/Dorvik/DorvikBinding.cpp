/*
 * Carries diarization across a C interface: a process-wide binding makes bound models, and a bound
 * model decodes a byte request, runs the façade and encodes the outcome as bytes. Download and run
 * reach the façade through the same once-computation, while the download check goes straight to a
 * static query with the stored folders. In run an exception ends as an empty result, whereas
 * download lets it pass to the caller.
 */
#include "Dorvik/DorvikBinding.hpp"

#include "AudioIO/Limits.hpp"
#include "FFIBuffer/FFIBuffer.hpp"
#include "NativeBindings/NativeRuntime.hpp"

namespace vkl {

const DorvikBinding &DorvikBinding::shared() {
  static const DorvikBinding binding;
  return binding;
}

std::string DorvikBinding::id() const { return "dorvik"; }

std::shared_ptr<BoundModel> DorvikBinding::make(const std::optional<std::string> &cacheRoot,
                                                const std::optional<std::string> &directory) const {
  return std::make_shared<DorvikBound>(directory, cacheRoot);
}

DorvikBound::DorvikBound(std::optional<std::string> directory, std::optional<std::string> cacheRoot)
    : DorvikBound(directory, cacheRoot, [directory, cacheRoot] {
        // The factory is stored and called later, so it works on its own copies of both folders.
        return std::make_shared<Dorvik>(directory, cacheRoot, Dorvik::ModelVariant::fp16,
                                        ComputeUnits::cpuAndNeuralEngine);
      }) {}

DorvikBound::DorvikBound(std::optional<std::string> directory, std::optional<std::string> cacheRoot,
                         FacadeFactory makeFacade)
    : directory(std::move(directory)), cacheRoot(std::move(cacheRoot)),
      makeFacade_(std::move(makeFacade)) {}

std::shared_ptr<Dorvik> DorvikBound::instance() { return dorvik_.get(makeFacade_); }

bool DorvikBound::isDownloaded() { return Dorvik::isDownloaded(directory, cacheRoot); }

void DorvikBound::download(const std::function<void(double)> &progress) {
  instance()->download(progress);
}

std::optional<std::vector<std::uint8_t>> DorvikBound::run(FFIReader input, FFIReader) {
  try {
    // The reads follow the request layout, samples and then rate, so their order can't be swapped.
    const std::vector<float> samples = input.f32Array();
    const double rate = input.f64();
    if (samples.empty() || !isAcceptedSampleRate(rate))
      return std::nullopt;
    // A supplied factory may return a null pointer, which must end as no result before the
    // dereference below.
    const std::shared_ptr<Dorvik> dorvik = instance();
    if (!dorvik)
      return std::nullopt;
    return encodeResult(dorvik->diarize(samples, rate));
  } catch (...) {
    return std::nullopt;
  }
}

// The write order is the wire layout. Two turns take 4 + 4 + 2 × 20 + 8 = 56 bytes.
std::vector<std::uint8_t> DorvikBound::encodeResult(const dorvik::Diarization &result) {
  FFIWriter writer;
  writer.u32(result.speakerCount);
  writer.u32(static_cast<std::int64_t>(result.turns.size()));
  for (const dorvik::Turn &turn : result.turns) {
    writer.u32(turn.speaker);
    writer.f64(turn.start);
    writer.f64(turn.end);
  }
  writer.f64(result.duration);
  // A member of a local is not moved implicitly on return, so std::move avoids copying the buffer.
  return std::move(writer.bytes);
}

} // namespace vkl

extern "C" void *dorvik_create(const char *modelId, const char *cacheRoot, const char *directory) {
  return vkl::nativeCreate(vkl::DorvikBinding::shared(), modelId, cacheRoot, directory);
}
