/*
 * Keeps complete YAML flow files as text inside the program and hands out copies of them, either
 * the whole set or one picked by a loosely typed name. Nothing here parses or checks the YAML; a
 * text leaves exactly as it is stored. A lookup first turns the user's name into a key and then
 * scans the table for an equal name, while the listing copies the table from front to back. The
 * table is constant and is the only state the functions share, so they can be called in any order
 * and from several threads.
 */
#include "VelkorFlows/Templates.hpp"

#include "TextNormalization/TextNormalization.hpp"
#include "VelkorCLI/Terminal/TextLayout.hpp"

#include <array>

namespace vkl::flows {

namespace {

// One row of the table. Both members view string literals, which live as long as the program, so
// the table can be a compile-time constant that owns no memory. After adding or removing a row,
// change the count in the static_assert below the table too, or the build stops.
struct Stored {
  // Has to be lower case and free of ".yml", since a lookup compares it as it stands with a key in
  // that form; a row named "Studio-Sound" could not be found. Names also have to differ, as the
  // scan stops at the first match.
  std::string_view name;
  // Comes from a raw literal, so quotes need no escaping and the \n in a template setting stays a
  // backslash and an n, which a YAML reader turns into a line break inside double quotes.
  std::string_view yaml;
};

// Each text is the whole flow file, without a final newline. Every step type here runs on this
// platform, so no description says where a flow runs.
// clang-format off
constexpr Stored kTemplates[] = {
    {"filler-words", R"yaml(flow: 1
title: Filler words
description: This flow finds each uh, um, and hmm in a recording and lists them with their times.
summary: List the filler words in a recording.
steps:
  - type: audio
  - type: hesko
  - type: table
    uses:
      a: hesko.fillers)yaml"},
    {"find-receipts", R"yaml(flow: 1
title: Find receipts
description: This flow finds the receipts among your photos and copies them into a Receipts folder, for an expense report. Without --apply, the flow prints what it would copy and changes nothing.
summary: Copy the receipts out of a folder of photos.
steps:
  - type: photos
  - type: lumek
  - type: if
    uses:
      value: photos.photos
      test: lumek.type
    with:
      op: equals
      operand: receipt
  - type: copy
    uses:
      files: if.yes
    with:
      folder: Receipts)yaml"},
    {"meeting-notes", R"yaml(flow: 1
title: Meeting notes
description: This flow transcribes a meeting, names each speaker, replaces personal data with placeholders, and tags the main topic, then saves the notes beside the recording. To name the speakers, add --set dorvik.names="Anna,Ben".
summary: Write notes from a meeting recording, with personal data taken out.
steps:
  - type: audio
  - type: sayla
  - type: dorvik
  - type: blotti
    uses:
      text: dorvik.paragraphs
  - id: line
    type: template
    uses:
      a: dorvik.speaker
      b: blotti.text
    with:
      template: "{{a}}: {{b}}"
  - type: join
    with:
      separator: paragraph
  - type: tagora
  - id: notes
    type: template
    uses:
      a: join.text
      b: tagora.top
    with:
      template: "# Meeting notes\n\n{{date}}, about {{b}}\n\n{{a}}\n"
  - type: folder
    with:
      name: "{{name}}_notes")yaml"},
    {"photo-keepers", R"yaml(flow: 1
title: Photo keepers
description: This flow picks the photos worth keeping from a folder. The flow leaves out blurry shots, accidental ones, and ones with nothing special in them, keeps the best of each set of near-duplicates, and copies the keepers into a Keepers folder. Without --apply, the flow prints what it would copy and changes nothing.
summary: Copy the photos worth keeping into one folder.
steps:
  - type: photos
  - type: lumek
  - type: if
    uses:
      value: photos.photos
      test: lumek.reason
    with:
      op: equals
      operand: keeper
  - type: duplicates
    uses:
      photos: if.yes
  - type: copy
    uses:
      files: duplicates.keep
    with:
      folder: Keepers)yaml"},
    {"podcast-clips", R"yaml(flow: 1
title: Podcast clips
description: This flow cleans up the sound of a video podcast or a talk, transcribes it, and cuts the moments worth sharing into clips with the captions burned in, then saves the clips beside the recording. To change the look, add --set snippa.style=box or --set snippa.position=top.
summary: Cut captioned clips from a video podcast or a talk.
steps:
  - type: audio
  - type: sonvel
    with:
      loudness: podcast
  - type: sayla
  - type: snippa
    with:
      captions: burn
  - type: folder)yaml"},
    {"redact-a-document", R"yaml(flow: 1
title: Redact a document
description: This flow replaces the names, addresses, emails, phone numbers, and card numbers in a text with placeholders, and prints the result. Pass a text file, or pipe the text in.
summary: Take the personal data out of a text.
steps:
  - type: text
  - type: blotti
  - type: view)yaml"},
    {"studio-sound", R"yaml(flow: 1
title: Studio sound
description: This flow takes the noise and echo out of a recording and levels the voice for podcasts, then saves the result beside the recording. A video keeps its picture.
summary: Clean up a recording's sound.
steps:
  - type: audio
  - type: sonvel
    with:
      loudness: podcast
  - type: folder)yaml"},
    {"transcript-and-captions", R"yaml(flow: 1
title: Transcript and captions
description: This flow transcribes a recording and saves the transcript as text and the captions as SRT and WebVTT, beside the recording.
summary: Transcribe a recording into text, SRT, and WebVTT.
steps:
  - type: audio
  - type: sayla
  - type: captions
  - id: transcript
    type: folder
    uses:
      value: sayla.sentences
    with:
      name: "{{name}}"
  - id: srt
    type: folder
    uses:
      value: captions.srt
    with:
      name: "{{name}}"
  - id: vtt
    type: folder
    uses:
      value: captions.vtt
    with:
      name: "{{name}}")yaml"},
    {"who-said-what", R"yaml(flow: 1
title: Who said what
description: This flow transcribes a recording, tells the speakers apart, and saves a transcript with each speaker's name in front of what they said. To name the speakers, add --set dorvik.names="Anna,Ben".
summary: Transcribe a recording and name each speaker.
steps:
  - type: audio
  - type: sayla
  - type: dorvik
  - type: template
    uses:
      a: dorvik.text
    with:
      template: "# Who said what\n\n{{date}}\n\n{{a}}\n"
  - type: folder
    with:
      name: "{{name}}_speakers")yaml"},
};
// clang-format on
static_assert(std::size(kTemplates) == 9);

} // namespace

// Builds owning strings from the table's views, so a caller may change or keep its entries without
// affecting the table or another caller's list.
std::vector<Templates::Entry> Templates::all() {
  std::vector<Entry> entries;
  entries.reserve(std::size(kTemplates));
  for (const Stored &stored : kTemplates)
    entries.push_back(Entry{std::string(stored.name), std::string(stored.yaml)});
  return entries;
}

// Lowers the case before the search, so ".YML" is caught as well. "Meeting-Notes.YML" becomes
// "meeting-notes.yml", the suffix is found at position 13 and cut, and "meeting-notes" is left.
std::string Templates::key(std::string_view name) {
  static constexpr std::string_view kSuffix = ".yml";
  std::string key = lowercased(name);
  // Every occurrence goes, not only a final one: a.yml.yml is the template a.
  for (std::size_t at = key.find(kSuffix); at != std::string::npos; at = key.find(kSuffix, at))
    key.erase(at, kSuffix.size());
  return key;
}

// Only the user's name goes through `key`; the rows are compared as stored. An empty name, or
// ".yml" alone, gives an empty key, which equals no row, so the result is none and not an error.
std::optional<Templates::Entry> Templates::find(std::string_view name) {
  const std::string wanted = key(name);
  for (const Stored &stored : kTemplates)
    if (stored.name == wanted)
      return Entry{std::string(stored.name), std::string(stored.yaml)};
  return std::nullopt;
}

} // namespace vkl::flows
