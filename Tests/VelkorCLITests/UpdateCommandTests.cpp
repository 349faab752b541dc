// `velkor update` run as a process against a loopback code host: the report, the managed
// copies, and the verified installer.

#include "LocalHttps/LocalHttps.hpp"
#include "ProcessCapture.hpp"
#include "VelkorCLI/Catalog/Release.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace vkl {
namespace {

using catalog::Release;
using test::LocalHttps;
using test::runProgram;
namespace fs = std::filesystem;

// Hashes the bytes with SHA-256 and returns the digest as 64 lower-case hex digits. The tests use
// it for checksums that should match and, by hashing other text, for one that should not.
std::string sha256Hex(const std::string &bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    // The high half of the byte comes first, so 0xA5 is written as "a5".
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 15];
  }
  return text;
}

// Reads in binary so the bytes arrive unchanged. A file that cannot be opened gives an empty
// string rather than an error, so callers first assert that the file exists.
std::string readFile(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The installer records its argument vector and VELKOR_BIN, then exits with $EXIT_WITH.
const std::string kScript = "printf '%s\\n' \"$0\" \"$#\" \"$VELKOR_BIN\" > \"$MARKER\"\n"
                            "exit \"${EXIT_WITH:-0}\"\n";

// Gives each test its own loopback server, temporary tree and copy of the program. A test adjusts
// the served answers, runs the program through update(), then judges it by its exit status, its
// output, the marker the script leaves and what remains in the temporary folder. SetUp publishes
// v0.6.0 while the program reports 0.5.0, so an update is on offer unless a test changes the
// answers.
class UpdateCommand : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable string
    // and not a literal.
    std::string pattern = fs::temp_directory_path().string() + "/update-XXXXXX";
    root = ::mkdtemp(pattern.data());
    fs::create_directories(root / "tmp");
    fs::create_directories(root / "share/velkor");
    // A copy outside the build folder counts as an install-script copy.
    installed = root / "share/velkor/velkor";
    // The copy needs the test program to be built already; copy_file throws when the source is
    // missing.
    fs::copy_file(std::string(VKL_BINARY_DIR) + "/test-bin/velkor", installed);
    // The checksum is served as a digest, two spaces and a file name. Other tests serve the bare
    // digest, so both forms have to be accepted.
    serveRelease("v0.6.0", kScript, sha256Hex(kScript) + "  install.sh\n");
  }
  // Takes the marker, the program copy and the download folder with it, since they all live under
  // root.
  void TearDown() override { fs::remove_all(root); }

  // Publishes one release as three answers: the latest tag, the installer and its checksum. The
  // tag is part of the last two paths. Tests call it again to return to a good release, and rely
  // on a new answer for a path replacing the old one.
  void serveRelease(const std::string &tag, const std::string &script,
                    const std::string &checksum) {
    server.answer(Release::latestPath(), {200, "{\"tag_name\": \"" + tag + "\"}"});
    server.answer(Release::installerPath(tag), {200, script});
    server.answer(Release::checksumPath(tag), {200, checksum});
  }

  // Runs `update` with the fixture's settings filled in around the caller's. The arguments follow
  // the subcommand name in the order given.
  test::ProcessResult update(const fs::path &program, const std::vector<std::string> &arguments,
                             std::map<std::string, std::optional<std::string>> environment = {}) {
    // emplace leaves an existing key alone, so a value passed by the test wins over the defaults
    // below. Assigning with [] instead would undo the unreachable host and the VELKOR_BIN that
    // some tests pass.
    environment.emplace("VKL_TEST_CODE_HOST_BASE", server.url());
    environment.emplace("VKL_TEST_CA_FILE", server.certificateFile());
    environment.emplace("TMPDIR", (root / "tmp").string());
    environment.emplace("MARKER", (root / "marker").string());
    // Holds no value unless the test passed one; the installer test then expects the default
    // folder under HOME.
    environment.emplace("VELKOR_BIN", std::nullopt);
    // Keeps the default install folder inside the temporary tree: root/.local/bin.
    environment.emplace("HOME", root.string());
    environment.emplace("NO_COLOR", "1");
    std::vector<std::string> all = {"update"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return runProgram(program.string(), all, environment);
  }

  // The marker stays until it is removed, so a test that expects several installer runs must
  // delete it between them.
  bool ranInstaller() const { return fs::exists(root / "marker"); }
  // TMPDIR points here, so anything left behind by a download shows up. is_empty throws if the
  // folder itself is gone.
  bool temporaryFolderEmpty() const { return fs::is_empty(root / "tmp"); }

  LocalHttps server;
  fs::path root;
  fs::path installed;
};

