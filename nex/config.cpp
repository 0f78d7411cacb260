#include "nex/config.h"

#include <ini.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <new>
#include <string>
#include <utility>

namespace nex {
namespace {

namespace fs = std::filesystem;

// Larger files are certainly not alias lists; refusing them bounds memory.
constexpr std::size_t kMaxConfigBytes = 1 << 20;

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// Same set as isspace() in the C locale, which inih uses.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view LSkip(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view RStrip(std::string_view s) {
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Position of the first byte of `chars` in `s`, or of an inline comment (';'
// preceded by whitespace), whichever comes first; s.size() if neither. This
// is inih's rule, needed for lines too long to hand to inih.
std::size_t FindCharsOrComment(std::string_view s, std::string_view chars) {
  bool wasSpace = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (chars.find(s[i]) != std::string_view::npos) return i;
    if (wasSpace && s[i] == ';') return i;
    wasSpace = IsSpace(s[i]);
  }
  return s.size();
}

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// Quotes a name for an error message; control bytes become \xNN so the
// message stays on one line.
std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// inih does comments, key/value splitting and malformed-line detection; this
// parser feeds it one physical line at a time so it always knows the current
// line number, and itself handles section headers (inih does not report
// sections without keys) and lines longer than inih's fixed line buffer.
class Parser {
 public:
  Parser(std::string_view fileName, std::string_view text)
      : fileName_(fileName), text_(text), baseDir_(fs::path(std::string(fileName)).parent_path()) {}

  ConfigResult Run() {
    int inihError = ini_parse_stream(&Parser::Reader, this, &Parser::Handler, this);
    if (inihError == -2) throw std::bad_alloc();
    if (errorLine_ == 0) {
      atEnd_ = true;
      FinishAlias();
    }
    // Report the fault met first when reading top-down, whoever found it.
    if (inihError > 0 && (errorLine_ == 0 || inihError < foundAtLine_)) {
      errorLine_ = inihError;
      fault_ = "malformed line (expected [alias], KEY = value, or a comment)";
    }
    ConfigResult result;
    if (errorLine_ != 0) {
      result.error = std::string(fileName_) + " line " + std::to_string(errorLine_) + ": " + fault_;
    } else {
      result.aliases = std::move(aliases_);
    }
    return result;
  }

 private:
  static char* Reader(char* buffer, int size, void* stream) {
    return static_cast<Parser*>(stream)->NextLine(buffer, static_cast<std::size_t>(size));
  }

  static int Handler(void* user, const char* /*section*/, const char* name, const char* value) {
    static_cast<Parser*>(user)->OnKey(name, value);
    return 1;
  }

  // Hands inih the next physical line with surrounding whitespace removed
  // (so indentation never turns into an inih continuation line), or an empty
  // line when this parser has consumed the line itself.
  char* NextLine(char* buffer, std::size_t size) {
    if (errorLine_ != 0 || pos_ >= text_.size()) return nullptr;
    std::size_t end = text_.find('\n', pos_);
    if (end == std::string_view::npos) end = text_.size();
    std::string_view line = text_.substr(pos_, end - pos_);
    pos_ = end + 1;
    ++line_;
    if (line_ == 1 && line.starts_with(kUtf8Bom)) line.remove_prefix(kUtf8Bom.size());
    if (line.find('\0') != std::string_view::npos) {
      Error(line_, "NUL byte in line");
      return nullptr;
    }
    line = RStrip(LSkip(line));

    const bool fits = line.size() + 2 <= size;  // room for '\n' and NUL
    if (line.empty() || line.front() == ';' || line.front() == '#') {
      return Deliver(buffer, fits ? line : std::string_view());
    }
    if (line.front() == '[') {
      std::string_view rest = line.substr(1);
      std::size_t close = FindCharsOrComment(rest, "]");
      if (close < rest.size() && rest[close] == ']') {
        OnSection(rest.substr(0, close));
      } else if (!fits) {
        Error(line_, "malformed line (expected [alias], KEY = value, or a comment)");
      }
      // An unterminated header that fits is reported by inih.
      return Deliver(buffer, fits ? line : std::string_view());
    }
    if (fits) return Deliver(buffer, line);

    std::size_t sep = FindCharsOrComment(line, "=:");
    if (sep >= line.size() || line[sep] == ';') {
      Error(line_, "malformed line (expected [alias], KEY = value, or a comment)");
      return Deliver(buffer, {});
    }
    // Comment first, then trim: "KEY = ; note" has an empty value.
    std::string_view value = line.substr(sep + 1);
    value = RStrip(LSkip(value.substr(0, FindCharsOrComment(value, {}))));
    OnKey(RStrip(line.substr(0, sep)), value);
    return Deliver(buffer, {});
  }

  static char* Deliver(char* buffer, std::string_view line) {
    if (!line.empty()) std::memcpy(buffer, line.data(), line.size());
    buffer[line.size()] = '\n';
    buffer[line.size() + 1] = '\0';
    return buffer;
  }

  // Keeps the first fault found. `line` is where the fault is; a missing
  // PATH is found later than the header it is reported at.
  void Error(int line, std::string fault) {
    if (errorLine_ != 0) return;
    errorLine_ = line;
    foundAtLine_ = atEnd_ ? std::numeric_limits<int>::max() : line_;
    fault_ = std::move(fault);
  }

