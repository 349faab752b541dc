#include "HubFixture.hpp"
#include "ModelStore/Manifest.hpp"
#include "ModelStore/ModelStoreError.hpp"
#include "ModelStore/SHA256.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

namespace {

using vkl::ModelSpec;
using vkl::ModelStore;
using vkl::RemoteEntry;
using vkl::test::messageOf;
using vkl::test::readFile;
using vkl::test::TemporaryFolder;

// A transport that serves files from memory and only implements the required calls, so the
// engine must hash what it fetched itself.
struct MemoryTransport final : vkl::ModelTransport {
  std::vector<RemoteEntry> listing;
  std::map<std::string, std::string> bodies; // by URL
  std::vector<std::string> calls;
  std::vector<std::string> destinations;
  std::vector<bool> destinationExisted;
  std::optional<std::string> failTree;
  // Runs before the body of the URL is written (what another process may do meanwhile).
  std::map<std::string, std::function<void()>> before;

  std::vector<RemoteEntry> tree(const std::string &url) override {
    calls.push_back("tree " + url);
    if (failTree)
      throw vkl::ModelStoreError::io(*failTree);
    return listing;
  }
  void download(const std::string &url, const std::string &destination,
                const vkl::ByteProgress &onBytes) override {
    calls.push_back("download " + url);
    destinations.push_back(destination);
    destinationExisted.push_back(std::filesystem::exists(destination));
    if (const auto it = before.find(url); it != before.end())
      it->second();
    const std::string &body = bodies.at(url);
    vkl::test::writeFile(destination, body);
    onBytes(static_cast<std::int64_t>(body.size()));
  }
  void finishDownloads() override { calls.push_back("finish"); }
};

TEST(EngineSeamTests, RunsOverAnyTransportAndFileSystem) {
  TemporaryFolder folder;
  auto transport = std::make_shared<MemoryTransport>();
  const std::string endpoint = "mem://hub";
  transport->listing = {{"a.bin", 3, vkl::SHA256::hexDigest(std::string("aaa"))},
                        {"b.bin", 2, std::nullopt}};
  transport->bodies = {{endpoint + "/velkor-labs/m/resolve/v1/a.bin", "aaa"},
                       {endpoint + "/velkor-labs/m/resolve/v1/b.bin", "bb"}};
  const ModelStore store(transport, std::make_shared<vkl::POSIXFileSystem>(folder.path()),
                         endpoint);
  const ModelSpec spec{"velkor-labs/m", "v1", {"a.bin", "b.bin"}, std::nullopt};
  const vkl::StoredModel model = store.download(spec);
  EXPECT_EQ(transport->calls,
            (std::vector<std::string>{
                "tree " + endpoint + "/api/models/velkor-labs/m/tree/v1?recursive=true",
                "download " + endpoint + "/velkor-labs/m/resolve/v1/a.bin",
                "download " + endpoint + "/velkor-labs/m/resolve/v1/b.bin", "finish"}));
  const auto manifest = vkl::Manifest::parse(readFile(model.path(".vkl-meta/manifest")));
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(manifest->entries.at(1),
            (vkl::Manifest::Entry{"b.bin", 2, vkl::SHA256::hexDigest(std::string("bb"))}));
  EXPECT_TRUE(store.isDownloaded(spec));

  // A wrong body is caught by the engine's own hash.
  transport->calls.clear();
  vkl::test::writeFile(model.path("a.bin"), "old");
  transport->bodies[endpoint + "/velkor-labs/m/resolve/v1/a.bin"] = "aab";
  EXPECT_EQ(messageOf<vkl::ModelStoreError>([&] { store.download(spec); }),
            "integrity check failed for a.bin: sha256 mismatch");
  EXPECT_EQ(transport->calls.back(), "finish");
  EXPECT_EQ(readFile(model.path("a.bin")), "old");

  // A listing failure ends the call before any fetching, so nothing is finished.
  transport->calls.clear();
  transport->failTree = "tree down";
  EXPECT_EQ(messageOf<vkl::ModelStoreError>([&] { store.download(spec); }), "tree down");
  EXPECT_EQ(transport->calls.size(), 1u);
}

// A body renamed over an existing file, even an empty placeholder, makes ext4 push the whole
// body to disk inside the rename: each fetch hands its transport a unique partial name under the
// meta folder where nothing exists yet, whether or not the file itself is already there.
TEST(EngineSeamTests, FetchesIntoAUniquePartialNameThatDoesNotExistYet) {
  TemporaryFolder folder;
  auto transport = std::make_shared<MemoryTransport>();
  const std::string endpoint = "mem://hub";
  transport->listing = {{"a.bin", 3, vkl::SHA256::hexDigest(std::string("aaa"))}};
  transport->bodies = {{endpoint + "/velkor-labs/m/resolve/v1/a.bin", "aaa"}};
  const ModelStore store(transport, std::make_shared<vkl::POSIXFileSystem>(folder.path()),
                         endpoint);
  const ModelSpec spec{"velkor-labs/m", "v1", {"a.bin"}, std::nullopt};
  const vkl::StoredModel first = store.download(spec);
  vkl::test::writeFile(first.path("a.bin"), "old"); // fetched again: the digest differs
  const vkl::StoredModel second = store.download(spec);
  EXPECT_EQ(readFile(second.path("a.bin")), "aaa");

  ASSERT_EQ(transport->destinations.size(), 2u);
  for (std::size_t i = 0; i < transport->destinations.size(); ++i) {
    SCOPED_TRACE(transport->destinations[i]);
    EXPECT_FALSE(transport->destinationExisted[i]);
    EXPECT_EQ(transport->destinations[i].rfind(first.path(".vkl-meta/a.bin.part-"), 0), 0u);
  }
  EXPECT_NE(transport->destinations[0], transport->destinations[1]);
  // Nothing of either fetch is left in the meta folder but the manifest.
  std::vector<std::string> left;
  for (const auto &entry : std::filesystem::directory_iterator(first.path(".vkl-meta")))
    left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"manifest"});
}