// Both sides are parsed before comparing, so key order and spacing do not matter, but a missing or
// additional key fails. The tag v0.6.0 has to be reported without its "v".
TEST_F(UpdateCommand, ReportsAsJSONWithoutInstalling) {
  const auto result = update(installed, {"--json"});
  // Stops here on failure and shows the error output, before parse throws on text that is not
  // JSON.
  ASSERT_EQ(result.status, 0) << result.err;
  const auto report = nlohmann::json::parse(result.out);
  EXPECT_EQ(report, nlohmann::json::parse(R"({"current": "0.5.0", "latest": "0.6.0",
      "updateAvailable": true, "installedVia": "install script", "updateCommand": "velkor update"})"));
  EXPECT_FALSE(ranInstaller());
}

// Compares the whole output, so an added line or changed spacing fails too.
TEST_F(UpdateCommand, CheckNamesTheCommandAndNeverInstalls) {
  const auto result = update(installed, {"--check"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "current  0.5.0\nlatest   0.6.0\n0.6.0 is out. Run velkor update.\n");
  EXPECT_FALSE(ranInstaller());
}

// Where the program lies decides how it may be updated. Plain `update` with a newer release
// available must name the other command and still exit with 0, without running the installer.
TEST_F(UpdateCommand, ManagedCopiesNameTheirCommand) {
  {
    SCOPED_TRACE("a link into a Homebrew cellar");
    const fs::path cellar = root / "opt/homebrew/Cellar/velkor/0.5.0/bin";
    fs::create_directories(cellar);
    fs::copy_file(installed, cellar / "velkor");
    fs::create_directories(root / "bin");
    // The link's own path has no Cellar folder in it, so the copy is recognised only if the
    // program resolves the link to the real file.
    fs::create_symlink(cellar / "velkor", root / "bin/velkor");
    const auto result = update(root / "bin/velkor", {});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "current  0.5.0\nlatest   0.6.0\n"
                          "This copy is managed by homebrew. Run brew upgrade velkor.\n");
  }
  {
    SCOPED_TRACE("the build folder's own copy");
    // Runs the built program in place. The fixture's copy has the same bytes but reports "install
    // script", so the location makes the difference.
    const auto result = update(std::string(VKL_BINARY_DIR) + "/test-bin/velkor", {"--json"});
    ASSERT_EQ(result.status, 0) << result.err;
    const auto report = nlohmann::json::parse(result.out);
    EXPECT_EQ(report["installedVia"], "a source build");
    const auto text = update(std::string(VKL_BINARY_DIR) + "/test-bin/velkor", {});
    EXPECT_EQ(text.out, "current  0.5.0\nlatest   0.6.0\n"
                        "This copy is managed by a source build. Run git pull && Tools/install.\n");
  }
  EXPECT_FALSE(ranInstaller());
}

// Covers a folder chosen through VELKOR_BIN and the default one. In both passes the script must
// receive the final folder in VELKOR_BIN, even where the caller set none.
TEST_F(UpdateCommand, RunsTheVerifiedInstallerWithVelkorBin) {
  for (const bool withBin : {true, false}) {
    SCOPED_TRACE(withBin ? "VELKOR_BIN set" : "default folder");
    // Without this the second pass could succeed on the first pass's marker. Removing a file that
    // does not exist is no error, so the first pass is fine.
    fs::remove(root / "marker");
    // The chosen folder has a space in its name, which shows that the path reaches the script in
    // one piece.
    const std::string bin =
        withBin ? (root / "custom bin").string() : (root / ".local/bin").string();
    std::map<std::string, std::optional<std::string>> environment;
    if (withBin)
      environment["VELKOR_BIN"] = bin;
    const auto result = update(installed, {}, environment);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "current  0.5.0\nlatest   0.6.0\nInstalling 0.6.0 into " + bin + ".\n");
    // Has to hold before the marker is read, or an absent file would show up as confusing empty
    // text.
    ASSERT_TRUE(ranInstaller());
    const std::string marker = readFile(root / "marker");
    // $0 is the verified file in a private folder, with no other argument.
    EXPECT_NE(marker.find((root / "tmp").string() + "/velkor-update-"), std::string::npos);
    // The script prints $0, the argument count and VELKOR_BIN on separate lines, so one search
    // covers the end of the path, the count 0 and the folder.
    EXPECT_NE(marker.find("/install.sh\n0\n" + bin + "\n"), std::string::npos) << marker;
    // The private folder must be gone once the installer has finished.
    EXPECT_TRUE(temporaryFolderEmpty());
  }
}

