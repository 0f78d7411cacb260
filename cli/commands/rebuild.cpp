// `tambril rebuild TABLE`: the table rebuilt from every record still
// readable (rebuild_command.h).
#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "cli/command_error.h"
#include "cli/commands/commands.h"
#include "cli/json_text.h"
#include "cli/progress.h"
#include "cli/rebuild_command.h"
#include "nex/callback.h"
#include "nex/errors.h"
#include "ravlin/rebuild_api.h"
#include "ravlin/table_names.h"

namespace tambril::cli {
namespace {

// The role of rows that describe an earlier unfinished run rather than this table; damage
// counting, the findings count and the listing all test rows against it.
constexpr const char* kPreviousRun = "previous run";

// A negative first block means no range, giving ""; (7, 7) gives "7" and (3, 9) gives "3-9".
std::string Range(std::int64_t first, std::int64_t last) {
  if (first < 0) return "";
  return first == last ? std::to_string(first) : std::to_string(first) + "-" + std::to_string(last);
}

// Blocks and bytes are emitted as [first, last] pairs only when known (first ≥ 0).
nlohmann::json RowJson(const ravlin::RebuildProblem& p) {
  nlohmann::json j{{"role", p.role}, {"message", p.message}};
  if (p.firstBlock >= 0) j["blocks"] = {p.firstBlock, p.lastBlock};
  if (p.firstByte >= 0) j["bytes"] = {p.firstByte, p.lastByte};
  return j;
}

// Each set-aside count is paired with the table it went to; dropped and rows start as empty
// arrays, so they are present even when empty.
void PrintJson(const ravlin::RebuildReport& report) {
  nlohmann::json j{{"table", report.table},
                   {"runFolder", report.runFolder},
                   {"backup", report.backup},
                   {"backupIsCopy", report.backupIsCopy},
                   {"salvaged", report.salvaged},
                   {"kept", report.kept},
                   {"keyViolations", {{"count", report.keyViolations}, {"table", report.keyViolationTable}}},
                   {"problems", {{"count", report.problems}, {"table", report.problemTable}}},
                   {"unreadableBlocks", report.unreadableBlocks},
                   {"headerFound", report.headerFound},
                   {"restructured", report.restructured},
                   {"restructureVersion", report.restructureVersion},
                   {"nextAutoInc", report.nextAutoInc},
                   {"unfinishedRuns", report.unfinishedRuns},
                   {"dropped", nlohmann::json::array()},
                   {"errorTable", report.errorTable},
                   {"rows", nlohmann::json::array()}};
  for (const auto& d : report.dropped) j["dropped"].push_back({{"field", d.field}, {"count", d.count}, {"why", d.why}});
  for (const auto& row : report.rows) j["rows"].push_back(RowJson(row));
  std::cout << JsonText(j) << "\n";
}

// lost decides whether the "every record was salvaged" claim is added to the first line.
void PrintText(const ravlin::RebuildReport& report, bool lost) {
  const auto count = [](std::uint64_t n) { return static_cast<unsigned long long>(n); };
  std::printf("%s: rebuilt%s%s\n", report.table.c_str(), report.restructured ? " to a new structure" : "",
              lost ? "" : "; every record was salvaged and every block could be read");
  std::printf("  run folder:          %s\n", report.runFolder.c_str());
  std::printf("  the table as it was: %s%s\n", report.backup.c_str(),
              report.backupIsCopy ? " (a copy: no hard link was possible)" : "");
  std::printf("  records salvaged:    %llu\n", count(report.salvaged));
  std::printf("  kept in the table:   %llu\n", count(report.kept));
  std::printf("  key violations:      %llu  -> %s\n", count(report.keyViolations), report.keyViolationTable.c_str());
  std::printf("  problem records:     %llu  -> %s\n", count(report.problems), report.problemTable.c_str());
  std::printf("  unreadable blocks:   %llu\n", count(report.unreadableBlocks));
  std::size_t repaired = 0;
  // Adding the bool counts the rows whose role is "repaired".
  for (const auto& row : report.rows) repaired += row.role == "repaired";
  if (repaired) std::printf("  damage repaired:     %zu finding(s), listed below\n", repaired);
  for (const auto& d : report.dropped)
    std::printf("  values dropped:      %llu of field \"%s\" (%s); they are still in the backup\n", count(d.count),
                d.field.c_str(), d.why.c_str());
  // Previous-run rows are printed only under this heading, so they are not shown when no
  // unfinished runs are listed.
  if (!report.unfinishedRuns.empty()) {
    std::string names;
    for (const std::string& run : report.unfinishedRuns) names += (names.empty() ? "" : ", ") + run;
    std::printf("  earlier runs that did not finish: %s (their folders are kept as they are)\n", names.c_str());
    for (const auto& row : report.rows)
      if (row.role == kPreviousRun) std::printf("    %s\n", row.message.c_str());
  }
  std::size_t findings = 0;
  // The row count given for this run's report leaves out previous-run rows, matching the rows
  // listed after it.
  for (const auto& row : report.rows) findings += row.role != kPreviousRun;
  std::printf("  this run's report:   %s (%zu rows)\n", report.errorTable.c_str(), findings);
  for (const auto& row : report.rows) {
    if (row.role == kPreviousRun) continue;
    const std::string blocks = Range(row.firstBlock, row.lastBlock);
    std::printf("    %-12s%s%s: %s\n", row.role.c_str(), blocks.empty() ? "" : " block ", blocks.c_str(),
                row.message.c_str());
  }
}

// --structure replaces the table's structure, so it is for a table that has
// lost its own; on a readable header it only runs when asked for by name.
void CheckStructureOptions(const RebuildOptions& options, const ravlin::ProgressRoutine& progress) {
  // The cases are: --restructure without --structure is refused; both together go ahead;
  // --structure alone goes ahead only when the table's own header cannot be made into a
  // descriptor.
  if (options.structureFrom.empty()) {
    if (options.restructure)
      throw CommandError(kExitCannotRun, "--restructure needs --structure OTHER.db, the structure to give the table");
    return;
  }
  if (options.restructure) return;
  ravlin::OwnedDescriptor own;
  // An empty structure source makes the descriptor from the table's own header; only success
  // matters, and the descriptor is discarded.
  if (ravlin::MakeDescriptor(options.table, "", own, progress) == nex::kOk)
    throw CommandError(kExitCannotRun,
                       options.table + ": its header is readable, so --structure is not needed and nothing was done; "
                       "to give it the structure of " + options.structureFrom + " all the same, add --restructure");
}

}  // namespace

// The options are checked first, then a descriptor is made (from the table's header or from
// --structure), then the table is rebuilt. Failures throw kExitCannotRun; a finished rebuild
// returns kExitProblem if anything was lost and kExitOk otherwise.
int RunRebuild(const RebuildOptions& options) {
  // A bar per phase on a terminal, and a line while the table is waited for.
  PhaseBars bars({"header", "blocks", "records"}, "writing", nex::kPhaseWaiting,
                 stderr, options.json ? ProgressBar::Display::never : ProgressBar::Display::when_terminal);
  // The routine captures bars by reference and is used only while bars exists, for both the
  // descriptor and the rebuild.
  const ravlin::ProgressRoutine progress = [&](std::uint8_t phase, std::uint16_t percent, std::string_view message) {
    bars.report(phase, percent, message);
  };
  CheckStructureOptions(options, progress);
  ravlin::OwnedDescriptor descriptor;
  const nex::Result made = ravlin::MakeDescriptor(options.table, options.structureFrom, descriptor, progress);
  // The bars are closed before any error is thrown or the report is printed, so the messages do
  // not overwrite a bar line.
  bars.finish();
  if (nex::Result r = made) {
    std::string message = nex::PlainMessage(r);
    // The hint to use --structure is added only when the table is not a table and no structure was
    // given.
    if (r == nex::kNotATable && options.structureFrom.empty())
      message += "; give --structure a table with the same structure to salvage its records";
    throw CommandError(kExitCannotRun, message);
  }

  ravlin::RebuildSettings settings;
  settings.memoryBudget = options.memoryBudget;
  settings.progress = progress;
  ravlin::RebuildReport report;
  // The ravlin::names constants supply the driver type and the names of the backup, key-violation
  // and problem tables that the report refers to.
  const nex::Result r = ravlin::RebuildTableWith(options.table.c_str(), ravlin::names::kDriverType, ravlin::names::kBackup,
                                                 ravlin::names::kKeyViolations, ravlin::names::kProblems,
                                                 descriptor.data(), settings, &report);
  bars.finish();
  if (r != nex::kOk) throw CommandError(kExitCannotRun, nex::PlainMessage(r));

  // A "previous run" row reports an earlier run, not damage to this table.
  bool damaged = report.keyViolations || report.problems || report.unreadableBlocks;
  // Any row other than a previous-run row counts as damage, so a single "repaired" row with zero
  // counts still gives kExitProblem.
  for (const auto& row : report.rows) damaged = damaged || row.role != kPreviousRun;
  // Dropped values count as lost even when nothing else went wrong.
  const bool lost = damaged || !report.dropped.empty();
  const int status = lost ? kExitProblem : kExitOk;
  if (options.json) {
    PrintJson(report);
    return status;
  }
  PrintText(report, lost);
  return status;
}

CommandRun RegisterRebuild(CLI::App& command) {
  auto options = std::make_shared<RebuildOptions>();
  command.description("Rebuild a table from every record still readable; the table as it was and the records set "
                      "aside are kept in a new run folder in TABLE.repair/");
  command.add_option("TABLE", options->table, "Table file")->required();
  command.add_flag("--json", options->json, "Print JSON");
  command.add_option("--structure", options->structureFrom,
                     "Give the rebuilt table this table's structure: for a table whose header is lost");
  command.add_flag("--restructure", options->restructure,
                   "With --structure on a table whose header is readable: restructure it all the same");
  // AsSizeValue(false) turns size suffixes into a byte count with k meaning 1024, so 64MiB becomes
  // 67108864.
  command.add_option("--memory-budget", options->memoryBudget,
                     "Memory for sorting before scratch files are used, e.g. 64MiB (default 256MiB)")
      ->transform(CLI::AsSizeValue(false));
  return [options] { return RunRebuild(*options); };
}

}  // namespace tambril::cli
