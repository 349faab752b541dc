#include "Blotti/Deterministic.hpp"

#include "Blotti/Internal/Validators.hpp"
#include "Blotti/Label.hpp"
#include "Blotti/UTF16Text.hpp"
#include "Regex/Regex.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cctype>
#include <functional>

namespace vkl::Deterministic {
namespace {

// The candidate patterns, used as they stand (ICU over UTF-16).
struct Candidates {
  // The local part takes "_" like the look-behind does: without it "jane_doe@x.org" matched
  // nowhere, since the look-behind also refuses a start right after the "_".
  Pattern email = builtInPattern(
      R"RX((?<![A-Za-z0-9.!#$%&'*+/=?^_`{|}~-])([\p{L}\p{N}.!#$%&'*+/=?^_`{|}~-]{1,64}@(?:[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?\.)+[A-Za-z]{2,63})(?![A-Za-z0-9-]))RX");
  Pattern url = builtInPattern(R"RX(\b((?:https?://|ftp://|www\.)[^\s<>()\[\]{}"']{3,}))RX", true);
  Pattern ipv4 = builtInPattern(R"RX((?<![\d.])(?:\d{1,3}\.){3}\d{1,3}(?!\d)(?!\.\d))RX");
  Pattern ipv6 =
      builtInPattern(R"RX((?<![\w:])(?:[0-9a-f]{0,4}:){2,7}[0-9a-f]{0,4}(?![\w:]))RX", true);
  Pattern mac =
      builtInPattern(R"RX((?<![0-9a-f])(?:[0-9a-f]{2}[:-]){5}[0-9a-f]{2}(?![0-9a-f]))RX", true);
  Pattern cc = builtInPattern(R"RX((?<!\d)(?:\d[ -]?){13,19}(?!\d))RX");
  Pattern iban = builtInPattern(R"RX(\b[A-Z]{2}\d{2}(?:[ ]?[A-Z0-9]){11,30}\b)RX", true);
  Pattern bic = builtInPattern(R"RX(\b[A-Z]{4}[A-Z]{2}[A-Z0-9]{2}(?:[A-Z0-9]{3})?\b)RX");
  Pattern esDni = builtInPattern(R"RX((?<![A-Z0-9])(?:\d{8}|[XYZ]\d{7})[A-Z](?![A-Z0-9]))RX", true);
  Pattern natId = builtInPattern(R"RX((?<![A-Za-z0-9])\d[\d .\-]{7,17}\d(?![A-Za-z0-9]))RX");
  Pattern itCf = builtInPattern(
      R"RX((?<![A-Za-z0-9])[A-Z]{6}\d{2}[A-Z]\d{2}[A-Z]\d{3}[A-Z](?![A-Za-z0-9]))RX", true);
  Pattern fiHetu =
      builtInPattern(R"RX((?<![A-Za-z0-9])\d{6}[-+A-F]\d{3}[0-9A-Y](?![A-Za-z0-9]))RX");
  Pattern dkCpr = builtInPattern(R"RX((?<!\d)\d{6}[- ]?\d{4}(?!\d))RX");
  Pattern vat = builtInPattern(
      R"RX((?<![A-Za-z0-9])(AT|BE|BG|CY|CZ|DE|DK|EE|EL|GR|ES|FI|FR|HR|HU|IE|IT|LT|LU|LV|MT|NL|PL|PT|RO|SE|SI|SK)\s?([0-9A-Za-z]{5,14})(?![A-Za-z0-9]))RX");
  Pattern imei = builtInPattern(R"RX((?<!\d)\d{15}(?!\d))RX");
  Pattern ssn = builtInPattern(R"RX((?<!\d)(\d{3})[- ](\d{2})[- ](\d{4})(?!\d))RX");
  Pattern sePn = builtInPattern(R"RX((?<!\d)((?:\d{2})?\d{6})[-+](\d{4})(?!\d))RX");
  Pattern passportVal = builtInPattern(R"RX((?<![A-Za-z0-9])[A-Z0-9]{6,9}(?![A-Za-z0-9]))RX");
  Pattern dlKw = builtInPattern(
      R"RX((?<![\p{L}\p{N}])(driving licen[cs]e|driver'?s? licen[cs]e|licence number|permis de conduire|permis de conduite|f[uü]hrerschein|fahrerlaubnis(?:nummer)?|patente(?: di guida)?|numero patente|prawo jazdy|rijbewijs(?:nummer)?|(?:carn[eé]|permiso) de conducir|carta de condu[cç][aã]o|k[oö]rkort(?:snummer)?|k[oø]rekort|ajokortti|vezet[oő]i enged[eé]ly|[rř]idi[cč]sk[\p{L}]* pr[uů]kaz[\p{L}]*|vodi[cč]sk[\p{L}]* preukaz[\p{L}]*|permis de conducere|voza[cč]k[au] dozvol[ae]|vozni[sš]ko dovoljenje|vairuotojo pa[zž]ym[eė]jimas|vad[iī]t[aā]ja apliec[iī]ba|juhiluba|licenzja tas-sewqan)(?:[\s.:\-]*(?:nr|no|nummer|number|num[eé]ro|n[°º])\.?)?)RX",
      true);
  Pattern dlValue =
      builtInPattern(R"RX(^[^A-Z0-9\n]{0,14}?([A-Z0-9](?:[A-Z0-9]|[ .\-/](?=[A-Z0-9])){4,24}))RX");
  Pattern plDl = builtInPattern(R"RX((?<![0-9/])\d{5}/\d{2}/\d{4,7}(?![0-9/]))RX");
  Pattern docIdKw = builtInPattern(
      R"RX(\b(passport|passeport|reisepass|pasaporte|passaporto|paspoort|national id|identity card|id card|identity number|identification number|id number|id no|personalausweis|ausweisnummer|ausweis|carte d.identit[eé]|documento de identidad|documento di identit[aà]|carta d.identit[aà]|identiteitskaart|n[uú]mero de identificaci[oó]n|de identifica[cç][aã]o|c[eé]dula))RX",
      true);
  Pattern docValue =
      builtInPattern(R"RX(^[^A-Z0-9\n]{0,18}?([A-Z0-9](?:[A-Z0-9]|[ .\-/](?=[A-Z0-9])){4,44}))RX");
  Pattern passportKw =
      builtInPattern(R"RX(^(passport|passeport|reisepass|pasaporte|passaporto|paspoort))RX", true);
  Pattern pps = builtInPattern(R"RX((?<![A-Za-z0-9])\d{7}[A-Za-z]{1,2}(?![A-Za-z0-9]))RX");
  Pattern contextDigit = builtInPattern(R"RX((?<![A-Za-z0-9])\d{7,12}(?![A-Za-z0-9]))RX");
  Pattern routing = builtInPattern(R"RX((?<!\d)\d{9}(?!\d))RX");
  Pattern intlPhone =
      builtInPattern(R"RX((?<!\w)\+\d{1,3}[ .-]?(?:\(?\d{1,5}\)?[ .-]?){1,5}\d{2,5}(?!\w))RX");
  Pattern genericPhone = builtInPattern(
      R"RX((?<!\w)(?:\+?\d{1,3}[ .-]?)?(?:\(?\d{2,5}\)?[ .-]?){2,5}\d{2,5}(?!\w))RX");
};

// The keyword (context) patterns, all case-insensitive.
struct Keywords {
  Pattern ip = builtInPattern(
      R"RX(\b(?:ip|ipv4|ipv6|address|addr|host|server|node|endpoint|cidr)\b|地址)RX", true);
  Pattern credit = builtInPattern(
      R"RX(\b(?:credit\s*card|debit\s*card|payment\s*card|bank\s*card|card\s*(?:number|no|num|info|ending|on file)|card\s*(?:charged|debited)|charged?\s*(?:my\s*|the\s*)?card|\bcard\b|visa|mastercard|master\s*card|maestro|amex|american\s*express|discover|diners|tarjeta|carte bancaire|kreditkarte|carta di credito|cartão)\b|信用卡|银行卡|カード|카드)RX",
      true);
  Pattern bicBefore = builtInPattern(
      R"RX((?:swift\s*[-/]?\s*bic|swift\s+code|bic(?:\s+code)?)\s*[:#=(\[]?\s*$)RX", true);
  Pattern gov = builtInPattern(
      R"RX(\b(?:national id|identity card|id card|government id|nric|fin|dni|nie|cpf|cnpj|passport)\b|身份证|주민등록)RX",
      true);
  Pattern natId = builtInPattern(
      R"RX((?<![\p{L}\p{N}])(?:id|ident\w*|national|personal (?:id|number|code)|pesel|bsn|burgerservice\w*|egn|ЕГН|cnp|oib|amka|ΑΜΚΑ|isikukood|henkilötunnus|hetu|codice fiscale|rodné|personnummer|personas kods|asmens kodas|emšo|emso|matricule|rijksregister\w*|steuer\w*|dni|nie|nif|nir|insee|sécu\w*|sécurité sociale|secu\w*|rodn[eé]|ad[oó]azonos[ií]t[oó]|ad[oó]sz[aá]m|cpr|nip|partita iva|p\.?\s?iva|iva|vat|svnr|sozialversicherung\w*|pps\w*|tax|fiscal\w*|social|seguridad)(?![\p{L}\p{N}]))RX",
      true);
  Pattern dkCpr = builtInPattern(R"RX(\bcpr\b)RX", true);
  Pattern vat = builtInPattern(
      R"RX((?<![\p{L}\p{N}])(?:vat|ust[- ]?id\w*|umsatzsteuer|tva|iva|partita iva|btw|moms|alv|dph|di[cč]|pvn|pvm|dds|nip|nif|cif|[aá]fa|arvonlis\w*|fiscal\w*|tax)(?![\p{L}\p{N}])|ΑΦΜ|ФДС)RX",
      true);
  Pattern imei = builtInPattern(R"RX(\bimei\b)RX", true);
  Pattern ssn = builtInPattern(
      R"RX(\b(?:ssn|social security|social insurance|social number|sin|seguridad social)\b|社保|社会保障|사회보장)RX",
      true);
  Pattern sePn =
      builtInPattern(R"RX(\b(?:personnummer|person\s*number|födelsenummer|personnr)\b)RX", true);
  Pattern passport = builtInPattern(
      R"RX(\b(?:passport|passeport|reisepass|pasaporte|passaporto|paspoort)\b)RX", true);
  Pattern pps = builtInPattern(R"RX(\b(?:pps|ppsn|personal\s*public\s*service)\b)RX", true);
  Pattern tax = builtInPattern(
      R"RX(\b(?:tax|taxnum|tax number|tax identification|tin|vat|npwp)\b|税号|税|세금)RX", true);
  Pattern routing = builtInPattern(R"RX(\b(?:routing|aba|bank|wire|ach)\b)RX", true);
  Pattern phone = builtInPattern(
      R"RX(\b(?:phone|mobile|tel(?:ephone)?|cell|call(?:\s*me)?|fax|whatsapp|sms|contact number|phone number|telefon(?:ní|nummer|szám|o|oon)?|teléfono|téléphone|telepon|mobil(?:e|ni|telefon)?|gsm|tlf|zavolejte|zadzwoń|appelez|appeler|téléphonez|chiamare|chiami|chiama|llame|llamar|llamada|ligue|ligar|bel(?:len)?|hívja|hívjon|sunați|sună|ring|ringa|nazovite|καλέστε|τηλέφωνο|телефон)\b|电话|電話|연락처|전화)RX",
      true);
};

const Candidates &candidates() {
  static const Candidates c;
  return c;
}
const Keywords &keywords() {
  static const Keywords k;
  return k;
}

// A keyword value never reaches further than the value patterns' skip and run (at most 64
// scalars, so 128 units), so the search window after a keyword is capped instead of running to
// the end of the text, which would make many keywords cost quadratic time.
constexpr int kKeywordValueWindowUnits = 160;

struct Range {
  int start;
  int end;
};

// The per-call view the detectors share.
struct Scan {
  const UTF16Text &text;
  std::vector<Span> &out;

