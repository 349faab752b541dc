/*
 * Checks the number validators with samples that must pass and near misses that must fail. A table
 * pairs each validator with a sample and the place of its check character; a loop then puts other
 * candidates there, so a validator that ignores that character fails. VAT numbers go the same way
 * through a lookup by country code, which may return nothing. The remaining tests fix edge cases
 * by hand: lengths, alternative forms, digit helpers and digits outside ASCII.
 */
#include "Blotti/Internal/Validators.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vkl::Deterministic {
namespace {

constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";

struct Sample {
  const char *name;
  Validator check;
  std::string valid;
  // Counted in the text as written, separators included: in "131052-308T" the hyphen is character
  // 6 and the T is character 10.
  std::size_t checkIndex;        // the character that carries the check
  std::string_view alternatives; // what else could stand there
};

// Published sample numbers (or, where marked, numbers from the issuers' documentation); each
// must pass, and replacing its check character by any other must fail.
const Sample kSamples[] = {
    {"IBAN DE", ibanOk, "DE89370400440532013000", 2, kDigits},
    {"IBAN GB", ibanOk, "GB82WEST12345698765432", 3, kDigits},
    {"IBAN lower case with spaces", ibanOk, "de89 3704 0044 0532 0130 00", 3, kDigits},
    {"DNI", esDniOk, "12345678Z", 8, kLetters},
    {"NIE", esDniOk, "X1234567L", 8, kLetters},
    {"Italian fiscal code", itCfOk, "RSSMRA85T10A562S", 15, kLetters},
    {"HETU", fiHetuOk, "131052-308T", 10, "0123456789ABCDEFHJKLMNPRSTUVWXY"},
    {"Swedish personal number", validSePn, "811218-9876", 10, kDigits},
    {"Swedish personal number with century", validSePn, "19811218-9876", 12, kDigits},
    {"PPS", iePpsOk, "1234567T", 7, "ABCDEFGHIJKLMNOPQRSUVW"},
    {"ABA Federal Reserve Boston", abaRoutingOk, "011000015", 8, kDigits},
    {"ABA Chase", abaRoutingOk, "021000021", 8, kDigits},
    {"Dutch BSN", nlBsnOk, "111222333", 8, kDigits},
    {"Portuguese NIF", ptNifOk, "123456789", 8, kDigits},
    {"Bulgarian EGN", bgEgnOk, "7523169263", 9, kDigits},
    {"Czech birth number", czRcOk, "7103192745", 9, kDigits},
    {"Hungarian tax number", huAdoazOk, "8071592153", 9, kDigits},
    {"Polish NIP", plNipOk, "5261040828", 9, kDigits},
    {"Austrian social insurance number", atSvnrOk, "1237010180", 3, kDigits},
    {"Polish PESEL", plPeselOk, "44051401359", 10, kDigits},
    {"Croatian OIB", hrOibOk, "69435151530", 10, kDigits},
    {"Greek AMKA (constructed)", grAmkaOk, "01018000008", 10, kDigits},
    {"Estonian personal code", eeIsikukoodOk, "37605030299", 10, kDigits},
    {"Latvian personal code", lvPkOk, "161175-19997", 11, kDigits},
    {"Belgian national number", beRrnOk, "85.07.30-033.28", 14, kDigits},
    {"Italian partita IVA", itPivaOk, "00743110157", 10, kDigits},
    {"Romanian CNP", roCnpOk, "1800101221144", 12, kDigits},
    {"Slovenian EMSO", siEmsoOk, "0101006500006", 12, kDigits},
    {"French NIR", frNirOk, "255081416802538", 14, kDigits},
};

// Trying the whole set of alternatives matters, because a single wrong character might be refused
// by chance. For an IBAN, a different tens digit in the check number moves the value by at most
// 90, which can never be a multiple of 97.
TEST(ValidatorsTests, PublishedSamplesPassAndCheckMutationsFail) {
  for (const auto &s : kSamples) {
    SCOPED_TRACE(s.name);
    EXPECT_TRUE(s.check(s.valid));
    for (char alt : s.alternatives) {
      std::string mutated = s.valid;
      // Skips the character that is already there, ignoring case, since putting it back would
      // leave a valid number. The cast is needed because toupper must not be given a negative
      // char.
      if (std::toupper(static_cast<unsigned char>(mutated[s.checkIndex])) == alt)
        continue;
      mutated[s.checkIndex] = alt;
      EXPECT_FALSE(s.check(mutated)) << mutated;
    }
  }
}

TEST(ValidatorsTests, VatNumbersByCountry) {
  struct Case {
    const char *country;
    std::string number;
    std::size_t checkIndex;
  };
  // The check character is not always the last one. The French key stands in front, so its second
  // digit is at 1, and the Swedish number ends in a fixed 01, so its check digit is at 9.
  const Case cases[] = {
      {"AT", "U13585627", 8},    {"BE", "0776091951", 9}, {"BG", "175074752", 8},
      {"CY", "10259584H", 8},    {"CZ", "25123891", 7},   {"DE", "136695976", 8},
      {"DK", "13585628", 7},     {"EE", "100931558", 8},  {"EL", "094259216", 8},
      {"GR", "094259216", 8},    {"FI", "20774740", 7},   {"FR", "40303265045", 1},
      {"HU", "12892312", 7},     {"LT", "119511515", 8},  {"LU", "10000356", 7},
      {"MT", "15121333", 7},     {"PT", "501964843", 8},  {"RO", "18547290", 7},
      {"SE", "556188840401", 9}, {"SI", "50223054", 7},   {"SK", "2022749619", 9},
      {"IT", "00743110157", 10}, {"PL", "5261040828", 9}, {"HR", "69435151530", 10},
      {"IE", "1234567T", 7},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.country);
    auto check = vat(c.country);
    // Ends the test for a country without a validator, because the next line dereferences the
    // result.
    ASSERT_TRUE(check);
    EXPECT_TRUE((*check)(c.number));
    // The replacement is of the same kind as the original, so a mutation fails on the check and
    // not merely on the form. The Cypriot and Irish samples end in a letter; the others carry a
    // digit.
    std::string_view alternatives =
        std::isdigit(static_cast<unsigned char>(c.number[c.checkIndex])) ? kDigits : kLetters;
    for (char alt : alternatives) {
      if (alt == c.number[c.checkIndex])
        continue;
      std::string mutated = c.number;
      mutated[c.checkIndex] = alt;
      EXPECT_FALSE((*check)(mutated)) << mutated;
    }
  }
  // A country code that is not covered gives no validator at all, which callers must tell apart
  // from a validator that refuses the number.
  EXPECT_FALSE(vat("XX"));
  EXPECT_FALSE(vat("GB"));
}

