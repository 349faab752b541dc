/*
 * Keeps one constant table with a row per label and answers the lookups from it. A label's numeric
 * value is its row index, so going from label to text is a direct array access, while going from
 * text to label scans the rows. Two compile-time checks tie the table to the enumeration, so a new
 * label needs its row at the same position. The label list and the default set are derived from
 * the same rows on first use.
 */
#include "Blotti/Label.hpp"

namespace vkl {
namespace {

struct LabelRow {
  Label label;
  // Both views point at string literals, so what rawValue and displayName return stays valid for
  // the whole run.
  std::string_view raw;
  std::string_view display;
  bool inDefaultSet;
};

constexpr LabelRow kLabelRows[] = {
    {Label::givenName, "GIVEN_NAME", "Given name", true},
    {Label::surname, "SURNAME", "Surname", true},
    {Label::streetName, "STREET_NAME", "Street", true},
    {Label::buildingNumber, "BUILDING_NUMBER", "Building number", true},
    {Label::secondaryAddress, "SECONDARY_ADDRESS", "Unit / apartment", true},
    {Label::city, "CITY", "City", true},
    {Label::state, "STATE", "State / region", true},
    {Label::zipCode, "ZIP_CODE", "Postal code", true},
    {Label::email, "EMAIL", "Email", true},
    {Label::phone, "PHONE", "Phone", true},
    {Label::creditCard, "CREDIT_CARD", "Credit card", true},
    {Label::bankAccount, "BANK_ACCOUNT", "Bank account", true},
    {Label::routingNumber, "ROUTING_NUMBER", "Routing number", true},
    {Label::ipAddress, "IP_ADDRESS", "IP address", true},
    {Label::url, "URL", "URL", true},
    {Label::governmentID, "GOVERNMENT_ID", "Government ID", true},
    {Label::passport, "PASSPORT", "Passport", true},
    {Label::driversLicense, "DRIVERS_LICENSE", "Driver's license", true},
    {Label::taxID, "TAX_ID", "Tax ID", true},
    {Label::ssn, "SSN", "SSN", true},
    {Label::imei, "IMEI", "IMEI", true},
    {Label::org, "ORG", "Organisation", false},
};
static_assert(std::size(kLabelRows) == labelCount, "every label needs its row");

// Swapping the rows of city (5) and state (6), for example, fails at i = 5 and stops the build.
constexpr bool rowsFollowDeclarationOrder() {
  for (std::size_t i = 0; i < std::size(kLabelRows); ++i) {
    if (static_cast<std::size_t>(kLabelRows[i].label) != i) {
      return false;
    }
  }
  return true;
}
static_assert(rowsFollowDeclarationOrder(), "label rows must follow the enumeration");

// The index is not checked here: the label must be one of the enumerators.
const LabelRow &row(Label label) { return kLabelRows[static_cast<std::size_t>(label)]; }

} // namespace

const std::array<Label, labelCount> &allLabels() {
  static const std::array<Label, labelCount> labels = [] {
    std::array<Label, labelCount> all{};
    for (std::size_t i = 0; i < labelCount; ++i) {
      all[i] = kLabelRows[i].label;
    }
    return all;
  }();
  return labels;
}

std::string_view rawValue(Label label) { return row(label).raw; }

std::string_view displayName(Label label) { return row(label).display; }

std::optional<Label> labelFromRawValue(std::string_view text) {
  for (const auto &r : kLabelRows) {
    if (r.raw == text) {
      return r.label;
    }
  }
  return std::nullopt;
}

const std::set<Label> &defaultEnabledLabels() {
  static const std::set<Label> labels = [] {
    std::set<Label> set;
    for (const auto &r : kLabelRows) {
      if (r.inDefaultSet) {
        set.insert(r.label);
      }
    }
    return set;
  }();
  return labels;
}

} // namespace vkl
