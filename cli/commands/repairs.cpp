#include "cli/repair_commands.h"

#include <cstdio>
#include <ctime>
#include <iostream>
#include <nlohmann/json.hpp>

#include "cli/command_error.h"
#include "cli/json_text.h"
#include "cli/verify_command.h"
#include "nex/errors.h"
#include "ravlin/repair_api.h"
#include "tambril/file_io.h"

namespace tambril::cli {
namespace {

unsigned long long Count(std::uint64_t n) { return static_cast<unsigned long long>(n); }

nlohmann::json RunJson(const ravlin::RepairRun& run) {
  nlohmann::json j{{"name", run.name},       {"folder", run.folder},           {"kind", run.kind},
                   {"outcome", run.outcome}, {"message", run.message},         {"backup", run.backup},
                   {"backupBytes", run.backupBytes}, {"restoredFrom", run.restoredFrom}};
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

// A time as the reader's clock shows it.
std::string LocalTime(std::int64_t seconds) {
  const auto when = static_cast<std::time_t>(seconds);
  std::tm local{};
  char text[64];
  if (!::localtime_r(&when, &local) || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &local) == 0)
    return std::to_string(seconds) + " seconds after 1970-01-01 UTC";
  return text;
}

nlohmann::json GlanceJson(const ravlin::TableGlance& g) {
  if (!g.present) return nlohmann::json{{"present", false}};
  return nlohmann::json{{"present", true},
                        {"bytes", g.bytes},
                        {"records", g.records ? nlohmann::json(*g.records) : nlohmann::json(nullptr)},
                        {"level", g.level},
                        {"message", g.level < 0 ? std::string() : LevelMessage(g.level)},
                        {"problem", g.problem},
                        {"modified", g.modified},
                        {"modifiedLocal", LocalTime(g.modified)}};
}

// `when` names the time: "kept" for a backup, "last changed" for the table.
void PrintGlance(const char* side, const char* when, const ravlin::TableGlance& g) {
  const std::string records = g.records ? std::to_string(*g.records) + " records" : "records unknown";
  std::printf("  %-10s %llu bytes, %s, %s %s\n", side, Count(g.bytes), records.c_str(), when,
              LocalTime(g.modified).c_str());
  if (g.level < 0)
    std::printf("  %-10s not checked\n", "");
  else
    std::printf("  %-10s level %d: %s\n", "", static_cast<int>(g.level), LevelMessage(g.level));
  if (!g.problem.empty()) std::printf("  %-10s %s\n", "", g.problem.c_str());
}

int PrintRestorePreview(const std::string& table, const std::string& run, bool json) {
  ravlin::RestorePreview preview;
  if (nex::Result r = ravlin::PreviewRestore(table, run, &preview))
    throw CommandError(kExitCannotRun, nex::PlainMessage(r));
  if (json) {
    std::cout << JsonText(nlohmann::json{{"table", table},
                                         {"dryRun", true},
                                         {"run", preview.run},
                                         {"folder", preview.folder},
                                         {"backup", GlanceJson(preview.backup)},
                                         {"current", GlanceJson(preview.table)}})
              << "\n";
    return kExitOk;
  }
  std::printf("%s: a restore would put back the backup of run %s (in %s); nothing was changed\n", table.c_str(),
              preview.run.c_str(), preview.folder.c_str());
  PrintGlance("backup:", "kept", preview.backup);
  if (preview.table.present)
    PrintGlance("table now:", "last changed", preview.table);
  else
    std::printf("  %-10s none: there is no table to replace\n", "table now:");
  return kExitOk;
}

}  // namespace

int RunRepairs(const std::string& table, bool json) {
  std::vector<ravlin::RepairRun> runs;
  if (nex::Result r = ravlin::ListRepairRuns(table, runs)) throw CommandError(kExitCannotRun, nex::PlainMessage(r));
  if (json) {
    nlohmann::json j{{"table", table}, {"repairFolder", ravlin::RepairFolderOf(tambril::ResolvedTable(table))}, {"runs", nlohmann::json::array()}};
    for (const auto& run : runs) j["runs"].push_back(RunJson(run));
    std::cout << JsonText(j) << "\n";
    return kExitOk;
  }
  if (runs.empty()) {
    std::printf("%s: no repair runs\n", table.c_str());
    return kExitOk;
  }
  std::printf("%s: %zu repair run%s in %s, newest first\n", table.c_str(), runs.size(), runs.size() == 1 ? "" : "s",
              ravlin::RepairFolderOf(tambril::ResolvedTable(table)).c_str());
  for (const auto& run : runs) PrintRun(run);
  return kExitOk;
}

int RunRestore(const std::string& table, const std::string& run, bool json, bool dryRun) {
  if (dryRun) return PrintRestorePreview(table, run, json);
  ravlin::RestoreReport report;
  if (nex::Result r = ravlin::RestoreRun(table, run, &report)) throw CommandError(kExitCannotRun, nex::PlainMessage(r));
  if (json) {
    std::cout << JsonText(nlohmann::json{{"table", table},
                                         {"restoredFrom", report.restoredFrom},
                                         {"run", report.run},
                                         {"backup", report.backup}})
              << "\n";
    return kExitOk;
  }
  std::printf("%s: put back the backup of %s\n", table.c_str(), report.restoredFrom.c_str());
  if (report.backup.empty())
    std::printf("  there was no table to replace; this restore is run %s\n", report.run.c_str());
  else
    std::printf("  the table it replaced is kept in %s as %s\n", report.run.c_str(), report.backup.c_str());
  return kExitOk;
}

}  // namespace tambril::cli
