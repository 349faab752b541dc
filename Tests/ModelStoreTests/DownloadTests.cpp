/*
 * Drives the model store's download path against a local hub: DownloadTests fills the hub with
 * five small files, store.download() fetches them into a cache folder, and the tests compare the
 * files on disk, the manifest and the hub's request log with what they expect. To provoke a
 * failure, a test first bends the hub (short bodies, wrong sizes or digests, HTTP errors, stalls,
 * replaced listings) and then downloads. Table-driven tests share one hub and one cache across
 * their cases, so their loops undo the previous case before setting up the next. The sweep tests
 * leave partial files behind, some locked and some not, and check which ones survive. Request
 * counts are cumulative, so a test that counts a second phase clears the log first.
 */
#include "HubFixture.hpp"
#include "ModelStore/Manifest.hpp"
#include "ModelStore/ModelStoreError.hpp"
#include "ModelStore/SHA256.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

// Handed to posix_spawn so that the child process inherits this environment. POSIX leaves the
// declaration to the program.
extern char **environ;

namespace {

using vkl::DownloadProgress;
using vkl::Manifest;
using vkl::ModelSpec;
using vkl::ModelStoreError;
using vkl::test::LocalHub;
using vkl::test::messageOf;
using vkl::test::readFile;
using vkl::test::writeFile;

// Both values are also written out inside expected messages, paths and URLs below, so changing
// either one means changing those strings too.
const std::string kRepo = "velkor-labs/tiny";
const std::string kRevision = "v1.0.0";

// Expected digests are computed from the content instead of being spelled out, so they follow a
// change to the contents in the fixture. The sizes do not: 12, 700000, 4, 3 and 1500 are written
// by hand in the tests.
std::string sha(const std::string &text) { return vkl::SHA256::hexDigest(text); }

// Files left under ".vkl-meta" other than the manifest (partial files).
std::vector<std::string> leftoverPartials(const std::string &location) {
  std::vector<std::string> found;
  const std::string meta = location + "/.vkl-meta";
  // A download can fail before the meta folder is created, and recursive_directory_iterator throws
  // on a missing folder, so a missing one counts as having no leftovers.
  if (!std::filesystem::exists(meta))
    return found;
  for (const auto &entry : std::filesystem::recursive_directory_iterator(meta))
    if (entry.is_regular_file() && entry.path().filename() != "manifest")
      found.push_back(entry.path().string());
  return found;
}

// Takes the hub, the store and the cache folder from HubFixture and adds one repo with known
// contents. The member initialiser of files runs while the fixture is constructed, so the list is
// ready when SetUp publishes it.
class DownloadTests : public vkl::test::HubFixture {
protected:
  void SetUp() override {
    for (const auto &[path, content] : files)
      hub.addFile(kRepo, kRevision, path, content);
  }
  // Leaves the cache directory unset, which puts the snapshot under "velkor-models" in the cache
  // folder, at the path location() returns.
  ModelSpec spec(std::vector<std::string> wanted) const {
    return ModelSpec{kRepo, kRevision, std::move(wanted), std::nullopt};
  }
  // The path on the hub, used as the key for faults and request counts. It is not a path on disk;
  // those start with location().
  std::string filePath(const std::string &path) const {
    return LocalHub::filePath(kRepo, kRevision, path);
  }
  // The file name "x" is a filler: the snapshot folder depends on repo and revision, and the tests
  // use this one path whatever files they ask for.
  std::string location() const { return store.location(spec({"x"})); }
  // Counts body requests by their "/resolve/" path piece, so a request for the tree listing adds
  // nothing. Failed requests count as well, which is what lets a test prove that a download was
  // refused before any body was asked for.
  std::size_t fileRequests() const {
    std::size_t count = 0;
    for (const auto &request : hub.requests())
      count += request.path.find("/resolve/") != std::string::npos;
    return count;
  }

  // Tests refer to these by index (files[1] is onnx/a.onnx, files[4] is weights.bin), so new
  // entries belong at the end. onnx/a.onnx is larger than 512 KiB (700000 against 524288) so that
  // progress can be seen in the middle of a file.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"config.json", "{\"layers\":2}"},
      {"onnx/a.onnx", std::string(700000, 'a')},
      {"onnx/b.onnx", "bbbb"},
      {"tokenizer.model", "tok"},
      {"weights.bin", std::string(1500, 'w')},
  };
};

