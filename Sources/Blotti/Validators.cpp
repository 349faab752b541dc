/*
 * Decides whether a piece of text can be an IP address, a bank or tax number, or a national
 * identity number, by its form, check digits and sometimes its date digits. A typical validator
 * matches a shape or counts digits, turns the text into a digit list with digitValues, and
 * compares a weighted sum or remainder with the check digits. Callers reach the VAT and national
 * checks through the lookups at the end, which go by country code or digit count. The compiled
 * patterns are shared by all calls, and those compiled on demand sit behind a lock.
 */
#include "Blotti/Internal/Validators.hpp"

#include "Blotti/Internal/TextUnits.hpp"
#include "Blotti/UTF16Text.hpp"
#include "Regex/Regex.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>

namespace vkl::Deterministic {
namespace {

// --- small helpers -------------------------------------------------------------------------

std::string upper(std::string_view text) { return fromUTF16(blotti::uppercased(toUTF16(text))); }

bool isASCIIDigit(char c) { return c >= '0' && c <= '9'; }

bool allASCIIDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isASCIIDigit);
}

// A decimal integer of ASCII digits only (as a strict integer parse reads it), or nothing.
std::optional<long long> readASCIIInteger(std::string_view s) {
  // Eighteen digits fit in a long long whatever their values, so the loop needs no overflow test.
  // Leading zeros count towards that limit.
  if (!allASCIIDigits(s) || s.size() > 18) {
    return std::nullopt;
  }
  long long v = 0;
  for (char c : s) {
    v = v * 10 + (c - '0');
  }
  return v;
}

// Reads one digit for each weight and does not look at the list's size, so the caller must have
// settled the length first. Digits after the last weight, usually the check digit, are left out of
// the sum.
int weighted(const std::vector<int> &d, std::initializer_list<int> weights, std::size_t from = 0) {
  int sum = 0;
  std::size_t i = from;
  for (int w : weights) {
    sum += d[i++] * w;
  }
  return sum;
}

// Doubles a digit and adds the two digits of the result: 7 gives 14, and 14 - 9 = 5 equals 1 + 4.
int doubledDigit(int d) { return d * 2 > 9 ? d * 2 - 9 : d * 2; }

bool inRange(int v, int lo, int hi) { return v >= lo && v <= hi; }

// ISO 7064 MOD 11,10: the check digit over d[0 ..< count].
int mod11_10(const std::vector<int> &d, std::size_t count) {
  // For 13669597 the running value goes 10, 2, 10, 1, 3, 4, 7, 1, 5, and the check digit is 11 - 5
  // = 6. A zero is replaced by 10 before doubling, so the value stays within 1 to 10 and the check
  // within 1 to 10, of which 10 is written as 0.
  int value = 10;
  for (std::size_t i = 0; i < count; ++i) {
    value = (value + d[i]) % 10;
    if (value == 0) {
      value = 10;
    }
    value = (2 * value) % 11;
  }
  int check = 11 - value;
  return check == 10 ? 0 : check;
}

// The patterns that take letters expect upper case, so callers raise the text first or, for a BIC,
// refuse lower case. Only ipv6 passes a second argument to builtInPattern. A match settles the
// form alone; sums and ranges are tested by the validators.
struct Shapes {
  Pattern iban = builtInPattern(R"(^[A-Z]{2}\d{2}[A-Z0-9]{11,30}$)");
  Pattern ssn = builtInPattern(R"(^(\d{3})[- ](\d{2})[- ](\d{4})$)");
  Pattern bic = builtInPattern(R"(^[A-Z]{4}[A-Z]{2}[A-Z0-9]{2}([A-Z0-9]{3})?$)");
  Pattern esDni = builtInPattern(R"(^(?:\d{8}|[XYZ]\d{7})[A-Z]$)");
  Pattern pps = builtInPattern(R"(^(\d{7})([A-W])([A-W]?)$)");
  Pattern itCf = builtInPattern(R"(^[A-Z0-9]{16}$)");
  Pattern fiHetu = builtInPattern(R"(^(\d{6})[-+A-F](\d{3})([0-9A-Y])$)");
  Pattern ipv4 = builtInPattern(R"(^(\d{1,3}\.){3}\d{1,3}$)");
  Pattern ipv6 = builtInPattern(R"(^[0-9a-f:]+$)", true);
};

const Shapes &shapes() {
  // Built at the first call; C++ makes this initialisation happen once even when several threads
  // arrive together.
  static const Shapes s;
  return s;
}