// Each case starts from a good release and spoils one answer. All must end with status 1, no
// marker and an empty temporary folder, so a refusal leaves nothing behind.
TEST_F(UpdateCommand, RefusesAnUnverifiedInstaller) {
  struct Case {
    const char *name;
    // Replaces answers on the server after the good release has been published.
    std::function<void(LocalHttps &)> arrange;
    std::string error; // the whole message where it names the URL and the reason
  };
  const std::string installerURL = server.url() + Release::installerPath("v0.6.0");
  const std::string checksumURL = server.url() + Release::checksumPath("v0.6.0");
  const std::vector<Case> cases = {
      {"checksum mismatch",
       [](LocalHttps &s) {
         // A well-formed digest of other text, so the case reaches the comparison instead of being
         // refused as malformed.
         s.answer(Release::checksumPath("v0.6.0"), {200, sha256Hex("something else")});
       },
       "Error: the installer does not match its published checksum; nothing was run.\n"},
      {"checksum missing",
       [](LocalHttps &s) {
         s.answer(Release::checksumPath("v0.6.0"), {404, "Not Found"});
       },
       "Error: could not download the installer's checksum: " + checksumURL +
           " answered HTTP 404.\n"},
      {"checksum malformed",
       [](LocalHttps &s) {
         // Six hex digits where a SHA-256 digest has 64.
         s.answer(Release::checksumPath("v0.6.0"), {200, "abc123"});
       },
       "Error: the release publishes no valid checksum for its installer at " + checksumURL +
           "; nothing was run.\n"},
      {"installer missing",
       [](LocalHttps &s) {
         s.answer(Release::installerPath("v0.6.0"), {404, "Not Found"});
       },
       "Error: could not download the installer: " + installerURL + " answered HTTP 404.\n"},
      {"installer redirected to plain HTTP",
       [](LocalHttps &s) {
         // The script behind the redirect is the genuine one and matches the checksum, so the only
         // ground for refusing it is the plain HTTP address.
         s.answer("/clear/install.sh", {200, kScript});
         LocalHttps::Answer redirect;
         redirect.location = s.plainUrl() + "/clear/install.sh";
         s.answer(Release::installerPath("v0.6.0"), redirect);
       },
       "could not download the installer"},
      {"checksum redirected to plain HTTP",
       [](LocalHttps &s) {
         // This digest is also correct, so accepting the redirect would let the installer run and
         // fail the case.
         s.answer("/clear/sum", {200, sha256Hex(kScript)});
         LocalHttps::Answer redirect;
         redirect.location = s.plainUrl() + "/clear/sum";
         s.answer(Release::checksumPath("v0.6.0"), redirect);
       },
       "checksum"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Has to come before arrange: it clears the previous case's spoiled answer, such as a 404 for
    // the checksum, which would otherwise decide this case as well.
    serveRelease("v0.6.0", kScript, sha256Hex(kScript));
    c.arrange(server);
    const auto result = update(installed, {});
    EXPECT_EQ(result.status, 1);
    // rfind with start 0 can match only at the beginning, so this tests for a prefix.
    EXPECT_EQ(result.err.rfind("Error: ", 0), 0u) << result.err;
    // A full message is compared exactly; the two redirect cases give just a fragment, which is
    // searched for.
    if (c.error.starts_with("Error: "))
      EXPECT_EQ(result.err, c.error);
    else
      EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
    EXPECT_FALSE(ranInstaller());
    EXPECT_TRUE(temporaryFolderEmpty());
  }
  // Looks at the requests of all cases together. Following a redirect to the plain address would
  // appear here under another scheme.
  for (const auto &request : server.requests())
    EXPECT_EQ(request.scheme, "https") << request.path;
}

// Hex digits must compare without regard to case, and a script that fails must turn into an error
// of `update` itself.
TEST_F(UpdateCommand, AcceptsAnUpperCaseChecksumAndReportsAFailedInstaller) {
  std::string upper = sha256Hex(kScript);
  // The cast to unsigned char matters because toupper is undefined for negative values. Digits
  // pass through unchanged.
  for (char &c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  serveRelease("v0.6.0", kScript, upper);
  // The script writes its marker before it exits, so it counts as run although it fails. `update`
  // answers with its own status 1 and mentions the 2 only in the message.
  const auto result = update(installed, {}, {{"EXIT_WITH", "2"}});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Error: the installer exited with status 2.\n");
  EXPECT_TRUE(ranInstaller());
  EXPECT_TRUE(temporaryFolderEmpty());
}

// Neither an unreachable host nor a current version is a failure: both exit with 0 and install
// nothing.
TEST_F(UpdateCommand, SaysWhenItCannotReachTheCodeHostOrIsUpToDate) {
  {
    SCOPED_TRACE("no answer");
    // Nothing is expected to listen on this loopback port, so the connection fails. The value
    // replaces the fixture's server address because update() keeps what it is given.
    const auto result = update(installed, {}, {{"VKL_TEST_CODE_HOST_BASE", "https://127.0.0.1:1"}});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "current  0.5.0\nCould not reach GitHub to check for a newer release.\n");
    const auto json =
        update(installed, {"--json"}, {{"VKL_TEST_CODE_HOST_BASE", "https://127.0.0.1:1"}});
    const auto report = nlohmann::json::parse(json.out);
    // The key is left out rather than set to null, while updateAvailable stays present as false.
    EXPECT_FALSE(report.contains("latest"));
    EXPECT_EQ(report["updateAvailable"], false);
    EXPECT_EQ(report["installedVia"], "install script");
  }
  // One tag equals the running 0.5.0 and the other is older. The second also lacks the "v", so
  // both spellings must be understood.
  for (const char *tag : {"v0.5.0", "0.4.2"}) {
    SCOPED_TRACE(tag);
    serveRelease(tag, kScript, sha256Hex(kScript));
    const auto result = update(installed, {});
    EXPECT_EQ(result.status, 0) << result.err;
    // The line with the latest version differs per tag, so only the verdict is searched for.
    EXPECT_NE(result.out.find("\nUp to date.\n"), std::string::npos) << result.out;
  }
  EXPECT_FALSE(ranInstaller());
}

// Bytes that drive a terminal: C0 controls but the line feed, DEL, and C1 controls as UTF-8.
bool drivesATerminal(const std::string &text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because with a signed char any byte from 0x80 up would be negative and count as a
    // control below 0x20.
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7F)
      return true;
    // U+009B is stored as C2 9B and is caught, while U+00A0 is C2 A0 and passes. The length check
    // keeps a C2 at the very end from reading past the text.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F)
      return true;
  }
  return false;
}