// The request names the folder onnx/ and also onnx/b.onnx inside it. The overlap must collapse:
// four files are fetched and listed, not five.
TEST_F(DownloadTests, DownloadsVerifiesWritesTheManifestAndThenSendsNothing) {
  const ModelSpec request = spec({"config.json", "onnx/", "onnx/b.onnx", "tokenizer.model"});
  std::vector<DownloadProgress> reports;
  const vkl::StoredModel model =
      store.download(request, [&](const DownloadProgress &p) { reports.push_back(p); });

  EXPECT_EQ(model.rootPath(), cacheFolder / "velkor-models/velkor-labs/tiny/v1.0.0");
  EXPECT_EQ(model.readString("config.json"), "{\"layers\":2}");
  EXPECT_EQ(readFile(model.path("onnx/a.onnx")), files[1].second);
  // The R lines repeat the request as it was given, overlap included, while the F lines hold the
  // resolved files with size and digest, each once. Fields are separated by tabs and the last line
  // has no newline, because the comparison is byte for byte.
  const std::string expectedManifest = "VKL1\nR\tconfig.json\nR\tonnx/\nR\tonnx/b.onnx\n"
                                       "R\ttokenizer.model\n"
                                       "F\tconfig.json\t12\t" +
                                       sha(files[0].second) +
                                       "\n"
                                       "F\tonnx/a.onnx\t700000\t" +
                                       sha(files[1].second) +
                                       "\n"
                                       "F\tonnx/b.onnx\t4\t" +
                                       sha("bbbb") +
                                       "\n"
                                       "F\ttokenizer.model\t3\t" +
                                       sha("tok");
  EXPECT_EQ(readFile(model.path(".vkl-meta/manifest")), expectedManifest);
  EXPECT_TRUE(store.isDownloaded(request));
  EXPECT_TRUE(leftoverPartials(model.rootPath()).empty());
  EXPECT_EQ(hub.requestCount(LocalHub::treePath(kRepo, kRevision)), 1u);
  EXPECT_EQ(fileRequests(), 4u);

  // 700019 bytes. The total counts onnx/b.onnx once, although two parts of the request cover it.
  const std::int64_t total = 12 + 700000 + 4 + 3;
  // At least a report at zero, one on the way and one at the end. This is an ASSERT because
  // front() and back() on an empty vector are undefined.
  ASSERT_GE(reports.size(), 3u);
  EXPECT_EQ(reports.front(), (DownloadProgress{0, total}));
  EXPECT_EQ(reports.back(), (DownloadProgress{total, total}));
  for (std::size_t i = 1; i < reports.size(); ++i) {
    EXPECT_GE(reports[i].completedBytes, reports[i - 1].completedBytes);
    EXPECT_EQ(reports[i].totalBytes, total);
  }
  // The 700,000-byte file reported at least its first 512 KiB on the way.
  EXPECT_TRUE(std::any_of(reports.begin(), reports.end(), [](const DownloadProgress &p) {
    // The window runs from 524300 up to, but not including, 700012. The 12 bytes of config.json
    // are already counted by then, so a report in this range was made while the large file was
    // still arriving.
    return p.completedBytes >= 12 + 524288 && p.completedBytes < 12 + 700000;
  }));

  // The second phase: with the manifest in place, the same request must be answered from disk
  // without even a listing, and the caller still gets one report, already at the full total, so a
  // progress display can finish.
  hub.clearRequests();
  reports.clear();
  store.download(request, [&](const DownloadProgress &p) { reports.push_back(p); });
  EXPECT_EQ(hub.requestCount(), 0u);
  EXPECT_EQ(reports, (std::vector<DownloadProgress>{{total, total}}));
}