// Whole-text form patterns of the VAT checks, compiled once each.
const Pattern &form(const char *text) {
  static std::mutex formsLock;
  static std::map<std::string, Pattern, std::less<>> forms;
  std::lock_guard<std::mutex> lock(formsLock);
  auto it = forms.find(text);
  if (it == forms.end()) {
    it = forms.emplace(text, builtInPattern(text)).first;
  }
  // The reference outlives the lock because a std::map does not move its nodes when others are
  // added, and nothing here erases one.
  return it->second;
}

bool matches(const Pattern &p, std::string_view s) { return p.firstMatch(s).has_value(); }

// The position in each of these three strings is the remainder it stands for, so their order and
// their lengths of 23, 31 and 23 must match the divisors used in esDniOk, fiHetuOk and iePpsOk.
constexpr std::string_view kDniLetters = "TRWAGMYFPDXBNJZSQVHLCKE";
constexpr std::string_view kHetuChars = "0123456789ABCDEFHJKLMNPRSTUVWXY";
constexpr std::string_view kPpsLetters = "WABCDEFGHIJKLMNOPQRSTUV";

// Italian fiscal-code values of a character at an odd (1-based) position.
int itOddValue(char c) {
  // Also used by vatCY, which needs the digit row only. The first ten letters share the values of
  // the digits 0 to 9.
  static constexpr int digits[10] = {1, 0, 5, 7, 9, 13, 15, 17, 19, 21};
  static constexpr int letters[26] = {1,  0,  5, 7, 9, 13, 15, 17, 19, 21, 2,  4,  18,
                                      20, 11, 3, 6, 8, 12, 14, 16, 10, 22, 25, 24, 23};
  if (isASCIIDigit(c)) {
    return digits[c - '0'];
  }
  if (c >= 'A' && c <= 'Z') {
    return letters[c - 'A'];
  }
  return -1;
}

struct IbanRow {
  const char *country;
  int length;
};
// Lengths count the whole IBAN, including the country code and the two check digits, with spaces
// removed.
constexpr IbanRow kIbanLengths[] = {
    {"AD", 24}, {"AE", 23}, {"AL", 28}, {"AT", 20}, {"AZ", 28}, {"BA", 20}, {"BE", 16}, {"BG", 22},
    {"BH", 22}, {"BR", 29}, {"BY", 28}, {"CH", 21}, {"CR", 22}, {"CY", 28}, {"CZ", 24}, {"DE", 22},
    {"DK", 18}, {"DO", 28}, {"EE", 20}, {"EG", 29}, {"ES", 24}, {"FI", 18}, {"FO", 18}, {"FR", 27},
    {"GB", 22}, {"GE", 22}, {"GI", 23}, {"GL", 18}, {"GR", 27}, {"GT", 28}, {"HR", 21}, {"HU", 28},
    {"IE", 22}, {"IL", 23}, {"IS", 26}, {"IT", 27}, {"JO", 30}, {"KW", 30}, {"KZ", 20}, {"LB", 28},
    {"LC", 32}, {"LI", 21}, {"LT", 20}, {"LU", 20}, {"LV", 21}, {"MC", 27}, {"MD", 24}, {"ME", 22},
    {"MK", 19}, {"MR", 27}, {"MT", 31}, {"MU", 30}, {"NL", 18}, {"NO", 15}, {"PK", 24}, {"PL", 28},
    {"PS", 29}, {"PT", 25}, {"QA", 29}, {"RO", 24}, {"RS", 22}, {"SA", 24}, {"SC", 31}, {"SE", 24},
    {"SI", 19}, {"SK", 24}, {"SM", 27}, {"TN", 24}, {"TR", 26}, {"UA", 29}, {"VG", 24}, {"XK", 20}};
static_assert(std::size(kIbanLengths) == 72, "the IBAN table has 72 countries");

// --- VAT checks (number without the country code, spaces removed, upper-cased) -------------

