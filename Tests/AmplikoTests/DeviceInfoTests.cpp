/*
 * Checks how device properties become the JSON the program writes: sample rates and channel names
 * are derived, put into the device object and the list document, and emitted as single lines. Most
 * tests are tables of inputs with exact expected results. They call the functions directly with
 * made-up devices, so no sound system is needed.
 */
#include "Ampliko/AlsaBackend.hpp"
#include "Ampliko/DeviceInfo.hpp"
#include "Ampliko/Records.hpp"

#include "FakeBackend.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace vkl::ampliko {
namespace {

// A range with equal ends is a discrete rate and is listed. A wider one adds nothing: with native
// 48000 and 8000 to 22050, only 48000 comes out. Rates are rounded, so 44099.5 becomes 44100. The
// vectors are compared whole, so ascending order and the absence of duplicates count too.
TEST(DeviceInfoTests, ListsSupportedRatesByTheRangeRule) {
  struct Case {
    const char *name;
    double native;
    std::vector<RateRange> ranges;
    std::vector<double> rates;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"discrete rates and a continuous range",
       48000,
       {{44100, 44100}, {48000, 48000}, {8000, 96000}},
       {44100, 48000}},
      {"continuous range without the native rate adds nothing", 48000, {{8000, 22050}}, {48000}},
      {"rounded halves away from zero", 44099.5, {{22050.4, 22050.4}}, {22050, 44100}},
      {"no native rate", 0, {{8000, 96000}, {16000, 16000}}, {16000}},
      {"rates that are not finite are skipped", nan, {{nan, nan}, {32000, 32000}}, {32000}},
      {"nothing", 0, {}, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(supportedSampleRates(c.native, c.ranges), c.rates);
  }
}

// The result has exactly as many entries as the count: missing or empty names become "Channel n",
// counted from 1, and surplus names are cut off.
TEST(DeviceInfoTests, NamesUnnamedChannels) {
  EXPECT_EQ(inputChannelNames({}, 3),
            (std::vector<std::string>{"Channel 1", "Channel 2", "Channel 3"}));
  EXPECT_EQ(inputChannelNames({"Front Left", ""}, 2),
            (std::vector<std::string>{"Front Left", "Channel 2"}));
  EXPECT_TRUE(inputChannelNames({"x"}, 0).empty());
}

// Some fields appear under two keys: 2 inputs give both inputChannels and maxInputChannels, and a
// current buffer size of 512 is also the preferred one.
TEST(DeviceInfoTests, DeviceObjectHasEveryKey) {
  DeviceInfo device = testing::makeDevice(7, "hw:CARD=X,DEV=0", "X Mic", 2, 44100);
  device.manufacturer = "X";
  device.outputChannels = 4;
  device.supportedSampleRates = {44100, 48000};
  device.currentBufferSize = 512;
  device.latencyFrames = 32;
  const nlohmann::json expected = {{"uid", "hw:CARD=X,DEV=0"},
                                   {"name", "X Mic"},
                                   {"manufacturer", "X"},
                                   {"hostApi", "ALSA"},
                                   {"inputChannels", 2},
                                   {"maxInputChannels", 2},
                                   {"outputChannels", 4},
                                   {"maxOutputChannels", 4},
                                   {"nativeSampleRate", 44100.0},
                                   {"supportedSampleRates", {44100.0, 48000.0}},
                                   {"currentBufferSize", 512},
                                   {"preferredBufferSize", 512},
                                   {"latencyFrames", 32},
                                   {"channelNames", {"Channel 1", "Channel 2"}},
                                   {"available", true}};
  EXPECT_EQ(deviceJSON(device), expected);

  // bufferSizeRange is left out while unset, which the comparison above has checked, and appears
  // as min and max once it is given.
  device.bufferSizeRange = std::make_pair(64.0, 4096.0);
  nlohmann::json withRange = expected;
  withRange["bufferSizeRange"] = {{"min", 64.0}, {"max", 4096.0}};
  EXPECT_EQ(deviceJSON(device), withRange);

  const nlohmann::json list = listDocument({device});
  EXPECT_EQ(list, (nlohmann::json{{"ok", true},
                                  {"helperVersion", "0.2.5"},
                                  {"protocolVersion", 1},
                                  {"devices", {withRange}}}));
  // No devices must give an empty array; a default-constructed JSON value would be written as
  // null.
  EXPECT_EQ(listDocument({})["devices"], nlohmann::json::array());
}

// nlohmann::json writes numbers that are not finite as null and throws on invalid UTF-8 by
// default. Such records must instead give false and no line at all, however deep the bad value
// sits.
TEST(DeviceInfoTests, RecordsWithoutJSONFormAreDropped) {
  struct Case {
    const char *name;
    nlohmann::json record;
    bool written;
  };
  const Case cases[] = {
      {"plain", {{"a", 1}}, true},
      {"not finite", {{"levels", {1.0, std::numeric_limits<double>::infinity()}}}, false},
      {"NaN nested", {{"device", {{"nativeSampleRate", std::nan("")}}}}, false},
      {"invalid UTF-8", {{"name", std::string("\xff")}}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    testing::LineSink sink;
    EXPECT_EQ(emitJSON(sink, c.record), c.written);
    ASSERT_EQ(sink.lines.size(), c.written ? 1u : 0u);
    if (c.written) {
      // Readers split the output at newlines, so a record has to be compact; the row's own data
      // holds no spaces.
      EXPECT_EQ(sink.lines[0].find_first_of(" \n"), std::string::npos);
      EXPECT_EQ(nlohmann::json::parse(sink.lines[0]), c.record);
    }
  }
}

// The highest channel count is taken unless the range is open-ended, which gives 2 or a higher
// minimum: 1 to 1073741823 gives 2, 8 to 100000 gives 8. The rate is 48000 if in range, else
// 44100, else the end nearest to them: 8000 to 16000 gives 16000, 88200 to 192000 gives 88200.
TEST(DeviceInfoTests, MapsOpenEndedALSARanges) {
  struct Case {
    const char *name;
    unsigned channelsMin, channelsMax;
    unsigned channels;
    double rateMin, rateMax;
    double rate;
  };
  const Case cases[] = {
      {"hardware", 2, 2, 2, 44100, 48000, 48000},
      {"hardware with several counts", 1, 8, 8, 8000, 44100, 44100},
      {"plugin with open ranges", 1, 1073741823, 2, 1, 4294967295.0, 48000},
      {"fixed rate", 4, 4, 4, 96000, 96000, 96000},
      {"range below both preferred rates", 1, 1, 1, 8000, 16000, 16000},
      {"range above both preferred rates", 6, 6, 6, 88200, 192000, 88200},
      {"open range with a higher minimum", 8, 100000, 8, 22050, 22050, 22050},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(channelCountForRange(c.channelsMin, c.channelsMax), c.channels);
    EXPECT_EQ(nativeRateForRange(c.rateMin, c.rateMax), c.rate);
  }
}

} // namespace
} // namespace vkl::ampliko
