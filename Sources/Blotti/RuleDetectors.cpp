#include "Blotti/Deterministic.hpp"

#include "Blotti/Internal/Validators.hpp"
#include "Blotti/Label.hpp"
#include "Blotti/UTF16Text.hpp"
#include "Regex/Regex.hpp"

#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cctype>
#include <functional>

namespace vkl::Deterministic {
namespace {

// Ideographs, kana and Hangul are written without spaces between words, so a value glued to
// them still starts and ends where its own characters do: for the patterns' word boundaries
// and look-arounds these characters are not word characters.
const std::string kSpaceless = R"([\p{Han}\p{Hiragana}\p{Katakana}\p{Hangul}\u30FC])";
const std::string kWordCharacter = R"([\w--)" + kSpaceless + "]";
// Case-sensitive inside: the sets are closed under case already, and closing them again in a
// case-insensitive pattern costs ICU more than the rest of the pattern.
const std::string kWordBoundary = "(?-i:(?<!" + kWordCharacter + ")(?=" + kWordCharacter +
                                  ")|(?<=" + kWordCharacter + ")(?!" + kWordCharacter + "))";

bool isSpacelessScalar(char32_t c) {
  UErrorCode status = U_ZERO_ERROR;
  switch (uscript_getScript(static_cast<UChar32>(c), &status)) {
  case USCRIPT_HAN:
  case USCRIPT_HIRAGANA:
  case USCRIPT_KATAKANA:
  case USCRIPT_HANGUL:
    return true;
  default:
    return c == U'\u30FC';
  }
}

// `pattern` with the spaceless scripts taken out of its word characters: every \b and \w, and
// every character class with \w or \p{L} in it.
std::string spacelessAware(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() * 2);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      const char escaped = pattern[++i];
      if (escaped == 'b') {
        out += kWordBoundary;
      } else if (escaped == 'w') {
        out += "(?-i:" + kWordCharacter + ")";
      } else {
        out += c;
        out += escaped;
      }
      continue;
    }
    if (c != '[') {
      out += c;
      continue;
    }
    std::size_t end = i + 1;
    for (int depth = 1; end < pattern.size() && depth > 0; ++end) {
      if (pattern[end] == '\\') {
        ++end;
      } else if (pattern[end] == '[') {
        ++depth;
      } else if (pattern[end] == ']') {
        --depth;
      }
    }
    const std::string_view set = pattern.substr(i, end - i);
    if (set.find("\\w") != std::string_view::npos || set.find("\\p{L}") != std::string_view::npos) {
      // Case-insensitive matching changes no such set, so each is compiled as it stands.
      out += "(?-i:[";
      out += set;
      out += "--" + kSpaceless + "])";
    } else {
      out += set;
    }
    i = end - 1;
  }
  return out;
}

Pattern detectorPattern(std::string_view pattern, bool ignoresCase = false) {
  return builtInPattern(spacelessAware(pattern), ignoresCase);
}