bool vatAT(std::string_view s) {
  if (!matches(form(R"(^U\d{8}$)"), s))
    return false;
  // The leading U is not a digit, so d[0] is the first digit after it. For U12345675 the sum is
  // 4+1+4+3+8+5+3+7 = 35, and the check digit is 10 - 5 = 5.
  auto d = digitValues(s);
  int sum =
      4 + d[0] + doubledDigit(d[1]) + d[2] + doubledDigit(d[3]) + d[4] + doubledDigit(d[5]) + d[6];
  return d[7] == (10 - sum % 10) % 10;
}
bool vatBE(std::string_view s) {
  if (!matches(form(R"(^0\d{9}$)"), s))
    return false;
  auto d = digitValues(s);
  // The check pair runs from 1 to 97 and is never 00: in 0428759497 the first eight digits divide
  // evenly by 97, so the pair is 97.
  return joinInt64(d, 8, 2) == 97 - joinInt64(d, 0, 8) % 97;
}
bool vatBG(std::string_view s) {
  // Ten digits are taken as a personal number and nine as a company number, which has its own sum
  // below.
  if (matches(form(R"(^\d{10}$)"), s))
    return bgEgnOk(s);
  if (!matches(form(R"(^\d{9}$)"), s))
    return false;
  auto d = digitValues(s);
  int r = weighted(d, {1, 2, 3, 4, 5, 6, 7, 8}) % 11;
  // Remainder 10 does not fit one digit, so a second set of weights is tried, and a second 10
  // counts as 0. For 175074752 the first sum is 178, which leaves 2, and the second round is not
  // needed.
  if (r == 10) {
    r = weighted(d, {3, 4, 5, 6, 7, 8, 9, 10}) % 11;
    if (r == 10)
      r = 0;
  }
  return d[8] == r;
}
bool vatCY(std::string_view s) {
  if (!matches(form(R"(^\d{8}[A-Z]$)"), s))
    return false;
  auto d = digitValues(s);
  // The digits at even indexes go through the substitution table and the others count as they are.
  // For 10259033P that is 0+5+21+7 plus 0+5+0+3 = 41, and 41 % 26 = 15 gives P.
  int sum = itOddValue(s[0]) + itOddValue(s[2]) + itOddValue(s[4]) + itOddValue(s[6]) + d[1] +
            d[3] + d[5] + d[7];
  return s[8] == 'A' + sum % 26;
}
bool vatCZ(std::string_view s) {
  if (matches(form(R"(^\d{10}$)"), s))
    return czRcOk(s);
  if (!matches(form(R"(^\d{8}$)"), s))
    return false;
  auto d = digitValues(s);
  // The outer remainder folds 10 to 0 and 11 to 1: 25123891 has the sum 121, remainder 0, and so
  // the check digit 1.
  return d[7] == (11 - weighted(d, {8, 7, 6, 5, 4, 3, 2}) % 11) % 10;
}
bool vatDE(std::string_view s) {
  if (!matches(form(R"(^\d{9}$)"), s))
    return false;
  auto d = digitValues(s);
  return mod11_10(d, 8) == d[8];
}
bool vatDK(std::string_view s) {
  if (!matches(form(R"(^\d{8}$)"), s))
    return false;
  // The check digit takes part with weight 1, so a valid number sums to a multiple of 11: 13585628
  // gives 143.
  return weighted(digitValues(s), {2, 7, 6, 5, 4, 3, 2, 1}) % 11 == 0;
}
bool vatEE(std::string_view s) {
  if (!matches(form(R"(^\d{9}$)"), s))
    return false;
  auto d = digitValues(s);
  return d[8] == (10 - weighted(d, {3, 7, 1, 3, 7, 1, 3, 7}) % 10) % 10;
}
bool vatEL(std::string_view s) {
  if (!matches(form(R"(^\d{9}$)"), s))
    return false;
  auto d = digitValues(s);
  // The weights are falling powers of two, and remainder 10 is written as 0. For 094259216 the sum
  // is 1634, which leaves 6.
  int r = weighted(d, {256, 128, 64, 32, 16, 8, 4, 2}) % 11;
  return d[8] == (r == 10 ? 0 : r);
}
bool vatES(std::string_view s) { return matches(form(R"(^[A-Z0-9]\d{7}[A-Z0-9]$)"), s); }
bool vatFI(std::string_view s) {
  if (!matches(form(R"(^\d{8}$)"), s))
    return false;
  auto d = digitValues(s);
  int r = weighted(d, {7, 9, 10, 5, 8, 4, 2}) % 11;
  // Remainder 1 would need the check digit 10, so such a number is refused whatever its last digit
  // is.
  return r != 1 && d[7] == (r == 0 ? 0 : 11 - r);
}
bool vatFR(std::string_view s) {
  if (!matches(form(R"(^\d{11}$)"), s))
    return false;
  auto d = digitValues(s);
  // The first two digits are a key over the other nine, which must pass Luhn by themselves. For
  // 40303265045 the nine digits leave 74 modulo 97, and (12 + 222) % 97 = 40.
  std::vector<int> siren(d.begin() + 2, d.end());
  if (!passesLuhn(siren))
    return false;
  return joinInt64(d, 0, 2) == (12 + 3 * (joinInt64(d, 2, 9) % 97)) % 97;
}
bool vatHU(std::string_view s) {
  if (!matches(form(R"(^\d{8}$)"), s))
    return false;
  auto d = digitValues(s);
  return d[7] == (10 - weighted(d, {9, 7, 3, 1, 9, 7, 3}) % 10) % 10;
}
bool vatLT(std::string_view s) {
  if (!allASCIIDigits(s) || (s.size() != 9 && s.size() != 12))
    return false;
  auto d = digitValues(s);
  const std::size_t last = d.size() - 1;
  int r = 0;
  // The last digit is the check digit and stays out. Weights run from 1 to 9 and start again, so
  // the eleven digits of the long form end with weights 1 and 2.
  for (std::size_t i = 0; i < last; ++i)
    r += d[i] * static_cast<int>(i % 9 + 1);
  r %= 11;
  if (r == 10) {
    r = 0;
    for (std::size_t i = 0; i < last; ++i)
      r += d[i] * static_cast<int>(i % 9 + 3);
    r %= 11;
    if (r == 10)
      r = 0;
  }
  return d[last] == r;
}
bool vatLU(std::string_view s) {
  if (!matches(form(R"(^\d{8}$)"), s))
    return false;
  auto d = digitValues(s);
  // The last two digits repeat the remainder of the first six: 150274 % 89 = 42 makes 15027442
  // valid.
  return joinInt64(d, 6, 2) == joinInt64(d, 0, 6) % 89;
}
bool vatLV(std::string_view s) { return matches(form(R"(^\d{11}$)"), s); }
bool vatMT(std::string_view s) {
  if (!matches(form(R"(^\d{8}$)"), s))
    return false;
  auto d = digitValues(s);
  // For 11679112 the sum is 173, which leaves 25, and 37 - 25 = 12. The outer remainder turns 37
  // into 00.
  return joinInt64(d, 6, 2) == (37 - weighted(d, {3, 4, 6, 7, 8, 9}) % 37) % 37;
}
bool vatNL(std::string_view s) { return matches(form(R"(^\d{9}B\d{2}$)"), s); }
bool vatRO(std::string_view s) {
  if (!matches(form(R"(^\d{2,10}$)"), s))
    return false;
  auto d = digitValues(s);
  static constexpr int weights[9] = {7, 5, 3, 2, 1, 7, 5, 3, 2};
  const std::size_t k = d.size() - 1;
  int sum = 0;
  for (std::size_t i = 0; i < k; ++i)
    sum += d[i] * weights[9 - k + i];
  int r = (10 * sum) % 11;
  return d[k] == (r == 10 ? 0 : r);
}
bool vatSE(std::string_view s) {
  if (!matches(form(R"(^\d{10}01$)"), s))
    return false;
  auto d = digitValues(s);
  // The closing 01 is part of the form and must stay out of the Luhn sum.
  return passesLuhn(std::vector<int>(d.begin(), d.begin() + 10));
}
bool vatSI(std::string_view s) {
  if (!matches(form(R"(^\d{8}$)"), s))
    return false;
  auto d = digitValues(s);
  int r = weighted(d, {8, 7, 6, 5, 4, 3, 2}) % 11;
  return r != 1 && d[7] == (r == 0 ? 0 : 11 - r);
}
bool vatSK(std::string_view s) {
  if (!matches(form(R"(^\d{10}$)"), s))
    return false;
  return joinInt64(digitValues(s), 0, 10) % 11 == 0;
}

