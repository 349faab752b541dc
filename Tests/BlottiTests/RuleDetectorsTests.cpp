/*
 * Checks the rule-based detectors on short sentences: which label and which exact text they
 * report, how near a keyword must stand, and how competing spans are merged into one. Most tests
 * go through a helper that runs detection and turns spans into label and text pairs; those about
 * scores, offsets or merging look at the spans themselves. The label set passed in matters:
 * nullopt means the default labels, which leave phones out, while an empty set switches everything
 * off. Window sizes, scores and the number of owned labels are written out here, so changing them
 * in the detectors means changing them here.
 */
#include "Blotti/Deterministic.hpp"

#include "Blotti/UTF16Text.hpp"

#include <gtest/gtest.h>

namespace vkl {
namespace {

using Found = std::vector<std::pair<std::string, std::string>>; // (label, text)

// Keeps the order in which detect returns its spans, so comparing two results also compares order
// and count.
Found detected(const std::string &text, const std::optional<Deterministic::LabelSet> &enabled) {
  UTF16Text t(text);
  Found out;
  for (const auto &s : Deterministic::detect(text, enabled)) {
    out.emplace_back(s.label, t.slice(s.start, s.end));
  }
  return out;
}

Deterministic::LabelSet withPhone() {
  auto set = Deterministic::owned();
  set.insert("PHONE");
  return set;
}

TEST(RuleDetectorsTests, FindsEachKindInItsContext) {
  struct Case {
    const char *name;
    std::string text;
    Found found;
  };
  // The found list must match completely, so an empty one means that no detector may report
  // anything. Many cases come in pairs that differ in one point: 021000021 counts after "routing"
  // but not after "value", and 000-12-3456 is refused alone but accepted after "SSN". What follows
  // a value matters too: after the IBAN a separate "12" is left out of the span, while a letter X
  // glued to its end refuses the whole candidate.
  const Case cases[] = {
      {"e-mail", "Write to jane.doe@example.com today.", {{"EMAIL", "jane.doe@example.com"}}},
      {"e-mail with an underscore",
       "Write to jane_doe@example.com",
       {{"EMAIL", "jane_doe@example.com"}}},
      {"e-mail with a www domain is not a URL",
       "mail me at bob@www.example.org",
       {{"EMAIL", "bob@www.example.org"}}},
      {"www address alone", "see www.example.org now", {{"URL", "www.example.org"}}},
      {"https address",
       "Open https://example.com/a?b=1 please",
       {{"URL", "https://example.com/a?b=1"}}},
      {"IPv4 with a keyword", "server 10.0.0.1 is down", {{"IP_ADDRESS", "10.0.0.1"}}},
      {"IPv4 without a keyword", "the numbers 10.0.0.1 are", {}},
      {"IPv4 part over 255", "server 192.168.1.300 is down", {}},
      {"time next to server looks like IPv6", "server 12:30:45", {{"IP_ADDRESS", "12:30:45"}}},
      {"MAC needs no keyword",
       "device 00:1a:2b:3c:4d:5e here",
       {{"IP_ADDRESS", "00:1a:2b:3c:4d:5e"}}},
      {"card after its keyword",
       "card number: 4111 1111 1111 1111",
       {{"CREDIT_CARD", "4111 1111 1111 1111"}}},
      {"card trailing space trimmed",
       "card number: 4111 1111 1111 1111 thanks",
       {{"CREDIT_CARD", "4111 1111 1111 1111"}}},
      {"card without a keyword", "the digits 4111 1111 1111 1111 here", {}},
      {"sixteen zeros", "card number: 0000 0000 0000 0000", {}},
      {"IBAN with spaces",
       "IBAN DE89 3704 0044 0532 0130 00",
       {{"BANK_ACCOUNT", "DE89 3704 0044 0532 0130 00"}}},
      {"IBAN followed by more digits",
       "IBAN DE89 3704 0044 0532 0130 00 12",
       {{"BANK_ACCOUNT", "DE89 3704 0044 0532 0130 00"}}},
      {"IBAN followed by a letter", "IBAN DE89 3704 0044 0532 0130 00X", {}},
      {"BIC after its keyword", "SWIFT/BIC: DEUTDEFF", {{"BANK_ACCOUNT", "DEUTDEFF"}}},
      {"BIC without keyword", "code DEUTDEFF", {}},
      {"DNI near its keyword", "DNI 12345678Z", {{"GOVERNMENT_ID", "12345678Z"}}},
      {"national number near its keyword", "PESEL 44051401359", {{"GOVERNMENT_ID", "44051401359"}}},
      {"Italian fiscal code", "CF RSSMRA85T10A562S", {{"GOVERNMENT_ID", "RSSMRA85T10A562S"}}},
      {"Finnish HETU", "HETU 131052-308T", {{"GOVERNMENT_ID", "131052-308T"}}},
      {"Danish CPR", "CPR 010190-1234", {{"GOVERNMENT_ID", "010190-1234"}}},
      {"Danish CPR without keyword", "no 010190-1234", {}},
      {"German VAT", "VAT DE136695976", {{"TAX_ID", "DE136695976"}}},
      {"Dutch VAT needs a keyword", "number NL004495445B01", {}},
      {"Dutch VAT with keyword", "BTW NL004495445B01", {{"TAX_ID", "NL004495445B01"}}},
      {"IMEI", "IMEI 490154203237518", {{"IMEI", "490154203237518"}}},
      {"US SSN with no keyword", "it is 123-45-6789.", {{"SSN", "123-45-6789"}}},
      {"invalid SSN without keyword", "it is 000-12-3456.", {}},
      {"invalid SSN with keyword", "SSN 000-12-3456", {{"SSN", "000-12-3456"}}},
      {"Swedish personal number", "nummer 811218-9876", {{"GOVERNMENT_ID", "811218-9876"}}},
      {"passport after keyword", "Passport: X1234567", {{"PASSPORT", "X1234567"}}},
      {"driving licence value",
       "Driving licence no. AB 123456 The car",
       {{"DRIVERS_LICENSE", "AB 123456"}}},
      {"Polish driving licence", "nr 12345/67/1234", {{"DRIVERS_LICENSE", "12345/67/1234"}}},
      {"identity card value", "ID card: AB1234567", {{"GOVERNMENT_ID", "AB1234567"}}},
      {"PPS number", "mine is 1234567T", {{"GOVERNMENT_ID", "1234567T"}}},
      {"number after a social-security keyword", "social security 1234567", {{"SSN", "1234567"}}},
      {"social-security keyword with tax nearby", "tax social security 1234567", {}},
      {"ABA routing", "routing 021000021", {{"ROUTING_NUMBER", "021000021"}}},
      {"ABA without keyword", "value 021000021", {}},
      {"nothing", "Nothing personal here.", {}},
      {"empty", "", {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detected(c.text, std::nullopt), c.found) << c.text;
  }
}

TEST(RuleDetectorsTests, KeywordsCountOnlyInsideTheirWindow) {
  // `creditContext` must stand within the 56 units before the card number.
  const std::string card = "4111 1111 1111 1111";
  struct Case {
    const char *name;
    int fill;
    bool found;
  };
  // "card: " is 6 units long, so a fill of 50 puts the start of the keyword exactly 56 units
  // before the number. With 51 the first letter falls outside the window, and a keyword that is
  // only partly inside does not count.
  const Case cases[] = {{"keyword right before", 0, true},
                        {"keyword 56 units before", 56 - 6, true},
                        {"keyword 57 units before", 57 - 6, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The filler is made of letters without spaces, so with a fill the number directly follows an
    // x and must still be found.
    const std::string text = "card: " + std::string(c.fill, 'x') + card;
    auto found = detected(" " + text, std::nullopt);
    EXPECT_EQ(!found.empty(), c.found);
  }
  // IPv4 looks 40 units on either side.
  EXPECT_EQ(detected("10.0.0.1" + std::string(36, ' ') + "host", std::nullopt).size(), 1u);
  // After 36 spaces "host" takes up units 36 to 39 behind the address, the last four of the 40.
  // One more space pushes its final letter out, and the address is no longer reported. The two
  // lines below check the same limit on the other side.
  EXPECT_EQ(detected("10.0.0.1" + std::string(37, ' ') + "host", std::nullopt).size(), 0u);
  EXPECT_EQ(detected("host" + std::string(36, ' ') + "10.0.0.1", std::nullopt).size(), 1u);
  EXPECT_EQ(detected("host" + std::string(37, ' ') + "10.0.0.1", std::nullopt).size(), 0u);
}

TEST(RuleDetectorsTests, PhonesTakePartInTheMergeButAreNotOwned) {
  const std::string text = "Call me at +49 30 1234 5678 please";
  EXPECT_TRUE(detected(text, std::nullopt).empty());
  EXPECT_EQ(detected(text, withPhone()), (Found{{"PHONE", "+49 30 1234 5678"}}));
  EXPECT_EQ(detected("phone: 030 1234567", withPhone()), (Found{{"PHONE", "030 1234567"}}));
  EXPECT_TRUE(detected("order 030 1234567", withPhone()).empty()) << "no phone keyword";
  // An empty set and nullopt are different requests: the first enables no label, the second falls
  // back to the defaults.
  EXPECT_TRUE(detected(text, Deterministic::LabelSet{}).empty()) << "empty set: nothing";
  EXPECT_EQ(Deterministic::owned().size(), 12u);
  EXPECT_EQ(Deterministic::owned().count("PHONE"), 0u);
}

TEST(RuleDetectorsTests, MergeKeepsOneSpanPerStretch) {
  // Rules 18 and 21 find the same passport number; one span with score 1.0 stays.
  auto spans = Deterministic::detect("Passport: X1234567", std::nullopt);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].label, "PASSPORT");
  EXPECT_EQ(spans[0].score, 1.0);
  // A nine-digit number that is both an ABA routing number and a Dutch BSN next to both
  // keywords: the routing span (1.0) wins over the national one (0.92).
  const std::string number = "021000050"; // passes the ABA and the BSN checks
  // With only the BSN keyword the routing detector stays silent, which shows the national span and
  // its score before the contest below.
  auto national = Deterministic::detect("BSN " + number, std::nullopt);
  ASSERT_EQ(national.size(), 1u);
  EXPECT_EQ(national[0].label, "GOVERNMENT_ID");
  EXPECT_EQ(national[0].score, 0.92);
  auto both = detected("routing BSN " + number, std::nullopt);
  EXPECT_EQ(both, (Found{{"ROUTING_NUMBER", number}}));
}

// The winner gives label and score, but its range grows to the union of the contested spans. In
// the second case SSN wins with 0..10 and is stretched to 12; otherwise units 10 and 11, which
// only the dropped span covered, would stay readable.
TEST(RuleDetectorsTests, MergeOfContestedSpansCoversTheirUnion) {
  struct Case {
    const char *name;
    std::vector<Span> spans;
    std::vector<Span> merged;
  };
  // Length decides first, then score, then label order, which puts PASSPORT before SSN. In the
  // last case the spans only touch at 5, so both stay, and they come back sorted by start although
  // they were given the other way round.
  const Case cases[] = {
      {"longer replaces shorter and keeps its head covered",
       {{0, 10, "PHONE", 0.9}, {4, 20, "CREDIT_CARD", 1.0}},
       {{0, 20, "CREDIT_CARD", 1.0}}},
      {"dropped span's tail stays covered",
       {{0, 10, "SSN", 1.0}, {5, 12, "PHONE", 0.8}},
       {{0, 12, "SSN", 1.0}}},
      {"inside a longer span", {{0, 10, "URL", 1.0}, {2, 5, "EMAIL", 1.0}}, {{0, 10, "URL", 1.0}}},
      {"same range, higher score",
       {{0, 9, "GOVERNMENT_ID", 0.92}, {0, 9, "ROUTING_NUMBER", 1.0}},
       {{0, 9, "ROUTING_NUMBER", 1.0}}},
      {"same range and score: label order",
       {{0, 9, "SSN", 1.0}, {0, 9, "PASSPORT", 1.0}},
       {{0, 9, "PASSPORT", 1.0}}},
      {"apart", {{5, 9, "SSN", 1.0}, {0, 5, "URL", 1.0}}, {{0, 5, "URL", 1.0}, {5, 9, "SSN", 1.0}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Deterministic::merge(c.spans), c.merged);
  }
}

TEST(RuleDetectorsTests, FullWidthDigitsAndBrokenTextNeverStopTheProcess) {
  const std::string fw = "\xEF\xBC\x94\xEF\xBC\x91\xEF\xBC\x91\xEF\xBC\x91"; // ４１１１
  // The same number in ASCII digits after the same keyword is reported as a card in the table
  // above, so the width of the digits is the only difference.
  auto spans =
      Deterministic::detect("card number: " + fw + " " + fw + " " + fw + " " + fw, withPhone());
  EXPECT_TRUE(spans.empty());
  // The checks that count ASCII digits report nothing for full-width ones.
  std::string fwPhone;
  // Full-width digits run from EF BC 90 to EF BC 99, so '3' becomes EF BC 93. Each one takes three
  // bytes, which matters for the substr calls below.
  for (char c : std::string("0301234567")) {
    fwPhone += "\xEF\xBC";
    fwPhone.push_back(static_cast<char>(0x90 + (c - '0')));
  }
  EXPECT_TRUE(Deterministic::detect("phone: " + fwPhone, withPhone()).empty());
  // substr counts bytes: 3 bytes add one digit and make 11, the length of a PESEL, and the 15
  // bytes below add five and make 15, the length of an IMEI. The length therefore fits, and only
  // the kind of digit can rule the number out.
  EXPECT_TRUE(
      Deterministic::detect("PESEL " + fwPhone + fwPhone.substr(0, 3), withPhone()).empty());
  EXPECT_TRUE(
      Deterministic::detect("IMEI " + fwPhone + fwPhone.substr(0, 15), withPhone()).empty());
  auto broken = Deterministic::detect("mail \xFF\xFE jane@example.com \xC3", std::nullopt);
  ASSERT_EQ(broken.size(), 1u);
  EXPECT_EQ(broken[0].label, "EMAIL");
  // Each of the two invalid bytes becomes one U+FFFD: "mail " takes units 0 to 4, the replacements
  // 5 and 6, the space 7, so the address starts at 8.
  EXPECT_EQ(broken[0].start, 8);
  // A long digit run is no card, IMEI or phone (too many digits for each).
  EXPECT_TRUE(Deterministic::detect("card phone " + std::string(5000, '7'), withPhone()).empty());
}

} // namespace
} // namespace vkl
