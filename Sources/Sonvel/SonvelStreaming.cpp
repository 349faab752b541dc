#include "Sonvel/Sonvel.hpp"

#include "AudioDSP/Limiter.hpp"
#include "AudioDSP/Loudness.hpp"
#include "AudioIO/AudioFileFormat.hpp"
#include "AudioIO/AudioIOError.hpp"
#include "AudioIO/Resample.hpp"
#include "AudioIO/StreamingReader.hpp"
#include "AudioIO/StreamingWriter.hpp"
#include "PlatformSupport/RemovedOnSignal.hpp"
#include "Sonvel/Internal/Checks.hpp"
#include "Sonvel/SonvelEnhancer.hpp"
#include "Sonvel/SonvelError.hpp"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <span>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace vkl {
namespace {

constexpr int64_t kChunkFrames = 960000;
constexpr int64_t kWarmupFrames = 192000;
constexpr int64_t kReadBlockFrames = 65536;
// Strengths this close to 1 are not blended here: the streaming path has always treated them as
// full strength.
constexpr float kBlendBelow = 0.999f;

using Clock = std::chrono::steady_clock;

void checkCancellation(const std::stop_token &stop) {
  if (stop.stop_requested())
    throw sonvel::Cancelled();
}

std::string temporaryFolder() {
  const char *tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? std::string(tmp) : std::string("/tmp");
}

// The raw float file between the passes: created exclusively, mode 0600, never through a link,
// and unlinked at once, so that only its descriptor holds it and nothing stays on the disk
// however the process ends.
class ScratchFile {
public:
  ScratchFile()
      : path_(temporaryFolder() + "/sonvel-stream-" + sonvel::internal::makeUUID() + ".f32") {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0)
      throw SonvelError::inferenceFailed("cannot create a scratch file");
    ::unlink(path_.c_str());
  }
  ~ScratchFile() { ::close(fd_); }
  ScratchFile(const ScratchFile &) = delete;
  ScratchFile &operator=(const ScratchFile &) = delete;

  void append(const std::vector<float> &samples) {
    const auto *data = reinterpret_cast<const char *>(samples.data());
    size_t left = samples.size() * sizeof(float);
    while (left > 0) {
      const ssize_t n = ::write(fd_, data, left);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        throw std::system_error(errno, std::generic_category(), "write " + path_);
      data += n;
      left -= static_cast<size_t>(n);
    }
  }

  void rewind() {
    if (::lseek(fd_, 0, SEEK_SET) != 0)
      throw std::system_error(errno, std::generic_category(), "seek " + path_);
  }

  // Up to `maxValues` whole floats; empty at the end.
  std::vector<float> read(size_t maxValues) {
    std::vector<float> values(maxValues);
    auto *data = reinterpret_cast<char *>(values.data());
    const size_t wanted = maxValues * sizeof(float);
    size_t got = 0;
    while (got < wanted) {
      const ssize_t n = ::read(fd_, data + got, wanted - got);
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0)
        throw std::system_error(errno, std::generic_category(), "read " + path_);
      if (n == 0)
        break;
      got += static_cast<size_t>(n);
    }
    values.resize(got / sizeof(float));
    return values;
  }

private:
  std::string path_;
  int fd_ = -1;
};

// The output file while it is written: a temporary file beside the destination, with its
// extension so that the container is the same, moved into place only when complete. Removed
// when the object goes before `commit`.
class PendingOutput {
public:
  PendingOutput(const std::string &destination, int channels) : destination_(destination) {
    const std::filesystem::path target(destination);
    const std::filesystem::path folder =
        target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    const std::string extension = pathExtension(destination);
    path_ = (folder / (".sonvel-" + sonvel::internal::makeUUID() +
                       (extension.empty() ? "" : "." + extension)))
                .string();
    const std::optional<AudioFileFormat> format = AudioFileFormat::inferred(extension);
    listed_ = RemovedOnSignal::making(path_, RemovedOnSignal::Kind::file, [&] {
      writer_ = std::make_unique<StreamingWriter>(
          path_, static_cast<int>(Sonvel::workingSampleRate), channels, format);
      return true;
    });
    created_ = true;
  }
  ~PendingOutput() {
    if (writer_) {
      try {
        writer_->finish();
      } catch (...) {
        // The file is removed next; its completion no longer matters.
      }
    }
    if (created_ && !committed_)
      ::unlink(path_.c_str());
  }
  PendingOutput(const PendingOutput &) = delete;
  PendingOutput &operator=(const PendingOutput &) = delete;