  std::string window(int lo, int hi) const { return text.slice(std::max(lo, 0), hi); }
  bool before(const Pattern &keyword, Range r, int n) const {
    return keyword.firstMatch(window(r.start - n, r.start)).has_value();
  }
  bool around(const Pattern &keyword, Range r, int n) const {
    return keyword.firstMatch(window(r.start - n, r.end + n)).has_value();
  }
  void add(Range r, Label label, double score) const {
    if (r.start < r.end) {
      out.push_back({r.start, r.end, std::string(rawValue(label)), score});
    }
  }
  std::vector<UTF16Match> matches(const Pattern &p) const { return p.utf16Matches(text.text); }
};

Range rangeOf(const OffsetRange &r) { return {static_cast<int>(r.start), static_cast<int>(r.end)}; }

std::optional<Range> capture(const UTF16Match &m, std::ptrdiff_t i) {
  auto c = m[i];
  if (!c.range) {
    return std::nullopt;
  }
  return rangeOf(*c.range);
}

bool hasASCIIDigit(std::string_view s) { return digitCount(s) > 0; }

int alphanumericCount(std::string_view s) {
  return static_cast<int>(std::count_if(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  }));
}

// The value after a keyword match that ends at `k`, with `trimWord` applied.
std::optional<std::pair<Range, std::string>> keywordValue(const Scan &scan, const Pattern &value,
                                                          int k) {
  const std::string window = scan.text.slice(k, k + kKeywordValueWindowUnits);
  auto m = value.firstUTF16Match(window);
  if (!m) {
    return std::nullopt;
  }
  auto c = (*m)[1];
  if (!c.range || !c.substring) {
    return std::nullopt;
  }
  Range r{k + static_cast<int>(c.range->start), k + static_cast<int>(c.range->end)};
  std::string v = *c.substring; // ASCII: capital letters, digits and " .-/"
  auto lowerAt = [&](int offset) {
    auto s = scan.text.scalar(offset);
    return s && *s >= U'a' && *s <= U'z';
  };
  while (v.size() >= 2 && std::isupper(static_cast<unsigned char>(v.back())) &&
         v[v.size() - 2] == ' ' && lowerAt(r.end)) {
    v.resize(v.size() - 2);
    r.end -= 2;
  }
  return std::make_pair(r, v);
}

// Card trimming: trailing " -." units leave the span.
Range trimCard(const UTF16Text &t, Range r) {
  while (r.start < r.end) {
    char16_t u = t.units[r.end - 1];
    if (u == ' ' || u == '-' || u == '.') {
      --r.end;
    } else {
      break;
    }
  }
  return r;
}

bool twoDifferentDigits(std::string_view s) {
  char first = 0;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      if (first == 0) {
        first = c;
      } else if (c != first) {
        return true;
      }
    }
  }
  return false;
}

