/*
 * Pins the wording and the case of the errors that ModelStoreError's factories build, and the rule
 * by which isSafeRelativePath accepts a path. Both tests are tables that run independently of each
 * other, and SCOPED_TRACE names the row in a failure.
 */
#include "ModelStore/ModelStoreError.hpp"

#include <gtest/gtest.h>

namespace {

using vkl::ModelStoreError;

// Some factories keep their argument as the whole message, such as io("open(/x)"), while others
// put fixed words around it. A changed wording must be changed here too.
TEST(ModelStoreErrorTests, EachCaseReadsItsMessage) {
  struct Case {
    const char *name;
    ModelStoreError error;
    ModelStoreError::Case errorCase;
    std::string message;
  };
  const Case cases[] = {
      {"invalid response", ModelStoreError::invalidResponse("unsafe tree entry: ../x"),
       ModelStoreError::Case::invalidResponse, "unsafe tree entry: ../x"},
      {"unsupported platform", ModelStoreError::unsupportedPlatform("apple"),
       ModelStoreError::Case::unsupportedPlatform, "model does not support apple"},
      {"local file missing", ModelStoreError::localFileMissing("/m/a.bin"),
       ModelStoreError::Case::localFileMissing, "required local model file is missing: /m/a.bin"},
      {"not in repo", ModelStoreError::notInRepo("velkor-labs/sayla/x.bin"),
       ModelStoreError::Case::notInRepo,
       "velkor-labs/sayla/x.bin is not in the repo at that revision"},
      {"integrity", ModelStoreError::integrityCheckFailed("a.bin: sha256 mismatch"),
       ModelStoreError::Case::integrityCheckFailed,
       "integrity check failed for a.bin: sha256 mismatch"},
      {"io", ModelStoreError::io("open(/x)"), ModelStoreError::Case::io, "open(/x)"},
      {"invalid spec", ModelStoreError::invalidSpec(), ModelStoreError::Case::invalidSpec,
       "invalid model specification"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.errorCase(), c.errorCase);
    EXPECT_EQ(std::string(c.error.what()), c.message);
    // message() and what() must give the same text, so a caller may use either.
    EXPECT_EQ(std::string(c.error.message()), c.message);
  }
}

// A path is judged piece by piece between slashes: no piece may be empty, "." or "..", and one
// final slash is allowed to mark a folder. Tabs and line feeds are refused too; they are the
// separators of the manifest format.
TEST(SafePathTests, AcceptsOnlyPlainRelativePaths) {
  struct Case {
    const char *name;
    // A std::string with an explicit length, because a C string would end at the NUL byte and
    // "a\0b" would be tested as "a".
    std::string path;
    bool safe;
  };
  // "onnx-fp16/" passes because only one final slash is set aside, while "onnx//" still has an
  // empty piece. Dots count only when they make up the whole piece, so "a..b" and "x..." pass. A
  // backslash is an ordinary character here, not a separator.
  const Case cases[] = {
      {"file", "model.bin", true},
      {"nested file", "onnx/encoder.onnx", true},
      {"folder request", "onnx-fp16/", true},
      {"space and backslash", "my model\\x.bin", true},
      {"unicode", "modèle/π.bin", true},
      {"dots inside a name", "a..b/.hidden/x...", true},
      {"empty", "", false},
      {"only a slash", "/", false},
      {"leading slash", "/etc/passwd", false},
      {"two final slashes", "onnx//", false},
      {"double slash", "a//b", false},
      {"dot piece", "a/./b", false},
      {"dot alone", ".", false},
      {"dot folder", "./", false},
      {"dot dot", "..", false},
      {"dot dot inside", "a/../b", false},
      {"dot dot last", "a/..", false},
      {"tab", "a\tb", false},
      {"line feed", "a\nb", false},
      {"carriage return", "a\rb", false},
      {"NUL byte", std::string("a\0b", 3), false},
      {"NUL at the end", std::string("a.bin\0", 6), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vkl::isSafeRelativePath(c.path), c.safe);
  }
}

} // namespace