struct VatRow {
  const char *country;
  Validator check;
};
// A check gets the number without its country code. The HR, IT, PL and PT rows point to validators
// that pick out digits and ignore other characters, while the vat functions here test the whole
// text first.
const VatRow kVatChecks[] = {{"AT", vatAT},    {"BE", vatBE},   {"BG", vatBG},   {"CY", vatCY},
                             {"CZ", vatCZ},    {"DE", vatDE},   {"DK", vatDK},   {"EE", vatEE},
                             {"EL", vatEL},    {"GR", vatEL},   {"ES", vatES},   {"FI", vatFI},
                             {"FR", vatFR},    {"HR", hrOibOk}, {"HU", vatHU},   {"IE", iePpsOk},
                             {"IT", itPivaOk}, {"LT", vatLT},   {"LU", vatLU},   {"LV", vatLV},
                             {"MT", vatMT},    {"NL", vatNL},   {"PL", plNipOk}, {"PT", ptNifOk},
                             {"RO", vatRO},    {"SE", vatSE},   {"SI", vatSI},   {"SK", vatSK}};
static_assert(std::size(kVatChecks) == 28, "27 countries and GR for EL");

} // namespace

// --- digit lists ---------------------------------------------------------------------------

std::vector<int> digitValues(std::string_view text) {
  std::vector<int> digits;
  for (char c : text) {
    if (isASCIIDigit(c)) {
      digits.push_back(c - '0');
    }
  }
  return digits;
}

int digitCount(std::string_view text) {
  return static_cast<int>(std::count_if(text.begin(), text.end(), isASCIIDigit));
}

std::string stripSpaces(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != ' ') {
      out.push_back(c);
    }
  }
  return out;
}

