/*
 * Serialises JSON records and hands them to a sink one line at a time. Text is produced in full
 * before anything is written, so a record that can't be serialised leaves no partial line.
 */
#include "Ampliko/Records.hpp"

#include <cmath>
#include <cstdio>

namespace vkl::ampliko {
namespace {

// Searches nested arrays and objects too, because the library would write a non-finite number as
// null without reporting an error.
bool allNumbersFinite(const nlohmann::json &value) {
  if (value.is_number_float())
    return std::isfinite(value.get<double>());
  if (value.is_structured()) {
    for (const auto &element : value)
      if (!allNumbersFinite(element))
        return false;
  }
  return true;
}

} // namespace

void StdoutSink::writeLine(const std::string &line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string recordText(const nlohmann::json &record) {
  if (!allNumbersFinite(record))
    return {};
  // `dump` throws on invalid UTF-8.
  try {
    return record.dump();
  } catch (const nlohmann::json::exception &) {
    return {};
  }
}

bool emitJSON(RecordSink &sink, const nlohmann::json &record) {
  const std::string text = recordText(record);
  // Valid JSON text is never empty, so empty can stand for failure.
  if (text.empty())
    return false;
  sink.writeLine(text);
  return true;
}

void emitStatus(RecordSink &sink, const std::string &phase, const std::string &message) {
  emitJSON(sink, {{"type", "status"}, {"phase", phase}, {"message", message}});
}

} // namespace vkl::ampliko