// A release answer that cannot be used must give a reason, leave the exit status at 0 and install
// nothing, with no control bytes from the answer in the output.
TEST_F(UpdateCommand, AnAnswerThatIsNoReleaseSaysWhyAndNeverReachesTheTerminalRaw) {
  const std::string url = server.url() + Release::latestPath();
  struct Case {
    const char *name;
    LocalHttps::Answer answer;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"a tag that sets the title and clears the screen",
       {200, R"({"tag_name": "9.9.9-\u001b]0;PWNED\u0007\u001b[2J"})"},
       url + " answered HTTP 200 with a \"tag_name\" holding control characters"},
      {"a tag with an eight-bit control sequence introducer",
       {200, R"({"tag_name": "9.9.9\u009b2J"})"},
       url + " answered HTTP 200 with a \"tag_name\" holding control characters"},
      {"a tag that is not UTF-8",
       {200, "{\"tag_name\": \"9.9.9\xff\"}"},
       url + " answered HTTP 200 with a body that is not JSON"},
      {"a document past the size limit",
       {200, "{\"tag_name\": \"v9.9.9\", \"body\": \"" + std::string(5 << 20, 'x') + "\"}"},
       "the answer from " + url + " is larger than 4194304 bytes"},
      {"a tag that is a number",
       {200, R"({"tag_name": 6})"},
       url + " answered HTTP 200 with a \"tag_name\" that is not a string"},
      {"a list",
       {200, R"(["v9.9.9"])"},
       url + " answered HTTP 200 with JSON that is not an object"},
      {"an error page",
       {403, "<html>\x1b]0;PWNED\x07</html>"},
       url + " answered HTTP 403 with a body that is not JSON"},
      {"an error document",
       {404, R"({"message": "Not Found"})"},
       url + " answered HTTP 404 without a \"tag_name\""},
  };
  // This copy counts as an install-script copy, which `update` would update.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    server.answer(Release::latestPath(), c.answer);
    const auto result = update(installed, {});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "current  0.5.0\nCould not check for a newer release: " + c.why + ".\n");
    // Both streams are checked, since either may be shown on a terminal.
    EXPECT_FALSE(drivesATerminal(result.out + result.err));
  }
  // The check and the report treat the first answer the same way.
  server.answer(Release::latestPath(), cases[0].answer);
  const auto checked = update(installed, {"--check"});
  EXPECT_EQ(checked.out,
            "current  0.5.0\nCould not check for a newer release: " + cases[0].why + ".\n");
  const auto json = update(installed, {"--json"});
  // The JSON report has no field for the rejected tag: `latest` is simply absent.
  EXPECT_FALSE(nlohmann::json::parse(json.out).contains("latest"));
  EXPECT_FALSE(ranInstaller());
}

} // namespace
} // namespace vkl