// Leading zeros vanish in the value, and a range past the end of the list is cut short. The
// longest range joined here is 13 digits, which fits easily.
long long joinInt64(const std::vector<int> &digits, std::size_t from, std::size_t count) {
  long long v = 0;
  for (std::size_t i = from; i < from + count && i < digits.size(); ++i) {
    v = v * 10 + digits[i];
  }
  return v;
}

// Works from the right, so the last digit is not doubled and the length need not be even. An empty
// list or one of zeros passes, so callers check the length themselves.
bool passesLuhn(const std::vector<int> &digits) {
  int sum = 0;
  bool doubled = false;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    sum += doubled ? doubledDigit(*it) : *it;
    doubled = !doubled;
  }
  return sum % 10 == 0;
}

// --- single validators ---------------------------------------------------------------------

bool isIp(std::string_view text) {
  if (matches(shapes().ipv4, text)) {
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t dot = text.find('.', start);
      std::string_view part =
          text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      if (!part.empty()) {
        auto v = readASCIIInteger(part);
        if (!v || *v >= 256) {
          return false;
        }
      }
      if (dot == std::string_view::npos) {
        break;
      }
      start = dot + 1;
    }
    return true;
  }
  if (!matches(shapes().ipv6, text) || text.find(':') == std::string_view::npos || text == ":" ||
      text == "::") {
    return false;
  }
  int pairs = 0;
  // The search goes on two characters after each hit, so hits do not overlap. At most one run of
  // left-out groups may appear.
  for (std::size_t at = text.find("::"); at != std::string_view::npos;
       at = text.find("::", at + 2)) {
    ++pairs;
  }
  return pairs <= 1;
}

bool ibanOk(std::string_view text) {
  const std::u16string s = blotti::uppercased(toUTF16(stripSpaces(text)));
  const std::string utf8 = fromUTF16(s);
  if (!matches(shapes().iban, utf8)) {
    return false;
  }
  // After the shape match every character is one scalar: A-Z, 0-9 or a decimal digit.
  std::vector<char32_t> chars;
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = s[i];
    if (U16_IS_LEAD(s[i]) && i + 1 < s.size()) {
      c = U16_GET_SUPPLEMENTARY(s[i], s[i + 1]);
      i += 2;
    } else {
      ++i;
    }
    chars.push_back(c);
  }
  // The shape guarantees that the first two characters are A to Z, so the casts to char lose
  // nothing.
  auto expected = ibanLen(std::string(1, static_cast<char>(chars[0])) +
                          std::string(1, static_cast<char>(chars[1])));
  if (!expected || static_cast<int>(chars.size()) != *expected) {
    return false;
  }
  // The sum is defined with the country code and check digits at the end. The shape requires at
  // least 15 characters, so four can be moved.
  std::rotate(chars.begin(), chars.begin() + 4, chars.end());
  int remainder = 0;
  for (char32_t c : chars) {
    // Letters count 10 to 35 and thus shift the remainder by two decimal places, digits by one.
    // Reducing at each step keeps the number small: remainder 5 followed by G, which is 16, gives
    // 516 % 97 = 31. A valid IBAN ends at 1.
    int value = (c >= 'A' && c <= 'Z') ? static_cast<int>(c - 'A') + 10
                                       : u_charDigitValue(static_cast<UChar32>(c));
    if (value < 0) {
      return false;
    }
    remainder = (value >= 10 ? remainder * 100 : remainder * 10) + value;
    remainder %= 97;
  }
  return remainder == 1;
}

bool bicOk(std::string_view text) {
  // Text that changes when raised to upper case is refused instead of corrected, unlike in ibanOk.
  if (upper(text) != text || !matches(shapes().bic, text)) {
    return false;
  }
  std::string_view country = text.substr(4, 2);
  // These two codes fit the letter pattern but are not assigned to a country.
  return country != "AA" && country != "ZZ";
}

bool esDniOk(std::string_view text) {
  const std::string u = upper(text);
  if (!matches(shapes().esDni, u)) {
    return false;
  }
  // Shape matched: 9 characters when the digits are ASCII; anything else is refused below.
  if (u.size() != 9) {
    return false;
  }
  std::string number;
  // A foreigner's number starts with X, Y or Z, which stand for 0, 1 and 2. X1234567L is read as
  // 01234567, whose remainder 19 selects L; the plain 12345678 leaves 14 and selects Z.
  switch (u[0]) {
  case 'X':
    number = "0" + u.substr(1, 7);
    break;
  case 'Y':
    number = "1" + u.substr(1, 7);
    break;
  case 'Z':
    number = "2" + u.substr(1, 7);
    break;
  default:
    number = u.substr(0, 8);
  }
  auto n = readASCIIInteger(number);
  return n && u[8] == kDniLetters[static_cast<std::size_t>(*n % 23)];
}