// The candidate patterns (ICU over UTF-16), their word characters as `spacelessAware` reads them.
struct Candidates {
  // The domain takes letters of any script, as internationalised domain names do. A local part
  // or a domain label is written either in ideographs, kana and Hangul or without them, so
  // that the words glued before an address ("メールjane@…") stay outside it.
  // The local part takes "_" like the look-behind does: without it "jane_doe@x.org" matched
  // nowhere, since the look-behind also refuses a start right after the "_".
  Pattern email = detectorPattern(
      R"RX((?<![A-Za-z0-9.!#$%&'*+/=?^_`{|}~-])((?:[\p{L}\p{N}.!#$%&'*+/=?^_`{|}~-]{1,64}|[\p{Han}\p{Hiragana}\p{Katakana}\p{Hangul}\u30FC\p{N}.!#$%&'*+/=?^_`{|}~-]{1,64})@(?:(?:[\p{L}\p{M}\p{Nd}](?:[\p{L}\p{M}\p{Nd}-]{0,61}[\p{L}\p{M}\p{Nd}])?|[\p{Han}\p{Hiragana}\p{Katakana}\p{Hangul}\u30FC\p{Nd}](?:[\p{Han}\p{Hiragana}\p{Katakana}\p{Hangul}\u30FC\p{Nd}-]{0,61}[\p{Han}\p{Hiragana}\p{Katakana}\p{Hangul}\u30FC\p{Nd}])?)\.)+(?:[\p{L}\p{M}]{2,63}|[\p{Han}\p{Hiragana}\p{Katakana}\p{Hangul}\u30FC]{2,63}))(?![\p{L}\p{M}\p{Nd}-]))RX");
  // Where a web address starts; `urlRule` finds where it ends.
  Pattern url = detectorPattern(R"RX(\b(?:https?://|ftp://|www\.))RX", true);
  Pattern ipv4 = detectorPattern(R"RX((?<![\d.])(?:\d{1,3}\.){3}\d{1,3}(?!\d)(?!\.\d))RX");
  Pattern ipv6 =
      detectorPattern(R"RX((?<![\w:])(?:[0-9a-f]{0,4}:){2,7}[0-9a-f]{0,4}(?![\w:]))RX", true);
  Pattern mac =
      detectorPattern(R"RX((?<![0-9a-f])(?:[0-9a-f]{2}[:-]){5}[0-9a-f]{2}(?![0-9a-f]))RX", true);
  Pattern cc = detectorPattern(R"RX((?<!\d)(?:\d[ -]?){13,19}(?!\d))RX");
  Pattern iban = detectorPattern(R"RX(\b[A-Z]{2}\d{2}(?:[ ]?[A-Z0-9]){11,30}\b)RX", true);
  Pattern bic = detectorPattern(R"RX(\b[A-Z]{4}[A-Z]{2}[A-Z0-9]{2}(?:[A-Z0-9]{3})?\b)RX");
  Pattern esDni =
      detectorPattern(R"RX((?<![A-Z0-9])(?:\d{8}|[XYZ]\d{7})[A-Z](?![A-Z0-9]))RX", true);
  Pattern natId = detectorPattern(R"RX((?<![A-Za-z0-9])\d[\d .\-]{7,17}\d(?![A-Za-z0-9]))RX");
  Pattern itCf = detectorPattern(
      R"RX((?<![A-Za-z0-9])[A-Z]{6}\d{2}[A-Z]\d{2}[A-Z]\d{3}[A-Z](?![A-Za-z0-9]))RX", true);
  Pattern fiHetu =
      detectorPattern(R"RX((?<![A-Za-z0-9])\d{6}[-+A-F]\d{3}[0-9A-Y](?![A-Za-z0-9]))RX");
  Pattern dkCpr = detectorPattern(R"RX((?<!\d)\d{6}[- ]?\d{4}(?!\d))RX");
  Pattern vat = detectorPattern(
      R"RX((?<![A-Za-z0-9])(AT|BE|BG|CY|CZ|DE|DK|EE|EL|GR|ES|FI|FR|HR|HU|IE|IT|LT|LU|LV|MT|NL|PL|PT|RO|SE|SI|SK)\s?([0-9A-Za-z]{5,14})(?![A-Za-z0-9]))RX");
  Pattern imei = detectorPattern(R"RX((?<!\d)\d{15}(?!\d))RX");
  Pattern ssn = detectorPattern(R"RX((?<!\d)(\d{3})[- ](\d{2})[- ](\d{4})(?!\d))RX");
  Pattern sePn = detectorPattern(R"RX((?<!\d)((?:\d{2})?\d{6})[-+](\d{4})(?!\d))RX");
  Pattern passportVal = detectorPattern(R"RX((?<![A-Za-z0-9])[A-Z0-9]{6,9}(?![A-Za-z0-9]))RX");
  Pattern dlKw = detectorPattern(
      R"RX((?<![\p{L}\p{N}])(driving licen[cs]e|driver'?s? licen[cs]e|licence number|permis de conduire|permis de conduite|f[uü]hrerschein|fahrerlaubnis(?:nummer)?|patente(?: di guida)?|numero patente|prawo jazdy|rijbewijs(?:nummer)?|(?:carn[eé]|permiso) de conducir|carta de condu[cç][aã]o|k[oö]rkort(?:snummer)?|k[oø]rekort|ajokortti|vezet[oő]i enged[eé]ly|[rř]idi[cč]sk[\p{L}]* pr[uů]kaz[\p{L}]*|vodi[cč]sk[\p{L}]* preukaz[\p{L}]*|permis de conducere|voza[cč]k[au] dozvol[ae]|vozni[sš]ko dovoljenje|vairuotojo pa[zž]ym[eė]jimas|vad[iī]t[aā]ja apliec[iī]ba|juhiluba|licenzja tas-sewqan)(?:[\s.:\-]*(?:nr|no|nummer|number|num[eé]ro|n[°º])\.?)?)RX",
      true);
  Pattern dlValue =
      detectorPattern(R"RX(^[^A-Z0-9\n]{0,14}?([A-Z0-9](?:[A-Z0-9]|[ .\-/](?=[A-Z0-9])){4,24}))RX");
  Pattern plDl = detectorPattern(R"RX((?<![0-9/])\d{5}/\d{2}/\d{4,7}(?![0-9/]))RX");
  Pattern docIdKw = detectorPattern(
      R"RX(\b(passport|passeport|reisepass|pasaporte|passaporto|paspoort|national id|identity card|id card|identity number|identification number|id number|id no|personalausweis|ausweisnummer|ausweis|carte d.identit[eé]|documento de identidad|documento di identit[aà]|carta d.identit[aà]|identiteitskaart|n[uú]mero de identificaci[oó]n|de identifica[cç][aã]o|c[eé]dula))RX",
      true);
  Pattern docValue =
      detectorPattern(R"RX(^[^A-Z0-9\n]{0,18}?([A-Z0-9](?:[A-Z0-9]|[ .\-/](?=[A-Z0-9])){4,44}))RX");
  Pattern passportKw =
      detectorPattern(R"RX(^(passport|passeport|reisepass|pasaporte|passaporto|paspoort))RX", true);
  Pattern pps = detectorPattern(R"RX((?<![A-Za-z0-9])\d{7}[A-Za-z]{1,2}(?![A-Za-z0-9]))RX");
  Pattern contextDigit = detectorPattern(R"RX((?<![A-Za-z0-9])\d{7,12}(?![A-Za-z0-9]))RX");
  Pattern routing = detectorPattern(R"RX((?<!\d)\d{9}(?!\d))RX");
  Pattern intlPhone =
      detectorPattern(R"RX((?<!\w)\+\d{1,3}[ .-]?(?:\(?\d{1,5}\)?[ .-]?){1,5}\d{2,5}(?!\w))RX");
  Pattern genericPhone = detectorPattern(
      R"RX((?<!\w)(?:\+?\d{1,3}[ .-]?)?(?:\(?\d{2,5}\)?[ .-]?){2,5}\d{2,5}(?!\w))RX");
};