// IBAN trimming: the prefix that ends with the country's n-th letter or digit, or nothing.
std::optional<std::u16string> ibanTrim(std::u16string_view candidate) {
  if (candidate.size() < 2) {
    return std::nullopt;
  }
  std::string country;
  for (int i = 0; i < 2; ++i) {
    char16_t u = candidate[i];
    if (u >= 'a' && u <= 'z') {
      u = static_cast<char16_t>(u - 'a' + 'A');
    }
    if (u >= 0x80) {
      return std::nullopt;
    }
    country.push_back(static_cast<char>(u));
  }
  auto n = ibanLen(country);
  if (!n) {
    return std::nullopt;
  }
  int counted = 0;
  for (std::size_t i = 0; i < candidate.size(); ++i) {
    if ((U_GET_GC_MASK(candidate[i]) & (U_GC_L_MASK | U_GC_N_MASK)) != 0) {
      if (++counted == *n) {
        return std::u16string(candidate.substr(0, i + 1));
      }
    }
  }
  return std::nullopt;
}

struct Rule;
using Detector = void (*)(const Scan &, const Rule &);

// One rule detector: what it labels its spans, their score, and how far (in units) from a
// candidate its keyword may stand (0: it needs none).
struct Rule {
  Label label;
  double score;
  int keywordWindow;
  Detector find;
};

