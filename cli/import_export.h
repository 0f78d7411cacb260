// CSV import and export of a table (`tambril import` and `export`, in
// cli/commands/), in the dialect of cli/csv.h: a header row of field names,
// then one row per record; dates YYYY-MM-DD, times HH:MM:SS, timestamps
// YYYY-MM-DD HH:MM:SS, logical true/false, bytes as hex, money with two
// decimals, an empty cell for an absent value.
#pragma once

#include <cstdint>
#include <string>

#include "cli/progress.h"

namespace tambril::cli {

// Appends every row of the CSV file to the table, all or nothing. The header
// row names the columns; fields it leaves out are absent (or get their
// default or autoincrement value). Throws CommandError naming the file, line
// and field at fault. Returns the number of rows imported.
std::uint64_t ImportCsv(const std::string& tablePath, const std::string& csvPath,
                        ProgressBar::Display display = ProgressBar::Display::when_terminal);

// Writes every record in primary-key order. An empty `outPath` writes to
// standard output; a file is written under a temporary name and renamed into
// place, so a failed export leaves no partial file. Where the file may go is
// output_guard.h's rule, as for every file the tool writes for a user: the
// table itself (by any path or link), a table file or a table's name (.db in
// any case), a non-regular file and anything in a repair folder are refused
// with CommandError before anything is written. Returns the row count.
std::uint64_t ExportCsv(const std::string& tablePath, const std::string& outPath,
                        ProgressBar::Display display = ProgressBar::Display::when_terminal);

}  // namespace tambril::cli
