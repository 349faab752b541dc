/*
 * Loads the text-language model and answers detection requests with it. Each way of loading ends
 * in `fromMemory`, which parses the metadata first because reading the weights takes it as input.
 * `detect` normalises the text, routes it, and consults the weights only when the route does not
 * settle the answer. Its calls share just a per-thread key buffer in `allowedLabels`, while the
 * bundle folder is shared by the whole process.
 */
#include "Glosk/Glosk.hpp"

#include "Glosk/GloskError.hpp"
#include "Glosk/GloskModel.hpp"
#include "Glosk/Normalize/Normalizer.hpp"
#include "PlatformSupport/OnceComputation.hpp"
#include "PlatformSupport/UTF8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <set>
#include <system_error>

namespace vkl::glosk {
namespace {

struct ReliabilityRow {
  Reliability reliability;
  std::string_view text;
};

// `textValue` indexes this table by the enum's numeric value, so the rows must stay in the
// declaration order of `Reliability`; the assertion below checks only their number.
constexpr ReliabilityRow kReliabilityRows[] = {
    {Reliability::confident, "confident"},
    {Reliability::likely, "likely"},
    {Reliability::tentative, "tentative"},
    {Reliability::empty, "empty"},
};
static_assert(std::size(kReliabilityRows) == 4, "every reliability needs its text");

constexpr double kTooCloseMargin = 0.12;
constexpr std::int64_t kConfidentLength = 18;
constexpr double kConfidentMargin = 0.3;
constexpr std::int64_t kLikelyLength = 12;
constexpr double kLikelyMargin = 0.2;

std::system_error fileError(int error, const std::filesystem::path &path) {
  return std::system_error(error, std::generic_category(), "cannot read " + path.string());
}

std::string readWholeFile(const std::filesystem::path &path) {
  // Without blocking, and only a regular file: a FIFO is refused instead of waited on.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    throw fileError(errno, path);
  }
  // Zeroed so that `st_mode` can be tested below even when fstat fails.
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    throw fileError(S_ISDIR(info.st_mode) ? EISDIR : EINVAL, path);
  }
  std::string bytes;
  char buffer[1 << 16];
  // Reads until end of file instead of trusting the size from fstat, so a short read simply leads
  // to another one.
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal arrived before any byte was read; nothing is lost by asking again.
      if (errno == EINTR) {
        continue;
      }
      // Saved first, because close may overwrite errno.
      const int error = errno;
      ::close(fd);
      throw fileError(error, path);
    }
    if (n == 0) {
      break;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

std::string readUTF8File(const std::filesystem::path &path) {
  std::string text = readWholeFile(path);
  if (!isValidUTF8(text)) {
    throw std::system_error(std::make_error_code(std::errc::illegal_byte_sequence),
                            path.string() + " is not valid UTF-8");
  }
  return text;
}

bool isReadableFolder(const std::filesystem::path &path) {
  struct stat info {};
  // Search permission (X_OK) is what lets the files inside be opened. stat follows symbolic links,
  // so a link to a folder passes.
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         ::access(path.c_str(), R_OK | X_OK) == 0;
}

bool pathExists(const std::filesystem::path &path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

std::filesystem::path bundleFolder() {
  static OnceComputation<std::filesystem::path> found;
  // The lambda reports failure by throwing, so a folder that is absent now does not become the
  // stored result.
  return found.get([] {
    std::filesystem::path bundle;
    try {
      bundle = executableFolder() / Glosk::bundleName;
    } catch (const std::system_error &) {
      throw GloskError::bundledModelMissing();
    }
    if (!isReadableFolder(bundle)) {
      throw GloskError::bundledModelMissing();
    }
    return bundle;
  });
}

Reliability reliabilityOf(const std::string &normalized, const std::vector<Prediction> &ranked) {
  // Text was there but nothing was ranked, as with a Latin list of unknown codes; `empty` is kept
  // for the cases `detect` decides itself.
  if (ranked.empty()) {
    return Reliability::tentative;
  }
  std::int64_t length = 0;
  for (unsigned char c : normalized) {
    // Counts scalars, not bytes, by skipping UTF-8 continuation bytes: "é" (C3 A9) adds 1.
    length += (c & 0xC0) != 0x80;
  }
  // A lone candidate is measured against a runner-up of 0. With 15 scalars and probabilities 0.7
  // and 0.3 the margin is 0.4, yet the length is below 18, so the answer is `likely`.
  const double margin =
      ranked.size() == 1 ? ranked[0].probability : ranked[0].probability - ranked[1].probability;
  if (length >= kConfidentLength && margin >= kConfidentMargin) {
    return Reliability::confident;
  }
  if (length >= kLikelyLength && margin >= kLikelyMargin) {
    return Reliability::likely;
  }
  return Reliability::tentative;
}

// A label of at most 7 bytes as one number, its length in the top byte.
std::optional<std::uint64_t> packed(std::string_view label) {
  if (label.size() > 7) {
    return std::nullopt;
  }
  // Shifted in a register: bytes copied into the number in memory would make each read of it
  // wait for the partial writes.
  std::uint64_t key = static_cast<std::uint64_t>(label.size()) << 56;
  for (std::size_t i = 0; i < label.size(); ++i) {
    // The first byte lands lowest: "en" becomes 0x0200000000006E65. The length on top keeps labels
    // that differ only in trailing zero bytes apart.
    key |= static_cast<std::uint64_t>(static_cast<unsigned char>(label[i])) << (8 * i);
  }
  return key;
}

// Which labels, in label order, are among `chosen`: without building a set of strings on every
// call, since detection does this for each text.
std::vector<bool> allowedLabels(const std::vector<std::string> &labels,
                                const std::vector<std::string> &chosen) {
  std::vector<bool> allowed(labels.size(), false);
  // Keeps its capacity between calls; one per thread, since several threads may detect at once.
  thread_local std::vector<std::uint64_t> keys;
  keys.clear();
  bool short_ = true;
  for (const auto &c : chosen) {
    const auto key = packed(c);
    short_ = short_ && key.has_value();
    // The 0 is only a filler: one label without a key clears `short_`, and the keys are then not
    // searched.
    keys.push_back(key.value_or(0));
  }
  if (short_) {
    std::sort(keys.begin(), keys.end());
    for (std::size_t i = 0; i < labels.size(); ++i) {
      const auto key = packed(labels[i]);
      // A model label too long to pack cannot equal a chosen one here, since all of those were
      // packed, so it stays false.
      allowed[i] = key && std::binary_search(keys.begin(), keys.end(), *key);
    }
    return allowed;
  }
  // The views point into `chosen`, which outlives the set.
  const std::set<std::string_view> set(chosen.begin(), chosen.end());
  for (std::size_t i = 0; i < labels.size(); ++i) {
    allowed[i] = set.contains(labels[i]);
  }
  return allowed;
}

} // namespace

std::string_view textValue(Reliability reliability) {
  return kReliabilityRows[static_cast<int>(reliability)].text;
}

std::optional<std::string> Detection::language() const {
  if (candidates.empty()) {
    return std::nullopt;
  }
  return candidates.front().language;
}

std::filesystem::path executableFolder() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::canonical("/proc/self/exe", error);
  if (error) {
    throw std::system_error(error, "cannot resolve /proc/self/exe");
  }
  return self.parent_path();
}

