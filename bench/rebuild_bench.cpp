// rebuild_bench: the time of a table rebuild through the table-utility
// library next to sqlite3's `VACUUM INTO` on the same rows, and the peak
// memory of a rebuild. It reports figures and never judges them; a nonzero
// exit means it could not run or a result was wrong (rows missing).
//
// Both sides run as fresh processes timed from spawn to exit (the rebuild as
// this program with --rebuild-child), after the same CSV was loaded into a
// Tambril table (`tambril::cli::ImportCsv`, in a child too) and into an
// sqlite database (the sqlite3 shell's `.import`). Peak memory is the child's
// ru_maxrss (wait4). Linux carries the spawning process's peak over into a
// child's ru_maxrss at exec, so this process stays small: every large piece
// of work runs in a child.
//
//   rebuild_bench [--rows N] [--rounds N] [--budget MiB] [--memory-rows N,N,...]
//                 [--dir D] [--keep] [--no-sqlite]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.h"
#include "cli/import_export.h"
#include "cli/structure_spec.h"
#include "nex/errors.h"
#include "nex/table.h"
#include "ravlin/rebuild_api.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Defaults used when a flag is absent; budgetMiB is in MiB and becomes bytes in RunBench, and each
// memoryRows entry gets its own rebuild of a freshly made table in the memory section.
struct Options {
  std::uint64_t rows = 1'000'000;
  int rounds = 3;
  std::size_t budgetMiB = 256;
  std::vector<std::uint64_t> memoryRows = {100'000, 1'000'000};
  std::string dir;
  bool keep = false;
  bool sqlite = true;
};

using bench::Child;
using bench::Run;

// The standard output of a program, trailing line ends dropped.
std::string Capture(const std::vector<std::string>& args, const fs::path& out) {
  // The exit status of this run is not looked at here; the caller judges the captured text
  // instead, as the row-count check after VACUUM INTO does.
  Run(args, "", out.string());
  return bench::ReadText(out);
}

// A fixed-seed CSV: ID 1..N, a name, one of 40 cities, a balance, a birth date.
void WriteCsv(const fs::path& path, std::uint64_t rows) {
  static const char* const kFirst[] = {"Anna", "Ben", "Chloe", "David", "Emma", "Farid", "Grace", "Hugo",
                                       "Ines", "Jonas", "Kira", "Liam", "Mona", "Nils", "Olga", "Pavel"};
  static const char* const kLast[] = {"Andersen", "Brown", "Costa", "Dubois", "Eriksen", "Fischer", "Garcia",
                                      "Horvat", "Ivanova", "Jensen", "Kowalski", "Larsen", "Moreau", "Novak"};
  static const char* const kCities[] = {
      "Oslo",   "Lima",    "Pune",      "Kyiv",     "Graz",    "Turku",   "Porto",    "Lyon",     "Bergen", "Split",
      "Gdansk", "Brno",    "Malmo",     "Aarhus",   "Tartu",   "Riga",    "Vilnius",  "Cork",     "Leeds",  "Basel",
      "Genoa",  "Seville", "Thessaloniki", "Plovdiv", "Cluj",  "Debrecen", "Kosice",  "Ljubljana", "Zadar", "Tampere",
      "Uppsala", "Odense", "Trondheim", "Gothenburg", "Utrecht", "Ghent", "Dortmund", "Bilbao", "Nantes", "Bari"};
  // A fixed seed gives the same rows for the same row count on every run, so the table and the
  // sqlite database always hold identical data.
  std::mt19937_64 rng(0x72656275696c64ULL);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error(path.string() + ": cannot create");
  std::fputs("ID,Name,City,Balance,Born\n", f);
  for (std::uint64_t id = 1; id <= rows; ++id) {
    const std::uint64_t r = rng();
    // r % 2,000,000 gives 0 to 1,999,999 cents, at most 19,999.99; when bits 40 to 42 of the draw
    // are all zero (one draw in eight), the value is negative, so -123456 cents prints as
    // "-1234.56".
    const long long cents = static_cast<long long>(r % 2'000'000) * ((r >> 40) % 8 == 0 ? -1 : 1);
    // Each column reads its own shift of the one 64-bit draw; the year falls in 1930..2005 and the
    // day stops at 28, so every month gives a valid date.
    std::fprintf(f, "%" PRIu64 ",%s %s,%s,%s%lld.%02lld,%04d-%02d-%02d\n", id, kFirst[r % 16], kLast[(r >> 8) % 14],
                 kCities[(r >> 16) % 40], cents < 0 ? "-" : "", std::llabs(cents) / 100, std::llabs(cents) % 100,
                 1930 + static_cast<int>((r >> 24) % 76), 1 + static_cast<int>((r >> 32) % 12),
                 1 + static_cast<int>((r >> 36) % 28));
  }
  // The CSV is flushed and synced here, so its dirty pages are not written back while a timed
  // child runs.
  if (std::fflush(f) != 0 || ::fsync(::fileno(f)) != 0) throw std::runtime_error(path.string() + ": write failed");
  std::fclose(f);
}

// Builds the table that the rebuild works on: ID is the key, and ByCity is a secondary index on
// City. The CSV stays in dir, and the sqlite load script in RunBench reads dir/bench.csv, so it
// depends on the name "bench".
std::string MakeTable(const fs::path& dir, const std::string& name, std::uint64_t rows) {
  const fs::path csv = dir / (name + ".csv");
  WriteCsv(csv, rows);
  tambril::cli::StructureSpec form;
  form.fields = {"ID:long:key", "Name:alpha(30)", "City:alpha(20)", "Balance:money", "Born:date"};
  form.indexes = {"ByCity=City"};
  const std::string table = (dir / (name + ".db")).string();
  // Any table left by an earlier run is removed, so the import starts from an empty table.
  fs::remove(table);
  nex::CreateTable(table, tambril::cli::ParseStructure(form));
  tambril::cli::ImportCsv(table, csv.string(), tambril::cli::ProgressBar::Display::never);
  return table;
}

// The child cannot hand back a path, so this rebuilds the same dir/name.db path that MakeTable
// uses. Any nonzero child status becomes an exception here.
std::string MakeTableInChild(const std::string& self, const fs::path& dir, const std::string& name, std::uint64_t rows) {
  if (Run({self, "--make-child", dir.string(), name, std::to_string(rows)}).status != 0)
    throw std::runtime_error("could not make the table " + name);
  return (dir / (name + ".db")).string();
}

// The child: one rebuild, as the desktop program asks for it.
int RebuildChild(const std::string& table, std::size_t budget) {
  ravlin::OwnedDescriptor d;
  // A nonzero Result converts to true; exit status 2 marks a failed setup or rebuild, and RunBench
  // treats it like any other nonzero status.
  if (nex::Result r = ravlin::MakeDescriptor(table, "", d)) {
    std::fprintf(stderr, "rebuild_bench: %s\n", nex::ErrorMessage(r).c_str());
    return 2;
  }
  ravlin::RebuildSettings settings;
  settings.memoryBudget = budget;
  ravlin::RebuildReport report;
  const auto start = Clock::now();
  // REBUILD_BENCH_PHASES=1: the time each phase starts and ends, on stderr.
  if (const char* v = std::getenv("REBUILD_BENCH_PHASES"); v && *v == '1') {
    // Only the 0% and 100% reports of each phase are printed, which gives one start line and one
    // end line per phase, timed from the start captured by value.
    settings.progress = [start](std::uint8_t phase, std::uint16_t percent, std::string_view message) {
      if (percent != 0 && percent != 100) return;
      std::fprintf(stderr, "    %7.3f s  phase %u %3u%%  %.*s\n",
                   std::chrono::duration<double>(Clock::now() - start).count(), phase, percent,
                   static_cast<int>(message.size()), message.data());
    };
  }
  const nex::Result r = ravlin::RebuildTableWith(table.c_str(), "TAMBRIL", "Backup.Db", "KEYVIOL.DB", "PROBLEM.DB",
                                                 d.data(), settings, &report);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (r != nex::kOk) {
    std::fprintf(stderr, "rebuild_bench: %s\n", nex::ErrorMessage(r).c_str());
    return 2;
  }
  // A healthy table must come through whole: every salvaged record kept, and none sent to key
  // violations or problems. Exit status 3 tells this case apart from a failed call.
  if (report.kept != report.salvaged || report.keyViolations || report.problems) {
    std::fprintf(stderr, "rebuild_bench: a healthy table lost records in its rebuild\n");
    return 3;
  }
  std::printf("    (in the child: %.3f s for RebuildTableWith, %llu records)\n", seconds,
              static_cast<unsigned long long>(report.kept));
  std::fflush(stdout);
  return 0;
}

// Splits a comma list, so "100000,1000000" gives {100000, 1000000}. A trailing comma ends the
// list, and an empty string gives an empty list, which skips the memory section. Text that does
// not parse, such as "5x", leaves end on a character that is not a comma and throws.
std::vector<std::uint64_t> ParseList(const char* text) {
  std::vector<std::uint64_t> out;
  for (const char* p = text; *p;) {
    char* end;
    out.push_back(std::strtoull(p, &end, 10));
    p = *end == ',' ? end + 1 : end;
    if (end == p && *p) throw std::runtime_error(std::string("bad list: ") + text);
  }
  return out;
}

int RunBench(const Options& o, const std::string& self) {
  // By default the directory carries this process's pid, so two runs at once do not share files.
  fs::path dir = o.dir.empty() ? fs::temp_directory_path() / ("rebuild-bench-" + std::to_string(::getpid())) : fs::path(o.dir);
  fs::create_directories(dir);
  // Converts MiB to bytes, e.g. 256 << 20 = 268,435,456.
  const std::size_t budget = o.budgetMiB << 20;
  std::printf("rebuild_bench: %llu rows, budget %zu MiB, in %s\n", static_cast<unsigned long long>(o.rows),
              o.budgetMiB, dir.c_str());

  const std::string table = MakeTableInChild(self, dir, "bench", o.rows);
  // The size is taken before any rebuild, so the reported MB is that of the imported table.
  const std::uint64_t tableBytes = fs::file_size(table);
  const fs::path db = dir / "bench.sqlite", out = dir / "vacuum.sqlite", script = dir / "load.sql";
  if (o.sqlite) {
    fs::remove(db);
    std::FILE* f = std::fopen(script.c_str(), "wb");
    std::fprintf(f,
                 "CREATE TABLE t(ID INTEGER PRIMARY KEY, Name TEXT, City TEXT, Balance NUMERIC, Born TEXT);\n"
                 "CREATE INDEX ByCity ON t(City);\n.mode csv\n.import --skip 1 \"%s\" t\n",
                 (dir / "bench.csv").c_str());
    std::fclose(f);
    // With -bail, the sqlite3 shell stops at its first failing statement and returns a nonzero
    // status, so a failed import throws here.
    if (Run({"sqlite3", "-batch", "-bail", db.string()}, script.string()).status != 0)
      throw std::runtime_error("sqlite3 could not load the rows");
  }
  Child bestRebuild, bestVacuum;
  // Starting the best wall times at 1e30 means the first round always replaces them. The best
  // round is picked by wall time, and its CPU time and peak memory are reported with it.
  bestRebuild.wall = bestVacuum.wall = 1e30;
  for (int round = 1; round <= o.rounds; ++round) {
    std::printf("round %d\n", round);
    // Every round rebuilds the same table file again, in place.
    const Child r = Run({self, "--rebuild-child", table, std::to_string(budget)});
    if (r.status != 0) throw std::runtime_error("the rebuild failed");
    std::printf("  rebuild:     %.3f s wall, %.3f s CPU, peak %ld MiB\n", r.wall, r.cpu, r.maxRssKiB / 1024);
    if (r.wall < bestRebuild.wall) bestRebuild = r;
    if (!o.sqlite) continue;
    // sqlite's VACUUM INTO refuses an existing non-empty target, so the last round's output is
    // removed first.
    fs::remove(out);
    const Child v = Run({"sqlite3", "-batch", "-bail", db.string(), "VACUUM INTO '" + out.string() + "'"});
    if (v.status != 0) throw std::runtime_error("VACUUM INTO failed");
    std::printf("  VACUUM INTO: %.3f s wall, %.3f s CPU, peak %ld MiB\n", v.wall, v.cpu, v.maxRssKiB / 1024);
    if (v.wall < bestVacuum.wall) bestVacuum = v;
  }
  // The row count is checked once, after all rounds, on the table as the last rebuild left it.
  if (nex::Table(table).recordCount() != o.rows) throw std::runtime_error("rows are missing after the rebuild");
  std::printf("\nrebuild of %llu rows (table %.1f MB): best %.3f s wall (%.3f s CPU), %.0f k rows/s, peak %ld MiB\n",
              static_cast<unsigned long long>(o.rows), static_cast<double>(tableBytes) / 1e6, bestRebuild.wall,
              bestRebuild.cpu, static_cast<double>(o.rows) / bestRebuild.wall / 1e3, bestRebuild.maxRssKiB / 1024);
  if (o.sqlite) {
    // Only the copy made by the last round is counted.
    const std::string count = Capture({"sqlite3", out.string(), "SELECT count(*) FROM t"}, dir / "count.txt");
    if (count != std::to_string(o.rows)) throw std::runtime_error("VACUUM INTO lost rows: " + count);
    std::printf("sqlite3 VACUUM INTO (database %.1f MB): best %.3f s wall (%.3f s CPU), peak %ld MiB\n",
                static_cast<double>(fs::file_size(db)) / 1e6, bestVacuum.wall, bestVacuum.cpu,
                bestVacuum.maxRssKiB / 1024);
    // Above 1 means the rebuild was faster: 2.0 s for VACUUM INTO against 1.0 s for the rebuild
    // prints 2.00.
    std::printf("VACUUM INTO s / rebuild s: %.2f (CPU: %.2f)\n", bestVacuum.wall / bestRebuild.wall,
                bestVacuum.cpu / bestRebuild.cpu);
  }

  if (!o.memoryRows.empty()) std::printf("\npeak memory of a rebuild, budget %zu MiB:\n", o.budgetMiB);
  for (std::uint64_t n : o.memoryRows) {
    // Each size reuses the name "memory", so MakeTable removes the previous size's table before
    // building this one; each size gets a single rebuild, not the best of several rounds.
    const std::string t = MakeTableInChild(self, dir, "memory", n);
    const Child r = Run({self, "--rebuild-child", t, std::to_string(budget)});
    if (r.status != 0) throw std::runtime_error("the rebuild failed");
    std::printf("  %9llu rows (table %7.1f MB): peak %5ld MiB, %.3f s wall\n", static_cast<unsigned long long>(n),
                static_cast<double>(fs::file_size(t)) / 1e6, r.maxRssKiB / 1024, r.wall);
  }
  // This also removes a directory given with --dir, together with everything in it, unless --keep
  // is set.
  if (!o.keep) fs::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // The child modes are recognised only with their exact argument counts; any other command line
    // is parsed as benchmark options.
    if (argc == 4 && std::string(argv[1]) == "--rebuild-child")
      return RebuildChild(argv[2], static_cast<std::size_t>(std::strtoull(argv[3], nullptr, 10)));
    if (argc == 5 && std::string(argv[1]) == "--make-child") {
      MakeTable(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10));
      return 0;
    }
    Options o;
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      // Taking a value moves i past it, so an option's value is never read as an option itself.
      auto value = [&]() -> const char* {
        if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
        return argv[++i];
      };
      // strtoull and atoi return 0 for text that is not a number, so a bad --rows, --rounds or
      // --budget value is caught by the positivity check below.
      if (a == "--rows") o.rows = std::strtoull(value(), nullptr, 10);
      else if (a == "--rounds") o.rounds = std::atoi(value());
      else if (a == "--budget") o.budgetMiB = std::strtoull(value(), nullptr, 10);
      else if (a == "--memory-rows") o.memoryRows = ParseList(value());
      else if (a == "--dir") o.dir = value();
      else if (a == "--keep") o.keep = true;
      else if (a == "--no-sqlite") o.sqlite = false;
      else throw std::runtime_error("unknown option " + a);
    }
    if (o.rows == 0 || o.rounds < 1 || o.budgetMiB == 0) throw std::runtime_error("rows, rounds and budget must be positive");
    // The absolute path of this executable is used so that children can be spawned whatever the
    // working directory or the way the program was started.
    return RunBench(o, fs::canonical("/proc/self/exe").string());
  } catch (const std::exception& e) {
    // Every failure in the parent ends with status 1 here, including a child's nonzero status,
    // which was already turned into an exception.
    std::fprintf(stderr, "rebuild_bench: %s\n", e.what());
    return 1;
  }
}
