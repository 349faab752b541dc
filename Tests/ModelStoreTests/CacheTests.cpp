/*
 * Checks where a snapshot lives on disk, when it counts as downloaded, and how files are read out
 * of it. A store built over a temporary cache root turns a ModelSpec into a folder. The fixture
 * writes an intact snapshot with its manifest there, and the tests then damage either the disk or
 * the request and expect isDownloaded to turn false. The last tests use a StoredModel directly on
 * a plain folder, with no manifest involved.
 */
#include "ModelStore/ModelStore.hpp"
#include "ModelStore/ModelStoreError.hpp"
#include "SnapshotFixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>

namespace {

using vkl::Manifest;
using vkl::ModelSpec;
using vkl::ModelStore;
using vkl::test::readFile;
using vkl::test::TemporaryFolder;
using vkl::test::writeFile;

// The tests built on this store compute paths and inspect local files, so they pass null for the
// first argument and a loopback address on port 1.
ModelStore storeAt(const std::string &cacheRoot) {
  return ModelStore(nullptr, std::make_shared<vkl::FoundationFileSystem>(cacheRoot),
                    "http://127.0.0.1:1");
}

TEST(CacheLayoutTests, LocationJoinsRootRepositoryAndRevision) {
  struct Case {
    const char *name;
    std::string cacheRoot;
    std::optional<std::string> cacheDirectory;
    std::string expected;
  };
  // An explicit folder comes back byte for byte, with "./" and the final slash kept, while a final
  // slash on the cache root is absorbed in the join.
  const Case cases[] = {
      {"default layout", "/c", std::nullopt, "/c/velkor-models/velkor-labs/sayla/v0.4.0"},
      {"root with final slash", "/c/", std::nullopt, "/c/velkor-models/velkor-labs/sayla/v0.4.0"},
      {"caller's folder unchanged", "/c", "/mine/./x/", "/mine/./x/"},
      {"relative caller's folder", "/c", "rel", "rel"},
      // An empty folder text from a C host must never mean the working directory.
      {"empty caller's folder means default", "/c", "",
       "/c/velkor-models/velkor-labs/sayla/v0.4.0"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const ModelSpec spec{"velkor-labs/sayla", "v0.4.0", {"a.bin"}, c.cacheDirectory};
    EXPECT_EQ(storeAt(c.cacheRoot).location(spec), c.expected);
    EXPECT_EQ(storeAt(c.cacheRoot).storedModel(spec).rootPath(), c.expected);
  }
}

TEST(CacheLayoutTests, EmptyCacheRootMeansTheUsersCachesFolder) {
  TemporaryFolder folder;
  // getenv returns a pointer into the environment, which the setenv below may invalidate, so the
  // value is copied into a string first. The pointer itself is later used just to tell whether the
  // variable was set.
  const char *saved = std::getenv("XDG_CACHE_HOME");
  const std::string before = saved ? saved : "";
  ::setenv("XDG_CACHE_HOME", folder.path().c_str(), 1);
  const ModelSpec spec{"velkor-labs/glosk", "v1", {"a.bin"}, std::nullopt};
  EXPECT_EQ(storeAt("").location(spec), folder / "velkor-models/velkor-labs/glosk/v1");
  // A variable that was unset must be removed again. Writing back the empty copy would leave it
  // defined and change what later tests in this process see.
  if (saved)
    ::setenv("XDG_CACHE_HOME", before.c_str(), 1);
  else
    ::unsetenv("XDG_CACHE_HOME");
}

// A snapshot of three files checked against intact and damaged copies.
class SnapshotCheckTests : public ::testing::Test {
protected:
  // Also called by hand from the damage test, so it must be able to write over a snapshot that an
  // earlier case has spoiled. It refreshes both location and manifest.
  void SetUp() override {
    location = store.location(spec);
    manifest = vkl::test::writeSnapshot(
        location, {{"config.json", "{\"a\":1}"}, {"onnx/x.onnx", "xxxx"}, {"onnx/y.onnx", "yy"}},
        spec.files);
  }
  // Edits a copy and writes that to disk, so the member keeps describing the intact snapshot while
  // the file on disk does not.
  void rewriteManifest(const std::function<void(Manifest &)> &change) {
    Manifest changed = manifest;
    change(changed);
    writeFile(location + "/.vkl-meta/manifest", changed.serialized());
  }

  TemporaryFolder root;
  // Built from root.path(), so root has to be declared before it; members are initialised in
  // declaration order.
  ModelStore store = storeAt(root.path());
  // One plain file and one folder prefix: "onnx/" stands for both x.onnx and y.onnx in the
  // manifest.
  ModelSpec spec{"velkor-labs/sayla", "v0.4.0", {"config.json", "onnx/"}, std::nullopt};
  std::string location;
  Manifest manifest;
};

TEST_F(SnapshotCheckTests, IntactSnapshotIsDownloadedEvenWithAnExtraFile) {
  EXPECT_EQ(location, root / "velkor-models/velkor-labs/sayla/v0.4.0");
  EXPECT_TRUE(store.isDownloaded(spec));
  // Neither extra file is in the manifest, though the second lies inside the requested "onnx/"
  // folder. The check goes from the manifest to the disk and not the other way round.
  writeFile(location + "/unlisted.bin", "extra");
  writeFile(location + "/onnx/z.onnx", "not in the manifest");
  EXPECT_TRUE(store.isDownloaded(spec));
  // A caller's folder with a final "/" finds its manifest without a doubled "/".
  ModelSpec inFolder = spec;
  inFolder.cacheDirectory = location + "/";
  EXPECT_TRUE(store.isDownloaded(inFolder));
}

TEST_F(SnapshotCheckTests, DamageOnDiskMakesItNotDownloaded) {
  struct Case {
    const char *name;
    std::function<void()> damage;
  };
  // The lambdas hold references and run later, so they see the manifest as the latest SetUp left
  // it. Each one makes a single kind of damage: "xxxy" keeps the length of "xxxx" and so needs the
  // digest to be noticed, while "xxx" is already short by a byte.
  const Case cases[] = {
      {"one byte changed", [&] { writeFile(location + "/onnx/x.onnx", "xxxy"); }},
      {"truncated", [&] { writeFile(location + "/onnx/x.onnx", "xxx"); }},
      {"file missing", [&] { std::filesystem::remove(location + "/onnx/y.onnx"); }},
      {"manifest missing", [&] { std::filesystem::remove(location + "/.vkl-meta/manifest"); }},
      {"manifest unreadable",
       [&] { writeFile(location + "/.vkl-meta/manifest", "VKL1\nR\ta\tb"); }},
      {"manifest with a BOM",
       [&] {
         writeFile(location + "/.vkl-meta/manifest", "\xEF\xBB\xBF" + manifest.serialized());
       }},
      {"manifest with CRLF",
       [&] {
         std::string text = manifest.serialized();
         std::string crlf;
         for (char c : text)
           crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
         writeFile(location + "/.vkl-meta/manifest", crlf);
       }},
      {"header only", [&] { writeFile(location + "/.vkl-meta/manifest", "VKL1"); }},
      {"no entries", [&] { rewriteManifest([](Manifest &m) { m.entries.clear(); }); }},
      {"upper-case digest",
       [&] {
         rewriteManifest([](Manifest &m) {
           for (char &c : m.entries[1].sha256)
             c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         });
       }},
      {"short digest",
       [&] { rewriteManifest([](Manifest &m) { m.entries[0].sha256.pop_back(); }); }},
      {"non-hex digest",
       [&] { rewriteManifest([](Manifest &m) { m.entries[0].sha256 = std::string(64, 'g'); }); }},
      {"negative size", [&] { rewriteManifest([](Manifest &m) { m.entries[2].size = -2; }); }},
      {"unsafe entry path",
       [&] {
         // The file outside the snapshot gets the same four bytes as onnx/x.onnx, so size and
         // digest of the changed entry still match. That leaves the path itself as the ground for
         // refusal.
         writeFile(location + "/../escape.bin", "xxxx");
         rewriteManifest([](Manifest &m) { m.entries[1].path = "../escape.bin"; });
       }},
      {"entry path is a folder",
       [&] { rewriteManifest([](Manifest &m) { m.entries[1].path = "onnx"; }); }},
      {"requested differs", [&] { rewriteManifest([](Manifest &m) { m.requested = {"onnx/"}; }); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Cases would otherwise pile up, and a later one could pass because of earlier damage. The
    // assertion after it proves that the copy was good before this case touched it.
    SetUp(); // a fresh intact copy
    ASSERT_TRUE(store.isDownloaded(spec));
    c.damage();
    EXPECT_FALSE(store.isDownloaded(spec));
  }
}

TEST_F(SnapshotCheckTests, RequestMustMatchTheManifestAndBeSafe) {
  struct Case {
    const char *name;
    std::function<void(ModelSpec &)> change;
  };
  // The NUL case passes the length 12, which is the 11 characters of "config.json" plus the NUL.
  // Without the length the string would end at the NUL and equal the valid name. The reordered
  // case shows that the list is compared in order, not as a set.
  const Case cases[] = {
      {"files reordered",
       [](ModelSpec &s) {
         s.files = {"onnx/", "config.json"};
       }},
      {"files extended", [](ModelSpec &s) { s.files.push_back("extra.bin"); }},
      {"files empty", [](ModelSpec &s) { s.files.clear(); }},
      {"unsafe file", [](ModelSpec &s) { s.files[0] = "a//b"; }},
      {"file with NUL", [](ModelSpec &s) { s.files[0] = std::string("config.json\0", 12); }},
      {"unsafe repo", [](ModelSpec &s) { s.repo = "/velkor-labs/sayla"; }},
      {"unsafe revision", [](ModelSpec &s) { s.revision = ".."; }},
      {"other revision", [](ModelSpec &s) { s.revision = "v0.5.0"; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ModelSpec changed = spec;
    c.change(changed);
    EXPECT_FALSE(store.isDownloaded(changed));
  }
  // The snapshot was never touched, so the refusals above come from the changed requests alone.
  EXPECT_TRUE(store.isDownloaded(spec));
}

TEST(StoredModelTests, PathJoinsRootAndNameWithOneSlash) {
  struct Case {
    const char *name;
    std::string root;
    std::string file;
    std::string expected;
  };
  // The join adds a slash only where the root is non-empty and lacks one and the name is
  // non-empty. It does not normalise: a leading slash in the name gives "/m//a.bin", and ".." is
  // passed through.
  const Case cases[] = {
      {"plain", "/m", "a.bin", "/m/a.bin"},
      {"root with final slash", "/m/", "a.bin", "/m/a.bin"},
      {"empty root", "", "a.bin", "a.bin"},
      {"empty name", "/m", "", "/m"},
      {"name with leading slash doubles", "/m", "/a.bin", "/m//a.bin"},
      {"dots stay", "/m", "../a.bin", "/m/../a.bin"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vkl::StoredModel::platformLocal(c.root).path(c.file), c.expected);
  }
}

TEST(StoredModelTests, ReadsFilesAndRequiresTheListedOnes) {
  TemporaryFolder folder;
  writeFile(folder / "config.json", "{\"ok\":true}");
  // The literal is split because a hex escape takes as many hex digits as follow, and "b" is one:
  // "\xFFb" would be read as a single escape.
  writeFile(folder / "bad.txt", "a\xFF"
                                "b");
  writeFile(folder / "weights/w.bin", "w");
  const vkl::StoredModel model = vkl::StoredModel::platformLocal(folder.path());
  EXPECT_TRUE(model.exists("config.json"));
  EXPECT_FALSE(model.exists("missing.json"));
  EXPECT_EQ(model.readString("config.json"), "{\"ok\":true}");
  EXPECT_EQ(model.read("weights/w.bin"), vkl::FileBytes{'w'});
  // Caught by hand because both the error case and the text matter. The text repeats the name as
  // the caller gave it, "./" included.
  try {
    model.readString("./bad.txt");
    ADD_FAILURE() << "invalid UTF-8 accepted";
  } catch (const vkl::ModelStoreError &error) {
    EXPECT_EQ(error.errorCase(), vkl::ModelStoreError::Case::io);
    EXPECT_EQ(std::string(error.what()), "./bad.txt is not valid UTF-8");
  }
  EXPECT_THROW(model.readString("missing.json"), std::filesystem::filesystem_error);

  EXPECT_NO_THROW(model.requireFiles({}));
  // A folder satisfies the requirement with or without its final slash.
  EXPECT_NO_THROW(model.requireFiles({"config.json", "weights/", "weights"}));
  struct Case {
    const char *name;
    std::vector<std::string> files;
    std::string missing;
  };
  // The reported path drops the final slash of a folder entry, so "onnx/" is named as "onnx". With
  // two files missing the first in the list is named: b.bin, although a.bin sorts before it.
  const Case cases[] = {
      {"missing file", {"config.json", "tokenizer.model"}, folder / "tokenizer.model"},
      {"missing folder", {"onnx/"}, folder / "onnx"},
      {"first missing in list order", {"b.bin", "a.bin"}, folder / "b.bin"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    try {
      model.requireFiles(c.files);
      ADD_FAILURE() << "nothing thrown";
    } catch (const vkl::ModelStoreError &error) {
      EXPECT_EQ(error.errorCase(), vkl::ModelStoreError::Case::localFileMissing);
      EXPECT_EQ(error.text(), c.missing);
      EXPECT_EQ(std::string(error.what()), "required local model file is missing: " + c.missing);
    }
  }
}

} // namespace
