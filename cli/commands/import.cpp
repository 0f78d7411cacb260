// `tambril import TABLE FILE`: appends a CSV file's rows to a table, all or
// nothing (import_export.h).
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <new>
#include <optional>
#include <string_view>

#include "cli/command_error.h"
#include "cli/commands/commands.h"
#include "cli/csv.h"
#include "cli/import_export.h"
#include "cli/open_table.h"
#include "tambril/file_io.h"
#include "tambril/identity.h"
#include "tambril/text.h"
#include "tambril/value.h"

namespace tambril::cli {
namespace {

std::uint64_t FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

}  // namespace

std::uint64_t ImportCsv(const std::string& tablePath, const std::string& csvPath, ProgressBar::Display display) {
  // The structure is read under the table's shared lock, which is let go
  // before the append takes the exclusive one; the append checks every
  // record against the table as it then is.
  TableStructure s;
  RecordLayout layout;
  {
    const nex::Table table = OpenTable(tablePath);
    s = table.structure();
    layout = table.layout();
  }
  std::optional<CsvReader> reader;
  try {
    CsvReaderOptions options;
    options.pipe_wait = tambril::LockWait();  // another program's, as for a table's lock
    reader.emplace(CsvReader::open(csvPath, options));
  } catch (const CsvError& e) {
    throw CommandError(kExitCannotRun, e.what());
  }
  RecordSet records(layout.recordSize);
  std::vector<std::uint64_t> lines;
  std::vector<int> columnField;
  ProgressBar progress("import", FileSize(csvPath), stderr, display);
  std::uint64_t consumed = 0;
  try {
    std::vector<std::string_view> cells;
    // Each header cell names a distinct field, and each row has a cell per
    // header cell: a record with more is refused as soon as it shows.
    reader->limit_cells(s.fields.size());
    if (!reader->next(cells)) throw CommandError(kExitProblem, csvPath + ": the file is empty; expected a header row of field names");
    // A byte-order mark some programs put before the first name is not part of it.
    if (!cells.empty() && cells[0].starts_with("\xEF\xBB\xBF")) cells[0].remove_prefix(3);
    for (std::size_t c = 0; c < cells.size(); ++c) {
      const std::string name(cells[c]);
      int found = -1;
      for (std::size_t f = 0; f < s.fields.size(); ++f)
        if (tambril::AsciiLower(s.fields[f].name) == tambril::AsciiLower(name)) found = static_cast<int>(f);
      if (found < 0)
        throw CommandError(kExitProblem, csvPath + ":1: column " + std::to_string(c + 1) + " \"" + name +
                                             "\" names no field of " + tablePath);
      if (std::find(columnField.begin(), columnField.end(), found) != columnField.end())
        throw CommandError(kExitProblem, csvPath + ":1: field \"" + name + "\" is named twice");
      columnField.push_back(found);
    }
    reader->limit_cells(columnField.size());
    // Room for every row at once: growing a large buffer step by step costs
    // more than the pages a generous estimate leaves untouched. The estimate
    // is address space, not memory; where the process may not have that
    // much, the rows grow as they come.
    const std::uint64_t bytesPerRow = std::max<std::uint64_t>(2 * columnField.size(), 8);
    try {
      records.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(FileSize(csvPath) / bytesPerRow, 1u << 26)));
    } catch (const std::bad_alloc&) {
    }
    while (reader->next(cells)) {
      const std::uint64_t line = reader->line();
      if (cells.size() != columnField.size())
        throw CommandError(kExitProblem, csvPath + ":" + std::to_string(line) + ": " + std::to_string(cells.size()) +
                                             " cells, expected " + std::to_string(columnField.size()));
      std::uint8_t* r = records.appendZeroed();
      for (std::size_t c = 0; c < cells.size(); ++c) {
        consumed += cells[c].size() + 1;
        if (cells[c].empty()) continue;
        const auto f = static_cast<std::size_t>(columnField[c]);
        if (auto why = ParseValue(s.fields[f], cells[c], r + layout.offsets[f]))
          throw CommandError(kExitProblem, csvPath + ":" + std::to_string(line) + ": field \"" + s.fields[f].name +
                                               "\": " + *why);
        SetFieldPresent(r, f, true);
      }
      lines.push_back(line);
      progress.update(consumed);
    }
  } catch (const CsvError& e) {
    // A fault tied to no line is the file failing to read, not a bad row.
    throw CommandError(e.line() == 0 ? kExitCannotRun : kExitProblem, e.what());
  } catch (const std::bad_alloc&) {
    throw CommandError(kExitCannotRun, csvPath + ":" + std::to_string(reader->line()) +
                                           ": not enough memory to hold the rows read so far (" +
                                           std::to_string(lines.size()) + " rows of " +
                                           std::to_string(layout.recordSize) + " bytes); nothing was imported");
  }
  try {
    std::uint64_t n = nex::AppendRecords(
        tablePath, std::move(records), [&](std::size_t i) { return csvPath + ":" + std::to_string(lines[i]); },
        &s.fields);
    progress.finish();
    return n;
  } catch (const nex::TableError& e) {
    throw CommandError(ExitStatusOf(e.code()), e.what());
  }
}

CommandRun RegisterImport(CLI::App& command) {
  struct Options {
    std::string table, csv;
  };
  auto options = std::make_shared<Options>();
  command.description("Append the rows of a CSV file to a table, all or nothing");
  command.add_option("TABLE", options->table, "Table file")->required();
  command.add_option("FILE", options->csv, "CSV file with a header row of field names")->required();
  return [options] {
    // Root importing into a user's table works as that user on every file.
    const tambril::ActingAs as(options->table);
    const std::uint64_t n = ImportCsv(options->table, options->csv);
    std::fprintf(stderr, "%s: %llu rows imported\n", options->table.c_str(), static_cast<unsigned long long>(n));
    return kExitOk;
  };
}

}  // namespace tambril::cli
