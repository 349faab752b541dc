// The transcript that dorvik and snippa take from an earlier run: a file named with --transcript
// is the user's and stays; the copy of standard input that "-" makes is removed with the run.

#include "ProcessCapture.hpp"

#include "VelkorCLI/Execution/ModelRunner.hpp"
#include "VelkorRunners/RunnerFiles.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace vkl::test {
namespace {

// Checks that a transcript input deletes only a file it made itself, by reading files back after
// the input is gone. Removal happens on destruction, so the cases that look at files afterwards
// close the input in an inner block first.
std::string fileText(const std::filesystem::path &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(TranscriptInputTests, KeepsANamedTranscriptAndRemovesTheCopyOfStandardInput) {
  // The process id keeps test processes that run at the same time out of each other's folders.
  const std::filesystem::path scratch =
      std::filesystem::temp_directory_path() / ("vkl-transcript-input-" + std::to_string(getpid()));
  const std::filesystem::path temporary = scratch / "tmp";
  std::filesystem::create_directories(temporary);
  // Has to come before any input is made, so that the copy of standard input lands in a folder
  // known to be empty.
  const ScopedEnvironment tmpdir("TMPDIR", temporary.string());
  const std::string srt = "1\n00:00:01,000 --> 00:00:02,000\nHello there.\n";
  const std::filesystem::path named = scratch / "talk.srt";
  std::ofstream(named) << srt;

  {
    SCOPED_TRACE("no --transcript");
    const runners::TranscriptInput transcript{RunArguments()};
    EXPECT_EQ(transcript.path(), std::nullopt);
  }
  {
    SCOPED_TRACE("a named file");
    {
      const runners::TranscriptInput transcript{RunArguments({"transcript=" + named.string()})};
      ASSERT_TRUE(transcript.path());
      EXPECT_EQ(*transcript.path(), named);
    }
    EXPECT_EQ(fileText(named), srt);
  }
  {
    SCOPED_TRACE("standard input");
    const StdinFrom stdin(srt);
    {
      const runners::TranscriptInput transcript{RunArguments({"transcript=-"})};
      ASSERT_TRUE(transcript.path());
      // Without this the emptiness check below would prove nothing: a copy made elsewhere would
      // also leave this folder empty.
      EXPECT_EQ(transcript.path()->parent_path(), temporary);
      EXPECT_NE(fileText(*transcript.path()).find("Hello there."), std::string::npos);
    }
    EXPECT_TRUE(std::filesystem::is_empty(temporary));
  }
  std::filesystem::remove_all(scratch);
}

} // namespace
} // namespace vkl::test
