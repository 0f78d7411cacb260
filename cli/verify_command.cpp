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
#include "nex/table.h"
#include "ravlin/ravlin.h"

namespace tambril::cli {
namespace {

constexpr const char* kErrorTable = "VERIFY.DB";

// The library writes the error table in the table's own directory.
std::string ErrorTablePath(const std::string& table) {
  const std::size_t slash = table.rfind('/');
  return slash == std::string::npos ? std::string(kErrorTable) : table.substr(0, slash + 1) + kErrorTable;
}

// The progress routine draws one bar per phase on a terminal.
struct ProgressState {
  nex::ProgressInfo buffer{};
  std::unique_ptr<ProgressBar> bar;
  int phase = -1;
};
ProgressState* g_progress = nullptr;

std::int32_t OnProgress(std::int32_t type, std::uint32_t, void* report) {
  if (type != nex::kCallbackProgress || !g_progress) return 0;
  const auto* info = static_cast<const nex::ProgressInfo*>(report);
  static const char* const kNames[] = {"header", "indexes", "data"};
  if (info->phase != g_progress->phase) {
    if (g_progress->bar) g_progress->bar->finish();
    g_progress->phase = info->phase;
    g_progress->bar = std::make_unique<ProgressBar>(info->phase <= 2 ? kNames[info->phase] : "rebuild", 100);
  }
  g_progress->bar->update(info->percentDone);
  return 0;
}

struct Session {
  RvSession handle = 0;
  Session() {
    if (nex::Result r = nex::SessionStart()) throw CommandError(kExitCannotRun, nex::ErrorMessage(r));
    if (RvResult r = RvInit(&handle)) {
      nex::SessionEnd();
      throw CommandError(kExitCannotRun, nex::ErrorMessage(r));
    }
  }
  ~Session() {
    RvExit(handle);
    nex::SessionEnd();
  }
};

}  // namespace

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
  const bool draw = ::isatty(STDERR_FILENO) && !json;
  if (draw) {
    g_progress = &progress;
    nex::RegisterCallback(0, nex::kCallbackProgress, 0, sizeof progress.buffer, &progress.buffer, OnProgress);
  }
  int status = kExitOk;
  nlohmann::json out = nlohmann::json::array();
  for (const std::string& table : tables) {
    std::int32_t level = -1;
    const RvResult r = RvVerifyTable(session.handle, table.c_str(), "TAMBRIL", kErrorTable, 0, 0, &level);
    if (progress.bar) progress.bar->finish();
    progress.bar.reset();
    progress.phase = -1;
    if (r != 0) {
      status = kExitCannotRun;
      if (json) out.push_back({{"table", table}, {"error", nex::ErrorMessage(r)}});
      else std::fprintf(stderr, "tambril: %s\n", nex::ErrorMessage(r).c_str());
      continue;
    }
    if (level != 0 && status == kExitOk) status = kExitProblem;
    nlohmann::json problems = nlohmann::json::array();
    try {
      const nex::Table errors(ErrorTablePath(table));
      const auto& s = errors.structure();
      errors.scan([&](const std::uint8_t* rec) {
        nlohmann::json p;
        for (std::size_t f = 1; f < s.fields.size(); ++f) {
          const std::string text = nex::FieldText(s, errors.layout(), rec, f);
          if (!text.empty()) p[s.fields[f].name] = text;
        }
        problems.push_back(p);
        return true;
      });
    } catch (const nex::TableError& e) {
      problems.push_back({{"Message", std::string("the error table cannot be read: ") + e.what()}});
    }
    if (json) {
      out.push_back({{"table", table}, {"level", level}, {"message", LevelMessage(level)}, {"problems", problems}});
      continue;
    }
    std::printf("%s: level %d: %s\n", table.c_str(), level, LevelMessage(level));
    for (const auto& p : problems) {
      std::string where;
      if (p.contains("Block")) where += " block " + p["Block"].get<std::string>();
      if (p.contains("Slot")) where += " slot " + p["Slot"].get<std::string>();
      if (p.contains("Index")) where += " index " + p["Index"].get<std::string>();
      std::printf("  %-10s%s: %s\n", p.value("Kind", std::string()).c_str(), where.c_str(),
                  p.value("Message", std::string()).c_str());
    }
  }
  if (draw) {
    nex::RegisterCallback(0, nex::kCallbackProgress, 0, sizeof progress.buffer, &progress.buffer, nullptr);
    g_progress = nullptr;
  }
  if (json) std::cout << out.dump(2) << "\n";
  return status;
}

}  // namespace tambril::cli
