#pragma once

// The checksum validators of the rule detectors. Each takes a candidate's text and answers
// whether it is well formed; none throws or keeps state, and all may run on any thread.

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vkl::Deterministic {

// The values of the ASCII digits of a text, in order; every other character is skipped.
std::vector<int> digitValues(std::string_view text);
// The number of ASCII digits in a text.
int digitCount(std::string_view text);
// The text without U+0020.
std::string stripSpaces(std::string_view text);
// Digit values written one after another and read as a 64-bit integer; 0 for none.
long long joinInt64(const std::vector<int> &digits, std::size_t from, std::size_t count);
// The Luhn check; an empty list passes.
bool passesLuhn(const std::vector<int> &digits);

bool isIp(std::string_view text);
bool ibanOk(std::string_view text);
bool bicOk(std::string_view text);
bool esDniOk(std::string_view text);
bool itCfOk(std::string_view text);
bool fiHetuOk(std::string_view text);
bool validUsSsn(std::string_view text);
bool validSePn(std::string_view text);
bool iePpsOk(std::string_view text);
bool abaRoutingOk(std::string_view text);

// The national validators.
bool nlBsnOk(std::string_view text);
bool ptNifOk(std::string_view text);
bool bgEgnOk(std::string_view text);
bool czRcOk(std::string_view text);
bool huAdoazOk(std::string_view text);
bool plNipOk(std::string_view text);
bool atSvnrOk(std::string_view text);
bool plPeselOk(std::string_view text);
bool hrOibOk(std::string_view text);
bool grAmkaOk(std::string_view text);
bool eeIsikukoodOk(std::string_view text);
bool lvPkOk(std::string_view text);
bool beRrnOk(std::string_view text);
bool itPivaOk(std::string_view text);
bool roCnpOk(std::string_view text);
bool siEmsoOk(std::string_view text);
bool frNirOk(std::string_view text);

using Validator = bool (*)(std::string_view);

// IBAN length by country code; nothing for a country without IBANs.
std::optional<int> ibanLen(std::string_view country);

// The national validators for a digit count, in the order they are tried (empty: none).
const std::vector<Validator> &nationalIdValidators(std::size_t digitCount);

// The VAT check of a country code (number without the code, spaces removed, upper-cased), or
// nothing for a code without one.
std::optional<Validator> vat(std::string_view country);

// Countries whose VAT check tests the form only.
const std::set<std::string, std::less<>> &vatCountriesCheckedForFormOnly();

} // namespace vkl::Deterministic