TEST(ValidatorsTests, VatFormsAndAlternativeForms) {
  struct Case {
    const char *name;
    const char *country;
    std::string number;
    bool valid;
  };
  // For some countries the length picks the check: ten Bulgarian digits go to the EGN check and
  // ten Czech digits to the birth-number check, while lengths in between are refused. The
  // two-digit Romanian number has an allowed length and fails on its check digit, which would have
  // to be 9.
  const Case cases[] = {
      {"Spanish form only", "ES", "X9999999X", true},
      {"Spanish wrong form", "ES", "X99999999", true},
      {"Spanish too short", "ES", "X999999X", false},
      {"Latvian form only", "LV", "40003521600", true},
      {"Latvian wrong length", "LV", "4000352160", false},
      {"Dutch form only", "NL", "004495445B01", true},
      {"Dutch without B", "NL", "004495445001", false},
      {"Bulgarian ten digits take the EGN check", "BG", "7523169263", true},
      {"Bulgarian ten digits failing the EGN check", "BG", "7523169264", false},
      {"Bulgarian eight digits", "BG", "17507475", false},
      {"Czech ten digits take the birth-number check", "CZ", "7103192745", true},
      {"Czech nine digits", "CZ", "251238910", false},
      {"Lithuanian twelve digits", "LT", "119511515100", false},
      {"Lithuanian ten digits", "LT", "1195115151", false},
      {"Romanian two digits", "RO", "18", false},
      {"Romanian eleven digits", "RO", "18547290123", false},
      {"Swedish without 01", "SE", "556188840402", false},
      {"Austrian without U", "AT", "13585627", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto check = vat(c.country);
    ASSERT_TRUE(check);
    EXPECT_EQ((*check)(c.number), c.valid);
  }
  // Pins the exact set, so giving one of these countries a real check digit test, or adding
  // another country without one, has to be reflected here.
  EXPECT_EQ(vatCountriesCheckedForFormOnly(),
            (std::set<std::string, std::less<>>{"ES", "LV", "NL"}));
}

TEST(ValidatorsTests, RomanianVatTakesAnyLengthFromTwoToTen) {
  // The last digit is (10 × weighted sum) mod 11 of the others, with the last weights.
  auto check = *vat("RO");
  EXPECT_TRUE(check("19")) << "1×2 = 2, 20 mod 11 = 9";
  EXPECT_FALSE(check("18"));
}

TEST(ValidatorsTests, SingleValidatorEdgeCases) {
  struct Case {
    const char *name;
    Validator check;
    std::string text;
    bool valid;
  };
  // Some rows fail for reasons a checksum alone would miss: nine zeros have a weighted sum of 0,
  // which 11 divides, so the BSN check must refuse them separately. In a PESEL the month also
  // carries the century: 81 is January of the 1800s (81 - 80) and 27 is July of the 2000s (27 -
  // 20). The IPv6 rows fix how loose the form is, with 12:30:45 and 1:::2 accepted.
  const Case cases[] = {
      {"IBAN country missing from the table", ibanOk, "XX89370400440532013000", false},
      {"IBAN wrong length for DE", ibanOk, "DE8937040044053201300", false},
      {"IBAN one digit changed", ibanOk, "DE89370400440532013001", false},
      {"BIC", bicOk, "DEUTDEFF", true},
      {"BIC with branch", bicOk, "NEDSZAJJXXX", true},
      {"BIC lower case", bicOk, "deutdeff", false},
      {"BIC country AA", bicOk, "DEUTAAFF", false},
      {"BIC country ZZ", bicOk, "DEUTZZFF", false},
      {"DNI wrong letter", esDniOk, "12345678A", false},
      {"IPv4 all 255", isIp, "255.255.255.255", true},
      {"IPv4 leading zeros", isIp, "010.001.000.001", true},
      {"IPv4 part of 256", isIp, "256.1.1.1", false},
      {"IPv6 short", isIp, "fe80::1", true},
      {"IPv6 time form", isIp, "12:30:45", true},
      {"IPv6 colon", isIp, ":", false},
      {"IPv6 double colon", isIp, "::", false},
      {"IPv6 two double colons", isIp, "1::2::3", false},
      {"IPv6 three colons count once", isIp, "1:::2", true},
      {"not an address", isIp, "hello", false},
      {"SSN area 666", validUsSsn, "666-12-3456", false},
      {"SSN area 900", validUsSsn, "900-12-3456", false},
      {"SSN group 00", validUsSsn, "123-00-4567", false},
      {"SSN serial 0000", validUsSsn, "123-45-0000", false},
      {"SSN area 000", validUsSsn, "000-12-3456", false},
      {"SSN", validUsSsn, "123-45-6789", true},
      {"SSN with spaces", validUsSsn, "123 45 6789", true},
      {"SSN without separators", validUsSsn, "123456789", false},
      {"Czech woman's month", czRcOk, "7153192741", false},
      {"Czech month 13", czRcOk, "7113192745", false},
      {"PESEL month 81-92 (1800s)", plPeselOk, "02812512342", true},
      {"PESEL month 21-32 (2000s)", plPeselOk, "02270803624", true},
      {"AMKA month 00 despite Luhn", grAmkaOk, "01001000005", false},
      {"AMKA month 13 despite Luhn", grAmkaOk, "01131000003", false},
      {"BSN all zeros", nlBsnOk, "000000000", false},
      {"NIF first digit 4", ptNifOk, "423456789", false},
      {"ABA with letters", abaRoutingOk, "01100001A", false},
      {"ABA eight digits", abaRoutingOk, "01100001", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.check(c.text), c.valid) << c.text;
  }
}

TEST(ValidatorsTests, BelgianNumbersOfTheNewCenturyNeedThe2000Rule) {
  // Born 2001-01-01, serial 001: base 010101001, key = 97 - ((2000000000 + base) mod 97).
  EXPECT_TRUE(beRrnOk("01010100126"));
  // Without the added 2000000000, 10101001 mod 97 is 3 and the key is 94; with it the remainder is
  // 71 and the key is 26. Eleven digits alone do not tell the century, so either key is accepted.
  EXPECT_TRUE(beRrnOk("01010100194")) << "the same base under the old rule (born 1901)";
  // 25 is neither of the two keys, so accepting both rules does not open the check to neighbouring
  // values.
  EXPECT_FALSE(beRrnOk("01010100125"));
  // A base that divides by 97 takes the key 97.
  EXPECT_TRUE(beRrnOk("00000009797"));
}

TEST(ValidatorsTests, NationalValidatorsByDigitCount) {
  // The number of digits selects which national checks are worth trying. A length without any
  // gives an empty list, not an error, as 12 and 8 show below.
  EXPECT_EQ(nationalIdValidators(9).size(), 2u);
  EXPECT_EQ(nationalIdValidators(10).size(), 5u);
  EXPECT_EQ(nationalIdValidators(11).size(), 7u);
  EXPECT_EQ(nationalIdValidators(13).size(), 2u);
  EXPECT_EQ(nationalIdValidators(15).size(), 1u);
  EXPECT_TRUE(nationalIdValidators(12).empty());
  EXPECT_TRUE(nationalIdValidators(8).empty());
  // 123456789 fails the BSN check but passes the NIF check: one acceptance is enough.
  EXPECT_FALSE(nlBsnOk("123456789"));
  // Both checks weigh the first eight digits with 9 down to 2, which gives 156. The BSN check
  // subtracts the last digit, and 147 is not a multiple of 11; the NIF digit is 11 - (156 mod 11)
  // = 9, which matches.
  EXPECT_TRUE(ptNifOk("123456789"));
}

TEST(ValidatorsTests, IbanLengthsAndDigitHelpers) {
  EXPECT_EQ(ibanLen("DE"), 22);
  EXPECT_EQ(ibanLen("NO"), 15);
  EXPECT_EQ(ibanLen("LC"), 32);
  EXPECT_EQ(ibanLen("US"), std::nullopt);
  // Only ASCII digits count. The literal is split because the "3" after \x93 would otherwise be
  // taken as part of the hex escape.
  EXPECT_EQ(digitValues("a1b2\xEF\xBC\x93"
                        "3"),
            (std::vector<int>{1, 2, 3}))
      << "full-width 3 skipped";
  EXPECT_EQ(digitCount("12-34"), 4);
  // Only the space character is removed; the tab stays.
  EXPECT_EQ(stripSpaces(" a b\tc "), "ab\tc");
  EXPECT_EQ(joinInt64({1, 2, 3}, 0, 3), 123);
  EXPECT_EQ(joinInt64({}, 0, 0), 0);
  // An empty list sums to 0 and passes, so callers must check the length themselves.
  EXPECT_TRUE(passesLuhn({}));
  // Doubling every second digit from the right gives 8 for the 4, 14 for seven of the ones and 8
  // for the rest: 30, a multiple of 10. Ending in 2 makes it 31.
  EXPECT_TRUE(passesLuhn({4, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}));
  EXPECT_FALSE(passesLuhn({4, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2}));
}

TEST(ValidatorsTests, FullWidthDigitsAreRefusedQuietly) {
  const std::string fw = "\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93"; // １２３
  const std::string fullWidthDni = fw + fw +
                                   "\xEF\xBC\x94\xEF\xBC\x95"
                                   "Z";
  EXPECT_FALSE(esDniOk(fullWidthDni));
  // Each full-width digit takes three bytes in UTF-8, so nine of them are 27 bytes and none is an
  // ASCII digit. The validators have to answer false; an exception from a failed number conversion
  // would fail the test.
  EXPECT_FALSE(abaRoutingOk(fw + fw + fw));
  EXPECT_FALSE(iePpsOk(fw + fw +
                       "\xEF\xBC\x91"
                       "T"));
  EXPECT_FALSE(fiHetuOk(fw + fw + "-" + fw + "T"));
  // The shape's \d admits them; an area that is not an ASCII number reads as 0 and passes.
  EXPECT_TRUE(validUsSsn(fw + "-45-6789"));
  for (Validator v : {nlBsnOk, plPeselOk, frNirOk, isIp, ibanOk, bicOk, itCfOk}) {
    EXPECT_FALSE(v(fw + fw + fw + fw));
  }
}

} // namespace
} // namespace vkl::Deterministic
