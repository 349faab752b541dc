/*
 * Runs the HTTP transport against a local hub that can serve files and listings, redirect, stall,
 * cut connections or answer with an error status. The tests cover decoding of tree and tag
 * listings, the exact text of error messages, redirects, progress reports and what a failed
 * download leaves on disk. Several of them follow which requests carry the token, for which the
 * local server is first made the default hub and the setting is cleared again at the end. Faults
 * stay set on the hub between calls, so tables that reuse a path clear them before each case.
 */
#include "HubFixture.hpp"
#include "ModelStore/ModelStoreError.hpp"
#include "ModelStore/SHA256.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace {

using vkl::FoundationTransport;
using vkl::HubListingError;
using vkl::ModelStoreError;
using vkl::RemoteEntry;
using vkl::test::LocalHub;
using vkl::test::messageOf;
using vkl::test::readFile;
using vkl::test::ScopedEnvironment;

const std::string kRepo = "velkor-labs/tiny";

class TransportTests : public vkl::test::HubFixture {
protected:
  // Error messages repeat the full URL, query included, so the tests compare against this same
  // text.
  std::string treeURL(const std::string &revision = "v1") const {
    return hub.url() + LocalHub::treePath(kRepo, revision) + "?recursive=true";
  }
  std::string refsURL() const { return hub.url() + LocalHub::refsPath(kRepo); }

  FoundationTransport transport;
};

TEST_F(TransportTests, TreeKeepsFilesWithTheirSizeAndDigest) {
  const std::string built = cacheFolder / "built";
  vkl::test::writeFile(built + "/model.onnx", "weights!");
  hub.addFile(kRepo, "v1", "config.json", "{}");
  hub.addFolder(kRepo, "v1", built, "onnx");
  // Removes the SHA-256 digest from this file's listing item, which is why its expected entry has
  // no digest and just the blob id.
  hub.listWithoutDigest(kRepo, "config.json");
  const std::vector<RemoteEntry> entries = transport.tree(treeURL());
  const std::vector<RemoteEntry> expected = {
      // A small file's object id is its content's git blob id (`git hash-object` of "{}").
      {"config.json", 2, std::nullopt, "9e26dfeeb6e641a33dae4961196235bdb965b21b"},
      {"onnx/model.onnx", 8, vkl::SHA256::hexDigest(std::string("weights!")), "1111"},
  };
  EXPECT_EQ(entries, expected); // the "onnx" folder item is dropped
  // The recursive query brings nested files in the same answer, so one request covers the whole
  // tree.
  ASSERT_EQ(hub.requestCount(), 1u);
  EXPECT_EQ(hub.requests()[0].query, "recursive=true");
  EXPECT_FALSE(hub.requests()[0].header("Authorization").has_value());
}