  void OnSection(std::string_view name) {
    FinishAlias();
    if (name.empty()) return Error(line_, "empty alias name");
    if (name.size() > kMaxAliasNameBytes) {
      return Error(line_, "alias name longer than " + std::to_string(kMaxAliasNameBytes) +
                              " bytes: " + Quote(name));
    }
    for (const Alias& alias : aliases_) {
      if (alias.name == name) {
        return Error(line_, "duplicate alias " + Quote(name) + " (first defined on line " +
                                std::to_string(alias.line) + ")");
      }
    }
    aliases_.push_back(Alias{std::string(name), {}, {}, line_});
    inAlias_ = true;
    haveType_ = false;
    havePath_ = false;
  }

  void OnKey(std::string_view key, std::string_view value) {
    if (!inAlias_) return Error(line_, "key " + Quote(key) + " before the first [alias] section");
    Alias& alias = aliases_.back();
    if (EqualsIgnoreAsciiCase(key, "TYPE")) {
      if (haveType_) return Error(line_, "TYPE given twice for alias " + Quote(alias.name));
      if (value.empty()) return Error(line_, "empty TYPE");
      if (value.size() > kMaxAliasTypeBytes) {
        return Error(line_, "type longer than " + std::to_string(kMaxAliasTypeBytes) +
                                " bytes: " + Quote(value));
      }
      alias.type = value;
      haveType_ = true;
    } else if (EqualsIgnoreAsciiCase(key, "PATH")) {
      if (havePath_) return Error(line_, "PATH given twice for alias " + Quote(alias.name));
      if (value.empty()) return Error(line_, "empty PATH");
      if (value.size() > kMaxAliasPathBytes) {
        return Error(line_, "PATH longer than " + std::to_string(kMaxAliasPathBytes) + " bytes");
      }
      std::string resolved = Resolve(value);
      if (resolved.size() > kMaxAliasPathBytes) {
        return Error(line_, "PATH resolves to " + Quote(resolved) + ", longer than " +
                                std::to_string(kMaxAliasPathBytes) + " bytes");
      }
      alias.path = std::move(resolved);
      havePath_ = true;
    } else {
      Error(line_, "unknown key " + Quote(key) + " (expected TYPE or PATH)");
    }
  }

  void FinishAlias() {
    if (!inAlias_) return;
    inAlias_ = false;
    Alias& alias = aliases_.back();
    if (!havePath_) return Error(alias.line, "alias " + Quote(alias.name) + " has no PATH");
    if (!haveType_) alias.type = kStandardType;
  }

  std::string Resolve(std::string_view value) const {
    if (value.front() == '/' || baseDir_.empty()) return std::string(value);
    std::string joined = (baseDir_ / fs::path(std::string(value))).lexically_normal().string();
    if (joined.size() > 1 && joined.back() == '/') joined.pop_back();
    return joined;
  }

  std::string_view fileName_;
  std::string_view text_;
  fs::path baseDir_;
  std::size_t pos_ = 0;
  int line_ = 0;
  std::vector<Alias> aliases_;
  bool inAlias_ = false;
  bool haveType_ = false;
  bool havePath_ = false;
  bool atEnd_ = false;
  int errorLine_ = 0;
  int foundAtLine_ = 0;
  std::string fault_;
};

std::string HomeDirectory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return {};
}

std::string ReadError(const std::string& path, int err) {
  return path + ": cannot read configuration: " + std::strerror(err);
}

}  // namespace

ConfigResult ParseConfig(std::string_view fileName, std::string_view text) {
  return Parser(fileName, text).Run();
}

std::string ConfigFilePath() {
  fs::path path;
  const char* nexConfig = std::getenv("NEX_CONFIG");
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (nexConfig != nullptr && *nexConfig != '\0') {
    path = nexConfig;
  } else if (xdg != nullptr && *xdg == '/') {
    path = fs::path(xdg) / "nex" / "nex.ini";
  } else {
    std::string home = HomeDirectory();
    if (home.empty()) return {};
    path = fs::path(home) / ".config" / "nex" / "nex.ini";
  }
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  return ec ? path.string() : absolute.string();
}

ConfigResult LoadConfigFile(const std::string& path) {
  ConfigResult result;
  // Without blocking: a FIFO or a device named as the configuration is
  // refused below instead of waiting for ever for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno != ENOENT) result.error = ReadError(path, errno);
    return result;
  }
  struct stat info {};
  std::string text;
  int err = 0;
  if (::fstat(fd, &info) != 0) {
    err = errno;
  } else if (S_ISDIR(info.st_mode)) {
    err = EISDIR;
  } else if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    result.error = path + ": cannot read configuration: not a regular file (a FIFO, a device or a socket)";
    return result;
  } else {
    char chunk[8192];
    for (;;) {
      ssize_t got = ::read(fd, chunk, sizeof chunk);
      if (got < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      if (got == 0) break;
      text.append(chunk, static_cast<std::size_t>(got));
      if (text.size() > kMaxConfigBytes) break;
    }
  }
  ::close(fd);
  if (err != 0) {
    result.error = ReadError(path, err);
  } else if (text.size() > kMaxConfigBytes) {
    result.error = path + ": configuration larger than " + std::to_string(kMaxConfigBytes) + " bytes";
  } else {
    result = ParseConfig(path, text);
  }
  return result;
}

ConfigResult LoadConfig() {
  std::string path = ConfigFilePath();
  if (path.empty()) return {};
  return LoadConfigFile(path);
}

bool IsStandardType(std::string_view type) {
  return EqualsIgnoreAsciiCase(type, kStandardType);
}

}  // namespace nex
