/*
 * Connects the speech model to the byte-based C interface. The exported create function hands the
 * one shared binding to nativeCreate, and the binding's make wraps the folders in a SaylaBound. A
 * run decodes the request, gets the facade through sayla_ and encodes the transcription as bytes.
 * The download members call static Sayla functions with the same folders and declaration, so they
 * need no facade.
 */
#include "Sayla/SaylaBinding.hpp"

#include "FFIBuffer/FFIBuffer.hpp"
#include "NativeBindings/NativeRuntime.hpp"

#include <cmath>

namespace vkl {

const SaylaBinding &SaylaBinding::shared() {
  static const SaylaBinding binding;
  return binding;
}

std::string SaylaBinding::id() const { return "sayla"; }

std::shared_ptr<BoundModel> SaylaBinding::make(const std::optional<std::string> &cacheRoot,
                                               const std::optional<std::string> &directory) const {
  return std::make_shared<SaylaBound>(directory, cacheRoot);
}

SaylaBound::SaylaBound(std::optional<std::string> directory, std::optional<std::string> cacheRoot,
                       const SaylaModel &declaration)
    : SaylaBound(directory, cacheRoot, declaration, [directory, cacheRoot, &declaration] {
        // Runs later than this constructor, so the folders are captured by copy; the declaration
        // is captured by reference, as declaration_ also holds it, and must outlive this object.
        return std::make_shared<Sayla>(directory, cacheRoot, DownloadProgressCallback{},
                                       declaration);
      }) {}

SaylaBound::SaylaBound(std::optional<std::string> directory, std::optional<std::string> cacheRoot,
                       const SaylaModel &declaration, FacadeFactory makeFacade)
    : directory(std::move(directory)), cacheRoot(std::move(cacheRoot)), declaration_(declaration),
      makeFacade_(std::move(makeFacade)) {}

bool SaylaBound::isDownloaded() { return Sayla::isDownloaded(directory, cacheRoot, declaration_); }

void SaylaBound::download(const std::function<void(double)> &progress) {
  Sayla::download(
      directory, cacheRoot,
      [&progress](const DownloadProgress &bytes) {
        // Calling an empty std::function would throw std::bad_function_call.
        if (progress)
          progress(bytes.fraction());
      },
      declaration_);
}

std::optional<std::vector<std::uint8_t>> SaylaBound::run(FFIReader input, FFIReader) {
  try {
    const std::vector<float> samples = input.f32Array();
    const double rate = input.f64();
    // Written as a negation so that a NaN rate is refused too; `rate <= 0` would let it through.
    if (samples.empty() || !(rate > 0))
      return std::nullopt;
    // A rate outside what resampling can serve is refused before anything is loaded; the
    // resampled length is checked again against the model rate once the facade exists.
    Sayla::requireUsableRate(rate, samples.size(), rate);
    const std::shared_ptr<Sayla> sayla = sayla_.get(makeFacade_);
    if (!sayla)
      return std::nullopt;
    return encodeResult(sayla->transcribe(samples, rate));
  } catch (...) {
    // Exceptions stop here, including those of requireUsableRate and of the facade's creation; the
    // caller gets nothing and the cause is dropped.
    return std::nullopt;
  }
}

std::vector<std::uint8_t> SaylaBound::encodeResult(const Sayla::Result &result) {
  FFIWriter writer;
  writer.string(result.text);
  writer.u32(static_cast<std::int64_t>(result.words.size()));
  for (const sayla::Word &word : result.words) {
    writer.string(word.text);
    writer.f64(word.start);
    writer.f64(word.end);
  }
  writer.f64(result.duration);
  // A member of a local is not moved implicitly on return, so without std::move the buffer would
  // be copied.
  return std::move(writer.bytes);
}

} // namespace vkl

extern "C" void *sayla_create(const char *modelId, const char *cacheRoot, const char *directory) {
  return vkl::nativeCreate(vkl::SaylaBinding::shared(), modelId, cacheRoot, directory);
}
