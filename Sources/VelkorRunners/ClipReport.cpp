/*
 * Writes a clip report and its picks as JSON, fixed keys first and optional ones only where they
 * hold a value.
 */
#include "VelkorRunners/ClipReport.hpp"

namespace vkl {

void to_json(nlohmann::json &json, const Pick &pick) {
  json = {{"id", pick.id},     {"start", pick.start},
          {"end", pick.end},   {"durationSec", pick.durationSec},
          {"text", pick.text}, {"score", pick.score}};
  if (pick.file)
    json["file"] = *pick.file;
  if (pick.captions)
    json["captions"] = *pick.captions;
}

void to_json(nlohmann::json &json, const ClipReport &report) {
  json = {{"input", report.input},
          {"sentences", report.sentences},
          {"materialSec", report.materialSec},
          {"transcribeSec", report.transcribeSec},
          {"selectSec", report.selectSec},
          {"cutSec", report.cutSec},
          {"clips", nlohmann::json::array()}};
  // The array was created empty above, so a run without picks still gives a clips key with [];
  // each element goes through the Pick function.
  for (const Pick &pick : report.clips)
    json["clips"].push_back(pick);
  if (report.transcript)
    json["transcript"] = *report.transcript;
  if (report.notes)
    json["notes"] = *report.notes;
}

} // namespace vkl