TEST_F(DownloadTests, InvalidSpecificationFailsBeforeAnyRequest) {
  struct Case {
    const char *name;
    ModelSpec spec;
  };
  // Each row breaks one rule for a relative path, a revision or a repo. The NUL row passes the
  // length 3 explicitly, since a string built from the bare literal would end at the NUL and
  // become the valid name "a".
  const Case cases[] = {
      {"no files", {kRepo, kRevision, {}, std::nullopt}},
      {"leading slash", {kRepo, kRevision, {"/etc/passwd"}, std::nullopt}},
      {"double slash", {kRepo, kRevision, {"onnx//a.onnx"}, std::nullopt}},
      {"dot piece", {kRepo, kRevision, {"./config.json"}, std::nullopt}},
      {"dot dot piece", {kRepo, kRevision, {"../x"}, std::nullopt}},
      {"NUL byte", {kRepo, kRevision, {std::string("a\0b", 3)}, std::nullopt}},
      {"unsafe revision", {kRepo, "..", {"config.json"}, std::nullopt}},
      {"empty revision", {kRepo, "", {"config.json"}, std::nullopt}},
      {"unsafe repo", {"/velkor-labs/tiny", kRevision, {"config.json"}, std::nullopt}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // messageOf gives the text of the exception, or "(nothing thrown)" if the call returned, so a
    // download that wrongly succeeds shows up as a plain text difference.
    EXPECT_EQ(messageOf<ModelStoreError>([&] { store.download(c.spec); }),
              "invalid model specification");
  }
  EXPECT_EQ(hub.requestCount(), 0u);
  // Validation comes before any change on disk as well: not even the top folder of the cache has
  // been created.
  EXPECT_FALSE(std::filesystem::exists(cacheFolder / "velkor-models"));
}

TEST_F(DownloadTests, ListingProblemsNameTheFile) {
  struct Case {
    const char *name;
    // Without a value, the hub's own listing of the fixture files is served.
    std::optional<std::string> listing; // a replacement tree body
    std::vector<std::string> files;
    std::string message;
  };
  const std::string tree = LocalHub::treePath(kRepo, kRevision);
  // In the ".." row the request itself is invalid, so the error is about the specification and not
  // the listing. "onnx/../../x" does begin with the requested "onnx/", so matching by prefix alone
  // would let it through. In the last row 9223372036854775807 is the largest signed 64-bit value,
  // and adding the 1 of the second file would overflow the total.
  const Case cases[] = {
      {"file not listed",
       std::nullopt,
       {"config.json", "x.bin"},
       "velkor-labs/tiny/x.bin is not in the repo at that revision"},
      {"folder not listed",
       std::nullopt,
       {"gguf/"},
       "velkor-labs/tiny/gguf/ is not in the repo at that revision"},
      {"listed path with dot dot",
       R"([{"type":"file","path":"..","size":1}])",
       {".."},
       "invalid model specification"},
      {"listed escape inside a folder",
       R"([{"type":"file","path":"onnx/../../x","size":1}])",
       {"onnx/"},
       "unsafe tree entry: onnx/../../x"},
      {"negative size",
       R"([{"type":"file","path":"a.bin","size":-1}])",
       {"a.bin"},
       "unsafe tree entry: a.bin"},
      {"sizes past 2^63",
       R"([{"type":"file","path":"a","size":9223372036854775807},{"type":"file","path":"b","size":1}])",
       {"a", "b"},
       "listed file sizes add up to more than 9223372036854775807 bytes"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Takes back the listing replaced by the previous case; otherwise a row without its own
    // listing would be judged against that one.
    hub.clearFaults();
    if (c.listing)
      hub.replaceBody(tree, *c.listing);
    hub.clearRequests();
    EXPECT_EQ(messageOf<vkl::ModelStoreError>([&] { store.download(spec(c.files)); }), c.message);
    EXPECT_EQ(fileRequests(), 0u);
    EXPECT_FALSE(std::filesystem::exists(location() + "/.vkl-meta/manifest"));
  }
}

// A tree listing of the given file paths, each one byte long.
std::string listingOf(const std::vector<std::string> &paths) {
  // Starts with the bracket alone, so a size above 1 means that an entry has already been written
  // and a comma is due. No paths give "[]". Paths go in without JSON escaping, so they must hold
  // no quotes or backslashes. The entries carry no digest.
  std::string body = "[";
  for (const std::string &path : paths)
    body += std::string(body.size() > 1 ? "," : "") + R"({"type":"file","size":1,"path":")" + path +
            "\"}";
  return body + "]";
}

TEST_F(DownloadTests, FilesThatAreAlsoFoldersAreRefusedBeforeAnythingIsFetched) {
  struct Case {
    const char *name;
    std::vector<std::string> listed;
    std::vector<std::string> files;
    std::string conflict; // "<file> ... <entry inside it>"
  };
  // The rows put the file before and after the entries inside it, because the answer must not
  // depend on the order of the listing. The two also need not be neighbours: "a" clashes with
  // "a/b/c/d.bin" three levels down. A listed file whose name ends in a slash is a clash even with
  // nothing inside it, as the last row shows.
  const Case cases[] = {
      {"a file named as the model folder, listed after it",
       {"blotti.mlmodelc/model.mil", "blotti.mlmodelc/weights/weight.bin", "blotti.mlmodelc"},
       {"blotti.mlmodelc/"},
       "blotti.mlmodelc is listed as a file and as the folder of blotti.mlmodelc/model.mil"},
      {"a file named as a folder inside the model",
       {"blotti.mlmodelc/weights", "blotti.mlmodelc/model.mil",
        "blotti.mlmodelc/weights/weight.bin"},
       {"blotti.mlmodelc/"},
       "blotti.mlmodelc/weights is listed as a file and as the folder of "
       "blotti.mlmodelc/weights/weight.bin"},
      {"a file and a folder at one path, asked for by name",
       {"model.mil", "model.mil/x"},
       {"model.mil", "model.mil/x"},
       "model.mil is listed as a file and as the folder of model.mil/x"},
      {"a file two folders up",
       {"a/b/c/d.bin", "a"},
       {"a/"},
       "a is listed as a file and as the folder of a/b/c/d.bin"},
      {"a file named as the model folder with its slash",
       {"blotti.mlmodelc/model.mil", "blotti.mlmodelc/"},
       {"blotti.mlmodelc/"},
       "blotti.mlmodelc/ is listed as a file and as the folder of blotti.mlmodelc/model.mil"},
      {"the same, listed first",
       {"blotti.mlmodelc/", "blotti.mlmodelc/model.mil"},
       {"blotti.mlmodelc/"},
       "blotti.mlmodelc/ is listed as a file and as the folder of blotti.mlmodelc/model.mil"},
      {"a file named as a folder alone",
       {"blotti.mlmodelc/"},
       {"blotti.mlmodelc/"},
       "blotti.mlmodelc/ is listed as a file and as a folder"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from an empty cache, then puts one file where the model would go. It must
    // still have its content after the refusal, which shows that the conflict is found before
    // anything on disk is touched.
    std::filesystem::remove_all(cacheFolder.path());
    writeFile(location() + "/blotti.mlmodelc/model.mil", "placed before");
    hub.clearFaults();
    hub.replaceBody(LocalHub::treePath(kRepo, kRevision), listingOf(c.listed));
    hub.clearRequests();
    EXPECT_EQ(messageOf<ModelStoreError>([&] { store.download(spec(c.files)); }),
              "conflicting tree entries: " + c.conflict);
    EXPECT_EQ(fileRequests(), 0u);
    EXPECT_EQ(readFile(location() + "/blotti.mlmodelc/model.mil"), "placed before");
    EXPECT_FALSE(std::filesystem::exists(location() + "/.vkl-meta/manifest"));
  }
  // A name that only begins like another is no folder of it.
  hub.clearFaults();
  // All three share the letters "model", but the folder of model-x/y is "model-x". Only a match
  // followed by a slash makes a folder, so these must download side by side.
  hub.addFile(kRepo, kRevision, "model", "m");
  hub.addFile(kRepo, kRevision, "model.mil", "mil");
  hub.addFile(kRepo, kRevision, "model-x/y", "y");
  const ModelSpec request = spec({"model", "model.mil", "model-x/y"});
  store.download(request);
  EXPECT_TRUE(store.isDownloaded(request));
}

TEST_F(DownloadTests, WhatIsOnDiskIsNeverReplacedByTheOtherShape) {
  struct Case {
    const char *name;
    std::string onDisk;  // a file at this path inside the snapshot folder
    std::string listed;  // the one file the listing holds
    std::string request; // as asked for
    std::string message;
  };
  // Each row pairs a path already on disk with a listing that needs the other kind there. The
  // message names the listed entry first and then the local path in the way, which may be a
  // parent: for m/weights/a.bin it is the file m.
  const Case cases[] = {
      {"a file where a folder of the entry goes", "m", "m/weights/a.bin", "m/",
       "cannot place m/weights/a.bin: " + location() + "/m is a file, not a folder"},
      {"a folder where the entry goes", "m/weights/a.bin", "m", "m",
       "cannot place m: " + location() + "/m is a folder"},
      {"a folder where a deeper entry goes", "m/weights/a.bin", "m/weights", "m/",
       "cannot place m/weights: " + location() + "/m/weights is a folder"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The leftover file of one case would block the next: with "m" still a file, "m/weights/a.bin"
    // could not be written.
    std::filesystem::remove_all(cacheFolder.path());
    writeFile(location() + "/" + c.onDisk, "another request's file");
    hub.clearFaults();
    hub.replaceBody(LocalHub::treePath(kRepo, kRevision), listingOf({c.listed}));
    hub.clearRequests();
    EXPECT_EQ(messageOf<ModelStoreError>([&] { store.download(spec({c.request})); }), c.message);
    EXPECT_EQ(fileRequests(), 0u);
    EXPECT_EQ(readFile(location() + "/" + c.onDisk), "another request's file");
    EXPECT_FALSE(std::filesystem::exists(location() + "/.vkl-meta/manifest"));
  }
}

TEST_F(DownloadTests, ALocalFailureNamesTheFileAndTheReason) {
  // 304 bytes, over the 255 that common file systems allow for one name, so creating the partial
  // fails locally. The expected message shows the mkstemp template with its X characters still in
  // place, since no name was ever made from it.
  const std::string longName = std::string(300, 'n') + ".bin";
  hub.replaceBody(LocalHub::treePath(kRepo, kRevision), listingOf({longName}));
  EXPECT_EQ(messageOf<ModelStoreError>([&] { store.download(spec({longName})); }),
            "mkstemp(" + location() + "/.vkl-meta/" + longName +
                ".part-XXXXXX): File name too long");
  EXPECT_TRUE(leftoverPartials(location()).empty());
}

TEST_F(DownloadTests, ABadBodyNeverReplacesTheFileAndLeavesNoPartial) {
  struct Case {
    const char *name;
    // Run after the faults are cleared and the old file is written, just before the download.
    std::function<void()> fault;
    std::string message;
  };
  // A body one byte over the listed size is received and then compared, giving "size 1501 !=
  // 1500". One of 8 MiB is cut off on the way, so its full size is never known and the message
  // says "more than 1500 bytes" instead.
  const Case cases[] = {
      {"one byte short", [&] { hub.truncate(filePath("weights.bin"), 1499); },
       "integrity check failed for weights.bin: size 1499 != 1500"},
      {"digest mismatch", [&] { hub.listWithDigest(kRepo, "weights.bin", sha("something else")); },
       "integrity check failed for weights.bin: sha256 mismatch"},
      {"size listed wrong", [&] { hub.listWithSize(kRepo, "weights.bin", 1501); },
       "integrity check failed for weights.bin: size 1500 != 1501"},
      {"one byte too long",
       [&] { hub.replaceBody(filePath("weights.bin"), std::string(1501, 'w')); },
       "integrity check failed for weights.bin: size 1501 != 1500"},
      // Stopped while it arrives, not after the whole body is on disk.
      {"body far longer than listed",
       [&] { hub.replaceBody(filePath("weights.bin"), std::string(8 << 20, 'x')); },
       "integrity check failed for weights.bin: more than 1500 bytes"},
      {"server error", [&] { hub.failWith(filePath("weights.bin"), 500); },
       "GET " + fileURL(kRepo, kRevision, "weights.bin") + ": HTTP 500"},
      // The status is the cause, not the error page outgrowing the listed size.
      {"error page longer than the file",
       [&] {
         // With a listed size of 5 the error page is longer than the file should be, so both the
         // size limit and the status could be reported; the status has to win.
         hub.listWithSize(kRepo, "weights.bin", 5);
         hub.failWith(filePath("weights.bin"), 404);
       },
       "GET " + fileURL(kRepo, kRevision, "weights.bin") + ": HTTP 404"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    hub.clearFaults();
    // The old content does not match the listed digest, so the download must try to fetch the
    // file. It also gives the later check something to lose if a bad body were moved into place.
    writeFile(location() + "/weights.bin", "old content");
    c.fault();
    EXPECT_EQ(messageOf<ModelStoreError>([&] { store.download(spec({"weights.bin"})); }),
              c.message);
    EXPECT_EQ(readFile(location() + "/weights.bin"), "old content");
    EXPECT_TRUE(leftoverPartials(location()).empty());
    EXPECT_FALSE(std::filesystem::exists(location() + "/.vkl-meta/manifest"));
  }
  // The same call succeeds once the hub behaves and replaces the old content, so the earlier
  // failures left nothing in its way.
  hub.clearFaults();
  store.download(spec({"weights.bin"}));
  EXPECT_EQ(readFile(location() + "/weights.bin"), files[4].second);
}

// Files are fetched in order and the first failure ends the call. The two before it stay in place,
// the two after it are never started, and no manifest is written, so the store does not take the
// folder for a complete snapshot.
TEST_F(DownloadTests, ResumesAfterAFailureOnTheThirdOfFiveFiles) {
  const ModelSpec request =
      spec({"config.json", "onnx/a.onnx", "onnx/b.onnx", "tokenizer.model", "weights.bin"});
  hub.failWith(filePath("onnx/b.onnx"), 503);
  EXPECT_THROW(store.download(request), ModelStoreError);
  EXPECT_TRUE(std::filesystem::exists(location() + "/config.json"));
  EXPECT_TRUE(std::filesystem::exists(location() + "/onnx/a.onnx"));
  EXPECT_FALSE(std::filesystem::exists(location() + "/onnx/b.onnx"));
  EXPECT_FALSE(std::filesystem::exists(location() + "/tokenizer.model"));
  EXPECT_FALSE(std::filesystem::exists(location() + "/.vkl-meta/manifest"));
  EXPECT_FALSE(store.isDownloaded(request));

  hub.clearFaults();
  // Makes the counts below cover the second call alone; the first call already asked for
  // config.json, a.onnx and b.onnx.
  hub.clearRequests();
  store.download(request);
  EXPECT_TRUE(store.isDownloaded(request));
  // There is no manifest to go by at this point. The two finished files are kept because their
  // content matches the listed digests.
  EXPECT_EQ(hub.requestCount(filePath("config.json")), 0u);
  EXPECT_EQ(hub.requestCount(filePath("onnx/a.onnx")), 0u);
  EXPECT_EQ(hub.requestCount(filePath("onnx/b.onnx")), 1u);
  EXPECT_EQ(hub.requestCount(filePath("tokenizer.model")), 1u);
  EXPECT_EQ(hub.requestCount(filePath("weights.bin")), 1u);
}

TEST_F(DownloadTests, KeepsOnlyFilesWhoseListedDigestMatches) {
  hub.listWithoutDigest(kRepo, "tokenizer.model");
  writeFile(location() + "/config.json", files[0].second); // matches: kept
  writeFile(location() + "/onnx/b.onnx", "stale");         // differs: fetched
  writeFile(location() + "/tokenizer.model", "tok");       // no listed digest: fetched
  store.download(spec({"config.json", "onnx/b.onnx", "tokenizer.model"}));
  EXPECT_EQ(hub.requestCount(filePath("config.json")), 0u);
  EXPECT_EQ(hub.requestCount(filePath("onnx/b.onnx")), 1u);
  EXPECT_EQ(hub.requestCount(filePath("tokenizer.model")), 1u);
  EXPECT_EQ(readFile(location() + "/onnx/b.onnx"), "bbbb");
  // The entry without a listed digest records what arrived.
  const auto manifest = Manifest::parse(readFile(location() + "/.vkl-meta/manifest"));
  ASSERT_TRUE(manifest.has_value());
  // Entries stand in the order config.json, onnx/b.onnx, tokenizer.model, so index 2 is the one
  // listed without a digest. The digest recorded for it is computed from the received body.
  EXPECT_EQ(manifest->entries.at(2), (Manifest::Entry{"tokenizer.model", 3, sha("tok")}));
}

// Holds a partial open and locked, as a live transfer in another process does.
class LiveTransfer {
public:
  // A flock lock belongs to the open file description, so the store's own open of the same file
  // conflicts with it even within this process; that is why no second process is needed. The file
  // must exist already, as there is no O_CREAT. LOCK_NB turns a lock held elsewhere into a failed
  // check instead of a hang, and O_CLOEXEC keeps a spawned program from inheriting the descriptor
  // and the lock with it.
  explicit LiveTransfer(const std::string &path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    EXPECT_GE(fd_, 0) << path;
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0) << path;
  }
  // Closing the only descriptor releases the lock, so from here on the file counts as abandoned.
  ~LiveTransfer() { ::close(fd_); }
  // A copy would close the same descriptor twice, and the first close would already give up the
  // lock.
  LiveTransfer(const LiveTransfer &) = delete;
  LiveTransfer &operator=(const LiveTransfer &) = delete;

private:
  int fd_;
};

// A file left in a cache, held by a live transfer or not, and whether a sweep keeps it.
struct LeftOver {
  const char *name;
  std::string path;
  bool live;
  // Every live file in the tables is kept, but a kept one need not be live: it may have a name or
  // a place that the sweep must leave alone.
  bool kept;
};

// Writes every left-over file and returns the live transfers that hold theirs.
std::vector<std::unique_ptr<LiveTransfer>> leave(const std::vector<LeftOver> &files) {
  // The caller has to hold on to this vector for as long as the files should count as live, since
  // destroying an element unlocks its file. The elements are pointers because LiveTransfer can be
  // neither copied nor moved.
  std::vector<std::unique_ptr<LiveTransfer>> live;
  for (const LeftOver &file : files) {
    writeFile(file.path, "left over");
    if (file.live)
      live.push_back(std::make_unique<LiveTransfer>(file.path));
  }
  return live;
}

void expectSwept(const std::vector<LeftOver> &files) {
  for (const LeftOver &file : files) {
    SCOPED_TRACE(file.name);
    EXPECT_EQ(std::filesystem::exists(file.path), file.kept);
  }
}

TEST_F(DownloadTests, SweepsWhatKilledTransfersLeftAndNothingLive) {
  const std::string meta = location() + "/.vkl-meta/";
  // Swept names end in ".part" or in ".part-" with six characters, the length mkstemp fills in,
  // optionally followed by a ".dl-" part. "notes.part-x" has one character there and
  // "weights.bin.partner" has no dash, so both stay. Leftovers of files outside the request go
  // too, in subfolders as well.
  const std::vector<LeftOver> cases = {
      {"a killed transfer's partial", meta + "weights.bin.part-Old123", false, false},
      {"its body beside it", meta + "weights.bin.part-Old123.dl-Zz9876", false, false},
      {"another file's leftover", meta + "config.json.part-Old456", false, false},
      {"a leftover in a subfolder", meta + "onnx/model.onnx.part-Sub789", false, false},
      {"an old fixed-name partial", meta + "weights.bin.part", false, false},
      {"another process's live partial", meta + "weights.bin.part-Live12", true, true},
      {"its live body", meta + "weights.bin.part-Live12.dl-Live34", true, true},
      {"not a partial", meta + "weights.bin.partner", false, true},
      {"a name that only looks close", meta + "notes.part-x", false, true},
  };
  std::vector<std::unique_ptr<LiveTransfer>> live = leave(cases);
  store.download(spec({"weights.bin"}));
  expectSwept(cases);
  EXPECT_EQ(readFile(location() + "/weights.bin"), files[4].second);

  // A pull that finds the snapshot complete sweeps too, and a finished one leaves nothing.
  live.clear();
  // The locks have just been released, so the Live12 partial and its body are now as stale as this
  // new one, and all three must be gone after the next call.
  writeFile(meta + "weights.bin.part-Late00", "left over");
  store.download(spec({"weights.bin"}));
  std::vector<std::string> left;
  for (const auto &entry : std::filesystem::recursive_directory_iterator(meta))
    if (entry.is_regular_file())
      left.push_back(entry.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"manifest", "notes.part-x", "weights.bin.partner"}));
}

TEST_F(DownloadTests, AKilledPullLeavesNothingAfterTheNextOne) {
  const ModelSpec request = spec({"config.json", "weights.bin"});
  // The transfer of weights.bin stalls; another process starts the pull and is killed in it.
  hub.stall(filePath("weights.bin"), 3, 10);
  // The argument order is the spawned program's own: cache folder, hub URL, repo, revision, then
  // the files.
  std::vector<std::string> words = {VKL_STORE_PULL, cacheFolder.path(), hub.url(), kRepo,
                                    kRevision};
  words.insert(words.end(), request.files.begin(), request.files.end());
  // The pointers lead into the strings in words, so that vector must not change from here until
  // the spawn. The closing nullptr marks the end of the argument list.
  std::vector<char *> argv;
  for (std::string &word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  // This has to stop the test on failure: child would still be 0, and kill(0, SIGKILL) signals the
  // caller's whole process group, this test included.
  ASSERT_EQ(::posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  int status = 0;
  // Waits until the child has asked for the stalled file. waitpid with WNOHANG returns 0 while the
  // child runs, so a child that ends early fails the test instead of leaving it in this loop.
  while (hub.requestCount(filePath("weights.bin")) == 0) {
    ASSERT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the pull ended before the stalled file";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The hub may count the request before the child has begun to receive the body, so this pause
  // lets it get into the transfer before it is killed.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the pull was not killed in its transfer";
  // Without this the next download would run into the same stall.
  hub.clearFaults();

  store.download(request);
  std::vector<std::string> left;
  for (const auto &entry : std::filesystem::recursive_directory_iterator(location() + "/.vkl-meta"))
    if (entry.is_regular_file())
      left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"manifest"});
  EXPECT_EQ(readFile(location() + "/weights.bin"), files[4].second);
}

// What `pull` runs before it finds a model complete and opens nothing.
TEST_F(DownloadTests, SweepsTheWholeCacheOfWhatKilledTransfersLeft) {
  const std::string models = cacheFolder / "velkor-models";
  const std::string elsewhere = cacheFolder / "elsewhere";
  // Covers several repos and revisions, since this sweep is not tied to one request. Two rows mark
  // its limits: a matching name outside a .vkl-meta folder is part of a model, and a snapshot
  // reached through a symbolic link is not entered.
  const std::vector<LeftOver> cases = {
      {"a killed body", models + "/velkor-labs/tiny/v1.0.0/.vkl-meta/w.bin.part-Old123.dl-Zz9876",
       false, false},
      {"another revision's", models + "/velkor-labs/tiny/v0.9.0/.vkl-meta/a/b.part-Old456", false,
       false},
      {"another model's", models + "/velkor-labs/other/v2/.vkl-meta/c.bin.part", false, false},
      {"a live body", models + "/velkor-labs/other/v2/.vkl-meta/d.bin.part-Live12.dl-Live34", true,
       true},
      {"a model file that looks like one",
       models + "/velkor-labs/other/v2/m.mlmodelc/weights.part-Abc123", false, true},
      {"behind a linked snapshot", elsewhere + "/.vkl-meta/e.bin.part-Lnk123", false, true},
  };
  const std::vector<std::unique_ptr<LiveTransfer>> live = leave(cases);
  // Made after the files, because the link needs the velkor-labs/tiny folder that the first row
  // created.
  std::filesystem::create_directory_symlink(elsewhere, models + "/velkor-labs/tiny/v3");
  store.sweepStalePartials();
  expectSwept(cases);
  EXPECT_EQ(hub.requestCount(), 0u);
  // A cache that is not there yet is no failure.
  vkl::ModelStore(cacheFolder / "none", hub.url()).sweepStalePartials();
}

TEST_F(DownloadTests, ChecksAFileWithoutADigestAgainstItsGitObjectId) {
  hub.listWithoutDigest(kRepo, "config.json");
  struct Case {
    const char *name;
    std::optional<std::string> listedId; // absent: the content's own, as the hub lists it
    bool stored;
  };
  // A git object id is a SHA-1 over a short header with the content's length, followed by the
  // content, and has 40 hex digits. Letter case must not matter when it is compared. "1111" has
  // the wrong length to be one, so there is nothing to check against and the file is stored.
  const Case cases[] = {
      {"its own object id", std::nullopt, true},
      {"its own object id in upper case", "AA4466B0CB4E520A13E7DA57270BBBBBCA9B29F2", true},
      {"another object id", std::string(40, 'a'), false},
      {"an id that is no object id is not checked", "1111", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(cacheFolder.path());
    // Repeated for each case because clearFaults at the end of the loop also brings the listed
    // digest back, and with it the SHA-256 check would take over.
    hub.listWithoutDigest(kRepo, "config.json");
    if (c.listedId)
      hub.listWithGitObjectId(kRepo, "config.json", *c.listedId);
    const ModelSpec request = spec({"config.json"});
    const std::string message = messageOf<ModelStoreError>([&] { store.download(request); });
    if (c.stored) {
      EXPECT_EQ(message, "(nothing thrown)");
      EXPECT_TRUE(store.isDownloaded(request));
    } else {
      EXPECT_EQ(message, "integrity check failed for config.json: git object id mismatch");
      EXPECT_FALSE(std::filesystem::exists(location() + "/.vkl-meta/manifest"));
      EXPECT_FALSE(store.isDownloaded(request));
    }
    hub.clearFaults();
  }
}

TEST_F(DownloadTests, FetchesNamesThatAURLMustEncode) {
  // Left as they are, "?" would start a query, "#" a fragment and "%" an escape sequence, so the
  // hub would be asked for a different path. The last name adds a non-ASCII letter, a plus sign
  // and a slash that must go on separating folders.
  const std::vector<std::string> names = {"a b.txt", "a?b#c.txt", "100%.txt", "caf\u00e9/x+y.txt"};
  for (const std::string &name : names)
    hub.addFile(kRepo, kRevision, name, "content of " + name);
  const vkl::StoredModel model = store.download(spec(names));
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(model.readString(name), "content of " + name);
  }
  // This is what "a?b#c.txt" would be called if the local name were cut at the "#" as a URL is.
  EXPECT_FALSE(std::filesystem::exists(location() + "/a?b"));
}

TEST_F(DownloadTests, ConcurrentCallersShareOneDownloadPerLocation) {
  const ModelSpec request = spec({"config.json", "weights.bin"});
  // Keeps the first download running while the others arrive.
  hub.stall(filePath("config.json"), 2, 0.8);
  // Atomic because the progress callbacks run on the threads started below while the counters
  // belong to this one.
  std::atomic<int> firstReports{0}, secondReports{0};
  std::optional<vkl::StoredModel> first, second;
  std::thread a(
      [&] { first = store.download(request, [&](const DownloadProgress &) { ++firstReports; }); });
  // Holds back the second caller until the first is inside its stalled transfer, so that the two
  // overlap.
  while (hub.requestCount(filePath("config.json")) == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::thread b([&] {
    second = store.download(request, [&](const DownloadProgress &) { ++secondReports; });
  });
  // A caller asking for other files waits, then runs its own download.
  const ModelSpec other = spec({"tokenizer.model"});
  std::optional<vkl::StoredModel> third;
  std::thread c([&] { third = store.download(other); });
  a.join();
  b.join();
  c.join();
  // The joins above make the results written by the threads visible here. An empty optional must
  // stop the test before it is dereferenced below.
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->rootPath(), second->rootPath());
  EXPECT_GT(firstReports.load(), 0);
  EXPECT_EQ(hub.requestCount(filePath("config.json")), 1u);
  EXPECT_EQ(hub.requestCount(filePath("weights.bin")), 1u);
  EXPECT_EQ(hub.requestCount(filePath("tokenizer.model")), 1u);
  // The second caller either joined (no progress of its own) or came after the first ended
  // and found the snapshot complete (one report, no request).
  EXPECT_LE(secondReports.load(), 1);
  // One listing for the shared download and one for the caller that asked for another file; a
  // third would mean that the second caller had started over.
  EXPECT_LE(hub.requestCount(LocalHub::treePath(kRepo, kRevision)), 2u);
  EXPECT_TRUE(store.isDownloaded(other));
  EXPECT_EQ(third->readString("tokenizer.model"), "tok");
}

TEST_F(DownloadTests, ConcurrentCallersShareAFailure) {
  const ModelSpec request = spec({"config.json"});
  // A slow listing keeps the first download open while the others join it.
  hub.stall(LocalHub::treePath(kRepo, kRevision), 2, 1.0);
  hub.failWith(filePath("config.json"), 500);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&] {
      // An exception that leaves a thread's function ends the whole process through
      // std::terminate, so each thread catches its own and counts it.
      try {
        store.download(request);
      } catch (const ModelStoreError &) {
        ++failures;
      }
    });
  for (auto &t : threads)
    t.join();
  // Three callers fail on one listing and one body request: those that joined receive the error of
  // the download they waited for and do not try again themselves.
  EXPECT_EQ(failures.load(), 3);
  EXPECT_EQ(hub.requestCount(LocalHub::treePath(kRepo, kRevision)), 1u);
  EXPECT_EQ(hub.requestCount(filePath("config.json")), 1u);
  EXPECT_FALSE(std::filesystem::exists(location() + "/.vkl-meta/manifest"));
  // The failed entry is gone: the next call starts again.
  hub.clearFaults();
  store.download(request);
  EXPECT_TRUE(store.isDownloaded(request));
}

