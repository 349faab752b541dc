/*
 * Finds ALSA capture devices and records from them. Listing reads the name hints, briefly opens
 * each capture candidate to learn its ranges, and turns the answers into device records; ids come
 * from positions in the hint list, so listing and UID lookup agree while that list is unchanged.
 * Recording runs through a queue built around one hardware-parameter object, and its calls must
 * come in order: selectDevice narrows the parameters, allocateBuffers sizes and installs them,
 * start sets the stream running, and nextBuffer then blocks for data.
 */
#include "Ampliko/AlsaBackend.hpp"

#include "PlatformSupport/UTF8.hpp"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace vkl::ampliko {
namespace {

constexpr const char *kDefaultPCM = "default";

// ALSA reports its own errors on stderr unless told otherwise; stderr carries only the fatal
// message.
void silentErrorHandler(const char *, int, const char *, int, const char *, ...) {}

struct Hint {
  std::string name;
  std::string description; // lines joined with ", "
  bool input = true;
  bool output = true;
};

// ALSA returns an allocated string that the caller must free, so it is copied first. A missing
// hint becomes empty text.
std::string takeHint(void *hint, const char *key) {
  char *value = snd_device_name_get_hint(hint, key);
  if (value == nullptr)
    return {};
  std::string text(value);
  std::free(value);
  return text;
}

std::vector<Hint> readHints() {
  std::vector<Hint> hints;
  void **list = nullptr;
  if (snd_device_name_hint(-1, "pcm", &list) < 0 || list == nullptr)
    return hints;
  for (void **entry = list; *entry != nullptr; ++entry) {
    Hint hint;
    hint.name = takeHint(*entry, "NAME");
    // A UID that is not UTF-8 has no JSON text, and a repaired one would open nothing.
    if (hint.name.empty() || !isValidUTF8(hint.name))
      continue;
    // Card names are cut to a fixed length by the kernel, possibly inside a character; one such
    // text must not cost the whole document.
    std::string description = repairUTF8(takeHint(*entry, "DESC"));
    // Each pass removes one line feed and inserts none, so the loop ends; "Mic\nFront" becomes
    // "Mic, Front".
    for (std::size_t at; (at = description.find('\n')) != std::string::npos;)
      description.replace(at, 1, ", ");
    hint.description = description;
    const std::string ioid = takeHint(*entry, "IOID");
    // ALSA leaves IOID out for a PCM that works in both directions, so empty text sets both flags.
    hint.input = ioid.empty() || ioid == "Input";
    hint.output = ioid.empty() || ioid == "Output";
    // Entries skipped above take no place here, so ids built from the index count only the kept
    // hints.
    hints.push_back(std::move(hint));
  }
  snd_device_name_free_hint(list);
  return hints;
}

// What one direction of a PCM offers, read from its unconfigured hardware parameters.
struct Probe {
  unsigned channelsMin = 0, channelsMax = 0;
  unsigned rateMin = 0, rateMax = 0;
  std::optional<std::pair<double, double>> periodRange;
  std::vector<std::vector<std::string>> channelMaps; // position names per offered map
};

// Opens without waiting, so a busy device gives no result instead of stalling the listing. The
// parameters are only queried, never installed on the PCM.
std::optional<Probe> probe(const std::string &name, snd_pcm_stream_t stream) {
  snd_pcm_t *pcm = nullptr;
  if (snd_pcm_open(&pcm, name.c_str(), stream, SND_PCM_NONBLOCK) < 0)
    return std::nullopt;
  std::optional<Probe> result;
  snd_pcm_hw_params_t *params = nullptr;
  // The "any" call fills in the full range of configurations, which is why the minimum and maximum
  // read below describe the device and not a chosen setting.
  if (snd_pcm_hw_params_malloc(&params) == 0 && snd_pcm_hw_params_any(pcm, params) >= 0) {
    Probe p;
    int dir = 0;
    if (snd_pcm_hw_params_get_channels_min(params, &p.channelsMin) == 0 &&
        snd_pcm_hw_params_get_channels_max(params, &p.channelsMax) == 0) {
      snd_pcm_hw_params_get_rate_min(params, &p.rateMin, &dir);
      snd_pcm_hw_params_get_rate_max(params, &p.rateMax, &dir);
      snd_pcm_uframes_t periodMin = 0, periodMax = 0;
      if (snd_pcm_hw_params_get_period_size_min(params, &periodMin, &dir) == 0 &&
          snd_pcm_hw_params_get_period_size_max(params, &periodMax, &dir) == 0)
        p.periodRange =
            std::make_pair(static_cast<double>(periodMin), static_cast<double>(periodMax));
      if (snd_pcm_chmap_query_t **maps = snd_pcm_query_chmaps(pcm)) {
        for (snd_pcm_chmap_query_t **m = maps; *m != nullptr; ++m) {
          std::vector<std::string> names;
          for (unsigned c = 0; c < (*m)->map.channels; ++c) {
            // The upper bits of a position carry flags such as phase inversion; the mask leaves
            // the position itself.
            const unsigned position = (*m)->map.pos[c] & SND_CHMAP_POSITION_MASK;
            const char *longName =
                position == SND_CHMAP_UNKNOWN || position == SND_CHMAP_NA
                    ? nullptr
                    : snd_pcm_chmap_long_name(static_cast<snd_pcm_chmap_position>(position));
            // A channel without a known position still adds an empty name, so an index in the list
            // remains the channel's index.
            names.emplace_back(longName ? repairUTF8(longName) : "");
          }
          p.channelMaps.push_back(std::move(names));
        }
        snd_pcm_free_chmaps(maps);
      }
      result = std::move(p);
    }
  }
  if (params)
    snd_pcm_hw_params_free(params);
  snd_pcm_close(pcm);
  return result;
}

// The card's name for PCM names of the form "...:CARD=<id>,...".
std::string cardName(const std::string &pcmName) {
  const std::size_t at = pcmName.find("CARD=");
  if (at == std::string::npos)
    return {};
  const std::size_t start = at + 5;
  // For "hw:CARD=PCH,DEV=0" the id starts at 8 and the comma is at 11, giving "PCH". Without a
  // comma the length is huge and substr stops at the end of the text.
  const std::string id = pcmName.substr(start, pcmName.find(',', start) - start);
  const int index = snd_card_get_index(id.c_str());
  if (index < 0)
    return {};
  char *name = nullptr;
  if (snd_card_get_name(index, &name) < 0 || name == nullptr)
    return {};
  std::string text = repairUTF8(name);
  std::free(name);
  return text;
}

// Owns the parameter object from construction and the PCM from a successful open; the destructor
// releases both.
class AlsaCaptureQueue : public CaptureQueue {
public:
  AlsaCaptureQueue(const CaptureFormat &format, snd_pcm_hw_params_t *params)
      : format_(format), params_(params) {}
  ~AlsaCaptureQueue() override {
    if (pcm_)
      snd_pcm_close(pcm_);
    snd_pcm_hw_params_free(params_);
  }

