// Text rules the whole program shares.
#pragma once

#include <string>
#include <string_view>

namespace tambril {

// `s` with A-Z made a-z and every other byte as it is: names, file names
// and suffixes compare so whatever the locale, and bytes of UTF-8 stay whole.
inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace tambril
