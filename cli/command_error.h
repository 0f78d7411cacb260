// How a command ends when it cannot finish: exit status 1 when it ran and
// found a problem (a bad row, a damaged table), 2 when it could not run
// (usage, a missing file, an I/O error).
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>

namespace tambril::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitProblem = 1;
inline constexpr int kExitCannotRun = 2;

// A message as a terminal can show it whole: control bytes it quotes from
// the input (a NUL above all, which would end the message where it is
// printed) are written as \xNN; line ends and tabs stay.
inline std::string VisibleMessage(const std::string& message) {
  std::string out;
  out.reserve(message.size());
  for (const char ch : message) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) {
      char code[5];
      std::snprintf(code, sizeof code, "\\x%02X", c);
      out += code;
    } else {
      out += ch;
    }
  }
  return out;
}

class CommandError : public std::runtime_error {
 public:
  CommandError(int exitStatus, const std::string& message)
      : std::runtime_error(VisibleMessage(message)), status_(exitStatus) {}
  int exitStatus() const { return status_; }

 private:
  int status_;
};

}  // namespace tambril::cli