  int selectDevice(const std::string &uid) override {
    // A blocking open waits for a busy device to be freed, which would hang the set-up; open
    // without waiting, then read blocking.
    if (int err = snd_pcm_open(&pcm_, uid.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
        err < 0) {
      // Keeps the destructor and the null checks in the later calls from using a handle that was
      // never opened.
      pcm_ = nullptr;
      return err;
    }
    if (int err = snd_pcm_nonblock(pcm_, 0); err < 0)
      return err;
    unsigned rate = static_cast<unsigned>(std::lround(format_.sampleRate));
    // Every step narrows the same parameter set, so each runs only if the one before succeeded,
    // and the first error code is what the caller gets.
    int err = snd_pcm_hw_params_any(pcm_, params_);
    if (err >= 0)
      err = snd_pcm_hw_params_set_access(pcm_, params_, SND_PCM_ACCESS_RW_INTERLEAVED);
    if (err >= 0)
      err = snd_pcm_hw_params_set_format(pcm_, params_, SND_PCM_FORMAT_FLOAT);
    if (err >= 0)
      err = snd_pcm_hw_params_set_channels(pcm_, params_, format_.channels);
    // Asks for exactly this rate; a device that cannot run at it fails here instead of getting a
    // near one.
    if (err >= 0)
      err = snd_pcm_hw_params_set_rate(pcm_, params_, rate, 0);
    return err < 0 ? err : 0;
  }

  int allocateBuffers(std::uint32_t bufferBytes, std::uint32_t count) override {
    if (!pcm_ || format_.bytesPerFrame == 0)
      return -EINVAL;
    // ALSA counts in frames: 4096 bytes at 8 bytes a frame are 512 frames.
    snd_pcm_uframes_t period = bufferBytes / format_.bytesPerFrame;
    unsigned periods = count;
    int dir = 0;
    // The device may settle on a nearby period size or count, so a request it cannot meet exactly
    // is not an error.
    int err = snd_pcm_hw_params_set_period_size_near(pcm_, params_, &period, &dir);
    if (err >= 0)
      err = snd_pcm_hw_params_set_periods_near(pcm_, params_, &periods, &dir);
    if (err >= 0)
      err = snd_pcm_hw_params(pcm_, params_);
    if (err < 0)
      return err;
    // Reads use the requested size, not the one the device settled on, so a full read always fits
    // in the buffer allocated below.
    periodFrames_ = bufferBytes / format_.bytesPerFrame;
    buffer_.assign(bufferBytes, 0);
    return 0;
  }

  int start() override {
    if (!pcm_)
      return -EINVAL;
    int err = snd_pcm_prepare(pcm_);
    // nextBuffer waits before it reads, so no read would set the capture going; it has to be
    // started explicitly.
    if (err >= 0)
      err = snd_pcm_start(pcm_);
    return err < 0 ? err : 0;
  }

  // Blocks without a time limit and returns false once the stream cannot be recovered. The result
  // can be shorter than a period, since only the frames actually read are copied.
  bool nextBuffer(std::vector<std::uint8_t> &bytes) override {
    for (;;) {
      // Poll for the next period, then take it.
      snd_pcm_sframes_t read = snd_pcm_wait(pcm_, -1);
      if (read >= 0)
        read = snd_pcm_readi(pcm_, buffer_.data(), periodFrames_);
      if (read > 0) {
        bytes.assign(buffer_.begin(),
                     buffer_.begin() + static_cast<std::ptrdiff_t>(read) * format_.bytesPerFrame);
        return true;
      }
      if (read == 0 || read == -EAGAIN)
        continue;
      // An overrun or a resume restarts the stream; anything else means the device is gone.
      if (snd_pcm_recover(pcm_, static_cast<int>(read), 1) < 0)
        return false;
      // Recovering from an overrun only prepares the stream, so it must be started again; after a
      // resume it may already be running, and then it is left alone.
      if (snd_pcm_state(pcm_) != SND_PCM_STATE_RUNNING && snd_pcm_start(pcm_) < 0)
        return false;
    }
  }

private:
  CaptureFormat format_;
  snd_pcm_hw_params_t *params_;
  snd_pcm_t *pcm_ = nullptr;
  snd_pcm_uframes_t periodFrames_ = 0;
  std::vector<std::uint8_t> buffer_;
};

} // namespace

unsigned channelCountForRange(unsigned minimum, unsigned maximum) {
  // A range of 1 to 8 shows 8, while 1 to 10000 counts as open-ended and shows 2.
  if (maximum <= kMostPlausibleChannels)
    return maximum;
  return std::max(minimum, kOpenRangeChannels);
}

double nativeRateForRange(double minimum, double maximum) {
  if (minimum == maximum)
    return minimum;
  for (const double rate : {kPreferredSampleRate, kSecondSampleRate})
    if (minimum <= rate && rate <= maximum)
      return rate;
  // Reached when the range holds neither rate: 8000 to 32000 gives 32000, and 88200 to 192000
  // gives 88200.
  return maximum < kPreferredSampleRate ? maximum : minimum;
}

// The handler is global to the ALSA library, so it also silences errors from calls made outside
// this class.
AlsaBackend::AlsaBackend() { snd_lib_error_set_handler(&silentErrorHandler); }

std::vector<DeviceInfo> AlsaBackend::listInputDevices() {
  std::vector<DeviceInfo> devices;
  const std::vector<Hint> hints = readHints();
  for (std::size_t i = 0; i < hints.size(); ++i) {
    const Hint &hint = hints[i];
    if (!hint.input)
      continue;
    const auto input = probe(hint.name, SND_PCM_STREAM_CAPTURE);
    if (!input)
      continue;
    const unsigned channels = channelCountForRange(input->channelsMin, input->channelsMax);
    if (channels == 0)
      continue;
    DeviceInfo device;
    // Uses the place in the hint list, not in the result, so devices skipped here leave gaps and
    // the id still matches deviceIDForUID.
    device.id = static_cast<std::uint32_t>(i + 1);
    device.nativeSampleRate = nativeRateForRange(input->rateMin, input->rateMax);
    device.uid = hint.name;
    device.name = hint.description;
    device.manufacturer = cardName(hint.name);
    device.inputChannels = channels;
    if (hint.output) {
      // A failed playback probe does not drop the device; its output channel count just stays at
      // the default.
      if (const auto output = probe(hint.name, SND_PCM_STREAM_PLAYBACK))
        device.outputChannels = channelCountForRange(output->channelsMin, output->channelsMax);
    }
    device.supportedSampleRates = supportedSampleRates(
        device.nativeSampleRate,
        {RateRange{static_cast<double>(input->rateMin), static_cast<double>(input->rateMax)}});
    // ALSA has no buffer size before a stream is configured; the period range is what it
    // allows, and the latency is unknown.
    device.bufferSizeRange = input->periodRange;
    std::vector<std::string> names;
    // Only a map with as many positions as the channels shown can label them one to one; the first
    // such map wins, and without one the names stay empty.
    for (const auto &map : input->channelMaps)
      if (map.size() == channels) {
        names = map;
        break;
      }
    device.channelNames = inputChannelNames(names, channels);
    devices.push_back(std::move(device));
  }
  return devices;
}

// Looks only at the hints and opens nothing, so an id may be returned for a PCM that listing left
// out.
std::optional<std::uint32_t> AlsaBackend::deviceIDForUID(const std::string &uid) {
  const std::vector<Hint> hints = readHints();
  for (std::size_t i = 0; i < hints.size(); ++i)
    if (hints[i].name == uid)
      return static_cast<std::uint32_t>(i + 1);
  return std::nullopt;
}

std::optional<std::uint32_t> AlsaBackend::defaultInputDeviceID() {
  return deviceIDForUID(kDefaultPCM);
}

std::unique_ptr<CaptureQueue> AlsaBackend::newInputQueue(const CaptureFormat &format, int &status) {
  snd_pcm_hw_params_t *params = nullptr;
  status = snd_pcm_hw_params_malloc(&params);
  if (status < 0 || params == nullptr)
    return nullptr;
  // The queue takes over the parameter object and frees it; no device is open until selectDevice.
  return std::make_unique<AlsaCaptureQueue>(format, params);
}

} // namespace vkl::ampliko