bool itCfOk(std::string_view text) {
  const std::string u = upper(text);
  if (!matches(shapes().itCf, u) || u.size() != 16) {
    return false;
  }
  int sum = 0;
  for (std::size_t i = 0; i < 15; ++i) {
    const char c = u[i];
    // An even index is an odd position when counting from 1, which is where the substitution table
    // applies. At the other positions a digit counts as itself and A to Z as 0 to 25.
    if (i % 2 == 0) {
      sum += itOddValue(c);
    } else {
      sum += isASCIIDigit(c) ? c - '0' : c - 'A';
    }
  }
  return u[15] == 'A' + sum % 26;
}

bool fiHetuOk(std::string_view text) {
  const std::string u = upper(stripSpaces(text));
  auto m = shapes().fiHetu.firstMatch(u);
  if (!m) {
    return false;
  }
  // The six date digits and the three after the separator are read as one number; the separator
  // has no part in it. For 131052-308T, 131052308 % 31 = 25 selects T.
  auto n = readASCIIInteger(*(*m)[1].substring + *(*m)[2].substring);
  const std::string check = *(*m)[3].substring;
  return n && check.size() == 1 && check[0] == kHetuChars[static_cast<std::size_t>(*n % 31)];
}

bool validUsSsn(std::string_view text) {
  auto m = shapes().ssn.firstMatch(text);
  if (!m) {
    return false;
  }
  const std::string area = *(*m)[1].substring;
  const std::string group = *(*m)[2].substring;
  const std::string serial = *(*m)[3].substring;
  // Areas 000, 666 and 900 to 999 are not issued, nor are group 00 and serial 0000. There is no
  // check digit to test.
  if (area == "000" || area == "666") {
    return false;
  }
  const long long areaValue = readASCIIInteger(area).value_or(0);
  return !(areaValue >= 900 && areaValue <= 999) && group != "00" && serial != "0000";
}

bool validSePn(std::string_view text) {
  auto d = digitValues(text);
  // Twelve digits carry the century in front. It is dropped because the Luhn sum covers the
  // ten-digit form.
  if (d.size() == 12) {
    d.erase(d.begin(), d.begin() + 2);
  }
  return d.size() == 10 && passesLuhn(d);
}

bool iePpsOk(std::string_view text) {
  const std::string u = upper(text);
  auto m = shapes().pps.firstMatch(u);
  if (!m) {
    return false;
  }
  const std::string digits = *(*m)[1].substring;
  if (digits.size() != 7 || !allASCIIDigits(digits)) {
    return false;
  }
  int sum = 0;
  for (int i = 0; i < 7; ++i) {
    // Weights fall from 8 to 2. For 1234567T the sum is 112, and 112 % 23 = 20 selects T.
    sum += (digits[i] - '0') * (8 - i);
  }
  const std::string extra = (*m)[3].substring.value_or("");
  if (!extra.empty()) {
    // An optional second letter adds nine times its place in the alphabet: 1234567FA sums to 121,
    // which leaves 6 and selects F. W is 23, so it adds a multiple of 23 and changes nothing.
    sum += 9 * (extra[0] - 'A' + 1);
  }
  return *(*m)[2].substring == std::string(1, kPpsLetters[static_cast<std::size_t>(sum % 23)]);
}

bool abaRoutingOk(std::string_view text) {
  const std::u16string units = toUTF16(text);
  const auto characters = blotti::graphemes(units);
  // digitValues skips separators, so this count is what refuses 021-000-021, which has nine digits
  // but eleven characters.
  if (characters.size() != 9) {
    return false;
  }
  for (auto c : characters) {
    // A number: its scalar has a numeric type.
    if (u_getIntPropertyValue(static_cast<UChar32>(blotti::firstScalar(c)), UCHAR_NUMERIC_TYPE) ==
        U_NT_NONE) {
      return false;
    }
  }
  auto d = digitValues(text);
  if (d.size() != 9) {
    return false;
  }
  // The weights 3, 7, 1 repeat over the nine digits: 021000021 gives 28 + 2 = 30, a multiple of
  // 10.
  return (3 * (d[0] + d[3] + d[6]) + 7 * (d[1] + d[4] + d[7]) + (d[2] + d[5] + d[8])) % 10 == 0;
}

// --- national validators -------------------------------------------------------------------

