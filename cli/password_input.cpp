#include "cli/password_input.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "cli/command_error.h"

namespace tambril::cli {
namespace {

// One line of standard input without its line end; false at the end of the
// input. A password is short: a longer line is refused, not read whole
// (standard input may be endless).
bool ReadPasswordLine(std::string& line, const std::string& name) {
  constexpr std::size_t kLimit = 1024;
  // Room for the limit and a carriage return before the line feed.
  auto tooLong = [&] {
    return line.size() > kLimit + 1 || (line.size() == kLimit + 1 && line.back() != '\r');
  };
  auto refuse = [&] {
    throw CommandError(kExitCannotRun, "the password for \"" + name + "\" is longer than " +
                                           std::to_string(kLimit) + " bytes");
  };
  line.clear();
  bool any = false;
  for (int c = std::cin.get(); c != std::char_traits<char>::eof(); c = std::cin.get()) {
    any = true;
    if (c == '\n') break;
    line.push_back(static_cast<char>(c));
    if (line.size() > kLimit + 1) refuse();
  }
  if (tooLong()) refuse();
  return any;
}

}  // namespace

std::string ReadPassword(const std::string& name) {
  std::string password;
  if (::isatty(STDIN_FILENO)) {
    termios old{};
    ::tcgetattr(STDIN_FILENO, &old);
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    auto ask = [&](const char* prompt) {
      std::fprintf(stderr, prompt, name.c_str());
      std::fflush(stderr);
      ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
      std::string line;
      try {
        ReadPasswordLine(line, name);
      } catch (...) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &old);
        throw;
      }
      ::tcsetattr(STDIN_FILENO, TCSANOW, &old);
      std::fputc('\n', stderr);
      return line;
    };
    password = ask("Password for %s: ");
    if (ask("Repeat the password for %s: ") != password)
      throw CommandError(kExitCannotRun, "the two passwords for \"" + name + "\" differ");
  } else if (!ReadPasswordLine(password, name)) {
    throw CommandError(kExitCannotRun, "no password for \"" + name + "\" on standard input");
  }
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty()) throw CommandError(kExitCannotRun, "the password for \"" + name + "\" is empty");
  return password;
}

}  // namespace tambril::cli
