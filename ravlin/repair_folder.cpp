#include "ravlin/repair_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "ravlin/side_tables.h"
#include "tambril/error.h"
#include "tambril/file_io.h"

namespace ravlin {
namespace repair {

using namespace rebuild;

namespace {

constexpr std::size_t kNoteLimit = 16384;

bool PlainName(const std::string& v) {
  return !v.empty() && v.size() <= 255 && v.find('/') == std::string::npos && v.find('\0') == std::string::npos &&
         v != "." && v != "..";
}

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string OneLine(std::string s) {
  for (char& c : s)
    if (c == '\n' || c == '\r' || c == '\0') c = ' ';
  if (s.size() > 1000) s.resize(1000);
  return s;
}

}  // namespace

std::string EncodeNote(const RunNote& n) {
  std::string t = "mendwell run note 2\n";
  t += "kind=" + n.kind + "\nstage=" + n.stage + "\n";
  auto line = [&](const char* key, const std::string& v) {
    if (!v.empty()) t += std::string(key) + "=" + OneLine(v) + "\n";
  };
  line("backup", n.backup);
  line("keyviol", n.keyViolations);
  line("problem", n.problems);
  line("errors", n.errors);
  line("restored-from", n.restoredFrom);
  line("message", n.message);
  if (n.countsKnown) {
    t += "salvaged=" + std::to_string(n.salvaged) + "\nkept=" + std::to_string(n.kept) +
         "\nkeyviolations=" + std::to_string(n.keyViolationCount) + "\nproblems=" + std::to_string(n.problemCount) +
         "\nunreadable=" + std::to_string(n.unreadable) + "\n";
  }
  return t;
}

bool RunFileName(const std::string& name) {
  const std::string suffix = tambril::kTemporarySuffix;
  return PlainName(name) && name != kNoteName &&
         !(name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0);
}

RunNote ParseNote(const std::string& text) {
  RunNote n;
  n.stage.clear();
  int numbers = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    auto number = [&](std::uint64_t& out) {
      std::uint64_t v = 0;
      if (value.empty() || value.size() > 19) return;
      for (char c : value) {
        if (c < '0' || c > '9') return;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
      }
      out = v;
      ++numbers;
    };
    // A run's files are plain names of files of its own folder; the run it
    // restored is a plain name of a folder beside it.
    auto name = [&](std::string& out, const char* what, bool (*valid)(const std::string&)) {
      if (valid(value)) out = value;
      else if (n.damage.empty()) n.damage = "it names \"" + OneLine(value) + "\" as its " + what + ", which no run does";
    };
    if (key == "kind" && (value == "rebuild" || value == "restore")) n.kind = value;
    else if (key == "stage") n.stage = OneLine(value.substr(0, 32));
    else if (key == "backup") name(n.backup, "backup", RunFileName);
    else if (key == "keyviol") name(n.keyViolations, "key-violation table", RunFileName);
    else if (key == "problem") name(n.problems, "problem table", RunFileName);
    else if (key == "errors") name(n.errors, "error table", RunFileName);
    else if (key == "restored-from") name(n.restoredFrom, "source run", PlainName);
    else if (key == "message") n.message = OneLine(value);
    else if (key == "salvaged") number(n.salvaged);
    else if (key == "kept") number(n.kept);
    else if (key == "keyviolations") number(n.keyViolationCount);
    else if (key == "problems") number(n.problemCount);
    else if (key == "unreadable") number(n.unreadable);
  }
  n.countsKnown = numbers == 5;
  return n;
}

std::string BackupProblem(const std::string& runFolder, const RunNote& note, const std::string& backupName) {
  if (!note.damage.empty()) return "its note cannot be trusted: " + note.damage;
  const std::pair<std::string, const char*> others[] = {{note.keyViolations, "key-violation table"},
                                                        {note.problems, "problem table"},
                                                        {note.errors, "error table"},
                                                        {kNoteName, "note"}};
  // Letter case aside, as on a file system that ignores it.
  for (const auto& [other, what] : others)
    if (!other.empty() && Lower(other) == Lower(backupName))
      return "its note names \"" + backupName + "\" as both its backup and its " + what;
  const std::string backup = runFolder + "/" + backupName;
  struct stat st;
  if (::lstat(backup.c_str(), &st) != 0) return {};
  if (!S_ISREG(st.st_mode))
    return "its backup " + backup + " is " + (S_ISLNK(st.st_mode) ? "a symbolic link" : "not a regular file") +
           ", which no run makes";
  // Nor another of its files under a second name.
  for (const auto& [other, what] : others) {
    struct stat o;
    if (!other.empty() && ::lstat((runFolder + "/" + other).c_str(), &o) == 0 && o.st_dev == st.st_dev &&
        o.st_ino == st.st_ino)
      return "its backup " + backup + " is the same file as its " + what + " " + other;
  }
  return {};
}

std::string RunStamp(std::time_t when) {
  std::tm utc{};
  ::gmtime_r(&when, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

std::string StateFolderFor(const std::string& table) {
  std::string base;
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state && state[0] == '/') {
    base = state;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') return {};
    base = std::string(home) + "/.local/state";
  }
  // The table's absolute path, escaped into one file name, tells the user
  // which table the folder is about; a path too long for that is shortened
  // to its file name and a hash of the whole.
  std::string absolute = table;
  if (absolute.empty() || absolute[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd)) absolute = std::string(cwd) + "/" + table;
  }
  std::string escaped;
  for (char c : absolute) {
    if (c == '%') escaped += "%25";
    else if (c == '/') escaped += "%2F";
    else escaped += c;
  }
  std::string name = escaped + ".repair";
  if (name.size() > 200) name = BaseName(absolute).substr(0, 160) + "." + tambril::NameHash(absolute) + ".repair";
  return base + "/mendwell/" + name;
}

// A folder made for a table is given the table's owner and group where this
// process may (root repairing someone's table), as the table's own files
// are: its owner must reach the backups and side tables of every run.
static void TakeTableOwner(const std::string& folder, const std::string& table) {
  struct stat st;
  if (::stat(table.c_str(), &st) != 0 || (st.st_uid == ::geteuid() && st.st_gid == ::getegid())) return;
  // lchown: a link someone put in the folder's place meanwhile is changed
  // itself, never what it points at.
  if (::lchown(folder.c_str(), st.st_uid, st.st_gid) != 0)
    (void)!::lchown(folder.c_str(), static_cast<uid_t>(-1), st.st_gid);
}

unsigned FolderMode(const std::string& table) {
  struct stat st;
  if (::stat(table.c_str(), &st) != 0) return 0700u;
  // Those who may read the table may list its folder.
  return 0700u | ((st.st_mode & S_IRGRP) ? 0050u : 0u) | ((st.st_mode & S_IROTH) ? 0005u : 0u);
}

RepairFolder::RepairFolder(const std::string& table, bool create) : table_(table), mode_(FolderMode(table)) {
  const std::string folder = RepairFolderOf(table);
  if (create && MakeDirectory(folder, mode_)) {
    TakeTableOwner(folder, table_);
    try {
      Directory parent(DirectoryOf(table));
      parent.sync();
      dir_ = std::make_unique<Directory>(folder);
    } catch (const tambril::Error&) {
      // Not yet handed out: removed again, unless another process took it
      // (and holds its lock) meanwhile.
      try {
        Directory made(folder);
        if (made.lock()) ::rmdir(folder.c_str());
      } catch (const tambril::Error&) {
      }
      throw;
    }
    created_ = true;
    return;
  }
  struct stat fs;
  if (::lstat(folder.c_str(), &fs) == 0 && !S_ISDIR(fs.st_mode))
    throw tambril::Error(tambril::ErrorKind::kIo, folder + ": stands where the table's repair folder belongs, "
                                                           "and is not a folder");
  dir_ = std::make_unique<Directory>(folder);
}

RepairFolder::~RepairFolder() {
  // rmdir removes only an empty folder; under the lock no rebuild or restore
  // of the table is putting a run there.
  if (created_ && locked_ && dir_) ::rmdir(dir_->path().c_str());
}

std::vector<std::string> RepairFolder::runs() const {
  struct Entry {
    std::string stamp;
    std::uint32_t sequence;
    std::string name;
  };
  std::vector<Entry> found;
  // A folder that cannot be listed (no descriptor left, no permission) is
  // an error, never a folder without runs.
  DIR* d = ::opendir(path().c_str());
  if (!d) throw tambril::Error(tambril::ErrorKind::kIo, path() + ": cannot list the repair folder: " + std::strerror(errno));
  while (const dirent* e = ::readdir(d)) {
    Entry entry{{}, 0, e->d_name};
    if (!ParseRunName(entry.name, &entry.stamp, &entry.sequence)) continue;
    struct stat st;
    if (::fstatat(dir_->fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    found.push_back(std::move(entry));
  }
  ::closedir(d);
  std::sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) {
    return a.stamp != b.stamp ? a.stamp > b.stamp : a.sequence > b.sequence;
  });
  std::vector<std::string> names;
  for (Entry& e : found) names.push_back(std::move(e.name));
  return names;
}

std::string RepairFolder::newRun() {
  const std::string stamp = RunStamp(std::time(nullptr));
  // A run never shares a folder: a name already taken (an earlier run in the
  // same second) moves on to the next sequence number.
  std::uint32_t sequence = 1;
  for (const std::string& run : runs()) {
    std::string s;
    std::uint32_t n = 0;
    if (ParseRunName(run, &s, &n) && s == stamp) sequence = std::max(sequence, n + 1);
  }
  for (int attempt = 0; attempt < 1000; ++attempt, ++sequence) {
    const std::string name = sequence == 1 ? stamp : stamp + "-" + std::to_string(sequence);
    if (MakeDirectory(runPath(name), mode_)) {
      TakeTableOwner(runPath(name), table_);
      return name;
    }
  }
  throw tambril::Error(tambril::ErrorKind::kIo, path() + ": no free name for a new run folder at " + stamp);
}

RunNote RepairFolder::note(const std::string& run, bool* exists) const {
  const std::string text = ReadSmallFile(runPath(run) + "/" + kNoteName, kNoteLimit, exists);
  return *exists ? ParseNote(text) : RunNote{};
}

void RepairFolder::writeNote(const std::string& run, const RunNote& note) {
  Directory runDir(runPath(run));
  NewFile file(runPath(run) + "/" + kNoteName, runDir);
  const std::string text = EncodeNote(note);
  file.write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  file.commit();
}

std::string UnfinishedRunText(const std::string& table, const std::string& runFolder, const std::string& name,
                              const RunNote& note, bool hasNote) {
  const std::string what = (note.kind == "restore" ? "the restore run " : "the rebuild run ") + name;
  const std::string backup = note.backup.empty() ? std::string() : runFolder + "/" + note.backup;
  struct stat st;
  const bool hasBackup = !backup.empty() && ::lstat(backup.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (!hasNote || note.stage == "started")
    return what + " was interrupted before its backup was complete; it did not change the table";
  if (note.stage == "failed")
    return what + " failed: " + (note.message.empty() ? std::string("no reason was recorded") : note.message) +
           (hasBackup ? "; " + backup + " holds the table as it was before it" : std::string());
  if (note.stage == "backed-up")
    return what + " was interrupted after it kept the table as " + backup + " and before it replaced the table; "
                  "it did not change the table";
  if (note.stage == "replacing") {
    if (hasBackup && SameFile(table, backup))
      return what + " was interrupted just before it replaced the table; it did not change the table";
    return what + " was interrupted while it replaced the table: the table may hold its result" +
           (hasBackup ? "; " + backup + " holds the table as it was before it" : std::string());
  }
  return what + " did not finish (its note says \"" + note.stage + "\")";
}

}  // namespace repair

std::string RepairFolderOf(const std::string& table) { return tambril::RepairFolderPath(table); }

bool InRepairFolder(const std::string& path) { return tambril::InsideRepairFolder(path); }

}  // namespace ravlin
