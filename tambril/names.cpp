// The names of files and folders beside a table (names.h).
#include "tambril/names.h"

#include <xxhash.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace tambril {

// For example, "a/b" gives "a", "/x" gives "/" and "x" gives "."; a trailing slash, as in "a/",
// gives "a".
std::string DirectoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string NameHash(const std::string& text) {
  char hash[24];
  // The value is zero-padded to 16 hexadecimal digits, and 24 bytes leave room for the terminating
  // NUL.
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(XXH64(text.data(), text.size(), 0)));
  return hash;
}

namespace {

std::string TemporaryStem(const std::string& name) {
  if (name.size() <= 200) return name;
  // A longer name becomes 200 + 1 + 16 = 217 bytes, and the full template is then 1 + 217 + 7 + 6
  // = 231 bytes, under the usual 255-byte limit.
  return name.substr(0, 200) + "~" + NameHash(name);
}

}  // namespace

std::string TemporaryTemplate(const std::string& directory, const std::string& name) {
  return directory + "/." + TemporaryStem(name) + ".XXXXXX" + kTemporarySuffix;
}

bool IsTemporaryOf(const std::string& entry, const std::string& name) {
  const std::string stem = TemporaryStem(name);
  const std::string suffix = kTemporarySuffix;
  // The length must be the dot, the stem, a dot, six template characters and the suffix; for the
  // name "t" that is 15 bytes. The six characters themselves are not checked.
  return entry.size() == 1 + stem.size() + 1 + 6 + suffix.size() && entry[0] == '.' &&
         entry.compare(1, stem.size(), stem) == 0 && entry[1 + stem.size()] == '.' &&
         entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string RepairFolderPath(const std::string& table) {
  const std::string base = BaseName(table);
  // 7 is the length of ".repair", so a name of up to 248 bytes keeps it whole; a longer one
  // becomes 200 + 1 + 16 + 7 = 224 bytes.
  if (base.size() + 7 <= 255) return table + ".repair";
  return table.substr(0, table.size() - base.size()) + base.substr(0, 200) + "." + NameHash(base) + ".repair";
}

namespace {

bool Digits(const std::string& s, std::size_t from, std::size_t count) {
  if (from + count > s.size()) return false;
  for (std::size_t i = from; i < from + count; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

}  // namespace

bool ParseRunName(const std::string& name, std::string* stamp, std::uint32_t* sequence) {
  if (name.size() < 16 || !Digits(name, 0, 8) || name[8] != 'T' || !Digits(name, 9, 6) || name[15] != 'Z') return false;
  std::uint32_t seq = 1;
  if (name.size() > 16) {
    // At most seven digits, with no leading zero, so strtoul always fits in 32 bits; "-1" passes
    // this test and is refused below.
    if (name[16] != '-' || name.size() > 24 || name.size() < 18 || name[17] == '0' || !Digits(name, 17, name.size() - 17))
      return false;
    seq = static_cast<std::uint32_t>(std::strtoul(name.c_str() + 17, nullptr, 10));
    if (seq < 2) return false;
  }
  if (stamp) *stamp = name.substr(0, 16);
  if (sequence) *sequence = seq;
  return true;
}

bool IsRepairFolderName(const std::string& name) {
  return name.size() > 7 && name.compare(name.size() - 7, 7, ".repair") == 0;
}

bool UnderRepairFolder(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec).lexically_normal();
  if (ec) return false;
  std::vector<fs::path> forms = {absolute};
  // When resolving fails, only the lexical form is tested.
  const fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (!ec) forms.push_back(resolved);
  for (const fs::path& form : forms)
    for (const fs::path& part : form.parent_path()) {
      if (IsRepairFolderName(part.string())) return true;
    }
  return false;
}

}  // namespace tambril
