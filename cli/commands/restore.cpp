// `tambril restore TABLE [RUN]`: puts the backup of RUN (by default the
// newest run with a backup) back as the table; the table it replaces is kept
// as the backup of a new run. Exit status 0; 2 when it cannot. With
// --dry-run, prints what it would put back and replace (each one's size,
// records, verify level and time) and changes nothing; it refuses what the
// restore would refuse, in the same words and with the same status.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

#include "cli/command_error.h"
#include "cli/commands/commands.h"
#include "cli/json_text.h"
#include "nex/errors.h"
#include "ravlin/repair_api.h"
#include "ravlin/verify_outcome.h"

namespace tambril::cli {
namespace {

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
                        {"message", g.level < 0 ? std::string() : ravlin::VerifyOutcomeText(g.level)},
                        {"problem", g.problem},
                        {"modified", g.modified},
                        {"modifiedLocal", LocalTime(g.modified)}};
}

// `when` names the time: "kept" for a backup, "last changed" for the table.
void PrintGlance(const char* side, const char* when, const ravlin::TableGlance& g) {
  const std::string records = g.records ? std::to_string(*g.records) + " records" : "records unknown";
  std::printf("  %-10s %llu bytes, %s, %s %s\n", side, static_cast<unsigned long long>(g.bytes), records.c_str(), when,
              LocalTime(g.modified).c_str());
  if (g.level < 0)
    std::printf("  %-10s not checked\n", "");
  else
    std::printf("  %-10s level %d: %s\n", "", static_cast<int>(g.level), ravlin::VerifyOutcomeText(g.level));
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

}  // namespace

CommandRun RegisterRestore(CLI::App& command) {
  struct Options {
    std::string table, run;
    bool json = false, dryRun = false;
  };
  auto options = std::make_shared<Options>();
  command.description(
      "Put a run's backup back as the table; the table it replaces is kept as the backup of a new run");
  command.add_option("TABLE", options->table, "Table file")->required();
  command.add_option("RUN", options->run,
                     "Run folder name, as `repairs` lists it (default: the newest run with a backup)");
  command.add_flag("--json", options->json, "Print JSON");
  command.add_flag("--dry-run", options->dryRun,
                   "Change nothing: show the run that would be put back, and for its backup and the table now each "
                   "one's size, record count, verify level and time; refuses what the restore would refuse");
  return [options] { return RunRestore(options->table, options->run, options->json, options->dryRun); };
}

}  // namespace tambril::cli
