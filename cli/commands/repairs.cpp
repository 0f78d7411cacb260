// `tambril repairs TABLE`: the table's rebuild and restore runs, kept in
// its repair folder, newest first. Exit status 0 (also when there are none);
// 2 when they cannot be read.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

#include "cli/command_error.h"
#include "cli/commands/commands.h"
#include "cli/json_text.h"
#include "nex/errors.h"
#include "ravlin/repair_api.h"
#include "tambril/file_io.h"

namespace tambril::cli {
namespace {

// Casts a count to match the %llu conversions in PrintRun.
unsigned long long Count(std::uint64_t n) { return static_cast<unsigned long long>(n); }

// The counts object appears only when countsKnown; kind and outcome are written as their names,
// not their numbers.
nlohmann::json RunJson(const ravlin::RepairRun& run) {
  nlohmann::json j{{"name", run.name},
                   {"folder", run.folder},
                   {"kind", ravlin::RunKindName(run.kind)},
                   {"outcome", ravlin::RunOutcomeName(run.outcome)},
                   {"message", run.message},
                   {"backup", run.backup},
                   {"backupBytes", run.backupBytes},
                   {"restoredFrom", run.restoredFrom}};
  if (run.countsKnown)
    j["counts"] = {{"salvaged", run.salvaged},
                   {"kept", run.kept},
                   {"keyViolations", run.keyViolations},
                   {"problems", run.problems},
                   {"unreadableBlocks", run.unreadableBlocks}};
  return j;
}

// The ": " separator is printed only when the run has a message.
void PrintRun(const ravlin::RepairRun& run) {
  std::printf("%s  %s  %s%s%s\n", run.name.c_str(), ravlin::RunKindName(run.kind), ravlin::RunOutcomeName(run.outcome),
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

// A failed listing throws kExitCannotRun. No runs is still kExitOk, and the JSON form then prints
// "runs": [].
int RunRepairs(const std::string& table, bool json) {
  std::vector<ravlin::RepairRun> runs;
  if (nex::Result r = ravlin::ListRepairRuns(table, runs)) throw CommandError(kExitCannotRun, nex::PlainMessage(r));
  if (json) {
    // The repair folder is derived from the resolved table path, not from the path as it was
    // typed.
    nlohmann::json j{{"table", table}, {"repairFolder", ravlin::RepairFolderOf(tambril::ResolvedTable(table))}, {"runs", nlohmann::json::array()}};
    for (const auto& run : runs) j["runs"].push_back(RunJson(run));
    std::cout << JsonText(j) << "\n";
    return kExitOk;
  }
  if (runs.empty()) {
    std::printf("%s: no repair runs\n", table.c_str());
    return kExitOk;
  }
  // The plural follows the count: 1 gives "1 repair run", 3 gives "3 repair runs".
  std::printf("%s: %zu repair run%s in %s, newest first\n", table.c_str(), runs.size(), runs.size() == 1 ? "" : "s",
              ravlin::RepairFolderOf(tambril::ResolvedTable(table)).c_str());
  for (const auto& run : runs) PrintRun(run);
  return kExitOk;
}

}  // namespace

// The shared Options outlive registration, so the returned lambda reads what CLI11 parsed into
// them.
CommandRun RegisterRepairs(CLI::App& command) {
  struct Options {
    std::string table;
    bool json = false;
  };
  auto options = std::make_shared<Options>();
  command.description("List a table's rebuild and restore runs, newest first");
  command.add_option("TABLE", options->table, "Table file")->required();
  command.add_flag("--json", options->json, "Print JSON");
  return [options] { return RunRepairs(options->table, options->json); };
}

}  // namespace tambril::cli
