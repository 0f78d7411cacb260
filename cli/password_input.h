// Passwords as the tool takes them: never from its arguments.
#pragma once

#include <string>

namespace tambril::cli {

// Reads the password for `name` (an auxiliary password's name, shown in the
// prompt): from the terminal without echo, asked twice, or as one line of
// standard input when that is not a terminal. Throws CommandError (status 2)
// when there is none, it is empty or longer than 1024 bytes, or the two
// entries differ.
std::string ReadPassword(const std::string& name);

}  // namespace tambril::cli