// The manifest is written only when every file it lists is in place with its size and digest,
// whatever happened to the files placed earlier while later ones were fetched.
TEST(EngineSeamTests, WritesTheManifestOnlyOverFilesStillInPlace) {
  const std::string endpoint = "mem://hub";
  const std::string aURL = endpoint + "/velkor-labs/m/resolve/v1/a.bin";
  const std::string bURL = endpoint + "/velkor-labs/m/resolve/v1/b.bin";
  struct Case {
    const char *name;
    std::function<void(const std::string &a)> meanwhile; // while b.bin is fetched
    std::string message;
  };
  const Case cases[] = {
      {"removed", [](const std::string &a) { std::filesystem::remove(a); },
       "integrity check failed for a.bin: {a} is gone before the snapshot was complete"},
      {"replaced by other bytes of its size",
       [](const std::string &a) {
         vkl::test::writeFile(a + ".new", "abc");
         std::filesystem::rename(a + ".new", a);
       },
       "integrity check failed for a.bin: sha256 mismatch"},
      {"cut short", [](const std::string &a) { vkl::test::writeFile(a, "a"); },
       "integrity check failed for a.bin: size 1 != 3"},
      {"untouched", [](const std::string &) {}, "(nothing thrown)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryFolder folder;
    auto transport = std::make_shared<MemoryTransport>();
    transport->listing = {{"a.bin", 3, vkl::SHA256::hexDigest(std::string("aaa"))},
                          {"b.bin", 2, std::nullopt}};
    transport->bodies = {{aURL, "aaa"}, {bURL, "bb"}};
    for (const bool foundation : {true, false}) {
      SCOPED_TRACE(foundation ? "foundation" : "posix");
      std::filesystem::remove_all(folder / "cache");
      std::shared_ptr<const vkl::FileSystem> fs;
      if (foundation)
        fs = std::make_shared<vkl::FoundationFileSystem>(folder / "cache");
      else
        fs = std::make_shared<vkl::POSIXFileSystem>(folder / "cache");
      const ModelStore store(transport, fs, endpoint);
      const ModelSpec spec{"velkor-labs/m", "v1", {"a.bin", "b.bin"}, std::nullopt};
      const std::string a = store.storedModel(spec).path("a.bin");
      transport->before[bURL] = [&] { c.meanwhile(a); };
      std::string expected = c.message;
      if (const std::size_t at = expected.find("{a}"); at != std::string::npos)
        expected.replace(at, 3, a);
      EXPECT_EQ(messageOf<vkl::ModelStoreError>([&] { store.download(spec); }), expected);
      EXPECT_EQ(std::filesystem::exists(store.storedModel(spec).path(".vkl-meta/manifest")),
                c.message == "(nothing thrown)");
    }
  }
}

class TransportDigestTests : public vkl::test::HubFixture {};

TEST_F(TransportDigestTests, DigestIsTheBodysDigest) {
  const std::string body(3 * 1024 * 1024 + 17, 'z');
  hub.addFile("velkor-labs/tiny", "v1", "z.bin", body);
  vkl::FoundationTransport transport;
  const std::string destination = cacheFolder / "z.bin";
  EXPECT_EQ(
      transport.downloadWithDigest(fileURL("velkor-labs/tiny", "v1", "z.bin"), destination, {}),
      vkl::SHA256::hexDigest(body));
  EXPECT_EQ(readFile(destination), body);
  // An empty body has the empty digest.
  hub.addFile("velkor-labs/tiny", "v1", "empty.bin", "");
  EXPECT_EQ(
      transport.downloadWithDigest(fileURL("velkor-labs/tiny", "v1", "empty.bin"), destination, {}),
      vkl::SHA256::hexDigest(std::string()));
  EXPECT_EQ(std::filesystem::file_size(destination), 0u);
}

} // namespace
