// Table names in a database directory.
#pragma once

#include <string>
#include <vector>

#include "nex/errors.h"

namespace nex {

// Empties `out`, then fills it with the tables of the alias `databaseName`
// (which must exist, else kUnknownDatabase, and be of TYPE STANDARD, else
// kWrongDatabaseType). Needs an active session. See ListTablesInDirectory
// for what counts as a table. The engine has no system tables, so
// `systemTables` changes nothing.
Result ListTables(const char* databaseName, const char* pattern, bool withExtensions,
                  bool systemTables, std::vector<std::string>& out);

// Empties `out`, then fills it with the tables in directory `dir`: every
// regular file (or symlink to one) named "<base>.db" with a non-empty base and
// the extension in any letter case, whose full name or base name matches
// the fnmatch(3) glob `pattern` (case-sensitive; "*" and "*.*" match every
// table). Names are given with their extension as on disk when
// `withExtensions`, else without it, sorted byte-wise. File contents are not
// examined, so damaged tables are listed too. kDirectoryUnreadable (context:
// directory and system error text) if the directory cannot be read. Needs
// no session.
Result ListTablesInDirectory(const std::string& dir, const char* pattern, bool withExtensions,
                             std::vector<std::string>& out);

}  // namespace nex
