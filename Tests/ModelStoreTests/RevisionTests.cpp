/*
 * Checks how tags are read as versions, how a requirement picks one of several candidate names,
 * and how a store turns a requirement into a single revision. The first two tests are plain
 * tables, while the others run a store against the fixture's local hub and cache folder. Resolving
 * a lowest version asks the hub's refs listing first, then looks at the cached snapshots, and
 * finally falls back to the requirement's own text. Cached revisions are planted straight on disk,
 * so the folder layout built here has to match the one the store reads.
 */
#include "HubFixture.hpp"
#include "ModelStore/Revision.hpp"
#include "SnapshotFixture.hpp"

#include <gtest/gtest.h>

namespace {

using vkl::RevisionRequirement;
using vkl::SemanticVersion;
using vkl::test::LocalHub;

TEST(SemanticVersionTests, ReadsVersionsExactlyAsTagsAreRead) {
  struct Case {
    const char *name;
    std::string tag;
    std::optional<SemanticVersion> version;
  };
  // Missing parts count as zero, and each part must fit a signed 64-bit integer:
  // 9223372036854775807 is INT64_MAX and parses, while one more gives no version. At most one
  // lower-case v may stand before the digits.
  const Case cases[] = {
      {"major only", "v1", SemanticVersion{1, 0, 0}},
      {"no prefix", "1.2", SemanticVersion{1, 2, 0}},
      {"three parts", "v1.2.3", SemanticVersion{1, 2, 3}},
      {"leading zeros", "01.002.0003", SemanticVersion{1, 2, 3}},
      {"largest part", "9223372036854775807", SemanticVersion{INT64_MAX, 0, 0}},
      {"part past 64 bits", "9223372036854775808", std::nullopt},
      {"upper-case V", "V1.0", std::nullopt},
      {"two v", "vv1", std::nullopt},
      {"v alone", "v", std::nullopt},
      {"empty", "", std::nullopt},
      {"pre-release", "v1.3.0-beta", std::nullopt},
      {"build suffix", "1.0.0+build", std::nullopt},
      {"four parts", "1.2.3.4", std::nullopt},
      {"empty part", "1..2", std::nullopt},
      {"trailing dot", "1.2.", std::nullopt},
      {"sign", "+1", std::nullopt},
      {"negative", "-1", std::nullopt},
      {"space", " 1", std::nullopt},
      {"branch", "main", std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SemanticVersion::fromTag(c.tag), c.version);
  }
  // Parts compare as numbers from the left: 9 is below 10 in the second part, so v1.9.9 is lower
  // than v1.10.0 although it sorts later as text.
  EXPECT_LT(*SemanticVersion::fromTag("v1.9.9"), *SemanticVersion::fromTag("v1.10.0"));
  EXPECT_LT(*SemanticVersion::fromTag("v0.99"), *SemanticVersion::fromTag("v1"));
  EXPECT_EQ(*SemanticVersion::fromTag("1.2"), *SemanticVersion::fromTag("v1.2.0"));
}

TEST(RevisionRequirementTests, BestMatchChoosesAsVersionsCompare) {
  struct Case {
    const char *name;
    RevisionRequirement requirement;
    std::vector<std::string> candidates;
    std::optional<std::string> match;
  };
  // A from() requirement accepts versions with the same major number that are not below its own,
  // and the highest wins. For v1.2.0 that leaves v1.2.0, v1.10.0 and 1.3, so v1.10.0 is chosen.
  // The result is the candidate's own text, so of two equal versions the one listed first comes
  // back. An exact() requirement compares text instead: v1.0.0 matches neither v1.0 nor 1.0.0.
  const Case cases[] = {
      {"numbers compare as numbers",
       RevisionRequirement::from("v1.2.0"),
       {"v1.1.9", "v1.2.0", "v1.10.0", "v2.0.0", "1.3"},
       "v1.10.0"},
      {"first of equal versions", RevisionRequirement::from("1.2"), {"1.2", "v1.2.0"}, "1.2"},
      {"first of equal versions, other order",
       RevisionRequirement::from("1.2"),
       {"v1.2.0", "1.2"},
       "v1.2.0"},
      {"lowest itself", RevisionRequirement::from("v0.4.0"), {"v0.4.0"}, "v0.4.0"},
      {"below lowest only", RevisionRequirement::from("v0.4.0"), {"v0.3.9", "v0.1"}, std::nullopt},
      {"other major only", RevisionRequirement::from("v1.0"), {"v2.0.0", "v0.9"}, std::nullopt},
      {"pre-release skipped",
       RevisionRequirement::from("v1.2.0"),
       {"v1.3.0-beta", "v1.2.1"},
       "v1.2.1"},
      {"upper-case lowest matches nothing",
       RevisionRequirement::from("V1.0"),
       {"v1.0", "V1.0"},
       std::nullopt},
      {"no candidates", RevisionRequirement::from("v1"), {}, std::nullopt},
      {"exact present", RevisionRequirement::exact("abc123"), {"v1", "abc123"}, "abc123"},
      {"exact absent", RevisionRequirement::exact("v1.0.0"), {"v1.0", "1.0.0"}, std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.requirement.bestMatch(c.candidates), c.match);
  }
  EXPECT_EQ(RevisionRequirement::exact("r").exactRevision(), "r");
  EXPECT_EQ(RevisionRequirement::from("v1").exactRevision(), std::nullopt);
  EXPECT_EQ(RevisionRequirement::from("v1"), RevisionRequirement::from("v1"));
  // The kind of requirement takes part in equality, so the same text gives two different
  // requirements.
  EXPECT_NE(RevisionRequirement::from("v1"), RevisionRequirement::exact("v1"));
}

class RevisionResolutionTests : public vkl::test::HubFixture {
protected:
  // Plants one revision folder under velkor-models and the repository name. Without a manifest the
  // folder holds just a.bin, which the store must not take for a cached revision.
  void cache(const std::string &revision, bool withManifest = true) {
    const std::string folder = cacheFolder / ("velkor-models/" + repo + "/" + revision);
    if (withManifest)
      vkl::test::writeSnapshot(folder, {{"a.bin", "a"}}, {"a.bin"});
    else
      vkl::test::writeFile(folder + "/a.bin", "a");
  }
  // A store over the same cache folder whose hub address is loopback port 1, where no server is
  // expected, so the hub request fails and the cache decides.
  vkl::ModelStore offline() const {
    return vkl::ModelStore(cacheFolder.path(), "http://127.0.0.1:1");
  }
  const std::string repo = "velkor-labs/tiny";
};

TEST_F(RevisionResolutionTests, AsksTheHubThenTheCacheThenKeepsTheLowestText) {
  hub.addFile(repo, "v0.4.0", "a.bin", "a");
  // Of these, v0.5.0-rc1 does not parse and v1.0.0 has another major number, which leaves v0.4.2
  // as the highest match.
  hub.setTags(repo, {"v0.4.0", "v0.4.2", "v0.5.0-rc1", "v1.0.0"});
  const auto from = RevisionRequirement::from("v0.4.0");
  EXPECT_EQ(store.resolveRevision(from, repo), "v0.4.2");
  EXPECT_EQ(hub.requestCount(LocalHub::refsPath(repo)), 1u);
  EXPECT_EQ(store.resolveRevision(from, repo), "v0.4.2");
  EXPECT_EQ(hub.requestCount(LocalHub::refsPath(repo)), 2u); // nothing remembered

  // An exact revision needs neither hub nor cache, even when no tag names it.
  hub.clearRequests();
  EXPECT_EQ(store.resolveRevision(RevisionRequirement::exact("v9.9.9"), repo), "v9.9.9");
  EXPECT_EQ(hub.requestCount(), 0u);

  // Offline: the best cached revision, else the lowest text unchanged.
  EXPECT_EQ(offline().resolveRevision(from, repo), "v0.4.0");
  cache("v0.4.0");
  cache("v0.5.1");
  cache("v0.6.0", false); // no manifest: not a cached revision
  EXPECT_EQ(offline().resolveRevision(from, repo), "v0.5.1");
  // The best cached revision, v0.5.1, is below v0.5.2, so the cache has no match either and the
  // requirement's text comes back.
  EXPECT_EQ(offline().resolveRevision(RevisionRequirement::from("v0.5.2"), repo), "v0.5.2");

  // The hub answering with no fitting tag, or with an error, also falls back to the cache.
  hub.setTags(repo, {"v2.0.0"});
  EXPECT_EQ(store.resolveRevision(from, repo), "v0.5.1");
  hub.failWith(LocalHub::refsPath(repo), 500);
  EXPECT_EQ(store.resolveRevision(from, repo), "v0.5.1");

  // An upper-case lowest version matches nothing, online or offline.
  hub.clearFaults();
  hub.setTags(repo, {"V1.0", "v1.0"});
  EXPECT_EQ(store.resolveRevision(RevisionRequirement::from("V1.0"), repo), "V1.0");
  EXPECT_EQ(offline().resolveRevision(RevisionRequirement::from("V1.0"), repo), "V1.0");
}

TEST_F(RevisionResolutionTests, ListsCachedRevisionsWithAManifestInCodePointOrder) {
  // A repository with nothing cached gives an empty list, not an error.
  EXPECT_TRUE(store.downloadedRevisions(repo).empty());
  cache("v0.4.0");
  cache("v0.10.0");
  cache("v0.2.0", false);
  // The two escaped bytes are one UTF-8 character. The v after them is no hex digit, so the last
  // escape ends where it should.
  cache("r\xC3\xA9v"); // "rév"
  // A damaged snapshot still counts: only the manifest's presence is looked at.
  vkl::test::writeFile(cacheFolder / ("velkor-models/" + repo + "/v0.10.0/a.bin"), "changed");
  vkl::test::writeFile(cacheFolder / ("velkor-models/" + repo + "/stray-file"), "x");
  // Text order differs from version order here: v0.10.0 comes before v0.4.0 because 1 sorts before
  // 4. The manifest-less v0.2.0 and the plain file are left out.
  const std::vector<std::string> expected = {"r\xC3\xA9v", "v0.10.0", "v0.4.0"};
  EXPECT_EQ(store.downloadedRevisions(repo), expected);
  const std::string base = cacheFolder / ("velkor-models/" + repo);
  EXPECT_EQ(store.downloadedModels(repo),
            (std::vector<std::string>{base + "/r\xC3\xA9v", base + "/v0.10.0", base + "/v0.4.0"}));
  // The POSIX file system cannot list folders, so it finds nothing.
  const vkl::ModelStore posix(nullptr, std::make_shared<vkl::POSIXFileSystem>(cacheFolder.path()),
                              hub.url());
  EXPECT_TRUE(posix.downloadedRevisions(repo).empty());
}

} // namespace
