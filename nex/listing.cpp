/*
 * Lists the table files in a directory whose names match a glob, sorted byte-wise. ListTables
 * checks the session and resolves the alias under engine::Lock, copies the alias path and releases
 * the lock before calling ListTablesInDirectory, so the directory is read unlocked. Both functions
 * run inside GuardAllocation, so an allocation failure becomes kOutOfMemory.
 */
#include "nex/listing.h"

#include <fnmatch.h>

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "nex/config.h"
#include "nex/engine.h"

namespace nex {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTableExtension = ".db";

// True if `name` is "<base>.db" with the extension in any letter case and a
// non-empty base.
bool HasTableExtension(std::string_view name) {
  // Using <= rejects ".db" itself, whose base would be empty, and accepts "x.db".
  if (name.size() <= kTableExtension.size()) return false;
  std::string_view ext = name.substr(name.size() - kTableExtension.size());
  for (std::size_t i = 0; i < ext.size(); ++i) {
    char c = ext[i];
    // Only ASCII capitals are lowered, so "ORDERS.DB" and "orders.Db" both count as tables.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kTableExtension[i]) return false;
  }
  return true;
}

Result Unreadable(const std::string& dir, const std::error_code& ec) {
  return Fail(kDirectoryUnreadable, "cannot read directory \"" + dir + "\": " + ec.message());
}

}  // namespace

Result ListTablesInDirectory(const std::string& dir, const char* pattern, bool withExtensions,
                             std::vector<std::string>& out) {
  return GuardAllocation("ListTablesInDirectory", [&] {
    out.clear();
    if (pattern == nullptr) return Fail(kInvalidParameter, "ListTables: pattern is null");
    std::error_code ec;
    // The error_code overload does not throw, and a failure becomes kDirectoryUnreadable with the
    // system's error text.
    fs::directory_iterator it(dir, ec);
    if (ec) return Unreadable(dir, ec);
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      // An error while advancing ends the loop, and the check after the loop discards any partial
      // list.
      if (ec) break;
      std::string name = it->path().filename().string();
      if (!HasTableExtension(name)) continue;
      // Follows symlinks; a dangling link or unstat-able entry is no table.
      std::error_code statError;
      if (!it->is_regular_file(statError)) continue;
      std::string base = name.substr(0, name.size() - kTableExtension.size());
      // The entry is skipped only if neither the full name nor the base matches, so both "*.db"
      // and "ord*" match "orders.db".
      if (fnmatch(pattern, name.c_str(), 0) != 0 && fnmatch(pattern, base.c_str(), 0) != 0) continue;
      names.push_back(withExtensions ? std::move(name) : std::move(base));
    }
    if (ec) return Unreadable(dir, ec);
    // std::string compares through char_traits<char>, i.e. as unsigned bytes.
    std::sort(names.begin(), names.end());
    // `out` is assigned only on success; every failure leaves it as cleared at the start.
    out = std::move(names);
    return Result{kOk};
  });
}

Result ListTables(const char* databaseName, const char* pattern, bool withExtensions,
                  bool /*systemTables*/, std::vector<std::string>& out) {
  return GuardAllocation("ListTables", [&] {
    out.clear();
    std::string dir;
    {
      // The lock covers only this block; the path is copied out so the alias may change while the
      // directory is scanned.
      auto lock = engine::Lock();
      if (!engine::SessionActive()) {
        return Fail(kNoSession, "ListTables called without an engine session");
      }
      if (databaseName == nullptr) return Fail(kInvalidParameter, "ListTables: database name is null");
      const Alias* alias = engine::FindAlias(databaseName);
      if (alias == nullptr) {
        return Fail(kUnknownDatabase, "no alias named \"" + std::string(databaseName) + "\"");
      }
      if (!IsStandardType(alias->type)) {
        return Fail(kWrongDatabaseType, "alias \"" + alias->name + "\" has TYPE " + alias->type);
      }
      dir = alias->path;
    }
    return ListTablesInDirectory(dir, pattern, withExtensions, out);
  });
}

}  // namespace nex
