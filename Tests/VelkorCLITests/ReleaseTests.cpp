// The release lookup against a loopback HTTPS server, the install-source rules and the daily
// update notice with its cache file.

#include "LocalHttps/LocalHttps.hpp"
#include "PlatformSupport/UTF8.hpp"
#include "VelkorCLI/Catalog/Release.hpp"
#include "VelkorCLI/Catalog/UpdateCheck.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace vkl::catalog {
namespace {

using test::LocalHttps;

// Points Release's process-wide hosts at a loopback server for one scope and clears them on exit.
// The hosts and environment variables used here are global, so scope objects undo the changes even
// when an ASSERT leaves a test early. The lookup tests give the server an answer, then call
// Release::latest() and compare the result. The update-notice tests need no server: they pass a
// FakeWorld, whose callbacks replace the clock and the lookup and count how often each is used.
struct HostsScope {
  explicit HostsScope(const LocalHttps &server, const std::string &base = {}) {
    // An empty base means the server's own URL for both hosts. A given base replaces both while
    // the certificate still comes from the server, so a test can aim at plain HTTP or a closed
    // port without changing what is trusted.
    Release::setTestHosts(Release::Hosts{base.empty() ? server.url() : base,
                                         base.empty() ? server.url() : base,
                                         server.certificateFile()});
  }
  // Clears the override instead of bringing back an earlier one, so these scopes must not be
  // nested: the end of an inner one would take the outer one's hosts away.
  ~HostsScope() { Release::setTestHosts(std::nullopt); }
};

// Sets one environment variable, or unsets it for a null value, until the scope ends. Unset and
// set-to-empty are kept apart in both directions, because the VELKOR_BIN rows expect different
// results for the two.
struct EnvironmentScope {
  EnvironmentScope(std::string name, const char *value) : name_(std::move(name)) {
    // Copied into a string before the variable is changed, since the pointer from getenv need not
    // stay valid after setenv or unsetenv.
    if (const char *old = std::getenv(name_.c_str()))
      old_ = old;
    if (value)
      ::setenv(name_.c_str(), value, 1);
    else
      ::unsetenv(name_.c_str());
  }
  ~EnvironmentScope() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  std::string name_;
  // Empty means the variable was not set before, in which case the destructor unsets it again
  // rather than leaving an empty value.
  std::optional<std::string> old_;
};

struct TemporaryFolder {
  TemporaryFolder() {
    // mkdtemp writes the chosen name over the six X's, so it needs a writable buffer and not a
    // literal.
    std::string pattern = std::filesystem::temp_directory_path().string() + "/release-XXXXXX";
    path = ::mkdtemp(pattern.data());
  }
  ~TemporaryFolder() { std::filesystem::remove_all(path); }
  std::string path;
};

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string, so a missing cache shows up as a failed comparison and not as an exception.
std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One server serves all the rows: the answer for the same path is replaced before each lookup, and
// the requests are examined together at the end.
TEST(ReleaseLookup, ReadsTheTagOfTheLatestReleaseAndSendsOnlyTheAgent) {
  LocalHttps server;
  const HostsScope scope(server);
  struct Case {
    const char *name;
    LocalHttps::Answer answer;
    std::optional<std::string> expected;
  };
  // The body decides, not the status: a tag under 500 is read, and the 404 fails because its
  // document has no tag. The letter v is trimmed from both ends, so "vv1.2.3v" becomes "1.2.3". A
  // control character (ESC, BEL, U+0085, a line break) rejects the whole tag instead of being cut
  // out, while printable letters outside ASCII pass unchanged.
  const std::vector<Case> cases = {
      {"release", {200, R"({"tag_name": "v0.6.0", "name": "x"})"}, "0.6.0"},
      {"every v trimmed", {200, R"({"tag_name": "vv1.2.3v"})"}, "1.2.3"},
      {"error document, status ignored", {404, R"({"message": "Not Found"})"}, std::nullopt},
      {"tag with status 500 still read", {500, R"({"tag_name": "0.7.0"})"}, "0.7.0"},
      {"not JSON", {200, "<html>rate limited</html>"}, std::nullopt},
      {"not an object", {200, R"(["v0.6.0"])"}, std::nullopt},
      {"tag not a string", {200, R"({"tag_name": 6})"}, std::nullopt},
      {"tag with terminal escapes",
       {200, R"({"tag_name": "v9.9.9\u001b]0;x\u0007"})"},
       std::nullopt},
      {"tag with a C1 control", {200, R"({"tag_name": "v9.9.9\u0085"})"}, std::nullopt},
      {"tag with a line break", {200, R"({"tag_name": "v9.9.9\nready"})"}, std::nullopt},
      {"tag with other scripts",
       {200, R"({"tag_name": "v1.0.0-\u00e9t\u00e9"})"},
       "1.0.0-\u00e9t\u00e9"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    server.answer(Release::latestPath(), c.answer);
    EXPECT_EQ(Release::latest(), c.expected);
  }
  const auto requests = server.requests();
  // Exactly one request per row shows that a lookup neither retries nor reuses an earlier result.
  // It is an ASSERT because the lines below index the first request.
  ASSERT_EQ(requests.size(), cases.size());
  EXPECT_EQ(requests[0].scheme, "https");
  EXPECT_EQ(requests[0].path, "/repos/Velkor-Labs/velkor-cli/releases/latest");
  EXPECT_EQ(requests[0].header("User-Agent"), "velkor-cli/0.5.0");
  EXPECT_FALSE(requests[0].header("Authorization"));
}

// Every kind of failure has to end as nullopt rather than as an exception. The shared server holds
// a good tag, so a nullopt from the blocks that contact it cannot be blamed on a missing answer.
TEST(ReleaseLookup, GivesNothingForAStalledAnswerAnUntrustedOrPlainServerOrNoServer) {
  LocalHttps server;
  server.answer(Release::latestPath(), {200, R"({"tag_name": "v0.6.0"})"});
  {
    SCOPED_TRACE("stalled past the time-out");
    LocalHttps::Answer stalled{200, R"({"tag_name": "v0.6.0"})"};
    // The answer itself is valid and only comes late, so the lookup gives nothing here only if it
    // stops waiting in less than eight seconds.
    stalled.delay = std::chrono::seconds(8);
    LocalHttps slow;
    slow.answer(Release::latestPath(), stalled);
    const HostsScope scope(slow);
    EXPECT_EQ(Release::latest(), std::nullopt);
  }
  {
    SCOPED_TRACE("certificate not trusted");
    // Set directly because HostsScope would pass the server's certificate file; leaving it out is
    // the point of this block. No scope undoes it, hence the explicit reset after the check.
    Release::setTestHosts(Release::Hosts{server.url(), server.url(), {}});
    EXPECT_EQ(Release::latest(), std::nullopt);
    Release::setTestHosts(std::nullopt);
  }
  {
    SCOPED_TRACE("plain HTTP is never asked");
    const HostsScope scope(server, server.plainUrl());
    EXPECT_EQ(Release::latest(), std::nullopt);
    // A nullopt alone could also come from a failed exchange. Going through the requests the
    // server received shows that no http request was sent at all.
    for (const auto &request : server.requests())
      EXPECT_NE(request.scheme, "http");
  }
  {
    SCOPED_TRACE("nothing listening");
    const HostsScope scope(server, "https://127.0.0.1:1");
    EXPECT_EQ(Release::latest(), std::nullopt);
  }
}

// The redirect leads to a valid tag on the plain address, so following it would show twice: as the
// version 9.9.9 and as an http request in the server's list.
TEST(ReleaseLookup, DoesNotFollowARedirectIntoTheClear) {
  LocalHttps server;
  server.answer("/plain", {200, R"({"tag_name": "v9.9.9"})"});
  LocalHttps::Answer redirect;
  redirect.location = server.plainUrl() + "/plain";
  server.answer(Release::latestPath(), redirect);
  const HostsScope scope(server);
  EXPECT_EQ(Release::latest(), std::nullopt);
  for (const auto &request : server.requests())
    EXPECT_EQ(request.scheme, "https") << request.path;
}

TEST(InstallSource, FollowsTheRulesInOrder) {
  using Kind = Release::Source::Kind;
  // Fixed because the default script folder is derived from it: /home/ada gives
  // /home/ada/.local/bin whoever runs the test.
  const EnvironmentScope home("HOME", "/home/ada");
  struct Case {
    const char *name;
    std::optional<std::string> path;
    const char *velkorBin; // null: unset
    Release::Source expected;
  };
  // Two rows settle points that are easy to break. The mise path also contains .build, so mise has
  // to be tested before the source-build rule. And /work/build-other begins with the text of
  // /work/build without lying inside it, so the folder must be compared by whole path components
  // and not as a string prefix.
  const std::vector<Case> cases = {
      {"no executable", std::nullopt, nullptr, {Kind::sourceBuild, {}}},
      {"cellar", "/opt/homebrew/Cellar/velkor/0.5.0/bin/velkor", nullptr, {Kind::homebrew, {}}},
      {"linuxbrew", "/home/linuxbrew/.linuxbrew/bin/velkor", nullptr, {Kind::homebrew, {}}},
      {"mise before the build rule", "/home/ada/mise/installs/.build/velkor", nullptr,
       {Kind::mise, {}}},
      {"swift build folder", "/src/velkor/.build/release/velkor", nullptr, {Kind::sourceBuild, {}}},
      {"this build folder", "/work/build/bin/velkor", nullptr, {Kind::sourceBuild, {}}},
      {"a folder that only starts like the build folder", "/work/build-other/velkor", nullptr,
       {Kind::script, "/home/ada/.local/bin"}},
      {"VELKOR_BIN set", "/opt/velkor/velkor", "/opt/bin", {Kind::script, "/opt/bin"}},
      {"VELKOR_BIN set empty", "/opt/velkor/velkor", "", {Kind::script, ""}},
      {"default", "/home/ada/.local/share/velkor/velkor", nullptr,
       {Kind::script, "/home/ada/.local/bin"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each row, so a VELKOR_BIN in the tester's own environment cannot reach the
    // rows that expect it unset. Set but empty still counts as set: the folder is then empty, not
    // the default.
    const EnvironmentScope bin("VELKOR_BIN", c.velkorBin);
    EXPECT_EQ(Release::installSource(c.path, "/work/build"), c.expected);
  }
}

TEST(InstallSource, NamesEachUpdateCommandAndItsWords) {
  using Kind = Release::Source::Kind;
  const std::vector<std::tuple<Kind, std::string, std::string>> rows = {
      {Kind::homebrew, "brew upgrade velkor", "homebrew"},
      {Kind::mise, "mise upgrade ubi:Velkor-Labs/velkor-cli", "mise"},
      {Kind::sourceBuild, "git pull && Tools/install", "a source build"},
      {Kind::script, "velkor update", "install script"},
  };
  for (const auto &[kind, command, words] : rows) {
    SCOPED_TRACE(words);
    // The extra parentheses stop the macro from splitting the braced initialiser at its comma.
    EXPECT_EQ((Release::Source{kind, {}}.updateCommand()), command);
    EXPECT_EQ((Release::Source{kind, {}}.words()), words);
  }
}

// A world whose clock, lookup and cache file the test controls, counting lookups.
struct FakeWorld {
  TemporaryFolder folder;
  double now = 1'000'000;
  std::optional<std::string> latest = "0.6.0";
  int lookups = 0;
  int clockReads = 0;
  bool optedOut = false;

  // Only names the path. The velkor folder does not exist until writeCache or a notice creates it,
  // so a fresh FakeWorld starts without a cache.
  std::string cacheFile() const { return folder.path + "/velkor/latest-release.json"; }
  // The callbacks hold a pointer to this object, so it must outlive the returned World. In
  // exchange, changes to now, latest or optedOut made after this call still take effect, as the
  // failed-lookup test needs.
  UpdateCheck::World world() {
    UpdateCheck::World w;
    w.now = [this] {
      ++clockReads;
      return now;
    };
    w.latest = [this] {
      ++lookups;
      return latest;
    };
    w.updateCommand = [] { return std::string("brew upgrade velkor"); };
    w.cacheFile = cacheFile();
    w.optedOut = [this] { return optedOut; };
    return w;
  }
  void writeCache(const std::string &text) const {
    // An ofstream does not create folders; without this line the write would fail silently and the
    // test would run with no cache.
    std::filesystem::create_directories(folder.path + "/velkor");
    std::ofstream(cacheFile(), std::ios::binary) << text;
  }
};

TEST(UpdateNotice, UsesACacheForADayIncludingTheLastSecondAndTheFuture) {
  struct Case {
    const char *name;
    double age;
    bool lookedUp;
  };
  // With now at 1'000'000, an age of 86'400 gives a stamp of 913'600, which still counts as fresh;
  // one second more gives 913'599 and a lookup. The age of -5'000 puts the stamp at 1'005'000,
  // after now, and that is fresh too.
  const std::vector<Case> cases = {
      {"exactly a day old", 86'400, false},
      {"one second more", 86'401, true},
      {"a minute old", 60, false},
      {"in the future", -5'000, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FakeWorld fake;
    fake.writeCache(UpdateCheck::encode({"0.7.0", fake.now - c.age}));
    const auto notice = UpdateCheck::notice(true, fake.world());
    EXPECT_EQ(fake.lookups, c.lookedUp ? 1 : 0);
    // The cache names 0.7.0, the lookup 0.6.0.
    EXPECT_EQ(notice, std::string(c.lookedUp ? "0.6.0" : "0.7.0") + " is out: brew upgrade velkor");
    // A lookup also restarts the day: the new version is stored with the present clock reading.
    if (c.lookedUp) {
      EXPECT_EQ(readFile(fake.cacheFile()), UpdateCheck::encode({"0.6.0", fake.now}));
    }
  }
}

TEST(UpdateNotice, StaysQuietWhenNotInteractiveOptedOutOrUpToDate) {
  {
    SCOPED_TRACE("not interactive: nothing read, asked or written");
    FakeWorld fake;
    EXPECT_EQ(UpdateCheck::notice(false, fake.world()), std::nullopt);
    // Clock readings are counted as well, so the early return has to come before the age of a
    // cache is even considered.
    EXPECT_EQ(fake.lookups + fake.clockReads, 0);
    EXPECT_FALSE(std::filesystem::exists(fake.cacheFile()));
  }
  {
    SCOPED_TRACE("VELKOR_NO_UPDATE_CHECK set empty");
    const EnvironmentScope off("VELKOR_NO_UPDATE_CHECK", "");
    FakeWorld fake;
    // Only the opt-out test is the real one; clock, lookup and cache file stay under the test's
    // control. An empty value is enough to opt out.
    UpdateCheck::World world = fake.world();
    world.optedOut = UpdateCheck::World::system().optedOut;
    EXPECT_EQ(UpdateCheck::notice(true, world), std::nullopt);
    EXPECT_EQ(fake.lookups, 0);
    EXPECT_FALSE(std::filesystem::exists(fake.cacheFile()));
  }
  // One version equals the 0.5.0 that the User-Agent names and the other is older. Both are looked
  // up, as the count shows, but neither is worth a notice.
  for (const char *version : {"0.5.0", "0.4.9"}) {
    SCOPED_TRACE(version);
    FakeWorld fake;
    fake.latest = version;
    EXPECT_EQ(UpdateCheck::notice(true, fake.world()), std::nullopt);
    EXPECT_EQ(fake.lookups, 1);
  }
}

// A failure is stored as a stamp without a version. An hour later the stamp is 3'600 seconds old
// and still fresh, so the lookup that would now succeed is not made. A machine that is offline
// therefore does not wait for a lookup on every run.
TEST(UpdateNotice, AFailedLookupIsCachedForTheRestOfTheDay) {
  FakeWorld fake;
  fake.latest = std::nullopt;
  EXPECT_EQ(UpdateCheck::notice(true, fake.world()), std::nullopt);
  EXPECT_EQ(readFile(fake.cacheFile()), R"({"checkedAt":1000000.0})");
  fake.latest = "0.6.0";
  fake.now += 3'600;
  EXPECT_EQ(UpdateCheck::notice(true, fake.world()), std::nullopt);
  EXPECT_EQ(fake.lookups, 1);
}

TEST(UpdateNotice, TreatsAMalformedCacheAsNoCacheAndIgnoresAnUnwritableFolder) {
  // A stamp of 999999 would be one second old, so if one of these texts were accepted there would
  // be no lookup. A bad "latest" spoils the whole cache even beside a good stamp.
  for (const char *text : {"", "{", R"({"latest":"9.0.0"})", R"({"checkedAt":"999999.0"})",
                           R"({"checkedAt":999999.0,"latest":9})", "[999999.0]"}) {
    SCOPED_TRACE(text);
    FakeWorld fake;
    fake.writeCache(text);
    EXPECT_EQ(UpdateCheck::notice(true, fake.world()), "0.6.0 is out: brew upgrade velkor");
    EXPECT_EQ(fake.lookups, 1);
  }
  FakeWorld fake;
  UpdateCheck::World world = fake.world();
  // A plain file stands where the cache path needs a folder, so creating the folder fails even for
  // a user whom permission bits would not stop. The notice must still come: storing the result is
  // a best effort.
  std::ofstream(fake.folder.path + "/file") << "x";
  world.cacheFile = fake.folder.path + "/file/velkor/latest-release.json";
  EXPECT_EQ(UpdateCheck::notice(true, world), "0.6.0 is out: brew upgrade velkor");
}

TEST(UpdateNotice, NeverShowsAVersionThatCouldDriveTheTerminal) {
  // The second string is built in two parts because a hex escape takes every hex digit that
  // follows; written as one literal, the 2 would become part of \x9b.
  const std::vector<std::string> versions = {"9.9.9-\x1b]0;PWNED\x07\x1b[2J",
                                             std::string("9.9.9\xc2\x9b") + "2J", "9.9.9\xff"};
  for (const std::string &version : versions) {
    SCOPED_TRACE(version);
    // The cache file is JSON, which holds UTF-8 only.
    if (isValidUTF8(version)) {
      SCOPED_TRACE("from a cache written before lookups refused it");
      FakeWorld fake;
      // The stamp is the present time, so the cache is fresh and the version is refused when it is
      // about to be shown. The refusal does not set off a lookup.
      fake.writeCache(UpdateCheck::encode({version, fake.now}));
      EXPECT_EQ(UpdateCheck::notice(true, fake.world()), std::nullopt);
      EXPECT_EQ(fake.lookups, 0);
    }
    FakeWorld fake;
    // The fake lookup bypasses the tag check in Release, so here the notice itself has to refuse
    // the version.
    fake.latest = version;
    EXPECT_EQ(UpdateCheck::notice(true, fake.world()), std::nullopt);
  }
}

// Encoding leaves out a missing version instead of writing null. Decoding ignores unknown keys and
// accepts a whole number as the stamp, but true is no number, and an explicit null for "latest"
// rejects the text rather than meaning a missing version.
TEST(UpdateCache, EncodesCompactlyAndReadsOnlyItsOwnForm) {
  EXPECT_EQ(UpdateCheck::encode({"0.6.0", 787'000'000.25}),
            R"({"checkedAt":787000000.25,"latest":"0.6.0"})");
  EXPECT_EQ(UpdateCheck::encode({std::nullopt, 12.5}), R"({"checkedAt":12.5})");
  EXPECT_EQ(UpdateCheck::decode(R"({"checkedAt":3,"other":true})"),
            (UpdateCheck::Cached{std::nullopt, 3}));
  EXPECT_EQ(UpdateCheck::decode(R"({"latest":"1.0","checkedAt":-2.5})"),
            (UpdateCheck::Cached{"1.0", -2.5}));
  EXPECT_EQ(UpdateCheck::decode(R"({"checkedAt":true})"), std::nullopt);
  EXPECT_EQ(UpdateCheck::decode(R"({"checkedAt":1,"latest":null})"), std::nullopt);

  TemporaryFolder folder;
  const std::string path = folder.path + "/a/b/latest-release.json";
  // The first write has to create both folders, the second has to replace the file. The single
  // entry counted below shows that neither leaves a temporary file beside it.
  ASSERT_TRUE(UpdateCheck::write(path, {"0.6.0", 1.0}));
  ASSERT_TRUE(UpdateCheck::write(path, {"0.6.1", 2.0}));
  EXPECT_EQ(readFile(path), R"({"checkedAt":2.0,"latest":"0.6.1"})");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path + "/a/b"),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(UpdateCache, LivesInTheCachesFolder) {
  const EnvironmentScope cache("XDG_CACHE_HOME", "/tmp/xdg-caches");
  EXPECT_EQ(UpdateCheck::cacheFile(), "/tmp/xdg-caches/velkor/latest-release.json");
}

} // namespace
} // namespace vkl::catalog
