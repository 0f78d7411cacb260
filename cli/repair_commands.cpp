/*
 * Runs the repairs and restore commands over the repair library. A nonzero nex result from either
 * call becomes a status-2 CommandError carrying the engine's message, and success returns status
 * 0. Listing prints either one JSON object holding the table, its repair folder and every run, or
 * a header line followed by a block per run. Restoring reports which backup came back, and either
 * where the replaced table was kept or, when there was none, the name of the new run.
 */
#include "cli/repair_commands.h"

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "cli/command_error.h"
#include "cli/json_text.h"
#include "nex/errors.h"
#include "ravlin/repair_api.h"
#include "tambril/file_io.h"

namespace tambril::cli {
namespace {

// Widens the counts to match printf's %llu conversions.
unsigned long long Count(std::uint64_t n) { return static_cast<unsigned long long>(n); }

nlohmann::json RunJson(const ravlin::RepairRun& run) {
  nlohmann::json j{{"name", run.name},       {"folder", run.folder},           {"kind", run.kind},
                   {"outcome", run.outcome}, {"message", run.message},         {"backup", run.backup},
                   {"backupBytes", run.backupBytes}, {"restoredFrom", run.restoredFrom}};
  // Counts appear only when the run recorded them; otherwise the object has no counts key. The
  // JSON carries salvaged, which the text line leaves out.
  if (run.countsKnown)
    j["counts"] = {{"salvaged", run.salvaged},
                   {"kept", run.kept},
                   {"keyViolations", run.keyViolations},
                   {"problems", run.problems},
                   {"unreadableBlocks", run.unreadableBlocks}};
  return j;
}

void PrintRun(const ravlin::RepairRun& run) {
  std::printf("%s  %s  %s%s%s\n", run.name.c_str(), run.kind.c_str(), run.outcome.c_str(),
              run.message.empty() ? "" : ": ", run.message.c_str());
  if (!run.restoredFrom.empty()) std::printf("  put back the backup of %s\n", run.restoredFrom.c_str());
  if (run.countsKnown)
    std::printf("  records kept %llu, moved to key violations %llu, moved to problems %llu; unreadable blocks %llu\n",
                Count(run.kept), Count(run.keyViolations), Count(run.problems), Count(run.unreadableBlocks));
  if (run.backup.empty())
    std::printf("  no backup\n");
  else
    std::printf("  backup %s (%llu bytes)\n", run.backup.c_str(), Count(run.backupBytes));
}

}  // namespace

int RunRepairs(const std::string& table, bool json) {
  std::vector<ravlin::RepairRun> runs;
  // Any nonzero Result is treated as the listing failing to run, so the status is 2 for every
  // engine error here, not split by ExitStatusOf.
  if (nex::Result r = ravlin::ListRepairRuns(table, runs)) throw CommandError(kExitCannotRun, nex::ErrorMessage(r));
  if (json) {
    // The folder is named from tambril::ResolvedTable(table), not from the path as given, and the
    // same holds for the text header.
    nlohmann::json j{{"table", table}, {"repairFolder", ravlin::RepairFolderOf(tambril::ResolvedTable(table))}, {"runs", nlohmann::json::array()}};
    for (const auto& run : runs) j["runs"].push_back(RunJson(run));
    std::cout << JsonText(j) << "\n";
    return kExitOk;
  }
  // With no runs the text prints one line and still returns 0; the JSON form prints an empty runs
  // array.
  if (runs.empty()) {
    std::printf("%s: no repair runs\n", table.c_str());
    return kExitOk;
  }
  // One run prints "1 repair run", three print "3 repair runs".
  std::printf("%s: %zu repair run%s in %s, newest first\n", table.c_str(), runs.size(), runs.size() == 1 ? "" : "s",
              ravlin::RepairFolderOf(tambril::ResolvedTable(table)).c_str());
  for (const auto& run : runs) PrintRun(run);
  return kExitOk;
}

int RunRestore(const std::string& table, const std::string& run, bool json) {
  ravlin::RestoreReport report;
  // A refused or failed restore throws before anything is printed.
  if (nex::Result r = ravlin::RestoreRun(table, run, &report)) throw CommandError(kExitCannotRun, nex::ErrorMessage(r));
  if (json) {
    std::cout << JsonText(nlohmann::json{{"table", table},
                                         {"restoredFrom", report.restoredFrom},
                                         {"run", report.run},
                                         {"backup", report.backup}})
              << "\n";
    return kExitOk;
  }
  std::printf("%s: put back the backup of %s\n", table.c_str(), report.restoredFrom.c_str());
  // An empty backup means no table stood in place to be kept, so only the new run's name is
  // reported.
  if (report.backup.empty())
    std::printf("  there was no table to replace; this restore is run %s\n", report.run.c_str());
  else
    std::printf("  the table it replaced is kept in %s as %s\n", report.run.c_str(), report.backup.c_str());
  return kExitOk;
}

}  // namespace tambril::cli
