#pragma once

#include <string>

namespace vkl::catalog {

// The program's version: the one version text in the program, and the rule that orders
// released versions. No instances.
struct Version {
  // "0.5.0". Never throws; any thread.
  static std::string current();

  // current(), " (velkor-core ", the embedded catalog's sdkVersion and ")", such as
  // "0.5.0 (velkor-core 4.1.0)". Decodes the catalog on first use (which stops the process
  // when the embedded document is broken: a build defect). Any thread.
  static std::string full();

  // True when `candidate` is a later version than `than`. Every lower-case "v" at either end is
  // trimmed, the text up to the first "-" or "+" that does not open a piece is split at ".",
  // each piece read as a signed decimal integer (unreadable pieces count 0, missing ones 0).
  // Of two equal number lists the one with a pre-release suffix ("-…") is the older. Never throws.
  static bool isNewer(const std::string &candidate, const std::string &than);
};

} // namespace vkl::catalog
