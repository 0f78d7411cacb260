// The library's table of open sessions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "nex/errors.h"

namespace ravlin {

inline constexpr std::size_t kMaxSessions = 64;

nex::Result OpenSession(std::uint16_t* handle);
nex::Result CloseSession(std::uint16_t handle);
// kOk when `handle` names an open session; otherwise a result with context.
nex::Result CheckSession(std::uint16_t handle, const char* function);

// The descriptor counts a session last reported for a table (by its path as
// given): count 7 sizes an array whose size the descriptor does not hold, so
// filling it is bounded by what the caller was told. Forgotten when the
// session ends.
void RememberCounts(std::uint16_t handle, const std::string& table, const std::array<std::uint16_t, 7>& counts);
std::optional<std::array<std::uint16_t, 7>> ReportedCounts(std::uint16_t handle, const std::string& table);

}  // namespace ravlin