TEST_F(TransportTests, ListingThatDoesNotDecodeFailsWhole) {
  hub.addFile(kRepo, "v1", "a.bin", "a");
  struct Case {
    const char *name;
    std::string body;
  };
  // One bad item fails the whole listing, and the checks also apply to items that would be dropped
  // later: a directory without a size is refused although folders never reach the result. The size
  // 9223372036854775808 is one more than a signed 64-bit integer can hold.
  const Case cases[] = {
      {"not JSON", "<html>"},
      {"not an array", "{\"path\":\"a\"}"},
      {"item without size", R"([{"type":"file","path":"a","size":1},{"type":"file","path":"b"}])"},
      {"folder without size", R"([{"type":"directory","path":"d"}])"},
      {"item without type", R"([{"path":"a","size":1}])"},
      {"size as text", R"([{"type":"file","path":"a","size":"1"}])"},
      {"fractional size", R"([{"type":"file","path":"a","size":1.5}])"},
      {"size past 64 bits", R"([{"type":"file","path":"a","size":9223372036854775808}])"},
      {"path not text", R"([{"type":"file","path":7,"size":1}])"},
      {"lfs without oid", R"([{"type":"file","path":"a","size":1,"lfs":{"size":1}}])"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    hub.replaceBody(LocalHub::treePath(kRepo, "v1"), c.body);
    // Every refusal names the request.
    const std::string message = messageOf<HubListingError>([&] { transport.tree(treeURL()); });
    // rfind with position 0 can match just at the start, so a result of 0 means the message begins
    // with this text.
    EXPECT_EQ(message.rfind("tree " + treeURL() + ": ", 0), 0u) << message;
  }
  // Uses the row "item without size" by its index, so rows added above it would shift the
  // reference. Items count from zero, so the faulty second item is reported as item 1.
  hub.replaceBody(LocalHub::treePath(kRepo, "v1"), cases[2].body);
  EXPECT_EQ(messageOf<HubListingError>([&] { transport.tree(treeURL()); }),
            "tree " + treeURL() + ": tree item 1: key \"size\" is missing");
  hub.replaceBody(LocalHub::treePath(kRepo, "v1"),
                  R"([{"type":"file","path":"a","size":-1,"lfs":null,"extra":[1]}])");
  // A negative size passes through unchanged, a null lfs counts as no digest, and an unknown key
  // is ignored.
  EXPECT_EQ(transport.tree(treeURL()), (std::vector<RemoteEntry>{{"a", -1, std::nullopt}}));
}

TEST_F(TransportTests, TagsReadOnlyTheTagNames) {
  hub.addFile(kRepo, "v1", "a.bin", "a");
  struct Case {
    const char *name;
    std::string body;
    std::vector<std::string> tags;
  };
  // Tags keep the order of the listing, v2 before v1 here, and branch names are not mixed in. A
  // missing tags key gives an empty list.
  const Case cases[] = {
      {"empty object", "{}", {}},
      {"empty tags", R"({"tags":[],"branches":[{"name":"main"}]})", {}},
      {"in listing order",
       R"({"branches":[],"tags":[{"name":"v2","ref":"x"},{"name":"v1"}]})",
       {"v2", "v1"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    hub.replaceBody(LocalHub::refsPath(kRepo), c.body);
    EXPECT_EQ(transport.tags(refsURL()), c.tags);
  }
  // Unlike a missing list, a tag without a name makes the whole call fail.
  hub.replaceBody(LocalHub::refsPath(kRepo), R"({"tags":[{"ref":"no name"}]})");
  EXPECT_THROW(transport.tags(refsURL()), HubListingError);
  // Drops the replaced body, so that the hub answers from its own tag list again.
  hub.clearFaults();
  hub.setTags(kRepo, {"v0.1.0", "v0.2.0"});
  EXPECT_EQ(transport.tags(refsURL()), (std::vector<std::string>{"v0.1.0", "v0.2.0"}));
}

TEST_F(TransportTests, HTTPFailuresNameTheRequestAndStatus) {
  hub.addFile(kRepo, "v1", "a.bin", "a");
  hub.failWith(LocalHub::treePath(kRepo, "v1"), 401);
  hub.failWith(LocalHub::refsPath(kRepo), 503);
  // A message starts with the kind of request, which is tree, refs or GET, followed by the URL and
  // the status.
  EXPECT_EQ(messageOf<ModelStoreError>([&] { transport.tree(treeURL()); }),
            "tree " + treeURL() + ": HTTP 401");
  EXPECT_EQ(messageOf<ModelStoreError>([&] { transport.tags(refsURL()); }),
            "refs " + refsURL() + ": HTTP 503");

  // A 404 body still lands at the destination before the status fails the call.
  const std::string destination = cacheFolder / "out.bin";
  const std::string missing = fileURL(kRepo, "v1", "missing.bin");
  EXPECT_EQ(messageOf<ModelStoreError>([&] { transport.download(missing, destination, {}); }),
            "GET " + missing + ": HTTP 404");
  EXPECT_EQ(readFile(destination), "Entry not found");

  // A caller that stops the error body from its progress callback still learns the status.
  const vkl::ByteProgress refuse = [](std::int64_t) { throw std::runtime_error("stop"); };
  EXPECT_EQ(messageOf<ModelStoreError>(
                [&] { transport.download(missing, cacheFolder / "stopped.bin", refuse); }),
            "GET " + missing + ": HTTP 404");
  // A successful body stopped that way fails with the callback's own error.
  EXPECT_EQ(messageOf<std::runtime_error>([&] {
              transport.download(fileURL(kRepo, "v1", "a.bin"), cacheFolder / "a.bin", refuse);
            }),
            "stop");
}

TEST_F(TransportTests, TextThatIsNoURLFailsBeforeAnyRequest) {
  // The unescaped space makes this text no valid URL. The message repeats it as given.
  const std::string bad = hub.url() + "/velkor-labs/with space/resolve/v1/a.bin";
  EXPECT_EQ(messageOf<ModelStoreError>([&] { transport.tree(bad); }), "bad url: " + bad);
  EXPECT_EQ(messageOf<ModelStoreError>([&] { transport.tags(bad); }), "bad url: " + bad);
  EXPECT_EQ(messageOf<ModelStoreError>([&] { transport.download(bad, cacheFolder / "x", {}); }),
            "bad url: " + bad);
  EXPECT_EQ(messageOf<ModelStoreError>([&] { transport.download("not a url", "x", {}); }),
            "bad url: not a url");
  // The check comes before the network is used, so none of the four calls reached the hub.
  EXPECT_EQ(hub.requestCount(), 0u);
}

TEST_F(TransportTests, FollowsTenRedirectsAndRefusesTheEleventh) {
  hub.addFile(kRepo, "v1", "a.bin", "payload");
  const std::string path = LocalHub::filePath(kRepo, "v1", "a.bin");
  const std::string url = hub.url() + path;
  const std::string destination = cacheFolder / "a.bin";

  // Ten redirect answers and the final file make the eleven requests counted below.
  hub.redirect(path, 10);
  transport.download(url, destination, {});
  EXPECT_EQ(readFile(destination), "payload");
  EXPECT_EQ(hub.requestCount(), 11u);

  // The file from the first download has to go, or the check that nothing exists at the
  // destination would fail.
  std::filesystem::remove(destination);
  hub.clearRequests();
  hub.redirect(path, 11);
  EXPECT_EQ(messageOf<ModelStoreError>([&] { transport.download(url, destination, {}); }),
            "GET " + url + ": more than 10 redirects");
  EXPECT_EQ(hub.requestCount(), 11u); // the eleventh redirect is not followed
  EXPECT_FALSE(std::filesystem::exists(destination));
  // Counts the entries left in the cache folder; zero shows that the refused download left no
  // partial file either.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(cacheFolder.path()), {}), 0);
}

TEST_F(TransportTests, SendsTheTokenOnlyToTheDefaultHubsHost) {
  hub.addFile(kRepo, "v1", "a.bin", "payload");
  const std::string path = LocalHub::filePath(kRepo, "v1", "a.bin");
  // Makes the local server the default hub, whose requests are the ones that get a token. The
  // setting is not tied to this scope, so the last line of the test clears it.
  vkl::setTestHubBase(hub.url());
  struct Case {
    const char *name;
    std::optional<std::string> token;
    std::string base;       // where the request goes first
    std::string redirectTo; // host of every redirect hop, or "" for none
    std::vector<std::optional<std::string>> authorizations; // per request, in order
  };
  const std::string bearer = "Bearer hf_secret";
  const Case cases[] = {
      {"default hub", "hf_secret", hub.url(), "", {bearer}},
      {"same-host redirect keeps it",
       "hf_secret",
       hub.url(),
       "127.0.0.1",
       {bearer, bearer, bearer}},
      {"other-host redirect drops it",
       "hf_secret",
       hub.url(),
       "localhost",
       {bearer, std::nullopt, std::nullopt}},
      {"another endpoint gets none", "hf_secret", hub.url("localhost"), "", {std::nullopt}},
      {"empty token sends none", "", hub.url(), "", {std::nullopt}},
      {"unset token sends none", std::nullopt, hub.url(), "", {std::nullopt}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnvironment token("HF_TOKEN", c.token);
    hub.clearFaults();
    // Forgets the requests of the previous case, so that the indexes below line up with this
    // case's expected headers.
    hub.clearRequests();
    if (!c.redirectTo.empty())
      hub.redirect(path, 2, c.redirectTo);
    transport.download(c.base + path, cacheFolder / "a.bin", {});
    EXPECT_EQ(readFile(cacheFolder / "a.bin"), "payload");
    const auto requests = hub.requests();
    // This must stop the test on a mismatch, because the loop below indexes the expected headers
    // by request number.
    ASSERT_EQ(requests.size(), c.authorizations.size());
    for (std::size_t i = 0; i < requests.size(); ++i)
      EXPECT_EQ(requests[i].header("Authorization"), c.authorizations[i]) << "request " << i;
  }
  // Listings carry the token too.
  ScopedEnvironment token("HF_TOKEN", "hf_secret");
  hub.clearRequests();
  transport.tree(hub.url() + LocalHub::treePath(kRepo, "v1") + "?recursive=true");
  EXPECT_EQ(hub.requests().at(0).header("Authorization"), bearer);
  vkl::setTestHubBase(std::nullopt);
}

// The token goes only where it was first sent: the same scheme, host and port. libcurl follows
// the listings' redirects and drops it the same way for them.
TEST_F(TransportTests, SendsTheTokenOnlyToTheHubsOrigin) {
  hub.addFile(kRepo, "v1", "a.bin", "payload");
  // A second server over the same hub folder, which differs from the first in its port.
  LocalHub otherPort(hubFolder.path());
  vkl::setTestHubBase(hub.url());
  ScopedEnvironment token("HF_TOKEN", "hf_secret");
  const std::optional<std::string> bearer = "Bearer hf_secret";
  struct Case {
    const char *name;
    std::string path;
    std::function<void()> request;
    std::string redirectTo; // the base of the one redirect hop
    // The header expected on the redirected request; no value means it must be absent.
    std::optional<std::string> atTheHop;
  };
  const std::string file = LocalHub::filePath(kRepo, "v1", "a.bin");
  const std::string tree = LocalHub::treePath(kRepo, "v1");
  // These lambdas send nothing until the loop calls them, after the redirect of that case has been
  // set up.
  const auto download = [&] { transport.download(hub.url() + file, cacheFolder / "a.bin", {}); };
  const auto list = [&] { EXPECT_EQ(transport.tree(treeURL()).size(), 1u); };
  // The origin is scheme, host and port together. Another port on the same host loses the token,
  // and so does localhost with the same port.
  const Case cases[] = {
      {"a file on the same origin", file, download, hub.url(), bearer},
      {"a file on another port of the same host", file, download, otherPort.url(), std::nullopt},
      {"a file on another host name of the same server", file, download,
       "http://localhost:" + std::to_string(hub.port()), std::nullopt},
      {"a listing on another port of the same host", tree, list, otherPort.url(), std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    hub.clearFaults();
    hub.clearRequests();
    otherPort.clearRequests();
    hub.redirectTo(c.path, c.redirectTo);
    c.request();
    // The first request goes to the main hub and the hop to either server. Appending the other
    // server's requests therefore keeps them in the order they were sent.
    std::vector<LocalHub::Request> requests = hub.requests();
    for (const LocalHub::Request &request : otherPort.requests())
      requests.push_back(request);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Authorization"), bearer);
    // The hop prefix proves that the second request is the redirected one and not a repeat of the
    // first.
    EXPECT_EQ(requests[1].path.rfind("/__hop/1/", 0), 0u) << requests[1].path;
    EXPECT_EQ(requests[1].header("Authorization"), c.atTheHop);
  }
  vkl::setTestHubBase(std::nullopt);
}

TEST_F(TransportTests, ConnectionFailuresNameTheRequest) {
  hub.addFile(kRepo, "v1", "a.bin", std::string(200000, 'a'));
  const std::string file = fileURL(kRepo, "v1", "a.bin");
  // Gives up after 300 milliseconds without data, far less than the 3-second stalls below.
  FoundationTransport impatient(std::chrono::milliseconds(300));
  struct Case {
    const char *name;
    std::function<void()> fault;
    std::function<void()> request;
    std::string start; // of the message, which then says why
  };
  // The file has 200000 bytes, so a fault after 1000 bytes strikes in the middle of the body. The
  // stalled cases also fix the start of the reason, while the cut and refused connections leave
  // its wording open.
  const Case cases[] = {
      {"a stalled file", [&] { hub.stall(LocalHub::filePath(kRepo, "v1", "a.bin"), 1000, 3.0); },
       [&] { impatient.download(file, cacheFolder / "a.bin", {}); },
       "GET " + file + ": no data received for"},
      {"a stalled listing", [&] { hub.stall(LocalHub::treePath(kRepo, "v1"), 2, 3.0); },
       [&] { impatient.tree(treeURL()); }, "tree " + treeURL() + ": no data received for"},
      {"a cut file", [&] { hub.cutConnection(LocalHub::filePath(kRepo, "v1", "a.bin"), 1000); },
       [&] { transport.download(file, cacheFolder / "a.bin", {}); }, "GET " + file + ": "},
      {"no server", [] {}, [&] { transport.tags("http://127.0.0.1:1/api/models/x/refs"); },
       "refs http://127.0.0.1:1/api/models/x/refs: "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The stalled file and the cut file share one path, so an earlier fault must be gone before
    // the next is set.
    hub.clearFaults();
    c.fault();
    const std::string message = messageOf<vkl::HubConnectionError>(c.request);
    EXPECT_EQ(message.rfind(c.start, 0), 0u) << message;
    // The message must go on after the fixed start, so an empty reason fails the test.
    EXPECT_GT(message.size(), c.start.size()) << message;
  }
}

TEST_F(TransportTests, ReportsBytesEveryHalfMebibyteAndAtTheEnd) {
  struct Case {
    const char *name;
    std::size_t size;
  };
  // 3 MiB is exactly six steps of 524288 bytes, 100,000 bytes is less than one step, and 1234567
  // is two steps with 185991 bytes left over.
  const Case cases[] = {{"3 MiB", 3 * 1024 * 1024}, {"100,000 bytes", 100000}, {"odd", 1234567}};

  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    hub.addFile(kRepo, "v1", "body.bin", std::string(c.size, 'b'));
    std::vector<std::int64_t> reports;
    // The reported numbers are running totals, not the size of each piece.
    transport.download(fileURL(kRepo, "v1", "body.bin"), cacheFolder / "body.bin",
                       [&](std::int64_t bytes) { reports.push_back(bytes); });
    ASSERT_FALSE(reports.empty());
    // The last report equals the full size, even when the body ends between two steps.
    EXPECT_EQ(reports.back(), static_cast<std::int64_t>(c.size));
    // Every step but the final one (which may be short) is at least 512 KiB.
    for (std::size_t i = 1; i + 1 < reports.size(); ++i) {
      EXPECT_GE(reports[i] - reports[i - 1], 524288);
    }
    // The first report waits for a full step or for the end of a shorter body, so the 100,000-byte
    // case must begin with 100000.
    EXPECT_GE(reports.front(), std::min<std::int64_t>(524288, static_cast<std::int64_t>(c.size)));
    EXPECT_EQ(std::filesystem::file_size(cacheFolder / "body.bin"), c.size);
    // A body shorter than one step gives a single report, the one at the end.
    if (c.size < 524288) {
      EXPECT_EQ(reports.size(), 1u);
    }
  }
}

TEST_F(TransportTests, StalledOrCutTransfersFailWithoutTouchingTheDestination) {
  hub.addFile(kRepo, "v1", "a.bin", std::string(200000, 'a'));
  const std::string path = LocalHub::filePath(kRepo, "v1", "a.bin");
  const std::string destination = cacheFolder / "a.bin";
  // The old content reveals any early write: a download may replace it only once the whole body
  // has arrived.
  vkl::test::writeFile(destination, "old");
  FoundationTransport impatient(std::chrono::milliseconds(300));

  hub.stall(path, 1000, 3.0);
  EXPECT_THROW(impatient.download(hub.url() + path, destination, {}), vkl::HubConnectionError);
  EXPECT_EQ(readFile(destination), "old");

  hub.cutConnection(path, 1000);
  EXPECT_THROW(transport.download(hub.url() + path, destination, {}), vkl::HubConnectionError);
  EXPECT_EQ(readFile(destination), "old");
  // No temporary file stays behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(cacheFolder.path()), {}), 1);

  // A short stall within the idle time-out is only slow.
  hub.stall(path, 1000, 0.1);
  // A pause of 0.1 seconds stays under the limit of 0.3, so the transfer completes and replaces
  // the old file.
  impatient.download(hub.url() + path, destination, {});
  EXPECT_EQ(std::filesystem::file_size(destination), 200000u);
}

TEST_F(TransportTests, UnreachableHubIsAConnectionError) {
  // Nothing is expected to listen on loopback port 1, so both calls fail while connecting, before
  // there is any HTTP status to report.
  EXPECT_THROW(transport.tree("http://127.0.0.1:1/api/models/x/tree/v1"), vkl::HubConnectionError);
  EXPECT_THROW(transport.download("http://127.0.0.1:1/x", cacheFolder / "x", {}),
               vkl::HubConnectionError);
}

TEST(HubSettingTests, AuthorizationAndSettingsReadTheEnvironmentEachTime) {
  // Clears any base set for tests, so that the table is built from the regular default hub.
  vkl::setTestHubBase(std::nullopt);
  const std::string base = vkl::defaultHubBase();
  EXPECT_EQ(base.rfind("https://", 0), 0u);
  struct Case {
    const char *name;
    std::string url;
    std::optional<std::string> token;
    std::optional<std::string> authorization;
  };
  // The default base must be followed by a slash and a path. The base alone gets no token, and
  // neither does a longer host name that merely begins with the same text.
  const Case cases[] = {
      {"under the default hub", base + "/velkor-labs/x/resolve/v1/a", "t0k", "Bearer t0k"},
      {"base alone", base, "t0k", std::nullopt},
      {"base as a prefix of another host", base + ".evil.example/x", "t0k", std::nullopt},
      {"another host", "http://127.0.0.1:9/x", "t0k", std::nullopt},
      {"empty token", base + "/x", "", std::nullopt},
      {"no token", base + "/x", std::nullopt, std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The token changes from case to case within one process, so a value remembered from the first
    // call would fail the later rows.
    ScopedEnvironment token("HF_TOKEN", c.token);
    EXPECT_EQ(vkl::hubAuthorization(c.url), c.authorization);
  }
  {
    // An empty variable counts as unset. The inner block ends this setting before the next one is
    // made.
    ScopedEnvironment suffix("VKL_HF_REPO_SUFFIX", "");
    EXPECT_EQ(vkl::hubSetting("VKL_HF_REPO_SUFFIX"), std::nullopt);
  }
  ScopedEnvironment suffix("VKL_HF_REPO_SUFFIX", "-int8");
  EXPECT_EQ(vkl::hubSetting("VKL_HF_REPO_SUFFIX"), "-int8");
}

TEST(TransportDefaultsTests, TagsAreUnsupportedUnlessImplemented) {
  // Implements just the listing and the download, so tags() and finishDownloads() run as the base
  // class defines them.
  struct TreeOnly final : vkl::ModelTransport {
    std::vector<RemoteEntry> tree(const std::string &) override { return {}; }
    void download(const std::string &, const std::string &, const vkl::ByteProgress &) override {}
  } transport;
  EXPECT_EQ(messageOf<ModelStoreError>([&] { transport.tags("http://x"); }),
            "tag listing not supported by this transport");
  transport.finishDownloads(); // the default does nothing
}

} // namespace