Glosk Glosk::fromMemory(std::string_view metadataJSON, std::span<const std::uint8_t> weightBytes) {
  Metadata metadata = Metadata::fromJSON(metadataJSON);
  Weights weights = Weights::fromBytes(weightBytes, metadata);
  // Must come before the metadata is moved from in the return below.
  std::vector<bool> latin = allowedLabels(metadata.labels, metadata.latinLabels);
  return Glosk{std::move(weights), std::move(metadata), std::move(latin)};
}

Glosk Glosk::fromFiles(const std::filesystem::path &weightsPath,
                       const std::filesystem::path &metadataPath) {
  // With both files missing, the error names the metadata file.
  const std::string metadata = readUTF8File(metadataPath);
  const std::string weights = readWholeFile(weightsPath);
  return fromMemory(
      metadata, std::span(reinterpret_cast<const std::uint8_t *>(weights.data()), weights.size()));
}

Glosk Glosk::fromDirectory(const std::filesystem::path &directory) {
  return fromFiles(directory / GloskModel::weights, directory / GloskModel::meta);
}

Glosk Glosk::fromBundle() {
  const std::filesystem::path bundle = bundleFolder();
  const std::filesystem::path weights = bundle / GloskModel::weights;
  const std::filesystem::path meta = bundle / GloskModel::meta;
  // Checked here so that an absent file is reported as a missing bundle; `fromFiles` would throw a
  // std::system_error for it.
  if (!pathExists(weights) || !pathExists(meta)) {
    throw GloskError::bundledModelMissing();
  }
  return fromFiles(weights, meta);
}

Detection Glosk::detect(std::string_view text, std::int64_t topK) const {
  Detection d;
  d.normalized = Normalizer::normalize(text);
  // Routed before the check for empty text, so the result carries a route in that case too.
  d.route = Router::route(d.normalized);
  if (d.normalized.empty()) {
    d.reliability = Reliability::empty;
    return d;
  }
  // The script alone decides: the candidate gets probability 1 whatever `topK` is, and the weights
  // are not consulted.
  if (d.route.verdict == Verdict::decisive) {
    d.candidates = {Prediction{d.route.candidates.front(), 1.0}};
    d.reliability = Reliability::confident;
    return d;
  }
  const bool narrowing = d.route.verdict == Verdict::narrowing;
  // The stored flags fit only the Latin list and only when there is one per label; a model
  // assembled without them gets them computed for this call.
  const bool madeAtLoad = !narrowing && latinAllowed.size() == metadata.labels.size();
  const std::vector<bool> allowed =
      madeAtLoad
          ? std::vector<bool>()
          : allowedLabels(metadata.labels, narrowing ? d.route.candidates : metadata.latinLabels);
  const std::vector<bool> &allowedHere = madeAtLoad ? latinAllowed : allowed;
  // The allowed set of a narrowing route holds only model labels; the Latin list is taken as
  // written, so a list of unknown codes allows something yet ranks nothing.
  if (narrowing ? std::find(allowed.begin(), allowed.end(), true) == allowed.end()
                : metadata.latinLabels.empty()) {
    d.reliability = Reliability::empty;
    return d;
  }
  // The second language is needed for the margin even when the caller wants one.
  d.candidates = weights.rankByIndex(d.normalized, allowedHere, topK == 1 ? 2 : topK);
  const std::vector<Prediction> &ranked = d.candidates;
  // For example, 0.45 against 0.40 leaves 0.05, which is under 0.12 and so too close.
  d.isTooCloseToCall =
      ranked.size() >= 2 && ranked[0].probability - ranked[1].probability < kTooCloseMargin;
  d.reliability = reliabilityOf(d.normalized, ranked);
  // Cut last, because `ranked` refers to this same vector and both judgements above need the
  // runner-up.
  if (topK == 1 && d.candidates.size() > 1) {
    d.candidates.resize(1);
  }
  return d;
}

} // namespace vkl::glosk