  StreamingWriter &writer() { return *writer_; }

  // Finishes the file and moves it to the destination, which it never replaces unless that is
  // an empty regular file (a name the caller reserved).
  void commit() {
    writer_->finish();
    writer_.reset();
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, destination_.c_str(), RENAME_NOREPLACE) !=
        0) {
      const int error = errno;
      if (error == EEXIST && isReservedName(destination_)) {
        if (::rename(path_.c_str(), destination_.c_str()) != 0)
          throw std::system_error(errno, std::generic_category(), "rename " + destination_);
      } else if (error == EINVAL || error == ENOSYS) {
        // File systems without the exclusive rename: a hard link fails when the name exists.
        if (::link(path_.c_str(), destination_.c_str()) != 0)
          throw existsOr(errno);
        ::unlink(path_.c_str());
      } else {
        throw existsOr(error);
      }
    }
    committed_ = true;
    listed_.release();
  }

  // An empty regular file (not a link) stands at `path`.
  static bool isReservedName(const std::string &path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0;
  }

private:
  std::system_error existsOr(int error) const {
    return std::system_error(error, std::generic_category(), "cannot move into " + destination_);
  }

  std::string destination_;
  std::string path_;
  std::unique_ptr<StreamingWriter> writer_;
  bool created_ = false;
  bool committed_ = false;
  RemovedOnSignal listed_;
};

// The output must neither be the input (same device and inode once links are followed) nor a
// file with content: both are refused before any work.
void checkDestination(const std::string &input, const std::string &output) {
  struct stat in {
  }, out{};
  if (::stat(input.c_str(), &in) == 0 && ::stat(output.c_str(), &out) == 0 &&
      in.st_dev == out.st_dev && in.st_ino == out.st_ino)
    throw SonvelError::inferenceFailed("output is the input file");
  struct stat existing {};
  if (::lstat(output.c_str(), &existing) == 0 && !PendingOutput::isReservedName(output))
    throw AudioIOError::unsupported("cannot open " + output + " for writing: File exists");
}

// Channels interleaved frame by frame into `out` (its storage kept), up to the shortest.
void interleaveInto(const std::vector<std::vector<float>> &channels, std::vector<float> &out) {
  size_t frames = channels.front().size();
  for (const auto &channel : channels)
    frames = std::min(frames, channel.size());
  const size_t c = channels.size();
  out.resize(c * frames);
  for (size_t k = 0; k < c; ++k) {
    const float *in = channels[k].data();
    for (size_t j = 0; j < frames; ++j)
      out[k + c * j] = in[j];
  }
}

} // namespace

