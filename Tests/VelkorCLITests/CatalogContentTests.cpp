/*
 * Compares the catalog compiled into the program with tables and rules written out by hand here.
 * One test walks the models next to a table in the same order, another derives names, links and
 * packages from each model's id, and a third checks single values. The rest cover lookup, sorting,
 * shared access from several threads, and the embedded text itself against the file in the
 * repository. Most tests read the one decoded Manifest::shared(), while the last two work on the
 * raw text. Adding or changing a model therefore means changing the table, and often the
 * exceptions in the rules, along with the document.
 */
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "VelkorCLI/Catalog/Manifest.hpp"

namespace vkl::catalog {
namespace {

// Puts a comma before an item only when something has already been written, so an empty list gives
// an empty text. An empty first item leaves no trace: "" and "a" give "a".
std::string join(const std::vector<std::string> &items) {
  std::string out;
  for (const auto &item : items)
    out += (out.empty() ? "" : ",") + item;
  return out;
}

// Keeps the order of the catalog instead of sorting, so the table tells "coreml,other,litert" for
// sonvel from "coreml,litert,other" for sayla.
std::string runtimes(const Model &m) {
  std::vector<std::string> texts;
  for (const Runtime r : m.runtime)
    texts.emplace_back(textValue(r));
  return join(texts);
}

// Asks for the three SDKs in a fixed order, whatever order the model holds them in. An absent one
// becomes "missing", a word that no table row contains, so it fails the comparison.
std::string statuses(const Model &m) {
  std::vector<std::string> texts;
  for (const char *key : {"swift", "kotlin", "js"}) {
    const Model::SDK *sdk = m.sdk(key);
    texts.emplace_back(sdk ? textValue(sdk->status) : "missing");
  }
  return join(texts);
}

TEST(CatalogContentTests, EveryModelMatchesTheSummaryTable) {
  // One row for each model. inCore stands for the home "velkor-core"; without it the home must be
  // empty. The three closed betas are the rows that do not ship, even formik and vexlo, which are
  // public, while the betas lumek and dorvik do.
  struct Case {
    const char *id;
    const char *category;
    Lifecycle lifecycle;
    Visibility visibility;
    bool inCore;
    const char *runtimes;
    WeightsSource source;
    const char *revision;
    const char *sdks;
    Group group;
    bool ships;
  };
  const auto stable = Lifecycle::stable, beta = Lifecycle::beta, closed = Lifecycle::closedBeta;
  const auto pub = Visibility::public_;
  const auto hub = WeightsSource::hub;
  const Case cases[] = {
      {"pendro", "Word timestamps", stable, pub, true, "coreml,litert", hub, "v1.1.0",
       "live,none,live", Group::audio, true},
      {"sonvel", "Speech enhancement", stable, pub, true, "coreml,other,litert", hub, "v0.3.0",
       "live,live,live", Group::audio, true},
      {"snippa", "Clip selection", stable, pub, true, "coreml,litert", hub, "v0.1.0",
       "live,planned,none", Group::text, true},
      {"tonkel", "Language identification", stable, pub, true, "coreml,litert", hub, "v0.2.0",
       "live,live,live", Group::audio, true},
      {"pikto", "Emoji suggestions", stable, pub, true, "coreml,litert", hub, "v0.7.0",
       "live,live,live", Group::text, true},
      {"lumek", "Photo understanding", beta, pub, true, "coreml,litert", hub, "v1.0.0",
       "live,live,live", Group::vision, true},
      {"mirel", "Face matching", closed, Visibility::internal, false, "coreml", hub, "main",
       "planned,none,none", Group::vision, false},
      {"tagora", "Content topic tagging", stable, pub, true, "coreml,litert", hub, "v2.2.0",
       "live,live,live", Group::text, true},
      {"guardel", "Content moderation", stable, pub, true, "coreml,litert", hub, "v1.0.0",
       "live,live,live", Group::vision, true},
      {"blotti", "PII redaction", stable, pub, true, "coreml,litert", hub, "v0.4.0",
       "live,live,live", Group::text, true},
      {"formik", "Structured extraction", closed, pub, false, "coreml", hub, "main",
       "planned,none,none", Group::text, false},
      {"kurvo", "Shape recognition", stable, pub, true, "coreml,litert", hub, "v1.0.0",
       "live,live,live", Group::vision, true},
      {"namora", "Titles and descriptions", stable, pub, true, "mlx", hub, "v0.1.0",
       "live,none,none", Group::text, true},
      {"glosk", "Language identification", stable, pub, true, "pure", WeightsSource::bundled,
       "v1.0.0", "live,live,live", Group::text, true},
      {"vexlo", "Hate speech triage", closed, pub, false, "coreml,litert", hub, "main",
       "none,none,none", Group::text, false},
      {"hesko", "Filler-word detection", stable, pub, true, "coreml", hub, "v1.2.0",
       "live,planned,planned", Group::audio, true},
      {"sayla", "Speech recognition", stable, pub, true, "coreml,litert,other", hub, "v0.4.0",
       "live,live,live", Group::audio, true},
      {"dorvik", "Speaker diarization", beta, pub, true, "coreml,litert", hub, "v0.3.1",
       "live,live,none", Group::audio, true},
  };
  const Manifest &catalog = Manifest::shared();
  // Rows and models are paired by position, so the sizes must agree before the loop indexes both.
  // A model inserted in the middle needs its row at the same place.
  ASSERT_EQ(catalog.models.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case &c = cases[i];
    const Model &m = catalog.models[i];
    SCOPED_TRACE(c.id);
    EXPECT_EQ(m.id, c.id);
    EXPECT_EQ(m.category, c.category);
    EXPECT_EQ(m.lifecycle, c.lifecycle);
    EXPECT_EQ(m.visibility, c.visibility);
    EXPECT_EQ(m.home, c.inCore ? std::optional<std::string>("velkor-core") : std::nullopt);
    EXPECT_EQ(runtimes(m), c.runtimes);
    EXPECT_EQ(m.weights.source, c.source);
    EXPECT_EQ(m.weights.revision, c.revision);
    EXPECT_EQ(statuses(m), c.sdks);
    EXPECT_EQ(groupOf(m), c.group);
    EXPECT_EQ(m.ships(), c.ships);
    // Every entry has a pipeline tag, so it alone decides the group.
    EXPECT_TRUE(m.hub.pipelineTag.has_value());
  }
}

TEST(CatalogContentTests, EntriesFollowTheSharedRules) {
  const Manifest &catalog = Manifest::shared();
  EXPECT_EQ(catalog.schemaVersion, 1);
  EXPECT_EQ(catalog.sdkVersion, "4.1.0");
  EXPECT_EQ(catalog.org.name, "Velkor Labs");
  // The four characters are the length of "/1.0". A shorter link would wrap the subtraction, and
  // substr would throw.
  EXPECT_EQ(catalog.license.url.substr(catalog.license.url.size() - 4), "/1.0");
  for (const Model &m : catalog.models) {
    SCOPED_TRACE(m.id);
    std::string name = m.id;
    // Works on one ASCII lower-case letter: for "sayla", 's' - 'a' + 'A' is 'S', giving "Sayla".
    // An id must start with such a letter for this rule to hold.
    name[0] = static_cast<char>(name[0] - 'a' + 'A');
    EXPECT_EQ(m.name, name);
    EXPECT_EQ(m.weights.repo, "velkor-labs/" + m.id);
    EXPECT_EQ(m.weights.url, catalog.org.hub + "/" + m.id);
    EXPECT_EQ(m.weights.license, catalog.license.id);
    EXPECT_EQ(m.hub.libraryName,
              m.id == "tagora" ? std::optional<std::string>("litert") : std::nullopt);
    // The three entries are read by index next, and their order is part of the rule, unlike in the
    // status check above, which looks them up by key.
    ASSERT_EQ(m.sdks.size(), 3u);
    EXPECT_EQ(m.sdks[0].first, "swift");
    EXPECT_EQ(m.sdks[1].first, "kotlin");
    EXPECT_EQ(m.sdks[2].first, "js");
    for (const auto &[key, sdk] : m.sdks) {
      SCOPED_TRACE(key);
      // No SDK entry carries its own version; the catalog has the single sdkVersion checked above.
      EXPECT_FALSE(sdk.version.has_value());
      // Planned and absent SDKs may name neither a package nor platforms, so there is nothing
      // further to compare for them.
      if (sdk.status != SDKStatus::live) {
        EXPECT_FALSE(sdk.package.has_value());
        EXPECT_FALSE(sdk.platforms.has_value());
        continue;
      }
      // The expected values are built from the id. For sayla, Swift uses the name "Sayla", Kotlin
      // the Maven group, a colon and "sayla", and JavaScript the npm scope, a slash and "sayla".
      std::vector<Platform> platforms;
      std::string package;
      if (key == "swift") {
        package = m.name;
        // These two are limited to Apple platforms; the other live Swift packages also list Linux
        // and Windows.
        platforms = (m.id == "namora" || m.id == "hesko")
                        ? std::vector{Platform::apple}
                        : std::vector{Platform::apple, Platform::linux, Platform::windows};
      } else if (key == "kotlin") {
        package = catalog.org.mavenGroup + ":" + m.id;
        platforms = {Platform::android};
      } else {
        package = catalog.org.npmScope + "/" + m.id;
        // pendro is the one live JavaScript package without the web platform.
        platforms = m.id == "pendro" ? std::vector{Platform::node}
                                     : std::vector{Platform::web, Platform::node};
      }
      EXPECT_EQ(sdk.package, package);
      EXPECT_EQ(sdk.platforms, platforms);
    }
    // The count is tied to the codes only when codes are listed. A model may give a count alone,
    // as tagora does with 101.
    if (m.languages && m.languages->codes) {
      EXPECT_EQ(m.languages->count, static_cast<std::int64_t>(m.languages->codes->size()));
      EXPECT_TRUE(std::is_sorted(m.languages->codes->begin(), m.languages->codes->end()));
    }
    if (m.demo) {
      EXPECT_EQ(m.demo->page, catalog.org.site + "/models/" + m.id + "/");
      // A demo always has a page, but the space is optional, and an embed is allowed only together
      // with a space. lumek has a page without a space, and pikto a space without an embed.
      if (m.demo->space) {
        EXPECT_EQ(*m.demo->space, "velkor-labs/" + m.id + "-demo");
      }
      if (m.demo->embed) {
        EXPECT_TRUE(m.demo->space.has_value());
      }
    }
    // Models that must have no demo. Giving one of them a demo means taking its name off this
    // list.
    for (const char *none : {"pendro", "snippa", "tonkel", "namora", "sayla"})
      if (m.id == none) {
        EXPECT_FALSE(m.demo.has_value());
      }
    // Models that must have no language entry; the table above puts them all in the audio or
    // vision group.
    for (const char *none : {"sonvel", "lumek", "mirel", "guardel", "kurvo", "dorvik"})
      if (m.id == none) {
        EXPECT_FALSE(m.languages.has_value());
      }
  }
}

TEST(CatalogContentTests, SpotValuesFromTheTextTables) {
  const Manifest &catalog = Manifest::shared();
  // The lookup returns an optional, so the model is kept in a local that outlives it. The ids used
  // in this test must exist, because the optionals are dereferenced without a check.
  const Model sayla = *catalog.model("sayla");
  EXPECT_EQ(sayla.tagline, "Transcribe 10 minutes in 2 seconds.");
  EXPECT_EQ(sayla.summary, "On-device speech recognition: transcripts with word-level "
                           "timestamps, 25 languages.");
  EXPECT_EQ(sayla.languages->source, std::nullopt);
  EXPECT_EQ(catalog.model("hesko")->summary,
            "On-device filler-word detection: frame-precise \"uh\"/\"um\"/\"hmm\" spans.");
  const Model tagora = *catalog.model("tagora");
  EXPECT_EQ(tagora.languages->count, 101);
  EXPECT_EQ(tagora.languages->basis, "inherited");
  EXPECT_FALSE(tagora.languages->codes.has_value());
  EXPECT_EQ(tagora.languages->source, "https://huggingface.co/minishlab/potion-multilingual-128M");
  const Model snippa = *catalog.model("snippa");
  // The opposite of tagora: the language entry is there with a source, but it has no count.
  EXPECT_FALSE(snippa.languages->count.has_value());
  EXPECT_EQ(snippa.languages->source, snippa.weights.url);
  EXPECT_EQ(catalog.model("glosk")->languages->source, "Sources/Glosk/Resources/glosk_meta.json");
  EXPECT_EQ(catalog.model("glosk")->languages->basis, "derived");
  EXPECT_EQ(catalog.model("tonkel")->languages->codes->size(), 102u);

  const Model dorvik = *catalog.model("dorvik");
  // Ends the test before either index below could run past the end.
  ASSERT_EQ(dorvik.variants.size(), 2u);
  // Compares the id, the default flag and the note in one step.
  EXPECT_EQ(dorvik.variants[0], (Model::Variant{"fp16", true,
                                                "Weights as float16 Core ML graphs, about 81 MB; "
                                                "Apple platforms only."}));
  EXPECT_FALSE(dorvik.variants[1].isDefault);
  EXPECT_EQ(catalog.model("sonvel")->variants.size(), 2u);
  EXPECT_EQ(catalog.model("hesko")->variants.size(), 1u);
  EXPECT_TRUE(catalog.model("sayla")->variants.empty());

  const Model pikto = *catalog.model("pikto");
  EXPECT_EQ(pikto.demo->space, "velkor-labs/pikto-demo");
  EXPECT_FALSE(pikto.demo->embed.has_value());
  const Model lumek = *catalog.model("lumek");
  EXPECT_FALSE(lumek.demo->space.has_value());
  EXPECT_TRUE(catalog.model("blotti")->demo->embed.has_value());

  EXPECT_EQ(catalog.model("formik")->hub.pipelineTag, "other");
  EXPECT_EQ(catalog.model("vexlo")->hub.tags.size(), 18u);
  EXPECT_EQ(catalog.model("sonvel")->hub.tags.back(), "android");
}

TEST(CatalogContentTests, ModelLookupLowerCasesAndTrimsNothing) {
  struct Case {
    const char *name;
    std::string id;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {"exact", "sayla", "sayla"},
      {"upper case", "SAYLA", "sayla"},
      {"mixed case", "SaYlA", "sayla"},
      {"leading blank", " sayla", std::nullopt},
      {"trailing blank", "sayla ", std::nullopt},
      {"appended", "saylax", std::nullopt},
      {"empty", "", std::nullopt},
      {"Kelvin sign lower-cases to k", "\u212AURVO", "kurvo"},
      {"dotted capital I lower-cases to two code points", "P\u0130KTO", std::nullopt},
      {"model without a runner", "mirel", "mirel"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const auto model = Manifest::shared().model(c.id);
    // Turns both outcomes into an optional id, so a wrong model and an unexpected miss fail in the
    // same comparison.
    EXPECT_EQ(model ? std::optional(model->id) : std::nullopt, c.found);
  }
  for (const Model &m : Manifest::shared().models)
    EXPECT_TRUE(Manifest::shared().model(m.id).has_value()) << m.id;
}

TEST(CatalogContentTests, ByIDSortsAndKeepsTheCatalogOrder) {
  const auto sorted = Manifest::shared().byID();
  ASSERT_EQ(sorted.size(), 18u);
  EXPECT_EQ(sorted.front().id, "blotti");
  EXPECT_EQ(sorted.back().id, "vexlo");
  EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end(),
                             [](const Model &a, const Model &b) { return a.id < b.id; }));
  // The catalog itself still starts with pendro, the first table row, so byID must leave the
  // shared list as it is.
  EXPECT_EQ(Manifest::shared().models.front().id, "pendro");
}

// Eight threads ask for the shared catalog at about the same time, and each must get the address
// of the same object.
TEST(CatalogContentTests, SharedDecodesOnceForEveryThread) {
  std::vector<const Manifest *> seen(8, nullptr);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot in a vector that already has its full size, so no lock is
  // needed. The index is captured by value because the loop changes it while the threads run.
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = &Manifest::shared(); });
  // All writes must be finished before the slots are read below.
  for (auto &t : threads)
    t.join();
  for (const Manifest *m : seen)
    EXPECT_EQ(m, &Manifest::shared());
}