bool nlBsnOk(std::string_view text) {
  auto d = digitValues(text);
  // Nine zeros would satisfy the sum, so they are ruled out beforehand.
  if (d.size() != 9 || std::all_of(d.begin(), d.end(), [](int v) { return v == 0; })) {
    return false;
  }
  // The last digit has weight -1: 111222333 gives 69 - 3 = 66, which 11 divides.
  return (weighted(d, {9, 8, 7, 6, 5, 4, 3, 2}) - d[8]) % 11 == 0;
}

bool ptNifOk(std::string_view text) {
  auto d = digitValues(text);
  if (d.size() != 9)
    return false;
  static constexpr int firsts[] = {1, 2, 3, 5, 6, 8, 9};
  if (std::find(std::begin(firsts), std::end(firsts), d[0]) == std::end(firsts))
    return false;
  int r = weighted(d, {9, 8, 7, 6, 5, 4, 3, 2}) % 11;
  // Remainders 0 and 1 would give 11 and 10, and both are written as 0. For 123456789 the sum 156
  // leaves 2, so the check digit is 9.
  return d[8] == (r < 2 ? 0 : 11 - r);
}

bool bgEgnOk(std::string_view text) {
  auto d = digitValues(text);
  if (d.size() != 10)
    return false;
  int r = weighted(d, {2, 4, 8, 5, 10, 9, 7, 3, 6}) % 11;
  if (r == 10)
    r = 0;
  int month = 10 * d[2] + d[3];
  int day = 10 * d[4] + d[5];
  // The month also carries the century: 20 is added for the 1800s and 40 for the 2000s, so 23
  // means March.
  return d[9] == r && (inRange(month, 1, 12) || inRange(month, 21, 32) || inRange(month, 41, 52)) &&
         inRange(day, 1, 31);
}

bool czRcOk(std::string_view text) {
  auto d = digitValues(text);
  if (d.size() != 10)
    return false;
  int month = 10 * d[2] + d[3];
  // Women's months have 50 added, and a further 20 may be added to either form, hence the four
  // ranges.
  bool monthOk = inRange(month, 1, 12) || inRange(month, 21, 32) || inRange(month, 51, 62) ||
                 inRange(month, 71, 82);
  return monthOk && joinInt64(d, 0, 10) % 11 == 0;
}

bool huAdoazOk(std::string_view text) {
  auto d = digitValues(text);
  if (d.size() != 10 || d[0] != 8)
    return false;
  int r = weighted(d, {1, 2, 3, 4, 5, 6, 7, 8, 9}) % 11;
  // No digit can express remainder 10, so such a number is refused; plNipOk and atSvnrOk do the
  // same.
  return r != 10 && d[9] == r;
}

bool plNipOk(std::string_view text) {
  auto d = digitValues(text);
  if (d.size() != 10)
    return false;
  int r = weighted(d, {6, 5, 7, 2, 3, 4, 5, 6, 7}) % 11;
  return r != 10 && d[9] == r;
}

bool atSvnrOk(std::string_view text) {
  auto d = digitValues(text);
  if (d.size() != 10)
    return false;
  // The check digit is the fourth one, so d[3] is missing from the sum. For 1237010180 the sum is
  // 62, which leaves 7.
  int r = (d[0] * 3 + d[1] * 7 + d[2] * 9 + d[4] * 5 + d[5] * 8 + d[6] * 4 + d[7] * 2 + d[8] * 1 +
           d[9] * 6) %
          11;
  return r != 10 && d[3] == r;
}

bool plPeselOk(std::string_view text) {
  auto d = digitValues(text);
  if (d.size() != 11)
    return false;
  int check = (10 - weighted(d, {1, 3, 7, 9, 1, 3, 7, 9, 1, 3}) % 10) % 10;
  // Centuries are marked by adding multiples of 20 to the month, so the remainder restores it: 25
  // becomes 5. A remainder of 0 or of 13 to 19 is refused.
  int month = (10 * d[2] + d[3]) % 20;
  int day = 10 * d[4] + d[5];
  return d[10] == check && inRange(month, 1, 12) && inRange(day, 1, 31);
}

bool hrOibOk(std::string_view text) {
  auto d = digitValues(text);
  return d.size() == 11 && mod11_10(d, 10) == d[10];
}

bool grAmkaOk(std::string_view text) {
  auto d = digitValues(text);
  // The Luhn sum covers the check digit too; the month is the third and fourth digit.
  return d.size() == 11 && inRange(10 * d[2] + d[3], 1, 12) && passesLuhn(d);
}

bool eeIsikukoodOk(std::string_view text) {
  auto d = digitValues(text);
  if (d.size() != 11)
    return false;
  int r = weighted(d, {1, 2, 3, 4, 5, 6, 7, 8, 9, 1}) % 11;
  // As in vatBG, a remainder of 10 leads to a second round with other weights, and a second 10
  // counts as 0.
  if (r == 10) {
    r = weighted(d, {3, 4, 5, 6, 7, 8, 9, 1, 2, 3}) % 11;
    if (r == 10)
      r = 0;
  }
  return d[10] == r;
}