void emailRule(const Scan &s, const Rule &rule) {
  for (const auto &m : s.matches(candidates().email)) {
    if (auto r = capture(m, 1)) {
      s.add(*r, rule.label, rule.score);
    }
  }
}

void urlRule(const Scan &s, const Rule &rule) {
  for (const auto &m : s.matches(candidates().url)) {
    auto r = capture(m, 1);
    if (r && (r->start == 0 || s.text.units[r->start - 1] != u'@')) {
      s.add(*r, rule.label, rule.score);
    }
  }
}

void ipv4Rule(const Scan &s, const Rule &rule) {
  for (const auto &m : s.matches(candidates().ipv4)) {
    Range r = rangeOf(m.range());
    if (isIp(m.substring()) && s.around(keywords().ip, r, rule.keywordWindow)) {
      s.add(r, rule.label, rule.score);
    }
  }
}

void ipv6Rule(const Scan &s, const Rule &rule) {
  for (const auto &m : s.matches(candidates().ipv6)) {
    Range r = rangeOf(m.range());
    const std::string t = m.substring();
    if (t != ":" && t != "::" && isIp(t) && s.around(keywords().ip, r, rule.keywordWindow)) {
      s.add(r, rule.label, rule.score);
    }
  }
}

void macRule(const Scan &s, const Rule &rule) {
  for (const auto &m : s.matches(candidates().mac)) {
    s.add(rangeOf(m.range()), rule.label, rule.score);
  }
}

