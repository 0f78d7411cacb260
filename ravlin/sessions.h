// The library's table of open sessions.
#pragma once

#include <cstdint>

#include "nex/errors.h"

namespace ravlin {

inline constexpr std::size_t kMaxSessions = 64;

nex::Result OpenSession(std::uint16_t* handle);
nex::Result CloseSession(std::uint16_t handle);
// kOk when `handle` names an open session; otherwise a result with context.
nex::Result CheckSession(std::uint16_t handle, const char* function);

}  // namespace ravlin
