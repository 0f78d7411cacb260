/*
 * Verifies each named table through the utility library, keeping the findings from each run's own
 * report, and prints one JSON array at the end or text lines as it goes. A progress bar is drawn
 * only when the engine session started, stderr is a terminal and JSON is off. The callback is
 * registered once for the whole run, reaches its state through g_progress, and is removed before
 * that pointer is cleared. The status becomes cannot-run on any failure and then stays there;
 * problem is set only while it is still ok.
 */
#include "cli/verify_command.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

#include "cli/command_error.h"
#include "cli/progress.h"
#include "nex/callback.h"
#include "nex/errors.h"
#include "nex/session.h"
#include "ravlin/ravlin.h"
#include "ravlin/repair_api.h"

namespace tambril::cli {
namespace {

constexpr const char* kErrorTable = "VERIFY.DB";

// The progress routine draws one bar per phase on a terminal.
struct ProgressState {
  nex::ProgressInfo buffer{};
  std::unique_ptr<ProgressBar> bar;
  // -1 matches no phase, so the first report starts a bar.
  int phase = -1;
};
// The only route from OnProgress to the run's state; it is null whenever no bar is drawn.
ProgressState* g_progress = nullptr;

std::int32_t OnProgress(std::int32_t type, std::uint32_t, void* report) {
  // Other callback types, and reports arriving while no bar is drawn, are ignored.
  if (type != nex::kCallbackProgress || !g_progress) return 0;
  const auto* info = static_cast<const nex::ProgressInfo*>(report);
  static const char* const kNames[] = {"header", "indexes", "data"};
  // A change of phase finishes the old bar and opens a new one. Phases 0 to 2 are named, and any
  // later phase is shown as "rebuild".
  if (info->phase != g_progress->phase) {
    if (g_progress->bar) g_progress->bar->finish();
    g_progress->phase = info->phase;
    g_progress->bar = std::make_unique<ProgressBar>(info->phase <= 2 ? kNames[info->phase] : "rebuild", 100);
  }
  g_progress->bar->update(info->percentDone);
  return 0;
}

// The error table's column names, as scripts read them.
nlohmann::json FindingJson(const ravlin::VerifyFinding& f) {
  nlohmann::json j{{"Kind", f.kind}, {"Message", f.message}};
  // Block and slot are written as strings.
  if (f.block) j["Block"] = std::to_string(*f.block);
  if (f.slot) j["Slot"] = std::to_string(*f.slot);
  if (!f.index.empty()) j["Index"] = f.index;
  return j;
}

// The engine session carries only the progress routine: a table given by
// path is checked without it, so an engine configuration that cannot be
// read (it has nothing to do with that table) costs the progress bar only.
struct Session {
  // SessionEnd is called only when the start succeeded.
  bool started = nex::SessionStart() == nex::kOk;
  ~Session() {
    if (started) nex::SessionEnd();
  }
};

}  // namespace

// Levels 0 to 4 have outcomes; every other value counts as unsuccessful.
const char* LevelMessage(int level) {
  switch (level) {
    case 0: return "Verification Successful. Table has no errors.";
    case 1: return "Verification Successful. Verification completed.";
    case 2: return "Verification Successful. Verification could not be completed.";
    case 3: return "Verification Successful. Table must be rebuild manually.";
    case 4: return "Verification Successful. Table cannot be rebuilt.";
    default: return "Verification unsuccessful.";
  }
}

int RunVerify(const std::vector<std::string>& tables, bool json) {
  Session session;
  ProgressState progress;
  const bool draw = session.started && ::isatty(STDERR_FILENO) && !json;
  if (draw) {
    g_progress = &progress;
    // The engine writes each ProgressInfo into progress.buffer before calling OnProgress.
    nex::RegisterCallback(0, nex::kCallbackProgress, 0, sizeof progress.buffer, &progress.buffer, OnProgress);
  }
  int status = kExitOk;
  nlohmann::json out = nlohmann::json::array();
  for (const std::string& table : tables) {
    ravlin::VerifyReport report;
    const nex::Result r = ravlin::VerifyTableWith(table.c_str(), "TAMBRIL", kErrorTable, &report);
    // Resets the bar per table, so the next table's first report opens a fresh one.
    if (progress.bar) progress.bar->finish();
    progress.bar.reset();
    progress.phase = -1;
    if (r != nex::kOk) {
      status = kExitCannotRun;
      // In JSON mode a failed table still gets an entry carrying the error text.
      if (json) out.push_back({{"table", table}, {"error", nex::ErrorMessage(r)}});
      else std::fprintf(stderr, "tambril: %s\n", nex::ErrorMessage(r).c_str());
      continue;
    }
    const int level = report.level;
    // A later cannot-run still overrides problem, but problem never overrides cannot-run.
    if (level != 0 && status == kExitOk) status = kExitProblem;
    // The findings come from this run's report: the error table may already
    // hold another run's by the time it could be read back.
    if (json) {
      nlohmann::json problems = nlohmann::json::array();
      for (const ravlin::VerifyFinding& f : report.rows) problems.push_back(FindingJson(f));
      out.push_back({{"table", table},
                     {"level", level},
                     {"message", LevelMessage(level)},
                     {"errorTable", report.errorTable},
                     {"inStateFolder", report.inStateFolder},
                     {"problemCount", report.problemCount},
                     {"problems", problems}});
      continue;
    }
    std::printf("%s: level %d: %s\n", table.c_str(), level, LevelMessage(level));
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
    // The rows may be capped; problemCount counts every problem found.
    if (report.problemCount > report.rows.size())
      std::printf("  ... %llu problems in all; the first %zu are listed and kept\n",
                  static_cast<unsigned long long>(report.problemCount), report.rows.size());
  }
  if (draw) {
    // Passing nullptr removes the routine before g_progress is cleared.
    nex::RegisterCallback(0, nex::kCallbackProgress, 0, sizeof progress.buffer, &progress.buffer, nullptr);
    g_progress = nullptr;
  }
  if (json) std::cout << out.dump(2) << "\n";
  return status;
}

}  // namespace tambril::cli