Sonvel::Result Sonvel::enhanceStreaming(const std::string &path, const std::string &outputPath,
                                        const Options &options, const ProgressCallback &progress,
                                        std::stop_token stop) {
  sonvel::internal::requireUsableMastering(options.mastering);
  checkDestination(path, outputPath);
  const auto report = [&progress](Phase phase, double fraction) {
    if (progress)
      progress({phase, fraction});
  };

  const ModelAssets assets = loadedAssets(progress);
  const auto processingStart = Clock::now();
  const std::optional<int> requestedChannels =
      options.channelMode == ChannelMode::mono ? std::optional<int>(1) : std::nullopt;
  StreamingReader reader(path, workingSampleRate, requestedChannels);
  const int channelCount = reader.channelCount();
  SonvelEnhancer enhancer;
  enhancer.sessions = assets.sessions;
  enhancer.stft = std::make_shared<SonvelSTFT>();
  std::optional<Loudness::StreamingMeter> meter =
      Loudness::StreamingMeter::create(workingSampleRate, channelCount);
  report(Phase::analyzing, 1);
  report(Phase::enhancing, 0);

  ScratchFile scratch;
  const double expectedFrames = reader.sourceSampleRate() > 0
                                    ? workingSampleRate / reader.sourceSampleRate() *
                                          static_cast<double>(reader.totalSourceFrames())
                                    : 0;
  checkCancellation(stop);

  const float strength = static_cast<float>(options.strength.value());
  std::vector<std::vector<float>> carry(static_cast<size_t>(channelCount));
  // Kept from chunk to chunk, so that a recording maps its working memory once.
  SonvelEnhancer::Workspace workspace;
  static const std::vector<float> kNoPrefix;
  std::vector<float> input;
  std::vector<std::vector<float>> enhanced;
  std::vector<float> interleaved;
  int64_t framesDone = 0;
  while (true) {
    std::optional<std::vector<std::vector<float>>> chunk = reader.nextChannels(kChunkFrames);
    if (!chunk || chunk->empty() || chunk->front().empty())
      break;
    enhanced.resize(chunk->size());
    for (size_t c = 0; c < chunk->size(); ++c) {
      const std::vector<float> &x = (*chunk)[c];
      const std::vector<float> &prefix = c < carry.size() ? carry[c] : kNoPrefix;
      input.assign(prefix.begin(), prefix.end());
      input.insert(input.end(), x.begin(), x.end());
      const std::span<const float> y = enhancer.enhance(std::span<const float>(input), workspace);
      if (y.size() < prefix.size())
        throw SonvelError::inferenceFailed("window shorter than its warmup prefix");
      const size_t kept = std::min(y.size() - prefix.size(), x.size());
      std::vector<float> &out = enhanced[c];
      out.assign(y.begin() + static_cast<std::ptrdiff_t>(prefix.size()),
                 y.begin() + static_cast<std::ptrdiff_t>(prefix.size() + kept));
      if (strength < kBlendBelow) {
        for (size_t i = 0; i < out.size(); ++i)
          out[i] = out[i] * strength + x[i] * (1.0f - strength);
      }
    }
    if (meter)
      meter->consume(enhanced);
    framesDone += static_cast<int64_t>(enhanced.front().size());
    interleaveInto(enhanced, interleaved);
    scratch.append(interleaved);
    carry.resize(chunk->size());
    for (size_t c = 0; c < chunk->size(); ++c) {
      const std::vector<float> &x = (*chunk)[c];
      const size_t start = x.size() > size_t(kWarmupFrames) ? x.size() - size_t(kWarmupFrames) : 0;
      carry[c].assign(x.begin() + static_cast<std::ptrdiff_t>(start), x.end());
    }
    if (expectedFrames > 0)
      report(Phase::enhancing, std::min(static_cast<double>(framesDone) / expectedFrames, 1.0));
    checkCancellation(stop);
  }

  // Nothing decoded is no recording to enhance, not an empty output that passes for one; said in
  // the words every reader of a file uses for it.
  if (framesDone == 0)
    throw SonvelError::inferenceFailed(path + " decoded to no audio");

  Result result;
  float gain = 1.0f;
  const Mastering &mastering = options.mastering;
  if (mastering.enabled && meter) {
    if (const std::optional<double> loudness = meter->finalize()) {
      gain = static_cast<float>(std::pow(
          10.0,
          std::min(mastering.maxLoudnessGainDB, mastering.integratedLUFS - *loudness) / 20.0));
      result.measuredLUFS = loudness;
    }
  }
  PendingOutput output(outputPath, channelCount);
  scratch.rewind();
  std::optional<Limiter::Streaming> limiter;
  std::optional<Limiter::TruePeakMeter> peakMeter;
  if (mastering.enabled) {
    limiter.emplace(mastering.truePeakDBTP, workingSampleRate, channelCount);
    peakMeter.emplace();
  }
  checkCancellation(stop);

  const size_t blockValues = static_cast<size_t>(channelCount) * size_t(kReadBlockFrames);
  while (true) {
    std::vector<float> block = scratch.read(blockValues);
    if (block.empty())
      break;
    if (limiter) {
      for (float &v : block)
        v *= gain;
      block = Resample::interleave(limiter->process(Resample::deinterleave(block, channelCount)));
    }
    if (peakMeter)
      peakMeter->consume(block);
    output.writer().write(block);
    checkCancellation(stop);
  }
  if (limiter) {
    const std::vector<float> tail = Resample::interleave(limiter->flush());
    if (!tail.empty()) {
      peakMeter->consume(tail);
      output.writer().write(tail);
    }
  }
  output.commit();
  report(Phase::enhancing, 1);

  if (peakMeter)
    result.measuredTruePeakDBFS = peakMeter->dBFS();
  result.sampleRate = workingSampleRate;
  result.durationSec = static_cast<double>(framesDone) / workingSampleRate;
  result.processingSec = std::chrono::duration<double>(Clock::now() - processingStart).count();
  result.modelVariant = assets.variant;
  result.modelRevision = assets.revision;
  result.modelRuntime = assets.runtime;
  return result;
}

} // namespace vkl
