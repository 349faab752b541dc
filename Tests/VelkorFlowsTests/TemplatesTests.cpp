/*
 * Holds the built-in flow templates to their promises: which ones there are, what their titles
 * say, how their steps are wired and which typed names find them. Each template is a YAML text,
 * and the tests pass it through FlowFile::read to look at the resulting Flow instead of searching
 * the text. The name list, the title table and the wire table are separate, so a new template
 * needs an entry in the first and, for its wires, rows in the last.
 */
#include "VelkorFlows/Templates.hpp"

#include "VelkorFlows/FlowFile.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

using namespace vkl::flows;

namespace {

TEST(TemplatesTests, NineTextsInAlphabeticalOrderEachAWholeFlowFile) {
  const std::vector<std::string> names = {
      "filler-words",  "find-receipts",           "meeting-notes",
      "photo-keepers", "podcast-clips",           "redact-a-document",
      "studio-sound",  "transcript-and-captions", "who-said-what"};
  const auto all = Templates::all();
  // The loop indexes both lists with one counter, so it may start only if they are equally long.
  ASSERT_EQ(all.size(), names.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].name);
    EXPECT_EQ(all[i].name, names[i]);
    // The format line has to be the very first bytes, with no comment or blank line before it.
    EXPECT_TRUE(all[i].yaml.starts_with("flow: 1\n"));
    // The texts end right after their last character, without a closing line feed.
    EXPECT_NE(all[i].yaml.back(), '\n');
    EXPECT_EQ(all[i].yaml.find("macOS"), std::string::npos);
  }
}

