#include "ravlin/repair/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "ravlin/repair/side_tables.h"
#include "tambril/error.h"
#include "tambril/file_io.h"
#include "tambril/identity.h"
#include "tambril/text.h"

namespace ravlin {

using tambril::BaseName;
using tambril::Directory;
using tambril::DirectoryOf;
using tambril::InputFile;
using tambril::MakeDirectory;
using tambril::NewFile;
namespace repair {


namespace {

bool PlainName(const std::string& v) {
  return !v.empty() && v.size() <= 255 && v.find('/') == std::string::npos && v.find('\0') == std::string::npos &&
         v != "." && v != "..";
}

std::string OneLine(std::string s) {
  for (char& c : s)
    if (c == '\n' || c == '\r' || c == '\0') c = ' ';
  if (s.size() > 1000) s.resize(1000);
  return s;
}

// A stage's words in a note. RunStage::kUnknown has none of its own: its
// words are the ones the note was read with.
constexpr std::pair<RunStage, const char*> kStageWords[] = {
    {RunStage::kStarted, "started"}, {RunStage::kBackedUp, "backed-up"}, {RunStage::kReplacing, "replacing"},
    {RunStage::kDone, "done"},       {RunStage::kFailed, "failed"},      {RunStage::kCancelled, "cancelled"},
};

std::string StageWords(const RunNote& n) {
  for (const auto& [stage, words] : kStageWords)
    if (n.stage == stage) return words;
  return n.unknownStage;
}

void SetStage(RunNote& n, const std::string& words) {
  n.stage = RunStage::kUnknown;
  n.unknownStage = words;
  for (const auto& [stage, known] : kStageWords)
    if (words == known) {
      n.stage = stage;
      n.unknownStage.clear();
    }
}

// The kind a note's words name; `was` for words no run writes.
RunKind KindOf(const std::string& words, RunKind was) {
  for (const RunKind kind : {RunKind::kRebuild, RunKind::kRestore})
    if (words == RunKindName(kind)) return kind;
  return was;
}

}  // namespace

std::string EncodeNote(const RunNote& n) {
  std::string t = "mendwell run note 2\n";
  t += std::string("kind=") + RunKindName(n.kind) + "\nstage=" + StageWords(n) + "\n";
  auto line = [&](const char* key, const std::string& v) {
    if (!v.empty()) t += std::string(key) + "=" + OneLine(v) + "\n";
  };
  line("backup", n.backup);
  line("keyviol", n.keyViolations);
  line("problem", n.problems);
  line("errors", n.errors);
  line("restored-from", n.restoredFrom);
  line("message", n.message);
  if (n.backupKnown) {
    char sum[24];
    std::snprintf(sum, sizeof sum, "%016llx", static_cast<unsigned long long>(n.backupChecksum));
    t += "backup-size=" + std::to_string(n.backupSize) + "\nbackup-xxh3=" + sum + "\n";
  }
  if (n.countsKnown) {
    t += "salvaged=" + std::to_string(n.salvaged) + "\nkept=" + std::to_string(n.kept) +
         "\nkeyviolations=" + std::to_string(n.keyViolationCount) + "\nproblems=" + std::to_string(n.problemCount) +
         "\nunreadable=" + std::to_string(n.unreadable) + "\n";
  }
  if (n.headerKnown) t += "header-records=" + std::to_string(n.headerRecords) + "\n";
  return t;
}

bool RunFileName(const std::string& name) {
  const std::string suffix = tambril::kTemporarySuffix;
  return PlainName(name) && name != kNoteName &&
         !(name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0);
}

RunNote ParseNote(const std::string& text) {
  RunNote n;
  n.stage = RunStage::kUnknown;
  int numbers = 0;
  int backupFacts = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    // 1 when the value is a number (put in `out`), else 0.
    auto number = [&](std::uint64_t& out) -> int {
      std::uint64_t v = 0;
      if (value.empty() || value.size() > 19) return 0;
      for (char c : value) {
        if (c < '0' || c > '9') return 0;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
      }
      out = v;
      return 1;
    };
    // A run's files are plain names of files of its own folder; the run it
    // restored is a plain name of a folder beside it.
    auto name = [&](std::string& out, const char* what, bool (*valid)(const std::string&)) {
      if (valid(value)) out = value;
      else if (n.damage.empty()) n.damage = "it names \"" + OneLine(value) + "\" as its " + what + ", which no run does";
    };
    if (key == "kind") n.kind = KindOf(value, n.kind);
    else if (key == "stage") SetStage(n, OneLine(value.substr(0, 32)));
    else if (key == "backup") name(n.backup, "backup", RunFileName);
    else if (key == "keyviol") name(n.keyViolations, "key-violation table", RunFileName);
    else if (key == "problem") name(n.problems, "problem table", RunFileName);
    else if (key == "errors") name(n.errors, "error table", RunFileName);
    else if (key == "restored-from") name(n.restoredFrom, "source run", PlainName);
    else if (key == "message") n.message = OneLine(value);
    else if (key == "salvaged") numbers += number(n.salvaged);
    else if (key == "kept") numbers += number(n.kept);
    else if (key == "keyviolations") numbers += number(n.keyViolationCount);
    else if (key == "problems") numbers += number(n.problemCount);
    else if (key == "unreadable") numbers += number(n.unreadable);
    else if (key == "header-records") n.headerKnown = number(n.headerRecords) == 1;
    else if (key == "backup-size") backupFacts += number(n.backupSize);
    else if (key == "backup-xxh3") {
      if (value.size() == 16 && value.find_first_not_of("0123456789abcdef") == std::string::npos) {
        n.backupChecksum = std::strtoull(value.c_str(), nullptr, 16);
        ++backupFacts;
      } else if (n.damage.empty()) {
        n.damage = "its backup's checksum \"" + OneLine(value) + "\" is not one a run writes";
      }
    }
  }
  n.countsKnown = numbers == 5;
  n.backupKnown = backupFacts == 2;
  return n;
}

RunBackup OpenRunBackup(const Directory& runFolder, const RunNote& note, const std::string& backupName) {
  RunBackup out;
  auto damaged = [&](std::string why, bool changed) {
    out.file.reset();
    out.problem = std::move(why);
    out.changed = changed;
    return std::move(out);
  };
  if (!note.damage.empty()) return damaged("its note cannot be trusted: " + note.damage, false);
  const std::pair<std::string, const char*> others[] = {{note.keyViolations, "key-violation table"},
                                                        {note.problems, "problem table"},
                                                        {note.errors, "error table"},
                                                        {kNoteName, "note"}};
  // Letter case aside, as on a file system that ignores it.
  for (const auto& [other, what] : others)
    if (!other.empty() && tambril::AsciiLower(other) == tambril::AsciiLower(backupName))
      return damaged("its note names \"" + backupName + "\" as both its backup and its " + what, false);
  const std::string backup = runFolder.path() + "/" + backupName;
  const std::string kept = std::to_string(note.backupSize);
  // Opened without waiting (a named pipe there has no writer to wait for)
  // and every check made on the descriptor: the file checked is the file
  // a restore then copies, whatever is put at its name meanwhile.
  const int fd =
      ::openat(runFolder.fd(), backupName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT)
      return note.backupKnown ? damaged("its backup " + backup + " is gone (the run kept " + kept + " bytes there)", true)
                              : std::move(out);
    if (errno == ELOOP) return damaged("its backup " + backup + " is a symbolic link, which no run makes", false);
    throw tambril::Error(tambril::ErrorKind::kIo, backup + ": cannot open: " + std::strerror(errno));
  }
  {
    // The file keeps a descriptor of its own; this one is closed whatever happens.
    struct Closing {
      int fd;
      ~Closing() { ::close(fd); }
    } const opened{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0)
      throw tambril::Error(tambril::ErrorKind::kIo, backup + ": cannot read its status: " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return damaged("its backup " + backup + " is not a regular file, which no run makes", false);
    out.file = std::make_unique<InputFile>(fd, backup);
    out.device = static_cast<std::uint64_t>(st.st_dev);
    out.inode = static_cast<std::uint64_t>(st.st_ino);
  }
  // Nor another of its files under a second name.
  for (const auto& [other, what] : others) {
    struct stat o;
    if (!other.empty() && ::fstatat(runFolder.fd(), other.c_str(), &o, AT_SYMLINK_NOFOLLOW) == 0 &&
        static_cast<std::uint64_t>(o.st_dev) == out.device && static_cast<std::uint64_t>(o.st_ino) == out.inode)
      return damaged("its backup " + backup + " is the same file as its " + what + " " + other, false);
  }
  if (!note.backupKnown) return out;
  if (out.file->size() != note.backupSize)
    return damaged("its backup " + backup + " has changed since the run kept it (" +
                       std::to_string(out.file->size()) + " bytes now, " + kept + " when kept)",
                   true);
  std::uint64_t checksum = 0;
  try {
    checksum = FileChecksum(*out.file);
  } catch (const tambril::Error& e) {
    return damaged("its backup " + backup + " cannot be read whole to check it against what the run kept: " + e.what(),
                   true);
  }
  if (checksum != note.backupChecksum)
    return damaged("its backup " + backup + " has changed since the run kept it (the same " + kept +
                       " bytes, but not the bytes it kept: their checksum differs)",
                   true);
  return out;
}

std::string RunStamp(std::time_t when) {
  std::tm utc{};
  ::gmtime_r(&when, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

std::time_t RunStart(const std::string& name) {
  std::string stamp;
  if (!ParseRunName(name, &stamp, nullptr)) return -1;
  auto digits = [&](std::size_t at, std::size_t n) { return std::atoi(stamp.substr(at, n).c_str()); };
  std::tm utc{};
  utc.tm_year = digits(0, 4) - 1900;
  utc.tm_mon = digits(4, 2) - 1;
  utc.tm_mday = digits(6, 2);
  utc.tm_hour = digits(9, 2);
  utc.tm_min = digits(11, 2);
  utc.tm_sec = digits(13, 2);
  return ::timegm(&utc);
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
// process may, as the table's own files are: its owner must reach the
// backups and side tables of every run. (Root working on another user's
// table works as that user, whose folders are already the user's.) The open
// folder is changed, never whatever a path to it names now.
void RepairFolder::takeTableOwner(const Directory& dir) const {
  struct stat st, mine;
  if (::stat(table_.c_str(), &st) != 0 || ::fstat(dir.fd(), &mine) != 0 ||
      (st.st_uid == mine.st_uid && st.st_gid == mine.st_gid))
    return;
  (void)tambril::GiveOwnerOf(dir, st);
}

std::string ForeignFolder(const Directory& dir, const std::string& table) {
  const uid_t owner = dir.owner();
  struct stat st;
  if (owner == tambril::FileUser() || (::stat(table.c_str(), &st) == 0 && owner == st.st_uid)) return {};
  return dir.path() + ": belongs to user " + std::to_string(owner) +
         ", neither the table's owner nor the user at work; a folder someone else made is not written into or "
         "trusted. Remove it (after looking at what it holds) to go on";
}

void RepairFolder::checkOwner(const Directory& dir) const {
  if (std::string why = ForeignFolder(dir, table_); !why.empty())
    throw tambril::Error(tambril::ErrorKind::kAccess, why);
}

unsigned FolderMode(const std::string& table) {
  struct stat st;
  if (::stat(table.c_str(), &st) != 0) return 0700u;
  // Those who may read the table may list its folder.
  return 0700u | ((st.st_mode & S_IRGRP) ? 0050u : 0u) | ((st.st_mode & S_IROTH) ? 0005u : 0u);
}

RepairFolder::RepairFolder(const std::string& table, bool create) : table_(table), mode_(FolderMode(table)) {
  const std::string folder = RepairFolderOf(table);
  const std::string name = BaseName(folder);
  // Every later step is relative to these descriptors: a name swapped for a
  // symbolic link meanwhile leads nowhere.
  parent_ = std::make_unique<Directory>(DirectoryOf(folder));
  if (create && MakeDirectory(*parent_, name, mode_)) {
    try {
      dir_ = std::make_unique<Directory>(*parent_, name);
      checkOwner(*dir_);
      takeTableOwner(*dir_);
      parent_->sync();
    } catch (const tambril::Error&) {
      // Not yet handed out: removed again, unless another process took it
      // (and holds its lock) meanwhile.
      try {
        Directory made(*parent_, name);
        if (made.lock()) (void)tambril::RemoveDirectory(*parent_, name);
      } catch (const tambril::Error&) {
      }
      dir_.reset();
      throw;
    }
    created_ = true;
    return;
  }
  struct stat fs;
  if (::fstatat(parent_->fd(), name.c_str(), &fs, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(fs.st_mode))
    throw tambril::Error(tambril::ErrorKind::kIo, folder + ": stands where the table's repair folder belongs, "
                                                           "and is not a folder");
  dir_ = std::make_unique<Directory>(*parent_, name);
  checkOwner(*dir_);
}

RepairFolder::~RepairFolder() {
  // Removes only an empty folder, and only the one still at its name; under
  // the lock no rebuild or restore of the table is putting a run there.
  if (!created_ || !locked_ || !dir_) return;
  struct stat mine, there;
  const std::string name = BaseName(dir_->path());
  if (::fstat(dir_->fd(), &mine) == 0 && ::fstatat(parent_->fd(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
      mine.st_dev == there.st_dev && mine.st_ino == there.st_ino) {
    try {
      (void)tambril::RemoveDirectory(*parent_, name);
    } catch (const tambril::Error&) {
      // An empty folder left behind loses nothing; a destructor never throws.
    }
  }
}

std::unique_ptr<Directory> RepairFolder::openRun(const std::string& run) const {
  auto dir = std::make_unique<Directory>(*dir_, run);
  checkOwner(*dir);
  return dir;
}

bool RepairFolder::removeEmptyRun(const std::string& run) {
  // Called while an earlier error is on its way: that error is the one to
  // report, so a failure here only leaves the empty folder.
  try {
    return tambril::RemoveDirectory(*dir_, run);
  } catch (const tambril::Error&) {
    return false;
  }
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
  DIR* d = dir_->list();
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
    if (MakeDirectory(*dir_, name, mode_)) {
      takeTableOwner(*openRun(name));
      return name;
    }
  }
  throw tambril::Error(tambril::ErrorKind::kIo, path() + ": no free name for a new run folder at " + stamp);
}

RunNote RepairFolder::note(const std::string& run, bool* exists) const {
  std::unique_ptr<Directory> dir;
  try {
    dir = openRun(run);
  } catch (const tambril::Error& e) {
    // A link or a stranger's folder is not a run's; a system's refusal
    // (no descriptor left) is an error, never a verdict on the run.
    if (e.kind() != tambril::ErrorKind::kCorruption && e.kind() != tambril::ErrorKind::kAccess) throw;
    *exists = true;
    RunNote damaged;
    damaged.stage = RunStage::kUnknown;
    damaged.damage = e.what();
    return damaged;
  }
  return ReadNote(*dir, exists);
}

RunNote ReadNote(const Directory& dir, bool* exists) {
  *exists = false;
  RunNote damaged;
  damaged.stage = RunStage::kUnknown;
  // Only a plain file of a note's size is a note: a named pipe there is
  // never waited on, nor a huge file read, and either marks the run damaged.
  struct stat st;
  if (::fstatat(dir.fd(), kNoteName, &st, AT_SYMLINK_NOFOLLOW) != 0) return RunNote{};
  *exists = true;
  const std::string where = dir.path() + "/" + kNoteName;
  if (!S_ISREG(st.st_mode)) {
    damaged.damage = "its note " + where + " is " + (S_ISLNK(st.st_mode) ? "a symbolic link" : "not a regular file");
    return damaged;
  }
  if (static_cast<std::uint64_t>(st.st_size) > kNoteLimit) {
    damaged.damage = "its note " + where + " holds " + std::to_string(st.st_size) + " bytes, more than a note can";
    return damaged;
  }
  const tambril::InputFile in(dir, kNoteName);
  std::string text(static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), kNoteLimit)), '\0');
  text.resize(in.read(0, reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  return ParseNote(text);
}

void RepairFolder::writeNote(const std::string& run, const RunNote& note) {
  const std::unique_ptr<Directory> runDir = openRun(run);
  NewFile file(runPath(run) + "/" + kNoteName, *runDir);
  const std::string text = EncodeNote(note);
  file.write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  file.commit();
}

std::string UnfinishedRunText(const std::string& table, const std::string& runFolder, const std::string& name,
                              const RunNote& note, bool hasNote) {
  const std::string backup = note.backup.empty() ? std::string() : runFolder + "/" + note.backup;
  struct stat st;
  const bool hasBackup = !backup.empty() && ::lstat(backup.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  return UnfinishedRunText(runFolder, name, note, hasNote, hasBackup,
                           hasBackup && note.stage == RunStage::kReplacing && SameFile(table, backup));
}

std::string UnfinishedRunText(const std::string& runFolder, const std::string& name, const RunNote& note,
                              bool hasNote, bool hasBackup, bool backupIsTable) {
  const std::string what = std::string("the ") + RunKindName(note.kind) + " run " + name;
  const std::string backup = note.backup.empty() ? std::string() : runFolder + "/" + note.backup;
  const std::string keeps = hasBackup ? "; " + backup + " holds the table as it was before it" : std::string();
  switch (hasNote ? note.stage : RunStage::kStarted) {
    case RunStage::kStarted:
      return what + " was interrupted before its backup was complete; it did not change the table";
    case RunStage::kFailed:
      return what + " failed: " + (note.message.empty() ? std::string("no reason was recorded") : note.message) + keeps;
    case RunStage::kCancelled:
      return what + " was cancelled" + (note.message.empty() ? std::string() : " (" + note.message + ")") +
             " before it replaced the table; it did not change the table" + keeps;
    case RunStage::kBackedUp:
      return what + " was interrupted after it kept the table as " + backup + " and before it replaced the table; "
                    "it did not change the table";
    case RunStage::kReplacing:
      if (backupIsTable)
        return what + " was interrupted just before it replaced the table; it did not change the table";
      return what + " was interrupted while it replaced the table: the table may hold its result" + keeps;
    case RunStage::kDone:  // not an unfinished run: no caller asks
      return what + " finished";
    case RunStage::kUnknown:
      break;
  }
  return what + " did not finish (its note says \"" + note.unknownStage + "\")";
}

}  // namespace repair

std::string RepairFolderOf(const std::string& table) { return tambril::RepairFolderPath(table); }


}  // namespace ravlin
