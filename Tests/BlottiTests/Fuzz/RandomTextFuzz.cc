// Any text, valid UTF-8 or not, runs through the rule detectors and every span pass without a
// fault; spans stay inside the text with start < end, and masking keeps the UTF-16 length.
#include "FuzzDriver.hpp"

#include "Blotti/Chunking.hpp"
#include "Blotti/Deterministic.hpp"
#include "Blotti/Pipeline.hpp"

#include <cstdlib>
#include <string>

std::vector<std::vector<std::uint8_t>> fuzzSeeds() {
  // Besides text for the detectors, the seeds hold multi-byte characters and a stray 0xFF byte,
  // which is not valid in UTF-8, so the decoding of broken input is reached even before any
  // mutation.
  const std::string texts[] = {
      "Call +49 30 1234 5678 or mail jane.doe@example.com. Card number: 4111 1111 1111 1111.",
      "IBAN DE89 3704 0044 0532 0130 00, SWIFT/BIC: DEUTDEFF, SSN 123-45-6789, server 10.0.0.1",
      "Ludwig van Beethoven lives at 1600 Pennsylvania Avenue, Washington, DC 20500, Apt 4B.",
      "Driving licence no. AB 123456 The car. Passport: X1234567. PESEL 44051401359.",
      "\xEF\xBC\x94\xEF\xBC\x91\xEF\xBC\x91\xEF\xBC\x91 \xF0\x9F\x98\x80 Dr. Smith\n\xFF",
      "12345678901234567890123456789012345678901234567890 (555) 555-5555 phone"};
  std::vector<std::vector<std::uint8_t>> seeds;
  for (const auto &t : texts)
    seeds.emplace_back(t.begin(), t.end());
  return seeds;
}

namespace {

// Aborts on an empty, reversed or out-of-range span; n is the text length in UTF-16 units, not
// bytes.
void check(const std::vector<vkl::Span> &spans, int n) {
  for (const auto &s : spans) {
    if (s.start >= s.end || s.start < 0 || s.end > n)
      std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  const vkl::UTF16Text t(text);
  const int n = t.count();
  auto enabled = vkl::Deterministic::owned();
  enabled.insert("PHONE");
  const auto rules = vkl::Deterministic::detect(text, enabled);
  check(rules, n);

  const std::string masked = vkl::Pipeline::maskText(t.text, rules);
  // Spans found in the masked text are later used as offsets into the original, so both must have
  // the same number of units.
  if (vkl::UTF16Text(masked).count() != n)
    std::abort();
  std::string read = masked;
  if (vkl::Pipeline::isShouting(masked)) {
    auto title = vkl::Pipeline::titleCase(masked);
    // The title-cased text is read only when it exists and keeps the length; otherwise the masked
    // text stays in use and offsets still fit.
    if (title && vkl::UTF16Text(*title).count() == n)
      read = *title;
  }
  const vkl::UTF16Text m(read);

  // Stand-in model spans: one per sentence chunk word, alternating name labels.
  std::vector<std::pair<vkl::Span, double>> scored;
  int k = 0;
  for (const auto &r : vkl::Chunks::ranges(m, {150, 1})) {
    if (r.lower < 0 || r.upper > n || r.lower >= r.upper)
      std::abort();
    const int end = std::min(r.upper, r.lower + 6);
    // Scores run from 0.3 to 0.9 as k % 7 goes from 0 to 6, so they fall on both sides of the 0.6
    // threshold passed to hysteresis.
    scored.push_back({{r.lower, end, k % 2 ? "SURNAME" : "GIVEN_NAME", 1.0}, 0.3 + 0.1 * (k % 7)});
    ++k;
  }
  using namespace vkl::Pipeline;
  // Each pass works on the spans the one before returned. The second mergePriority comes after the
  // passes that can widen spans, so overlaps they cause are settled before resolve.
  auto spans = hysteresis(m, scored, 0.6);
  spans = mergePriority(spans);
  spans = snapSpans(m, spans);
  spans = bridgeNameGaps(m, spans);
  spans = extendParticleNames(m, spans);
  spans = attachBuildingNumbers(m, spans);
  spans = redactUsStreet(m, spans);
  spans = attachStateCodes(m, spans);
  spans = redactSecondaryAddress(m, spans);
  spans = mergePriority(spans);
  check(spans, n);
  // These steps read the original text, because the characters under the rule spans are blanked in
  // the masked one.
  auto final = cleanSpans(t.text, relabelByContext(t.text, resolve(rules, spans)));
  check(final, n);
  return 0;
}