void cardRule(const Scan &s, const Rule &rule) {
  for (const auto &m : s.matches(candidates().cc)) {
    Range r = trimCard(s.text, rangeOf(m.range()));
    if (r.start >= r.end) {
      continue;
    }
    const std::string t = s.text.slice(r.start, r.end);
    auto digits = digitValues(t);
    if (twoDifferentDigits(t) && digits.size() >= 13 && digits.size() <= 19 && passesLuhn(digits) &&
        s.before(keywords().credit, r, rule.keywordWindow)) {
      s.add(r, rule.label, rule.score);
    }
  }
}

void ibanRule(const Scan &s, const Rule &rule) {
  for (const auto &m : s.matches(candidates().iban)) {
    Range whole = rangeOf(m.range());
    std::u16string_view matched(s.text.units.data() + whole.start, whole.end - whole.start);
    auto trimmed = ibanTrim(matched);
    std::u16string candidate = trimmed ? *trimmed : std::u16string(matched);
    Range r{whole.start, whole.start + static_cast<int>(candidate.size())};
    if (!s.text.isWordChar(r.end) && ibanOk(fromUTF16(candidate))) {
      s.add(r, rule.label, rule.score);
    }
  }
}

void bicRule(const Scan &s, const Rule &rule) {
  for (const auto &m : s.matches(candidates().bic)) {
    Range r = rangeOf(m.range());
    if (bicOk(m.substring()) && s.before(keywords().bicBefore, r, rule.keywordWindow)) {
      s.add(r, rule.label, rule.score);
    }
  }
}

void esDniRule(const Scan &s, const Rule &rule) {
  for (const auto &m : s.matches(candidates().esDni)) {
    Range r = rangeOf(m.range());
    if (esDniOk(m.substring()) && s.around(keywords().gov, r, rule.keywordWindow)) {
      s.add(r, rule.label, rule.score);
    }
  }
}

void natIdRule(const Scan &s, const Rule &rule) {
  for (const auto &m : s.matches(candidates().natId)) {
    Range r = rangeOf(m.range());
    const std::string t = m.substring();
    const auto &validators = nationalIdValidators(digitValues(t).size());
    bool accepted =
        std::any_of(validators.begin(), validators.end(), [&](Validator v) { return v(t); });
    if (accepted && s.around(keywords().natId, r, rule.keywordWindow)) {
      s.add(r, rule.label, rule.score);
    }
  }
}

void itCfRule(const Scan &s, const Rule &rule) {
  for (const auto &m : s.matches(candidates().itCf)) {
    if (itCfOk(m.substring())) {
      s.add(rangeOf(m.range()), rule.label, rule.score);
    }
  }
}

void fiHetuRule(const Scan &s, const Rule &rule) {
  for (const auto &m : s.matches(candidates().fiHetu)) {
    if (fiHetuOk(m.substring())) {
      s.add(rangeOf(m.range()), rule.label, rule.score);
    }
  }
}

void dkCprRule(const Scan &s, const Rule &rule) {
  for (const auto &m : s.matches(candidates().dkCpr)) {
    Range r = rangeOf(m.range());
    auto d = digitValues(m.substring());
    if (d.size() < 4) {
      continue;
    }
    int day = 10 * d[0] + d[1];
    int month = 10 * d[2] + d[3];
    if (day >= 1 && day <= 31 && month >= 1 && month <= 12 &&
        s.before(keywords().dkCpr, r, rule.keywordWindow)) {
      s.add(r, rule.label, rule.score);
    }
  }
}

void vatRule(const Scan &s, const Rule &rule) {
  for (const auto &m : s.matches(candidates().vat)) {
    Range r = rangeOf(m.range());
    const std::string country = m[1].substring.value_or("");
    std::string number = stripSpaces(m[2].substring.value_or(""));
    for (char &c : number) {
      if (c >= 'a' && c <= 'z') {
        c = static_cast<char>(c - 'a' + 'A');
      }
    }
    auto check = vat(country);
    if (!check || !(*check)(number)) {
      continue;
    }
    if (vatCountriesCheckedForFormOnly().count(country) != 0 &&
        !s.around(keywords().vat, r, rule.keywordWindow)) {
      continue;
    }
    s.add(r, rule.label, rule.score);
  }
}

