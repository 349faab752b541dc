#pragma once

#include <nlohmann/json.hpp>

namespace vkl::flows {

// Every built-in step type as the tool catalog lists it, in registry order: type, summary,
// category, model (when it runs one), ports with their flags written only when true, the default
// settings as plain JSON and whether it runs here.
nlohmann::json schemaEntries();

} // namespace vkl::flows
