/*
 * Checks how a requested uid or label is turned into one input device. Labels are first normalised
 * so that spellings of the same device compare equal; deviceMatching then tries the uid, the label
 * and the default in that order. The second table runs it against a FakeBackend with a fixed
 * device list.
 */
#include "Ampliko/DeviceMatching.hpp"

#include "FakeBackend.hpp"

#include <gtest/gtest.h>

namespace vkl::ampliko {
namespace {

using testing::FakeBackend;
using testing::makeDevice;

// A leading default or communications prefix and a trailing hex pair go, then the rest is
// lower-cased and stripped to letters, marks and digits: "Default - USB Mic (1a2b:3C4d)" gives
// "usbmic". Elsewhere in the text both parts stay.
TEST(DeviceMatchingTests, NormalizesLabels) {
  struct Case {
    const char *name;
    std::string text;
    std::string normalized;
  };
  const Case cases[] = {
      {"default prefix and hex pair", "Default - USB Mic (1a2b:3C4d)", "usbmic"},
      {"communications prefix without spaces", "Communications-Headset", "headset"},
      {"hex pair only at the end", "Mic (1a2b:3c4d) Pro", "mic1a2b3c4dpro"},
      {"prefix only at the start", "My default - Mic", "mydefaultmic"},
      {"nothing left", "Default - ", ""},
      {"unicode letters and marks stay", "Mikrofon \u00c4u\u0308 \u2013 R\u00d8DE!",
       "mikrofon\u00e4u\u0308r\u00f8de"},
      {"digits stay", "Scarlett 2i2 USB", "scarlett2i2usb"},
      {"full lower-casing", "STRASSE \u0130", "strassei\u0307"},
      {"empty", "", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize(c.text), c.normalized);
  }
}

TEST(DeviceMatchingTests, ChoosesTheDeviceByUIDLabelOrDefault) {
  // Devices 2 and 3 both normalise to "usbmic", which device 1 contains in "studiousbmicpro". An
  // exact match therefore has to beat an earlier containment, and order decides between equals.
  const std::vector<DeviceInfo> devices = {
      makeDevice(1, "hw:A", "Studio USB Mic Pro"),
      makeDevice(2, "hw:B", "USB Mic"),
      makeDevice(3, "hw:C", "usb mic"),
      makeDevice(4, "hw:D", ""),
  };
  struct Case {
    const char *name;
    std::optional<std::string> uid;
    std::optional<std::string> label;
    std::optional<std::uint32_t> defaultID;
    std::optional<std::uint32_t> chosen;
  };
  const auto none = std::nullopt;
  const Case cases[] = {
      {"uid", "hw:C", none, 1, 3},
      {"known uid wins over the label", "hw:C", "Studio USB Mic Pro", none, 3},
      {"unknown uid falls through to the label", "hw:zzz", "USB Mic", 1, 2},
      {"unknown uid without label takes the default", "hw:zzz", none, 4, 4},
      {"output-only uid gives none despite a label", "out:E", "USB Mic", 1, none},
      {"exact normalised name beats earlier containment", none, "Default - USB Mic (0a0b:0c0d)",
       none, 2},
      {"same normalised name: the earlier wins", none, "usb-mic", none, 2},
      {"device name containing the label", none, "Studio", none, 1},
      {"device name contained in the label", none, "Studio USB Mic Pro Max", none, 1},
      {"label matching nothing gives none, not the default", none, "Speaker", 1, none},
      {"empty normalised label matches the empty name only", none, "Default - ", 1, 4},
      {"nothing given takes the default", none, none, 2, 2},
      {"no default", none, none, none, none},
      {"default not in the inventory", none, none, 9, none},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackend backend;
    backend.devices = devices;
    // This uid resolves to an ID that is not among the input devices, so the result is none. An
    // unknown uid such as hw:zzz falls through to the label or default instead.
    backend.otherIDs = {{"out:E", 5}};
    backend.defaultID = c.defaultID;
    const auto chosen = deviceMatching(backend, c.uid, c.label);
    EXPECT_EQ(chosen ? std::optional(chosen->id) : std::nullopt, c.chosen);
    // The device list must be read once per call, so that all steps work on the same inventory.
    EXPECT_EQ(backend.inventoryReads, 1);
  }
}

} // namespace
} // namespace vkl::ampliko