// Reads in binary mode, so line ends arrive unchanged for an exact comparison. A file that cannot
// be opened gives an empty text and no error, which is why the caller checks for that first.
std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(CatalogContentTests, TheCompiledTextIsTheRepositoryDocument) {
  const std::string file = readFile(VKL_SOURCE_DIR "/Sources/VelkorCLI/Catalog/catalog.json");
  ASSERT_FALSE(file.empty());
  // Byte for byte, so an edit to the JSON file passes only once it has been compiled in again.
  EXPECT_EQ(embeddedManifestText(), file);
}

TEST(CatalogContentTests, TheDocumentIsWrittenInSchemaOrderWithNulls) {
  // The ordered type keeps the keys as they stand in the text. The plain json type would sort
  // them, and both the dump and the key lists below would then differ.
  const auto doc = nlohmann::ordered_json::parse(embeddedManifestText());
  // Pretty-printed with two spaces, so it reads back the same after dumping.
  EXPECT_EQ(doc.dump(2) + "\n", std::string(embeddedManifestText()));
  const auto keys = [](const nlohmann::ordered_json &object) {
    std::vector<std::string> out;
    for (const auto &item : object.items())
      out.push_back(item.key());
    return join(out);
  };
  EXPECT_EQ(keys(doc), "schemaVersion,sdkVersion,org,license,models");
  EXPECT_EQ(keys(doc["org"]), "name,site,github,hub,npmScope,mavenGroup");
  for (const auto &m : doc["models"]) {
    SCOPED_TRACE(m["id"].get<std::string>());
    // Every key must be present in every model. A value that does not apply is written as null and
    // not left out, so the null checks below can look at languages and demo directly.
    EXPECT_EQ(keys(m), "id,name,tagline,summary,category,lifecycle,visibility,home,sdks,weights,"
                       "runtime,variants,hub,languages,demo");
    EXPECT_EQ(keys(m["weights"]), "source,repo,url,revision,license");
    EXPECT_EQ(keys(m["hub"]), "tags,pipelineTag,libraryName");
    if (!m["languages"].is_null()) {
      EXPECT_EQ(keys(m["languages"]), "count,codes,basis,source");
    }
    if (!m["demo"].is_null()) {
      EXPECT_EQ(keys(m["demo"]), "space,embed,page");
    }
    for (const auto &v : m["variants"])
      EXPECT_EQ(keys(v), "id,default,note");
    for (const auto &sdk : m["sdks"]) {
      const std::string k = keys(sdk);
      // Accepts the short form and the full one for any status; the rules test above is what ties
      // the package and platforms to live SDKs.
      EXPECT_TRUE(k == "status" || k == "status,package,platforms") << k;
    }
  }
}

} // namespace
} // namespace vkl::catalog
