// JSON as the commands print it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace tambril::cli {

// Indented by two spaces. File names and field names are bytes, not always
// UTF-8: a byte that is not UTF-8 is printed as U+FFFD rather than failing a
// command after its work is done.
inline std::string JsonText(const nlohmann::json& j) {
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tambril::cli
