#include "RecordingModels/RecordingModels.hpp"

#include "DorvikModels/DorvikModels.hpp"
#include "HeskoModels/HeskoModels.hpp"
#include "SnippaModels/SnippaModels.hpp"
#include "SonvelModels/SonvelModels.hpp"
#include "SpeechModels/SpeechModels.hpp"
#include "TonkelModels/TonkelModels.hpp"

#include <fstream>
#include <string>

namespace vkl::testsupport {

void serveRecordingModels(const std::filesystem::path &root, test::LocalHub &hub) {
  // Each burst of the recordings is the sentence "hot.", which the tiny clip model likes.
  speechmodels::SpeechModelOptions speech;
  speech.vocabulary = {"\u2581ho", "t.", "\u2581tick", "s"};
  speechmodels::writeSpeechModel(root / "sayla", speech);
  dorvikmodels::writeTinyDorvik(root / "dorvik");
  writeTinyTonkel(root / "tonkel");
  writeTinyHesko(root / "hesko" / "hesko.mlmodelc");
  // A label model that is no model: the fillers come without types.
  std::ofstream(root / "hesko" / "HeskoLabel.mlmodel") << "lab";
  writeTinySonvelSnapshot(root / "sonvel");
  writeTinySnippa(root / "snippa");
  const struct {
    const char *id;
    const char *revision;
  } models[] = {{"sayla", "v0.4.0"},  {"sayla", "v0.5.0"}, // the worker's
                {"dorvik", "v0.3.1"}, {"tonkel", "v0.2.0"}, {"hesko", "v1.2.0"},
                {"sonvel", "v0.3.0"}, {"snippa", "v0.1.0"}};
  for (const auto &model : models)
    hub.addFolder(std::string("velkor-labs/") + model.id, model.revision,
                  (root / model.id).string());
}

} // namespace vkl::testsupport
