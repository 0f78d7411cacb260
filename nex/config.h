// Engine configuration: the list of database aliases.
//
// File format (INI), one section per alias, in the order the engine reports
// them:
//
//   ; comment            # comment
//   [Sales]
//   TYPE = STANDARD      ; optional, default STANDARD
//   PATH = /srv/tables   ; required; relative means relative to this file
//
// Key names are matched ASCII case-insensitively; alias names, TYPE and PATH
// values keep their bytes exactly as written (no case folding, no character
// set conversion). Leading whitespace on a line is ignored, so keys may be
// indented; continuation lines do not exist. A ';' preceded by whitespace
// starts a comment inside a value.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace nex {

inline constexpr std::size_t kMaxAliasNameBytes = 32;
inline constexpr std::size_t kMaxAliasTypeBytes = 32;
inline constexpr std::size_t kMaxAliasPathBytes = 260;

inline constexpr std::string_view kStandardType = "STANDARD";

struct Alias {
  std::string name;  // 1..32 bytes
  std::string type;  // 1..32 bytes; "STANDARD" when the file gives no TYPE
  std::string path;  // 1..260 bytes; relative PATH already joined to the file's directory
  int line = 0;      // line of the [name] header, for messages
};

// Outcome of reading a configuration. On failure `aliases` is empty and
// `error` reads "<file> line <n>: <fault>" (or "<file>: <fault>" when the
// file as a whole cannot be read).
struct ConfigResult {
  std::vector<Alias> aliases;
  std::string error;

  bool ok() const { return error.empty(); }
};

// Parses configuration text without touching the file system. `fileName`
// names the file in messages and its directory is the base for relative
// PATH values. Never throws except std::bad_alloc.
ConfigResult ParseConfig(std::string_view fileName, std::string_view text);

// Where the engine looks for its configuration: $NEX_CONFIG if set and
// non-empty, else $XDG_CONFIG_HOME/nex/nex.ini (only if that variable holds an
// absolute path), else $HOME/.config/nex/nex.ini (home taken from the
// password database when HOME is unset). The result is made absolute against
// the current directory. Empty if no home directory can be determined.
std::string ConfigFilePath();

// Reads and parses `path`. A file that does not exist yields no aliases and
// no error; any other read failure is an error naming the file.
ConfigResult LoadConfigFile(const std::string& path);

// LoadConfigFile(ConfigFilePath()); no aliases when the path is empty.
ConfigResult LoadConfig();

// ASCII case-insensitive comparison of an alias type with "STANDARD".
bool IsStandardType(std::string_view type);

}  // namespace nex
