// The names the window and the tool give the library's tables, and the one
// driver type it knows. The library takes every side table's name from its
// caller (RvVerifyTable, RvRebuildTable, the descriptor's error table); these
// are the names both programs pass, so a run of one reads as a run of the
// other in the table's repair folder.
#pragma once

#include <string_view>

#include "tambril/text.h"

namespace ravlin::names {

// The driver type of a Tambril table, and of the descriptor the library fills.
inline constexpr char kDriverType[] = "TAMBRIL";
// Whether a caller's driver type names it (in any letter case).
inline bool IsDriverType(std::string_view type) { return tambril::AsciiLower(type) == "tambril"; }
// The findings of the latest verify.
inline constexpr char kVerifyTable[] = "VERIFY.DB";
// In a rebuild's run folder: the table as it was, records whose key another
// record kept, and records the table could not take.
inline constexpr char kBackup[] = "Backup.Db";
inline constexpr char kKeyViolations[] = "KEYVIOL.DB";
inline constexpr char kProblems[] = "PROBLEM.DB";
// A rebuild's own error table, named in the descriptor.
inline constexpr char kRebuildErrors[] = "Rebuild.DB";

}  // namespace ravlin::names
