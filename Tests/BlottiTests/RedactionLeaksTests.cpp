// Values that a detector can see must leave the redacted text in the layouts people write:
// beside a refused candidate, glued to ideographs, kana or Hangul, with an internationalised
// domain, and without taking in the text around them.
#include "Blotti/Blotti.hpp"
#include "Blotti/Deterministic.hpp"
#include "Blotti/UTF16Text.hpp"

#include "TinyModel.hpp"

#include <gtest/gtest.h>

#include <random>

namespace vkl {
namespace {

// The whole output is compared, so a case fails when a value stays readable, when a placeholder
// swallows text beside it, and when the numbering is off. Numbers follow reading order and start
// again at 1 for each text, although one Blotti instance serves all cases.
TEST(RedactionLeaksTests, EveryVisibleValueLeavesTheText) {
  struct Case {
    const char *name;
    std::string text;
    std::string redacted;
  };
  const Case cases[] = {
      // A refused candidate hides nothing after or inside it.
      {"IBANs joined by or", "DE89 3704 0044 0532 0130 00 or GB82 WEST 1234 5698 7654 32",
       "[BANK_ACCOUNT_1] or [BANK_ACCOUNT_2]"},
      {"IBANs joined by a space", "IBAN DE89 3704 0044 0532 0130 00 GB82 WEST 1234 5698 7654 32",
       "IBAN [BANK_ACCOUNT_1] [BANK_ACCOUNT_2]"},
      {"IBANs in a list", "- DE89370400440532013000\n- GB82WEST12345698765432\n",
       "- [BANK_ACCOUNT_1]\n- [BANK_ACCOUNT_2]\n"},
      {"IBANs in JSON",
       R"({"iban": "DE89 3704 0044 0532 0130 00", "old": "GB82WEST12345698765432"})",
       R"({"iban": "[BANK_ACCOUNT_1]", "old": "[BANK_ACCOUNT_2]"})"},
      {"card followed by its expiry", "card number: 4111 1111 1111 1111 12/27",
       "card number: [CREDIT_CARD_1] 12/27"},
      {"cards joined by or", "card 4111 1111 1111 1111 or 5500 0000 0000 0004",
       "card [CREDIT_CARD_1] or [CREDIT_CARD_2]"},
      {"national ids joined by a space", "BSN 111222333 123456782",
       "BSN [GOVERNMENT_ID_1] [GOVERNMENT_ID_2]"},
      {"national ids in a list", "BSN:\n- 111222333\n- 123456782",
       "BSN:\n- [GOVERNMENT_ID_1]\n- [GOVERNMENT_ID_2]"},
      {"VAT numbers joined by or", "VAT DE136695976 or DE 136695976",
       "VAT [TAX_ID_1] or [TAX_ID_2]"},
      {"routing numbers joined by a space", "routing 021000021 026009593",
       "routing [ROUTING_NUMBER_1] [ROUTING_NUMBER_2]"},
      // Ideographs, kana and Hangul end a value and let a keyword start.
      {"IBAN before kana", "IBAN: DE89 3704 0044 0532 0130 00です", "IBAN: [BANK_ACCOUNT_1]です"},
      {"phone before kana", "+44 20 7946 0958です", "[PHONE_1]です"},
      {"phones beside Hangul", "전화+44 20 7946 0958 또는 +44 20 7946 0959입니다",
       "전화[PHONE_1] 또는 [PHONE_2]입니다"},
      {"URL between ideographs", "连接https://example.com/a了", "连接[URL_1]了"},
      {"URL before kana", "https://example.com/xです", "[URL_1]です"},
      {"URL glued to ideographs after its host", "访问https://example.com了解更多",
       "访问[URL_1]了解更多"},
      {"URLs glued by an ideograph", "https://a.example/x了https://b.example/y",
       "[URL_1]了[URL_2]"},
      // An address written in ideographs, kana or Hangul is covered whole.
      {"kana host and path alone", "https://例え.jp/パス", "[URL_1]"},
      {"kana host before a space", "見て https://例え.jp/パス 次へ", "見て [URL_1] 次へ"},
      {"kana path before a full stop", "詳細はhttps://example.jp/パス。", "詳細は[URL_1]。"},
      {"kana host before a comma", "https://例え.jp、または", "[URL_1]、または"},
      {"in corner brackets", "「https://例え.jp/パス」を開く", "「[URL_1]」を開く"},
      {"before fullwidth punctuation", "https://例え.jp/パス！", "[URL_1]！"},
      {"Hangul host and path", "https://한국.kr/경로 참고", "[URL_1] 참고"},
      {"ideographs in the query", "https://example.com/s?q=东京 搜索", "[URL_1] 搜索"},
      {"www with a kana host", "www.例え.jp です", "[URL_1] です"},
      {"ideograph outside the basic plane", "https://𠮷野家.jp/店舗 へ", "[URL_1] へ"},
      {"scheme in capitals", "HTTPS://例え.JP/パス", "[URL_1]"},
      {"card keyword after kana", "のcard number: 4111 1111 1111 1111",
       "のcard number: [CREDIT_CARD_1]"},
      {"routing keyword after an ideograph", "銀行routing 021000021です",
       "銀行routing [ROUTING_NUMBER_1]です"},
      {"national id between ideographs", "号码BSN 111222333。", "号码BSN [GOVERNMENT_ID_1]。"},
      {"e-mail after katakana", "メールjane@example.de", "メール[EMAIL_1]"},
      {"e-mail between kana", "連絡先はjane@exämple.deです", "連絡先は[EMAIL_1]です"},
      // Internationalised domains.
      {"internationalised domains in a sentence",
       "Write to jane@exämple.de or info@bücher.example today.",
       "Write to [EMAIL_1] or [EMAIL_2] today."},
      {"internationalised domains in JSON", R"({"to": ["info@bücher.example", "ivan@пример.рф"]})",
       R"({"to": ["[EMAIL_1]", "[EMAIL_2]"]})"},
      {"e-mail with an internationalised domain in a list", "- anna@straße.de\n- bob@y.com",
       "- [EMAIL_1]\n- [EMAIL_2]"},
      {"e-mails joined by a space beside Hangul", "메일jane@example.de bob@y.com입니다",
       "메일[EMAIL_1] [EMAIL_2]입니다"},
      {"URLs joined by a space", "https://example.com/a https://example.org/b", "[URL_1] [URL_2]"},
      {"URLs in JSON", R"({"home": "https://example.com/a", "docs": "www.example.org/docs"})",
       R"({"home": "[URL_1]", "docs": "[URL_2]"})"},
      {"phones in a list", "phone:\n- 020 7946 0958\n- 020 7946 0959",
       "phone:\n- [PHONE_1]\n- [PHONE_2]"},
      {"phones joined by or in a sentence", "Call +44 20 7946 0958 or +49 30 1234 5678 today.",
       "Call [PHONE_1] or [PHONE_2] today."},
      {"addresses written in ideographs and kana", "mail 太郎@example.jp or info@例え.jp now",
       "mail [EMAIL_1] or [EMAIL_2] now"},
      // What already held stays.
      {"e-mail in space-separated text", "mail bob@www.example.org now", "mail [EMAIL_1] now"},
      {"URL with a path", "see https://example.com/a?b=1 please", "see [URL_1] please"},
  };
  // Declared before the Blotti built from its assets, so it is destroyed after it and the scratch
  // folder object outlives the model that was read from it.
  test::TinyModel tiny;
  Blotti blotti(tiny.assets());
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Goes through Blotti itself, whereas the next test calls the rule detectors directly.
    EXPECT_EQ(blotti.redaction(c.text, Blotti::Options(0.6)).redactedText, c.redacted) << c.text;
  }
}

using Found = std::vector<std::pair<std::string, std::string>>; // (label, text)

// Returns label and text instead of offsets, so that a value found alone can be compared with the
// same value inside a sentence, where its offsets have moved. Slicing has to go through UTF16Text
// because spans count UTF-16 units, not bytes. PHONE is added by hand since owned() does not
// contain it.
Found detected(const std::string &text) {
  auto enabled = Deterministic::owned();
  enabled.insert("PHONE");
  const UTF16Text units(text);
  Found found;
  for (const Span &span : Deterministic::detect(text, enabled))
    found.emplace_back(span.label, units.slice(span.start, span.end));
  return found;
}

// The rule under test is that whatever is found in a value standing alone must also be found, with
// the same label and the same text, when words of any script surround it.
TEST(RedactionLeaksTests, ValuesAreFoundAmongWordsOfAnyScript) {
  const std::vector<std::string> alone = {
      "IBAN DE89 3704 0044 0532 0130 00",
      "GB82WEST12345698765432",
      "card number: 4111 1111 1111 1111",
      "jane@example.de",
      "info@bücher.example",
      "https://example.com/a",
      "www.example.org",
      "+44 20 7946 0958",
      "phone 020 7946 0958",
      "BSN 111222333",
      "PESEL 44051401359",
      "VAT DE136695976",
      "routing 021000021",
      "SSN 078-05-1120",
      "Passport: X1234567",
      "server 10.0.0.1",
      "device 00:1a:2b:3c:4d:5e",
      "IMEI 490154203237518",
  };
  struct Word {
    std::string text;
    bool spaceless; // written without spaces around it
  };
  const std::vector<Word> words = {
      {"lorem", false},   {"Haus", false},  {"über", false}, {"привет", false},
      {"λόγος", false},   {"كتاب", false},  {"ספר", false},  {"नमस्ते", false},
      {"สวัสดี", false},    {"中文", true},   {"東京", true},  {"ひらがな", true},
      {"カタカナ", true}, {"한국어", true}, {"です", true},  {"了", true},
  };
  // The constant seed gives the same sentences on each run. Adding a word or a value changes the
  // sentences of later draws, so a new failure after such an edit may come from a combination not
  // tried before.
  std::mt19937 rng(20261216);
  // Puts a space after each word, except after the last one when glueLast is set and that word is
  // written without spaces. Drawing Haus and 東京 gives "Haus 東京" with glueLast and "Haus 東京 "
  // without it. A count of 0 gives an empty string.
  auto someWords = [&](int count, bool glueLast) {
    std::string text;
    for (int i = 0; i < count; ++i) {
      const Word &w = words[rng() % words.size()];
      text += w.text;
      if (!(glueLast && i == count - 1 && w.spaceless))
        text += " ";
    }
    return text;
  };
  for (const std::string &value : alone) {
    SCOPED_TRACE(value);
    const Found expected = detected(value);
    // Without this check a value that is not found even alone would leave nothing to compare, and
    // its 40 trials would pass without testing anything.
    ASSERT_FALSE(expected.empty()) << "found alone";
    for (int trial = 0; trial < 40; ++trial) {
      // One to three words always stand before the value, and the last may touch it directly.
      std::string before = someWords(1 + static_cast<int>(rng() % 3), true);
      const Word &next = words[rng() % words.size()];
      const std::string after = (next.spaceless ? "" : " ") + next.text + " " +
                                someWords(static_cast<int>(rng() % 3), false);
      const std::string text = before + value + after;
      const Found found = detected(text);
      // Further findings are allowed, but each expected pair must match exactly: a span that took
      // in a neighbouring character has another text and fails.
      for (const auto &item : expected)
        EXPECT_NE(std::find(found.begin(), found.end(), item), found.end())
            << item.first << " " << item.second << " in " << text;
    }
  }
}

} // namespace
} // namespace vkl