bool lvPkOk(std::string_view text) {
  auto d = digitValues(text);
  if (d.size() != 11 || d[0] == 3 || !inRange(10 * d[2] + d[3], 1, 12))
    return false;
  // The difference is negative or zero for most numbers, and C++ keeps that sign in the remainder,
  // so 11 is added back. For 16117519997 the sum is 291; -290 leaves -4, which becomes 7.
  int c = (1 - weighted(d, {1, 6, 3, 7, 9, 10, 5, 8, 4, 2})) % 11;
  if (c < 0)
    c += 11;
  return d[10] == c % 10;
}

bool beRrnOk(std::string_view text) {
  auto d = digitValues(text);
  if (d.size() != 11)
    return false;
  const long long n = joinInt64(d, 0, 9);
  const long long key = 10 * d[9] + d[10];
  // People born from 2000 on have a 2 put before the nine digits when the key is made. The text
  // does not tell which case applies, so either key is accepted.
  return key == 97 - n % 97 || key == 97 - (2000000000LL + n) % 97;
}

bool itPivaOk(std::string_view text) {
  auto d = digitValues(text);
  if (d.size() != 11)
    return false;
  int s = d[0] + d[2] + d[4] + d[6] + d[8] + doubledDigit(d[1]) + doubledDigit(d[3]) +
          doubledDigit(d[5]) + doubledDigit(d[7]) + doubledDigit(d[9]);
  // This is the Luhn rule written out for eleven digits, with the check digit computed instead of
  // summed.
  return d[10] == (10 - s % 10) % 10;
}

bool roCnpOk(std::string_view text) {
  auto d = digitValues(text);
  if (d.size() != 13)
    return false;
  int r = weighted(d, {2, 7, 9, 1, 4, 6, 3, 5, 8, 2, 7, 9}) % 11;
  // Remainder 10 is written as 1 here, where other checks use 0 or refuse the number.
  if (r == 10)
    r = 1;
  return d[12] == r && inRange(d[0], 1, 9) && inRange(10 * d[3] + d[4], 1, 12) &&
         inRange(10 * d[5] + d[6], 1, 31);
}

bool siEmsoOk(std::string_view text) {
  auto d = digitValues(text);
  if (d.size() != 13 || !inRange(10 * d[2] + d[3], 1, 12))
    return false;
  int r = weighted(d, {7, 6, 5, 4, 3, 2, 7, 6, 5, 4, 3, 2}) % 11;
  // Remainder 1 would call for check digit 10, so it has no valid number.
  return r != 1 && d[12] == (r == 0 ? 0 : 11 - r);
}

bool frNirOk(std::string_view text) {
  auto d = digitValues(text);
  if (d.size() != 15 || (d[0] != 1 && d[0] != 2))
    return false;
  // The key is the last two digits and lies between 1 and 97, taken over the thirteen digits
  // before it.
  return 10 * d[13] + d[14] == 97 - joinInt64(d, 0, 13) % 97;
}

// --- tables --------------------------------------------------------------------------------

std::optional<int> ibanLen(std::string_view country) {
  for (const auto &row : kIbanLengths) {
    if (country == row.country) {
      return row.length;
    }
  }
  return std::nullopt;
}

// The count is the number of digits, and validators of the same length are alternatives. An
// unlisted count gives an empty list; both results are static, so the reference stays valid.
const std::vector<Validator> &nationalIdValidators(std::size_t count) {
  static const std::map<std::size_t, std::vector<Validator>> table = {
      {9, {nlBsnOk, ptNifOk}},
      {10, {bgEgnOk, czRcOk, huAdoazOk, plNipOk, atSvnrOk}},
      {11, {plPeselOk, hrOibOk, grAmkaOk, eeIsikukoodOk, lvPkOk, beRrnOk, itPivaOk}},
      {13, {roCnpOk, siEmsoOk}},
      {15, {frNirOk}},
  };
  static const std::vector<Validator> none;
  auto it = table.find(count);
  return it == table.end() ? none : it->second;
}

std::optional<Validator> vat(std::string_view country) {
  for (const auto &row : kVatChecks) {
    if (country == row.country) {
      return row.check;
    }
  }
  return std::nullopt;
}

const std::set<std::string, std::less<>> &vatCountriesCheckedForFormOnly() {
  // These match the checks in the table that test a pattern and no sum, so the set must change
  // when one of those gains a checksum.
  static const std::set<std::string, std::less<>> countries = {"ES", "LV", "NL"};
  return countries;
}

} // namespace vkl::Deterministic
