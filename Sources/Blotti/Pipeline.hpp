#pragma once

#include "Blotti/Span.hpp"
#include "Blotti/UTF16Text.hpp"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The span passes between the detectors and the placeholders. Every function is pure: it takes
// its lists by value, returns a new list, never throws, and may run on any thread. Offsets are
// UTF-16 units; "characters" are extended grapheme clusters.
namespace vkl::Pipeline {

// A set of characters (each one grapheme cluster, as UTF-16).
using CharacterSet = std::set<std::u16string, std::less<>>;

// `s` without the characters of `set` at its front and back.
std::string trim(std::string_view s, const CharacterSet &set);

// The text with every unit inside a span replaced by a space, line feeds kept; the UTF-16 length
// never changes.
std::string maskText(std::string_view text, const std::vector<Span> &spans);
UTF16Text maskText(const UTF16Text &text, const std::vector<Span> &spans);

// True when the text has two letters or more and all its letters are upper-case.
bool isShouting(std::string_view text);
bool isShouting(std::u16string_view units);

// Every word's first letter upper-cased and its other letters lower-cased; nothing when a
// letter's case mapping is not exactly one character.
std::optional<std::string> titleCase(std::string_view text);

// Sorted longest-first, then swept against the last kept span: a span of the same label that
// touches or overlaps it extends it; an overlapping span of another label is absorbed into it
// (the kept span covers both, keeping its label and score).
std::vector<Span> mergeSameLabel(std::vector<Span> spans);

// As `mergeSameLabel`, but overlapping spans of different labels contest: the higher priority
// (rule-owned labels first), then the longer, wins; the winner's label and score cover the union.
std::vector<Span> mergePriority(std::vector<Span> spans);

// Reconciles rule spans with model spans: a model span removes the rule spans of its own label
// that it overlaps and takes their place, unless a rule span of another label overlaps it, which
// then wins. The winner covers the losers' ranges too. Output order, no two spans overlapping.
std::vector<Span> resolve(const std::vector<Span> &ruleSpans, const std::vector<Span> &modelSpans);

// "PHONE" after an account keyword becomes "BANK_ACCOUNT"; "GOVERNMENT_ID" after a driving-
// licence keyword becomes "DRIVERS_LICENSE" (left context of 28 units).
std::vector<Span> relabelByContext(std::string_view text, std::vector<Span> spans);
std::vector<Span> relabelByContext(const UTF16Text &text, std::vector<Span> spans);

// Trims punctuation and white space at the spans' edges, strips leading titles from names and
// drops spans that end up empty.
std::vector<Span> cleanSpans(std::string_view text, std::vector<Span> spans);
std::vector<Span> cleanSpans(const UTF16Text &text, std::vector<Span> spans);

// --- model spans and names ---

// Decodes BIOES tags (one per token, with its UTF-16 range) into spans of score 1.0. Tokens that
// cover no text are skipped; only as many tokens as both lists hold are read.
std::vector<Span> bioesToSpans(const std::vector<std::string> &tags,
                               const std::vector<std::pair<int, int>> &offsets);

// Keeps spans of at least `minScore`, and promotes weaker name spans that stand next to a kept
// name span.
std::vector<Span> hysteresis(const UTF16Text &text,
                             const std::vector<std::pair<Span, double>> &scored, double minScore);

// Widens every span to whole words, then `mergeSameLabel`.
std::vector<Span> snapSpans(const UTF16Text &text, std::vector<Span> spans);

// False when a text of three words or more is all capitals or capitalises every word.
bool casingIsInformative(std::string_view text);
bool casingIsInformative(std::u16string_view units);

// Joins two name spans separated by a name-like gap (initials, particles).
std::vector<Span> bridgeNameGaps(const UTF16Text &text, std::vector<Span> spans);

// Extends name spans over following particles ("van", "de la") and the capitalised word after
// them.
std::vector<Span> extendParticleNames(const UTF16Text &text, std::vector<Span> spans);

// --- addresses ---

std::vector<Span> attachBuildingNumbers(const UTF16Text &text, std::vector<Span> spans);
std::vector<Span> redactUsStreet(const UTF16Text &text, std::vector<Span> spans);
std::vector<Span> attachStateCodes(const UTF16Text &text, std::vector<Span> spans);
std::vector<Span> redactSecondaryAddress(const UTF16Text &text, std::vector<Span> spans);

} // namespace vkl::Pipeline
