/*
 * Scripted models that do no inference: they log what they are asked, fail when told to and give
 * answers a test can predict. FakeServices owns the one Script and hands a reference to it to the
 * speech, title and clip fakes it creates, so they share a log and a list of pending failures.
 * Loads, title generation, clip downloads and selections first record their event and then check
 * for a due failure, so a failed attempt is in the log too. Transcription takes its outcome from
 * the source file instead.
 */
#include "FakeModels.hpp"

#include "PlatformSupport/Environment.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vkl::test {
namespace {

// An unset variable gives an empty list, and empty items are dropped. Spaces are kept because
// event names contain them, so "a, b" yields "a" and " b", and the second would not match "b".
std::vector<std::string> commaList(const std::string &variable) {
  std::vector<std::string> items;
  std::stringstream text(environmentVariable(variable).value_or(""));
  std::string item;
  while (std::getline(text, item, ','))
    if (!item.empty())
      items.push_back(item);
  return items;
}

// What the fakes share: the event log and the failures still to come.
class Script {
public:
  // Both lists are read once, here; later changes to these variables have no effect, while the log
  // path is looked up at each event.
  Script() : failing_(commaList("VKL_FAKE_FAILING")), missing_(commaList("VKL_FAKE_MISSING")) {}

  void record(const std::string &event) {
    const std::lock_guard lock(lock_);
    if (const auto log = environmentVariable("VKL_FAKE_LOG")) {
      // Opened for appending and closed again for each event, so another process can read the line
      // as soon as the call returns.
      std::ofstream file(*log, std::ios::app);
      file << event << "\n";
    }
  }
  // Throws when the next failure listed is due for `event`.
  void failIfDue(const std::string &event) {
    const std::lock_guard lock(lock_);
    for (auto it = failing_.begin(); it != failing_.end(); ++it)
      if (*it == event) {
        // Erased before the throw, so one mention fails one call: with "load sayla,load sayla" the
        // first two loads fail and the third succeeds.
        failing_.erase(it);
        throw std::runtime_error("fake " + event + " failed");
      }
  }
  // Takes no lock, as the list is const once constructed.
  bool isMissing(const std::string &model) const {
    for (const std::string &name : missing_)
      if (name == model)
        return true;
    return false;
  }

private:
  // Guards the pending failures and keeps log lines from mixing when models run on different
  // threads.
  std::mutex lock_;
  std::vector<std::string> failing_;
  const std::vector<std::string> missing_;
};

// JSON has no literal for NaN, so the string "nan" stands for it. Any other string makes get
// throw.
double scriptNumber(const nlohmann::json &value) {
  if (value.is_string() && value.get<std::string>() == "nan")
    return std::numeric_limits<double>::quiet_NaN();
  return value.get<double>();
}

class FakeSpeech final : public worker::SpeechModel {
public:
  explicit FakeSpeech(Script &script) : script_(script) {}
  Sayla::Result transcribe(const std::string &path, const std::vector<std::string> &vocabulary,
                           const Sayla::ProgressCallback &progress) override {
    // Recorded before the file is opened, so an unreadable source still leaves its line.
    script_.record("transcribe " + path + " " + std::to_string(vocabulary.size()));
    std::ifstream file(path);
    if (!file)
      throw std::runtime_error("cannot open the recording " + path);
    const nlohmann::json document = nlohmann::json::parse(file);
    // The delay comes before any progress, which keeps the call running with nothing reported yet.
    if (const double seconds = document.value("sleepSeconds", 0.0); seconds > 0)
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    // Progress from another thread, as the speech model reports it.
    std::thread reporter([&] {
      // An exception leaving this thread would end the process, so the fractions must be numbers
      // or "nan" and the callback must not throw.
      for (const nlohmann::json &fraction : document.value("progress", nlohmann::json::array()))
        progress(Sayla::Progress{scriptNumber(fraction)});
    });
    // The thread borrows locals by reference, and joining here also ensures that the last progress
    // call is over before a result is returned.
    reporter.join();
    Sayla::Result result;
    result.text = document.value("text", "");
    for (const nlohmann::json &word : document.value("words", nlohmann::json::array())) {
      sayla::Word read;
      read.text = word.at(0).get<std::string>();
      read.start = scriptNumber(word.at(1));
      read.end = scriptNumber(word.at(2)); // kept as given, also before the start
      result.words.push_back(read);
    }
    // The default is wrapped as JSON so that value() returns JSON too and a "nan" string reaches
    // scriptNumber.
    result.processingTime = scriptNumber(document.value("processingTime", nlohmann::json(0.5)));
    return result;
  }

private:
  Script &script_;
};

class FakeTitle final : public worker::TitleModel {
public:
  explicit FakeTitle(Script &script) : script_(script) {}
  Card describe(const std::string &text) override {
    script_.record("generate " + text);
    script_.failIfDue("generate");
    // The count is in bytes: "abc" gives "3 characters", and so would a single character of three
    // UTF-8 bytes.
    return Card{"Title of " + text, std::to_string(text.size()) + " characters"};
  }

private:
  Script &script_;
};

class FakeClips final : public worker::ClipSelector {
public:
  explicit FakeClips(Script &script) : script_(script) {}
  bool isDownloaded() override { return !script_.isMissing("snippa"); }
  void download(const std::function<void(double)> &progress) override {
    script_.record("download snippa");
    script_.failIfDue("download snippa");
    // Reached only when no failure was due, so a failed download reports no progress.
    progress(1.0);
  }
  // The limit is logged but does not shorten the answer; a test sees what was asked for and gets
  // the scripted clips whole.
  std::vector<Clip> clips(const std::vector<std::string> &texts,
                          std::optional<std::int64_t> limit) override {
    script_.record("select " + std::to_string(texts.size()) + " " +
                   (limit ? std::to_string(*limit) : "none"));
    script_.failIfDue("select");
    std::vector<Clip> clips;
    if (const auto given = environmentVariable("VKL_FAKE_CLIPS")) {
      for (const nlohmann::json &clip : nlohmann::json::parse(*given)) {
        Clip made;
        made.sentenceIDs = clip.at("ids").get<std::vector<std::int64_t>>();
        made.text = clip.at("text").get<std::string>();
        made.score = clip.at("score").get<double>();
        clips.push_back(made);
      }
    } else if (texts.size() >= 3) {
      // Texts "a", "b", "c" and "d" give one clip reading "a b c"; the fourth is left out.
      clips.push_back(Clip{0, {0, 1, 2}, texts[0] + " " + texts[1] + " " + texts[2], 0.5, 1, 3});
    }
    return clips;
  }

private:
  Script &script_;
};

// "(none)" or the root in brackets, so the log tells an empty root from none.
std::string cacheText(const std::optional<std::string> &cacheRoot) {
  return cacheRoot ? "[" + *cacheRoot + "]" : "(none)";
}

class FakeServices final : public worker::ModelServices {
public:
  // The cache root plays no part in the answer; only the list of missing models does.
  bool speechModelAvailable(const std::optional<std::string> &) override {
    return !script_.isMissing("sayla");
  }
  std::unique_ptr<worker::SpeechModel>
  openSpeechModel(const std::optional<std::string> &cacheRoot) override {
    script_.record("load sayla " + cacheText(cacheRoot));
    script_.failIfDue("load sayla");
    return std::make_unique<FakeSpeech>(script_);
  }
  bool titleModelAvailable(const std::optional<std::string> &) override {
    return !script_.isMissing("namora");
  }
  std::unique_ptr<worker::TitleModel> openTitleModel(const std::optional<std::string> &cacheRoot,
                                                     int maxTokens) override {
    script_.record("load namora " + std::to_string(maxTokens) + " " + cacheText(cacheRoot));
    script_.failIfDue("load namora");
    return std::make_unique<FakeTitle>(script_);
  }
  std::unique_ptr<worker::ClipSelector>
  makeClipSelector(const std::optional<std::string> &cacheRoot,
                   ComputeUnits computeUnits) override {
    script_.record("create snippa " + cacheText(cacheRoot) +
                   (computeUnits == ComputeUnits::cpuAndNeuralEngine ? " cpuAndNeuralEngine"
                                                                     : " other units"));
    return std::make_unique<FakeClips>(script_);
  }

private:
  // The fakes keep references to this member, so the services must outlive the models they hand
  // out.
  Script script_;
};

} // namespace

std::unique_ptr<worker::ModelServices> fakeModelServices() {
  return std::make_unique<FakeServices>();
}

} // namespace vkl::test
