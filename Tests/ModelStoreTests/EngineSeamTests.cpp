#include "HubFixture.hpp"
#include "ModelStore/Manifest.hpp"
#include "ModelStore/ModelStoreError.hpp"
#include "ModelStore/SHA256.hpp"

#include <gtest/gtest.h>

#include <filesystem>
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