TEST(TemplatesTests, TitlesAndSummariesReadFromTheTexts) {
  struct Case {
    const char *name;
    const char *title;
    const char *summary;
    const char *firstStep;
  };
  // The last column is the type of the first step, not its id.
  const Case cases[] = {
      {"filler-words", "Filler words", "List the filler words in a recording.", "audio"},
      {"find-receipts", "Find receipts", "Copy the receipts out of a folder of photos.", "photos"},
      {"meeting-notes", "Meeting notes",
       "Write notes from a meeting recording, with personal data taken out.", "audio"},
      {"photo-keepers", "Photo keepers", "Copy the photos worth keeping into one folder.",
       "photos"},
      {"podcast-clips", "Podcast clips", "Cut captioned clips from a video podcast or a talk.",
       "audio"},
      {"redact-a-document", "Redact a document", "Take the personal data out of a text.", "text"},
      {"studio-sound", "Studio sound", "Clean up a recording's sound.", "audio"},
      {"transcript-and-captions", "Transcript and captions",
       "Transcribe a recording into text, SRT, and WebVTT.", "audio"},
      {"who-said-what", "Who said what", "Transcribe a recording and name each speaker.", "audio"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const auto entry = Templates::find(c.name);
    // An ASSERT leaves the whole test, so the cases after a name that isn't found don't run.
    ASSERT_TRUE(entry.has_value());
    const Flow flow = FlowFile::read(entry->yaml);
    EXPECT_EQ(flow.title, c.title);
    EXPECT_EQ(flow.summary, c.summary);
    // Calling front() on an empty vector is undefined, so this check has to come first.
    ASSERT_FALSE(flow.steps.empty());
    EXPECT_EQ(flow.steps.front().type, c.firstStep);
  }
}

// Every wire of every template, and whether implicit wiring made it. A template's wires are
// part of what it promises: a later change to a step's ports must not rewire one silently.
TEST(TemplatesTests, EachReadsWithoutProblemsAndWiresAsDocumented) {
  // The step column holds the step's id, which may differ from its type: "line", "notes" and "srt"
  // are ids that no type has. The source is written as step id, point, output port.
  struct Wired {
    const char *flow;
    const char *step;
    const char *input;
    const char *source;
    bool implied;
  };
  // An implied wire isn't bound to the first fitting step. In "podcast-clips" the "sonvel" step
  // takes audio.audio, but "sayla" and "snippa" after it take sonvel.audio, the cleaned-up link in
  // between. Naming a source in the text gives false in the last column, as for the "vtt" step,
  // which reads captions.vtt.
  const Wired wires[] = {
      {"filler-words", "hesko", "audio", "audio.audio", true},
      {"filler-words", "table", "a", "hesko.fillers", false},
      {"find-receipts", "lumek", "image", "photos.photos", true},
      {"find-receipts", "if", "value", "photos.photos", false},
      {"find-receipts", "if", "test", "lumek.type", false},
      {"find-receipts", "copy", "files", "if.yes", false},
      {"meeting-notes", "sayla", "audio", "audio.audio", true},
      {"meeting-notes", "dorvik", "audio", "audio.audio", true},
      {"meeting-notes", "dorvik", "words", "sayla.words", true},
      {"meeting-notes", "blotti", "text", "dorvik.paragraphs", false},
      {"meeting-notes", "line", "a", "dorvik.speaker", false},
      {"meeting-notes", "line", "b", "blotti.text", false},
      {"meeting-notes", "join", "items", "line.text", true},
      {"meeting-notes", "tagora", "text", "join.text", true},
      {"meeting-notes", "notes", "a", "join.text", false},
      {"meeting-notes", "notes", "b", "tagora.top", false},
      {"meeting-notes", "folder", "value", "notes.text", true},
      {"photo-keepers", "lumek", "image", "photos.photos", true},
      {"photo-keepers", "if", "value", "photos.photos", false},
      {"photo-keepers", "if", "test", "lumek.reason", false},
      {"photo-keepers", "duplicates", "photos", "if.yes", false},
      {"photo-keepers", "copy", "files", "duplicates.keep", false},
      {"podcast-clips", "sonvel", "audio", "audio.audio", true},
      {"podcast-clips", "sayla", "audio", "sonvel.audio", true},
      {"podcast-clips", "snippa", "audio", "sonvel.audio", true},
      {"podcast-clips", "snippa", "words", "sayla.words", true},
      {"podcast-clips", "folder", "value", "snippa.files", true},
      {"redact-a-document", "blotti", "text", "text.text", true},
      {"redact-a-document", "view", "value", "blotti.text", true},
      {"studio-sound", "sonvel", "audio", "audio.audio", true},
      {"studio-sound", "folder", "value", "sonvel.audio", true},
      {"transcript-and-captions", "sayla", "audio", "audio.audio", true},
      {"transcript-and-captions", "captions", "words", "sayla.words", true},
      {"transcript-and-captions", "transcript", "value", "sayla.sentences", false},
      {"transcript-and-captions", "srt", "value", "captions.srt", false},
      {"transcript-and-captions", "vtt", "value", "captions.vtt", false},
      {"who-said-what", "sayla", "audio", "audio.audio", true},
      {"who-said-what", "dorvik", "audio", "audio.audio", true},
      {"who-said-what", "dorvik", "words", "sayla.words", true},
      {"who-said-what", "template", "a", "dorvik.text", false},
      {"who-said-what", "folder", "value", "template.text", true},
  };
  using Key = std::tuple<std::string, std::string, std::string>;
  // Keyed by flow, then by step, input and source. Comparing maps makes the order of the rows
  // above irrelevant, yet still shows a missing wire, an extra one or a wrong implied flag.
  std::map<std::string, std::map<Key, bool>> expected;
  for (const Wired &w : wires)
    expected[w.flow][{w.step, w.input, w.source}] = w.implied;
  for (const Templates::Entry &entry : Templates::all()) {
    SCOPED_TRACE(entry.name);
    const Flow flow = FlowFile::read(entry.yaml);
    // A flow can come back from read and still carry problems, so the absence of an exception
    // isn't enough.
    EXPECT_TRUE(flow.problems.empty());
    std::map<Key, bool> found;
    for (const FlowStep &step : flow.steps) {
      ASSERT_NE(step.def(), nullptr) << step.type;
      // Rebuilds the table's form from the parsed step: a wire to port "words" of step "sayla"
      // becomes "sayla.words", with true if the input is among the implied ones.
      for (const auto &[input, wire] : step.uses)
        found[{step.id, input, wire.step + "." + wire.port}] = step.implied.count(input) != 0;
      // The loop above looks up only inputs that have a wire, so an implied input without one
      // would go unseen there.
      for (const std::string &input : step.implied)
        EXPECT_EQ(step.uses.count(input), 1u) << step.id << "." << input;
    }
    // For a template without rows the index operator makes an empty map, so any wire it has fails
    // here until it is listed.
    EXPECT_EQ(found, expected[entry.name]);
  }
}

TEST(TemplatesTests, NamesMatchLowerCasedWithEveryYmlRemoved) {
  struct Case {
    const char *name;
    const char *typed;
    const char *found; // "" for none
  };
  // Every ".yml" goes, wherever it stands: "studio.yml-sound" becomes "studio-sound". The four
  // letters of ".yaml" don't match that, so the name keeps them and finds nothing. Blanks aren't
  // turned into hyphens either.
  const Case cases[] = {
      {"exact", "studio-sound", "studio-sound"},
      {"letter case and .YML", "Studio-Sound.YML", "studio-sound"},
      {"two .yml", "studio-sound.yml.yml", "studio-sound"},
      {".yml in the middle", "studio.yml-sound", "studio-sound"},
      {".yaml is kept", "studio-sound.yaml", ""},
      {"a blank for the hyphen", "studio sound", ""},
      {"empty", "", ""},
      {"upper case", "PODCAST-CLIPS.yml", "podcast-clips"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const auto entry = Templates::find(c.typed);
    // No entry is mapped to the empty string, so that hits and misses share one comparison.
    EXPECT_EQ(entry ? entry->name : "", c.found);
  }
}

} // namespace
