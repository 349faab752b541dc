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