void imeiRule(const Scan &s, const Rule &rule) {
  for (const auto &m : s.matches(candidates().imei)) {
    Range r = rangeOf(m.range());
    auto d = digitValues(m.substring());
    if (d.size() == 15 && passesLuhn(d) && s.around(keywords().imei, r, rule.keywordWindow)) {
      s.add(r, rule.label, rule.score);
    }
  }
}

void ssnRule(const Scan &s, const Rule &rule) {
  for (const auto &m : s.matches(candidates().ssn)) {
    Range r = rangeOf(m.range());
    if (validUsSsn(m.substring()) || s.around(keywords().ssn, r, rule.keywordWindow)) {
      s.add(r, rule.label, rule.score);
    }
  }
}

void sePnRule(const Scan &s, const Rule &rule) {
  for (const auto &m : s.matches(candidates().sePn)) {
    Range r = rangeOf(m.range());
    if (validSePn(m.substring()) || s.before(keywords().sePn, r, rule.keywordWindow)) {
      s.add(r, rule.label, rule.score);
    }
  }
}

void passportRule(const Scan &s, const Rule &rule) {
  for (const auto &m : s.matches(candidates().passportVal)) {
    Range r = rangeOf(m.range());
    if (hasASCIIDigit(m.substring()) && s.before(keywords().passport, r, rule.keywordWindow)) {
      s.add(r, rule.label, rule.score);
    }
  }
}

void drivingLicenceRule(const Scan &s, const Rule &rule) {
  for (const auto &m : s.matches(candidates().dlKw)) {
    auto value = keywordValue(s, candidates().dlValue, static_cast<int>(m.range().end));
    if (value && alphanumericCount(value->second) > 4) {
      s.add(value->first, rule.label, rule.score);
    }
  }
}

void polishLicenceRule(const Scan &s, const Rule &rule) {
  for (const auto &m : s.matches(candidates().plDl)) {
    s.add(rangeOf(m.range()), rule.label, rule.score);
  }
}

void identityDocumentRule(const Scan &s, const Rule &rule) {
  for (const auto &m : s.matches(candidates().docIdKw)) {
    auto value = keywordValue(s, candidates().docValue, static_cast<int>(m.range().end));
    if (!value || !hasASCIIDigit(value->second) || alphanumericCount(value->second) <= 5) {
      continue;
    }
    const bool passport =
        candidates().passportKw.firstMatch(m[1].substring.value_or("")).has_value();
    s.add(value->first, passport ? Label::passport : rule.label, rule.score);
  }
}

void ppsRule(const Scan &s, const Rule &rule) {
  for (const auto &m : s.matches(candidates().pps)) {
    Range r = rangeOf(m.range());
    if (iePpsOk(m.substring()) || s.around(keywords().pps, r, rule.keywordWindow)) {
      s.add(r, rule.label, rule.score);
    }
  }
}

void socialSecurityNumberRule(const Scan &s, const Rule &rule) {
  for (const auto &m : s.matches(candidates().contextDigit)) {
    Range r = rangeOf(m.range());
    int digits = digitCount(m.substring());
    if (digits >= 7 && digits <= 12 && s.before(keywords().ssn, r, rule.keywordWindow) &&
        !s.before(keywords().tax, r, rule.keywordWindow)) {
      s.add(r, rule.label, rule.score);
    }
  }
}

void routingRule(const Scan &s, const Rule &rule) {
  for (const auto &m : s.matches(candidates().routing)) {
    Range r = rangeOf(m.range());
    if (abaRoutingOk(m.substring()) && s.around(keywords().routing, r, rule.keywordWindow)) {
      s.add(r, rule.label, rule.score);
    }
  }
}

void intlPhoneRule(const Scan &s, const Rule &rule) {
  for (const auto &m : s.matches(candidates().intlPhone)) {
    int digits = digitCount(m.substring());
    if (digits >= 8 && digits <= 15) {
      s.add(rangeOf(m.range()), rule.label, rule.score);
    }
  }
}

void genericPhoneRule(const Scan &s, const Rule &rule) {
  for (const auto &m : s.matches(candidates().genericPhone)) {
    Range r = rangeOf(m.range());
    if (!s.before(keywords().phone, r, rule.keywordWindow)) {
      continue;
    }
    const std::string t = m.substring();
    int digits = digitCount(t);
    bool separated = t.find_first_of(" .-") != std::string::npos;
    if ((digits >= 9 && digits <= 15) || ((digits == 7 || digits == 8) && separated)) {
      s.add(r, rule.label, rule.score);
    }
  }
}