// The keyword (context) patterns, all case-insensitive.
struct Keywords {
  Pattern ip = detectorPattern(
      R"RX(\b(?:ip|ipv4|ipv6|address|addr|host|server|node|endpoint|cidr)\b|地址)RX", true);
  Pattern credit = detectorPattern(
      R"RX(\b(?:credit\s*card|debit\s*card|payment\s*card|bank\s*card|card\s*(?:number|no|num|info|ending|on file)|card\s*(?:charged|debited)|charged?\s*(?:my\s*|the\s*)?card|\bcard\b|visa|mastercard|master\s*card|maestro|amex|american\s*express|discover|diners|tarjeta|carte bancaire|kreditkarte|carta di credito|cartão)\b|信用卡|银行卡|カード|카드)RX",
      true);
  Pattern bicBefore = detectorPattern(
      R"RX((?:swift\s*[-/]?\s*bic|swift\s+code|bic(?:\s+code)?)\s*[:#=(\[]?\s*$)RX", true);
  Pattern gov = detectorPattern(
      R"RX(\b(?:national id|identity card|id card|government id|nric|fin|dni|nie|cpf|cnpj|passport)\b|身份证|주민등록)RX",
      true);
  Pattern natId = detectorPattern(
      R"RX((?<![\p{L}\p{N}])(?:id|ident\w*|national|personal (?:id|number|code)|pesel|bsn|burgerservice\w*|egn|ЕГН|cnp|oib|amka|ΑΜΚΑ|isikukood|henkilötunnus|hetu|codice fiscale|rodné|personnummer|personas kods|asmens kodas|emšo|emso|matricule|rijksregister\w*|steuer\w*|dni|nie|nif|nir|insee|sécu\w*|sécurité sociale|secu\w*|rodn[eé]|ad[oó]azonos[ií]t[oó]|ad[oó]sz[aá]m|cpr|nip|partita iva|p\.?\s?iva|iva|vat|svnr|sozialversicherung\w*|pps\w*|tax|fiscal\w*|social|seguridad)(?![\p{L}\p{N}]))RX",
      true);
  Pattern dkCpr = detectorPattern(R"RX(\bcpr\b)RX", true);
  Pattern vat = detectorPattern(
      R"RX((?<![\p{L}\p{N}])(?:vat|ust[- ]?id\w*|umsatzsteuer|tva|iva|partita iva|btw|moms|alv|dph|di[cč]|pvn|pvm|dds|nip|nif|cif|[aá]fa|arvonlis\w*|fiscal\w*|tax)(?![\p{L}\p{N}])|ΑΦΜ|ФДС)RX",
      true);
  Pattern imei = detectorPattern(R"RX(\bimei\b)RX", true);
  Pattern ssn = detectorPattern(
      R"RX(\b(?:ssn|social security|social insurance|social number|sin|seguridad social)\b|社保|社会保障|사회보장)RX",
      true);
  Pattern sePn =
      detectorPattern(R"RX(\b(?:personnummer|person\s*number|födelsenummer|personnr)\b)RX", true);
  Pattern passport = detectorPattern(
      R"RX(\b(?:passport|passeport|reisepass|pasaporte|passaporto|paspoort)\b)RX", true);
  Pattern pps = detectorPattern(R"RX(\b(?:pps|ppsn|personal\s*public\s*service)\b)RX", true);
  Pattern tax = detectorPattern(
      R"RX(\b(?:tax|taxnum|tax number|tax identification|tin|vat|npwp)\b|税号|税|세금)RX", true);
  Pattern routing = detectorPattern(R"RX(\b(?:routing|aba|bank|wire|ach)\b)RX", true);
  Pattern phone = detectorPattern(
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

// The per-call view the detectors share. Every pattern searches the text's units where they
// are: nothing is converted again per pattern or per window.
struct Scan {
  const UTF16Text &text;
  std::vector<Span> &out;

  std::u16string_view window(int lo, int hi) const {
    lo = std::clamp(lo, 0, text.count());
    hi = std::clamp(hi, lo, text.count());
    return std::u16string_view(text.units).substr(lo, hi - lo);
  }
  bool before(const Pattern &keyword, Range r, int n) const {
    return keyword.firstUTF16Match(window(r.start - n, r.start)).has_value();
  }
  bool around(const Pattern &keyword, Range r, int n) const {
    return keyword.firstUTF16Match(window(r.start - n, r.end + n)).has_value();
  }
  void add(Range r, Label label, double score) const {
    if (r.start < r.end) {
      out.push_back({r.start, r.end, std::string(rawValue(label)), score});
    }
  }
  std::vector<UTF16Match> matches(const Pattern &p) const {
    return p.utf16Matches(std::u16string_view(text.units));
  }
  // Whether the unit at `offset` carries a word on: a word character of a script written
  // with spaces.
  bool continuesWord(int offset) const {
    auto c = text.scalar(offset);
    return c && isWordScalar(*c) && !isSpacelessScalar(*c);
  }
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
  auto m = value.firstUTF16Match(scan.window(k, k + kKeywordValueWindowUnits));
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
std::optional<std::u16string_view> ibanTrim(std::u16string_view candidate) {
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
        return candidate.substr(0, i + 1);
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

// What a detector's check says of one candidate.
struct Verdict {
  enum class Kind {
    accepted, // `range` is a value
    refused,  // not a value, but a shorter candidate at the same start may be
    noValueAtThisStart,
  };
  Kind kind;
  Range range{};
};
Verdict accepted(Range r) { return {Verdict::Kind::accepted, r}; }
constexpr Verdict kRefused{Verdict::Kind::refused};
constexpr Verdict kNoValueAtThisStart{Verdict::Kind::noValueAtThisStart};

// Every value `check` accepts among the candidates of `pattern`. A refused candidate hides no
// value: the shorter candidates at its start are tried, then the later starts inside it, so
// "DE89 … 00 or GB82 …" yields both numbers even when one match runs across the two. After a
// value the search goes on at its end.
template <typename Check>
void eachValue(const Scan &s, const Rule &rule, const Pattern &pattern, Check check) {
  UTF16Search search(pattern, s.text.units);
  std::size_t from = 0;
  while (auto match = search.next(from)) {
    const std::size_t start = match->range().start;
    Verdict verdict = check(*match);
    while (verdict.kind == Verdict::Kind::refused) {
      const std::size_t end = match->range().end;
      if (end <= start + 1) {
        break;
      }
      match = search.startingAt(start, end - 1);
      if (!match) {
        break;
      }
      verdict = check(*match);
    }
    from = start + 1;
    if (verdict.kind == Verdict::Kind::accepted && verdict.range.start < verdict.range.end) {
      s.add(verdict.range, rule.label, rule.score);
      from = std::max(from, static_cast<std::size_t>(verdict.range.end));
    }
  }
}

// Accepted when the keyword stands within the rule's window of `r`; otherwise no shorter
// candidate at the same start can have one either.
Verdict withKeyword(bool found, Range r) { return found ? accepted(r) : kNoValueAtThisStart; }

void emailRule(const Scan &s, const Rule &rule) {
  for (const auto &m : s.matches(candidates().email)) {
    if (auto r = capture(m, 1)) {
      s.add(*r, rule.label, rule.score);
    }
  }
}

// A web address takes at least this many scalars after its scheme or "www.".
constexpr int kShortestAddressBody = 3;

// Whether a scalar ends a web address: white space, brackets, quotes, and the punctuation of
// ideographic text (CJK symbols and punctuation, fullwidth and halfwidth forms).
bool endsAddress(char32_t c) {
  constexpr std::u32string_view kStops = U"<>()[]{}\"'";
  return isWhiteSpaceScalar(c) || kStops.find(c) != std::u32string_view::npos ||
         (c >= 0x3000 && c <= 0x303F) || (c >= 0xFF01 && c <= 0xFF0F) ||
         (c >= 0xFF1A && c <= 0xFF20) || (c >= 0xFF3B && c <= 0xFF40) ||
         (c >= 0xFF5B && c <= 0xFF65);
}

bool isLetterMarkOrNumber(char32_t c) {
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

// The places inside web addresses that `urlRule` asks for, each found by a forward scan that
// remembers its answer: the addresses of one text ask in increasing order, so every unit is
// scanned a bounded number of times however many schemes stand in one run of characters.
class AddressScan {
public:
  explicit AddressScan(const std::u16string &units) : units_(units) {}

  // The first unit at or after `from` that ends an address, or the text's end.
  int runEnd(int from) {
    return runEnd_.find(from, [](char32_t, char32_t c) { return endsAddress(c); });
  }
  // The first ideograph, kana or Hangul letter at or after `from`, or the text's end.
  int spaceless(int from) {
    return spaceless_.find(from, [](char32_t, char32_t c) { return isSpacelessScalar(c); });
  }
  // The first such letter at or after `from` that begins a part of an address (a host label, a
  // path segment, a query value): one that follows no letter, mark or number.
  int spacelessPart(int from) {
    return spacelessPart_.find(from, [](char32_t before, char32_t c) {
      return isSpacelessScalar(c) && !isLetterMarkOrNumber(before);
    });
  }
  // Whether units from ..< to hold at least `n` scalars.
  bool holdsScalars(int from, int to, int n) const {
    for (int i = from; i < to && n > 0; --n)
      U16_FWD_1(units_.data(), i, to);
    return n == 0;
  }

private:
  class Cursor {
  public:
    explicit Cursor(const std::u16string &units) : units_(units) {}
    template <typename Test> int find(int from, Test test) {
      if (from >= askedFrom_ && from <= found_)
        return found_;
      const auto length = static_cast<int>(units_.size());
      UChar32 before = 0;
      if (from > 0) {
        int back = from;
        U16_PREV(units_.data(), 0, back, before);
      }
      int i = from;
      while (i < length) {
        const int at = i;
        UChar32 c = 0;
        U16_NEXT(units_.data(), i, length, c);
        if (test(static_cast<char32_t>(before), static_cast<char32_t>(c))) {
          i = at;
          break;
        }
        before = c;
      }
      askedFrom_ = from;
      found_ = std::min(i, length);
      return found_;
    }

  private:
    const std::u16string &units_;
    int askedFrom_ = -1;
    int found_ = -1;
  };

  const std::u16string &units_;
  Cursor runEnd_{units_};
  Cursor spaceless_{units_};
  Cursor spacelessPart_{units_};
};

// A web address runs from its scheme to the end of its run of address characters, but stops at
// a change into ideographs, kana or Hangul ("example.com/aです" ends before the kana), unless one
// of its parts is written in those scripts ("例え.jp/パス"): such an address is taken to the end
// of its run, as where its words stop cannot be told.
void urlRule(const Scan &s, const Rule &rule) {
  const std::u16string &units = s.text.units;
  UTF16Search search(candidates().url, units);
  AddressScan scan(units);
  std::size_t from = 0;
  while (auto m = search.next(from)) {
    const auto start = static_cast<int>(m->range().start);
    const auto body = static_cast<int>(m->range().end);
    const int runEnd = scan.runEnd(body);
    const int end =
        scan.spacelessPart(body) < runEnd ? runEnd : std::min(runEnd, scan.spaceless(body));
    if (!scan.holdsScalars(body, end, kShortestAddressBody)) {
      from = static_cast<std::size_t>(start) + 1;
      continue;
    }
    if (start == 0 || units[start - 1] != u'@')
      s.add({start, end}, rule.label, rule.score);
    from = static_cast<std::size_t>(end);
  }
}

void ipv4Rule(const Scan &s, const Rule &rule) {
  eachValue(s, rule, candidates().ipv4, [&](const UTF16Match &m) {
    Range r = rangeOf(m.range());
    if (!isIp(m.substring())) {
      return kRefused;
    }
    return withKeyword(s.around(keywords().ip, r, rule.keywordWindow), r);
  });
}

void ipv6Rule(const Scan &s, const Rule &rule) {
  eachValue(s, rule, candidates().ipv6, [&](const UTF16Match &m) {
    Range r = rangeOf(m.range());
    const std::string t = m.substring();
    if (t == ":" || t == "::" || !isIp(t)) {
      return kRefused;
    }
    return withKeyword(s.around(keywords().ip, r, rule.keywordWindow), r);
  });
}

void macRule(const Scan &s, const Rule &rule) {
  for (const auto &m : s.matches(candidates().mac)) {
    s.add(rangeOf(m.range()), rule.label, rule.score);
  }
}

void cardRule(const Scan &s, const Rule &rule) {
  eachValue(s, rule, candidates().cc, [&](const UTF16Match &m) {
    Range r = trimCard(s.text, rangeOf(m.range()));
    if (r.start >= r.end) {
      return kRefused;
    }
    const std::string t = s.text.slice(r.start, r.end);
    auto digits = digitValues(t);
    if (!twoDifferentDigits(t) || digits.size() < 13 || digits.size() > 19 || !passesLuhn(digits)) {
      return kRefused;
    }
    return withKeyword(s.before(keywords().credit, r, rule.keywordWindow), r);
  });
}

void ibanRule(const Scan &s, const Rule &rule) {
  eachValue(s, rule, candidates().iban, [&](const UTF16Match &m) {
    Range whole = rangeOf(m.range());
    std::u16string_view matched(s.text.units.data() + whole.start, whole.end - whole.start);
    const std::u16string_view candidate = ibanTrim(matched).value_or(matched);
    Range r{whole.start, whole.start + static_cast<int>(candidate.size())};
    if (!s.continuesWord(r.end) && ibanOk(fromUTF16(candidate))) {
      return accepted(r);
    }
    return kRefused;
  });
}

void bicRule(const Scan &s, const Rule &rule) {
  eachValue(s, rule, candidates().bic, [&](const UTF16Match &m) {
    Range r = rangeOf(m.range());
    if (!bicOk(m.substring())) {
      return kRefused;
    }
    return withKeyword(s.before(keywords().bicBefore, r, rule.keywordWindow), r);
  });
}

void esDniRule(const Scan &s, const Rule &rule) {
  eachValue(s, rule, candidates().esDni, [&](const UTF16Match &m) {
    Range r = rangeOf(m.range());
    if (!esDniOk(m.substring())) {
      return kRefused;
    }
    return withKeyword(s.around(keywords().gov, r, rule.keywordWindow), r);
  });
}

void natIdRule(const Scan &s, const Rule &rule) {
  eachValue(s, rule, candidates().natId, [&](const UTF16Match &m) {
    Range r = rangeOf(m.range());
    const std::string t = m.substring();
    const auto &validators = nationalIdValidators(digitValues(t).size());
    if (std::none_of(validators.begin(), validators.end(), [&](Validator v) { return v(t); })) {
      return kRefused;
    }
    return withKeyword(s.around(keywords().natId, r, rule.keywordWindow), r);
  });
}

void itCfRule(const Scan &s, const Rule &rule) {
  eachValue(s, rule, candidates().itCf, [&](const UTF16Match &m) {
    return itCfOk(m.substring()) ? accepted(rangeOf(m.range())) : kRefused;
  });
}

void fiHetuRule(const Scan &s, const Rule &rule) {
  eachValue(s, rule, candidates().fiHetu, [&](const UTF16Match &m) {
    return fiHetuOk(m.substring()) ? accepted(rangeOf(m.range())) : kRefused;
  });
}

void dkCprRule(const Scan &s, const Rule &rule) {
  eachValue(s, rule, candidates().dkCpr, [&](const UTF16Match &m) {
    Range r = rangeOf(m.range());
    auto d = digitValues(m.substring());
    if (d.size() < 4) {
      return kRefused;
    }
    int day = 10 * d[0] + d[1];
    int month = 10 * d[2] + d[3];
    if (day < 1 || day > 31 || month < 1 || month > 12) {
      return kRefused;
    }
    return withKeyword(s.before(keywords().dkCpr, r, rule.keywordWindow), r);
  });
}

void vatRule(const Scan &s, const Rule &rule) {
  eachValue(s, rule, candidates().vat, [&](const UTF16Match &m) {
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
      return kRefused;
    }
    if (vatCountriesCheckedForFormOnly().count(country) != 0) {
      return withKeyword(s.around(keywords().vat, r, rule.keywordWindow), r);
    }
    return accepted(r);
  });
}

void imeiRule(const Scan &s, const Rule &rule) {
  eachValue(s, rule, candidates().imei, [&](const UTF16Match &m) {
    Range r = rangeOf(m.range());
    auto d = digitValues(m.substring());
    if (d.size() != 15 || !passesLuhn(d)) {
      return kRefused;
    }
    return withKeyword(s.around(keywords().imei, r, rule.keywordWindow), r);
  });
}

void ssnRule(const Scan &s, const Rule &rule) {
  eachValue(s, rule, candidates().ssn, [&](const UTF16Match &m) {
    Range r = rangeOf(m.range());
    if (validUsSsn(m.substring()) || s.around(keywords().ssn, r, rule.keywordWindow)) {
      return accepted(r);
    }
    return kRefused;
  });
}

void sePnRule(const Scan &s, const Rule &rule) {
  eachValue(s, rule, candidates().sePn, [&](const UTF16Match &m) {
    Range r = rangeOf(m.range());
    if (validSePn(m.substring()) || s.before(keywords().sePn, r, rule.keywordWindow)) {
      return accepted(r);
    }
    return kRefused;
  });
}

void passportRule(const Scan &s, const Rule &rule) {
  eachValue(s, rule, candidates().passportVal, [&](const UTF16Match &m) {
    Range r = rangeOf(m.range());
    if (!hasASCIIDigit(m.substring())) {
      return kRefused;
    }
    return withKeyword(s.before(keywords().passport, r, rule.keywordWindow), r);
  });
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
  eachValue(s, rule, candidates().pps, [&](const UTF16Match &m) {
    Range r = rangeOf(m.range());
    if (iePpsOk(m.substring()) || s.around(keywords().pps, r, rule.keywordWindow)) {
      return accepted(r);
    }
    return kRefused;
  });
}

void socialSecurityNumberRule(const Scan &s, const Rule &rule) {
  eachValue(s, rule, candidates().contextDigit, [&](const UTF16Match &m) {
    Range r = rangeOf(m.range());
    int digits = digitCount(m.substring());
    if (digits < 7 || digits > 12) {
      return kRefused;
    }
    return withKeyword(s.before(keywords().ssn, r, rule.keywordWindow) &&
                           !s.before(keywords().tax, r, rule.keywordWindow),
                       r);
  });
}

void routingRule(const Scan &s, const Rule &rule) {
  eachValue(s, rule, candidates().routing, [&](const UTF16Match &m) {
    Range r = rangeOf(m.range());
    if (!abaRoutingOk(m.substring())) {
      return kRefused;
    }
    return withKeyword(s.around(keywords().routing, r, rule.keywordWindow), r);
  });
}

void intlPhoneRule(const Scan &s, const Rule &rule) {
  eachValue(s, rule, candidates().intlPhone, [&](const UTF16Match &m) {
    int digits = digitCount(m.substring());
    return digits >= 8 && digits <= 15 ? accepted(rangeOf(m.range())) : kRefused;
  });
}

void genericPhoneRule(const Scan &s, const Rule &rule) {
  eachValue(s, rule, candidates().genericPhone, [&](const UTF16Match &m) {
    Range r = rangeOf(m.range());
    if (!s.before(keywords().phone, r, rule.keywordWindow)) {
      return kNoValueAtThisStart;
    }
    const std::string t = m.substring();
    int digits = digitCount(t);
    bool separated = t.find_first_of(" .-") != std::string::npos;
    if ((digits >= 9 && digits <= 15) || ((digits == 7 || digits == 8) && separated)) {
      return accepted(r);
    }
    return kRefused;
  });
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
  return detect(UTF16Text(input), enabled);
}

std::vector<Span> detect(const UTF16Text &text, const std::optional<LabelSet> &enabled) {
  const LabelSet &filter = enabled ? *enabled : owned();
  if (filter.empty()) {
    return {};
  }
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