TEST_F(DownloadTests, RepositorySuffixMovesURLsButNotFolders) {
  hub.addFile(kRepo + "-int8", kRevision, "q.bin", "quantised");
  // Set after the fixture has built its store and still honoured, so the variable is read when a
  // URL is needed and not when the store is created. It is undone at the end of the scope.
  vkl::test::ScopedEnvironment suffix("VKL_HF_REPO_SUFFIX", "-int8");
  const vkl::StoredModel model = store.download(spec({"q.bin"}));
  EXPECT_EQ(model.rootPath(), cacheFolder / "velkor-models/velkor-labs/tiny/v1.0.0");
  EXPECT_EQ(model.readString("q.bin"), "quantised");
  EXPECT_EQ(store.treeURL(spec({"q.bin"})),
            hub.url() + "/api/models/velkor-labs/tiny-int8/tree/v1.0.0?recursive=true");
  // The space is encoded but the slash between the pieces of the file name is kept.
  EXPECT_EQ(store.fileURL(spec({"q.bin"}), "a b/c.bin"),
            hub.url() + "/velkor-labs/tiny-int8/resolve/v1.0.0/a%20b/c.bin");
  EXPECT_EQ(store.refsURL(kRepo), hub.url() + "/api/models/velkor-labs/tiny-int8/refs");
}

