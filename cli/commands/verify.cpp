// `tambril verify TABLE...`: runs the table-utility library's verification
// on each table and prints its level, the level's message and the problems
// it found. Exit status: 0 every table clean, 1 any table has problems, 2 a
// check could not run.
//
// With --map (one table only), a block map of the table is written to that
// file as SVG after the verify, through an atomic replacement, leaving the
// verify's output as it is. The path is checked by output_guard.h's rule
// before anything is checked, and again before the map is written. No map is
// written when the verify could not run; a map that cannot be made or written
// gives exit status 2.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>

#include "cli/command_error.h"
#include "cli/commands/commands.h"
#include "cli/json_text.h"
#include "cli/output_guard.h"
#include "cli/progress.h"
#include "nex/callback.h"
#include "nex/errors.h"
#include "nex/session.h"
#include "ravlin/block_map.h"
#include "ravlin/ravlin.h"
#include "ravlin/repair_api.h"
#include "ravlin/verify_outcome.h"
#include "ravlin/table_names.h"
#include "tambril/error.h"
#include "tambril/file_io.h"
#include "tambril/identity.h"

namespace tambril::cli {
namespace {


constexpr OutputWords kMapWords = {
    .outcome = "no block map was written",
    .repairFolder = "lies inside a repair folder, which keeps what verify and rebuild wrote",
    .ownRepairFolder = "lies inside the table's repair folder, which keeps what verify and rebuild wrote",
    .isTheTable = "is the table being verified",
    .tableName = "a name ending in .db is a table's name; the block map is an SVG file",
    .tableFile = "is a table file",
};

// The progress routine draws one bar per phase on a terminal, and a line
// while the check waits for a table another process holds.
struct ProgressState {
  nex::ProgressInfo buffer{};
  PhaseBars bars{{"header", "indexes", "data"}, "rebuild", nex::kPhaseWaiting};
};
ProgressState* g_progress = nullptr;

std::int32_t OnProgress(std::int32_t type, std::uint32_t, void* report) {
  if (type != nex::kCallbackProgress || !g_progress) return 0;
  const auto* info = static_cast<const nex::ProgressInfo*>(report);
  g_progress->bars.report(info->phase, info->percentDone,
                          std::string_view(info->message, ::strnlen(info->message, sizeof info->message)));
  return 0;
}

// The error table's column names, as scripts read them.
nlohmann::json FindingJson(const ravlin::VerifyFinding& f) {
  nlohmann::json j{{"Kind", f.kind}, {"Message", f.message}};
  if (f.block) j["Block"] = std::to_string(*f.block);
  if (f.slot) j["Slot"] = std::to_string(*f.slot);
  if (!f.index.empty()) j["Index"] = f.index;
  return j;
}

// The engine session carries only the progress routine: a table given by
// path is checked without it, so an engine configuration that cannot be
// read (it has nothing to do with that table) costs the progress bar only.
struct Session {
  bool started = nex::SessionStart() == nex::kOk;
  ~Session() {
    if (started) nex::SessionEnd();
  }
};

// Maps the table after its verify and writes the SVG whole beside the map's
// name, renamed over it at the end: a failed or killed run leaves any earlier
// map as it was.
void WriteBlockMap(const std::string& table, const std::string& map) {
  // Root mapping a user's table writes the map as that user.
  std::optional<tambril::ActingAs> as;
  try {
    as.emplace(table);
  } catch (const tambril::Error& e) {
    throw CommandError(kExitCannotRun, std::string(e.what()) + "; no block map was written");
  }
  ravlin::BlockMap blocks;
  std::string error;
  if (ravlin::MapTableBlocks(table, blocks, &error) != nex::kOk)
    throw CommandError(kExitCannotRun, error + "; no block map was written");
  const std::string svg = ravlin::BlockMapSvg(blocks);
  // Checked again: the path may have changed while the table was read.
  tambril::OutputPlace place = GuardOutput(map, table, kMapWords);
  try {
    place.directory->removeLeftovers({place.name});
    tambril::NewFile file(place.path, *place.directory);
    file.write(reinterpret_cast<const std::uint8_t*>(svg.data()), svg.size());
    file.commit();
  } catch (const tambril::Error& e) {
    throw CommandError(kExitCannotRun, std::string(e.what()) + "; no block map was written");
  }
}

int RunVerify(const std::vector<std::string>& tables, bool json, const std::optional<std::string>& map) {
  if (map) {
    if (map->empty()) throw CommandError(kExitCannotRun, "verify: --map needs a file name");
    if (tables.size() != 1)
      throw CommandError(kExitCannotRun, "verify: --map draws one table: give exactly one TABLE with it");
    (void)GuardOutput(*map, tables.front(), kMapWords);
  }
  Session session;
  ProgressState progress;
  const bool draw = session.started && ::isatty(STDERR_FILENO) && !json;
  if (draw) {
    g_progress = &progress;
    nex::RegisterCallback(0, nex::kCallbackProgress, 0, sizeof progress.buffer, &progress.buffer, OnProgress);
  }
  int status = kExitOk;
  nlohmann::json out = nlohmann::json::array();
  for (const std::string& table : tables) {
    ravlin::VerifyReport report;
    const nex::Result r = ravlin::VerifyTableWith(table.c_str(), ravlin::names::kDriverType, ravlin::names::kVerifyTable, &report);
    progress.bars.finish();
    if (r != nex::kOk) {
      status = kExitCannotRun;
      if (json) out.push_back({{"table", table}, {"error", nex::ErrorMessage(r)}});
      else std::fprintf(stderr, "tambril: %s\n", nex::PlainMessage(r).c_str());
      continue;
    }
    const int level = report.level;
    if (level != 0 && status == kExitOk) status = kExitProblem;
    // The findings come from this run's report: the error table may already
    // hold another run's by the time it could be read back.
    if (json) {
      nlohmann::json problems = nlohmann::json::array();
      for (const ravlin::VerifyFinding& f : report.rows) problems.push_back(FindingJson(f));
      out.push_back({{"table", table},
                     {"level", level},
                     {"message", ravlin::VerifyOutcomeText(level)},
                     {"errorTable", report.errorTable},
                     {"inStateFolder", report.inStateFolder},
                     {"problemCount", report.problemCount},
                     {"problems", problems}});
      continue;
    }
    std::printf("%s: level %d: %s\n", table.c_str(), level, ravlin::VerifyOutcomeText(level));
    if (report.inStateFolder)
      std::printf("  findings in %s (the table's directory cannot be written, so they went to the per-user state "
                  "folder)\n", report.errorTable.c_str());
    else
      std::printf("  findings in %s\n", report.errorTable.c_str());
    for (const ravlin::VerifyFinding& f : report.rows) {
      std::string where;
      if (f.block) where += " block " + std::to_string(*f.block);
      if (f.slot) where += " slot " + std::to_string(*f.slot);
      if (!f.index.empty()) where += " index " + f.index;
      std::printf("  %-10s%s: %s\n", f.kind.c_str(), where.c_str(), f.message.c_str());
    }
    if (report.problemCount > report.rows.size())
      std::printf("  ... %llu problems in all; the first %zu are listed and kept\n",
                  static_cast<unsigned long long>(report.problemCount), report.rows.size());
  }
  if (draw) {
    nex::RegisterCallback(0, nex::kCallbackProgress, 0, sizeof progress.buffer, &progress.buffer, nullptr);
    g_progress = nullptr;
  }
  if (json) std::cout << JsonText(out) << "\n";
  if (map) {
    std::cout.flush();
    std::fflush(stdout);
    if (status == kExitCannotRun)
      throw CommandError(kExitCannotRun, *map + ": the verify could not run; no block map was written");
    WriteBlockMap(tables.front(), *map);
  }
  return status;
}

}  // namespace

CommandRun RegisterVerify(CLI::App& command) {
  struct Options {
    std::vector<std::string> tables;
    bool json = false;
    std::string map;
  };
  auto options = std::make_shared<Options>();
  command.description("Check tables thoroughly; print each one's problems (kept as VERIFY.DB in TABLE.repair/)");
  command.add_option("TABLE", options->tables, "Table files")->required();
  command.add_flag("--json", options->json, "Print JSON");
  CLI::Option* map = command.add_option(
      "--map", options->map,
      "Also write a block map of the table (one TABLE only) as an SVG file, after the verify; never over the table, "
      "a table file or anything in a repair folder");
  return [options, map] {
    return RunVerify(options->tables, options->json, map->count() ? std::optional(options->map) : std::nullopt);
  };
}

}  // namespace tambril::cli
