#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vkl {

// The kinds of personal data the redaction model knows, in their wire order.
enum class Label {
  givenName,
  surname,
  streetName,
  buildingNumber,
  secondaryAddress,
  city,
  state,
  zipCode,
  email,
  phone,
  creditCard,
  bankAccount,
  routingNumber,
  ipAddress,
  url,
  governmentID,
  passport,
  driversLicense,
  taxID,
  ssn,
  imei,
  org,
};

inline constexpr std::size_t labelCount = 22;

// Every case, in declaration order.
const std::array<Label, labelCount> &allLabels();

// The wire name used in spans, tags, placeholders and the C interface, e.g. "GIVEN_NAME".
std::string_view rawValue(Label label);

// The name shown to people, e.g. "Given name".
std::string_view displayName(Label label);

// The label whose raw value is exactly `text` (case-sensitive), or nothing.
std::optional<Label> labelFromRawValue(std::string_view text);

// Every label except `org`. Built once; safe to read from any thread.
const std::set<Label> &defaultEnabledLabels();

} // namespace vkl
