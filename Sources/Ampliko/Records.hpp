#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace vkl::ampliko {

// Where records go: one complete line at a time, delivered at once.
class RecordSink {
public:
  virtual ~RecordSink() = default;
  // Writes `line` (without its newline) and a newline, and flushes.
  virtual void writeLine(const std::string &line) = 0;
};

// Writes records to stdout, flushing after each. A closed pipe raises SIGPIPE, whose default
// effect ends the process: the parent is not watched otherwise.
class StdoutSink : public RecordSink {
public:
  void writeLine(const std::string &line) override;
};

// The compact JSON text of `record`, or an empty text when it has no JSON form (a number that
// is not finite, a string that is not UTF-8).
std::string recordText(const nlohmann::json &record);

// Writes `record` as one line; a record without JSON form is dropped silently. Returns whether
// it was written.
bool emitJSON(RecordSink &sink, const nlohmann::json &record);

// Writes one status record.
void emitStatus(RecordSink &sink, const std::string &phase, const std::string &message);

} // namespace vkl::ampliko
