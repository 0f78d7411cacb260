// How a command ends when it cannot finish: exit status 1 when it ran and
// found a problem (a bad row, a damaged table), 2 when it could not run
// (usage, a missing file, an I/O error).
#pragma once

#include <stdexcept>
#include <string>

namespace tambril::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitProblem = 1;
inline constexpr int kExitCannotRun = 2;

class CommandError : public std::runtime_error {
 public:
  CommandError(int exitStatus, const std::string& message) : std::runtime_error(message), status_(exitStatus) {}
  int exitStatus() const { return status_; }

 private:
  int status_;
};

}  // namespace tambril::cli