// The detectors in their order; the merge sorts stably, so the order decides equal spans.
constexpr Rule kRules[] = {
    {Label::email, 1.0, 0, emailRule},
    {Label::url, 1.0, 0, urlRule},
    {Label::ipAddress, 1.0, 40, ipv4Rule},
    {Label::ipAddress, 1.0, 40, ipv6Rule},
    {Label::ipAddress, 1.0, 0, macRule},
    {Label::creditCard, 1.0, 56, cardRule},
    {Label::bankAccount, 1.0, 0, ibanRule},
    {Label::bankAccount, 1.0, 64, bicRule},
    {Label::governmentID, 1.0, 56, esDniRule},
    {Label::governmentID, 0.92, 64, natIdRule},
    {Label::governmentID, 0.95, 0, itCfRule},
    {Label::governmentID, 0.95, 0, fiHetuRule},
    {Label::governmentID, 0.85, 40, dkCprRule},
    {Label::taxID, 0.95, 40, vatRule},
    {Label::imei, 0.9, 32, imeiRule},
    {Label::ssn, 1.0, 48, ssnRule},
    {Label::governmentID, 1.0, 40, sePnRule},
    {Label::passport, 1.0, 32, passportRule},
    {Label::driversLicense, 0.9, 0, drivingLicenceRule},
    {Label::driversLicense, 0.9, 0, polishLicenceRule},
    // A passport keyword turns the value into a passport number.
    {Label::governmentID, 0.9, 0, identityDocumentRule},
    {Label::governmentID, 1.0, 32, ppsRule},
    {Label::ssn, 0.9, 56, socialSecurityNumberRule},
    {Label::routingNumber, 1.0, 48, routingRule},
    {Label::phone, 0.92, 0, intlPhoneRule},
    {Label::phone, 0.88, 56, genericPhoneRule},
};
static_assert(std::size(kRules) == 26, "26 rule detectors");

// The labels the detectors are authoritative for; "PHONE" is found but left to the classifier.
constexpr Label kOwnedLabels[] = {
    Label::email,        Label::url,         Label::ipAddress,      Label::creditCard,
    Label::ssn,          Label::bankAccount, Label::routingNumber,  Label::taxID,
    Label::governmentID, Label::passport,    Label::driversLicense, Label::imei};

} // namespace

const LabelSet &owned() {
  static const LabelSet labels = [] {
    LabelSet set;
    for (Label label : kOwnedLabels) {
      set.insert(std::string(rawValue(label)));
    }
    return set;
  }();
  return labels;
}

std::vector<Span> merge(std::vector<Span> spans) {
  std::stable_sort(spans.begin(), spans.end(), [](const Span &a, const Span &b) {
    if (a.start != b.start)
      return a.start < b.start;
    if (a.end - a.start != b.end - b.start)
      return a.end - a.start > b.end - b.start;
    return a.label < b.label;
  });
  std::vector<Span> kept;
  for (auto &x : spans) {
    if (!kept.empty() && x.start < kept.back().end) {
      Span &last = kept.back();
      const int lastLength = last.end - last.start;
      const int length = x.end - x.start;
      // Whichever wins, the kept span covers both, so the loser's outside text stays redacted.
      const int unionStart = std::min(last.start, x.start);
      const int unionEnd = std::max(last.end, x.end);
      if (length > lastLength || (length == lastLength && x.score > last.score)) {
        last = std::move(x);
      }
      last.start = unionStart;
      last.end = unionEnd;
    } else {
      kept.push_back(std::move(x));
    }
  }
  return kept;
}

std::vector<Span> detect(std::string_view input, const std::optional<LabelSet> &enabled) {
  const LabelSet &filter = enabled ? *enabled : owned();
  if (filter.empty()) {
    return {};
  }
  const UTF16Text text(input);
  std::vector<Span> found;
  const Scan scan{text, found};
  for (const Rule &rule : kRules) {
    rule.find(scan, rule);
  }
  std::vector<Span> result;
  for (auto &span : merge(std::move(found))) {
    if (filter.count(span.label) != 0) {
      result.push_back(std::move(span));
    }
  }
  return result;
}

} // namespace vkl::Deterministic