TEST_F(DownloadTests, CallersFolderReceivesTheSnapshot) {
  // The snapshot goes straight into the caller's folder, with no repo or revision below it, and
  // rootPath() returns the folder as given, trailing slash included.
  const std::string folder = cacheFolder / "mine/";
  ModelSpec request = spec({"tokenizer.model"});
  request.cacheDirectory = folder;
  const vkl::StoredModel model = store.download(request);
  EXPECT_EQ(model.rootPath(), folder);
  EXPECT_EQ(readFile(cacheFolder / "mine/tokenizer.model"), "tok");
  EXPECT_TRUE(std::filesystem::exists(cacheFolder / "mine/.vkl-meta/manifest"));
  EXPECT_FALSE(std::filesystem::exists(cacheFolder / "velkor-models"));
}

TEST(DownloadProgressTests, FractionIsCappedAndDefinedForEmptyTotals) {
  struct Case {
    const char *name;
    DownloadProgress progress;
    double fraction;
  };
  // The edges: 150 of 100 is capped at 1.0, and a total of zero or less must not be divided by.
  // Without a usable total the fraction is 0.0 while no bytes have arrived and 1.0 once some have,
  // as with 5 of 0.
  const Case cases[] = {
      {"start", {0, 100}, 0.0},         {"half", {50, 100}, 0.5},
      {"done", {100, 100}, 1.0},        {"over", {150, 100}, 1.0},
      {"empty total", {0, 0}, 0.0},     {"bytes without total", {5, 0}, 1.0},
      {"negative total", {0, -1}, 0.0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(c.progress.fraction(), c.fraction);
  }
}

} // namespace
