// peers_bench: Mendwell's verify, rebuild and CSV import beside sqlite3's
// integrity_check, quick_check, VACUUM INTO and .import, in one run, on the
// same rows, with a plain read of the table file (cat) as the floor of what a
// verify can cost. It reports figures and never judges them; a nonzero exit
// means it could not run or a result was wrong (a check that failed, rows
// missing).
//
// For each row count, tambril_bench (a child, with --keep) writes the CSV and
// loads it into the Tambril table and the sqlite database, so the rows and
// both structures are exactly that benchmark's. Then every round runs each
// tool once, in a fixed order that sets each Mendwell tool next to its peer,
// so a burst of load from elsewhere falls on both sides alike; the median of
// the rounds is reported. Every tool runs as a fresh process timed from spawn
// to exit; its peak memory is ru_maxrss from wait4 (this process stays small,
// since Linux carries the parent's peak into a child's ru_maxrss at exec).
//
// Page cache: warm for every tool. Right before each timed run, the tool's
// input file (the table, the database, the CSV, or the fresh copy a rebuild
// works on) is read once with cat, untimed.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

namespace fs = std::filesystem;

// Disk a row needs at the peak of a round: the CSV (about 50 bytes), the table
// (108) and the sqlite database (70) stay; a rebuild adds its fresh copy, the
// backup and the new table (3 x 108) until the round removes them; the fresh
// import and VACUUM INTO targets are smaller and removed right after their run.
constexpr std::uint64_t kDiskBytesPerRow = 600;

struct Options {
  std::vector<std::uint64_t> rows = {1'000'000, 10'000'000};
  int rounds = 5;
  std::size_t budgetMiB = 256;  // the rebuild's sort budget, as rebuild_bench and `tambril rebuild` default
  std::string dir;
  bool keep = false;
};

// The tools in the order each round runs them: every Mendwell tool right
// before its peer.
enum Tool { kRead, kVerify, kIntegrity, kQuick, kRebuild, kVacuum, kImport, kSqliteImport, kTools };
constexpr std::array<const char*, kTools> kToolNames = {
    "cat TABLE > /dev/null (read pass)", "tambril verify", "sqlite3 PRAGMA integrity_check",
    "sqlite3 PRAGMA quick_check",        "rebuild (library, fresh copy)",   "sqlite3 VACUUM INTO (fresh target)",
    "tambril import (fresh table)",      "sqlite3 .import (fresh database)"};
constexpr std::array<const char*, kTools> kShortNames = {"read",   "verify", "integrity", "quick",
                                                         "rebuild", "vacuum", "import",    "sqlite-import"};

struct Samples {
  std::vector<double> wall, cpu;
  long peakKiB = 0;
  void add(const bench::Child& c) {
    wall.push_back(c.wall);
    cpu.push_back(c.cpu);
    peakKiB = std::max(peakKiB, c.maxRssKiB);
  }
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct SizeResult {
  std::uint64_t rows = 0;
  std::uint64_t tableBytes = 0, databaseBytes = 0, csvBytes = 0;
  std::array<Samples, kTools> samples;
  std::string loadStart, loadEnd;
  double median(Tool t) const { return Median(samples[t].wall); }
};

std::string LoadAverage() {
  const std::string text = bench::ReadText("/proc/loadavg");
  // The first three fields: the 1, 5 and 15 minute averages.
  std::size_t end = 0;
  for (int field = 0; field < 3 && end != std::string::npos; ++field) end = text.find(' ', end + (field ? 1 : 0));
  return text.substr(0, end);
}

double MiB(long kib) { return static_cast<double>(kib) / 1024; }

std::vector<std::uint64_t> ParseRows(const std::string& text) {
  std::vector<std::uint64_t> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    const std::string item = text.substr(at, comma - at);
    char* end = nullptr;
    const unsigned long long v = std::strtoull(item.c_str(), &end, 10);
    // ID is a long (32-bit signed) field.
    if (item.empty() || *end != '\0' || v == 0 || v > 0x7FFFFFFFull)
      throw std::runtime_error("--rows wants row counts from 1 to 2147483647, comma-separated, not \"" + text + "\"");
    out.push_back(v);
    at = comma + 1;
  }
  return out;
}

[[noreturn]] void Usage(int status) {
  std::fprintf(status ? stderr : stdout,
               "usage: peers_bench [--rows N,N,...] [--rounds N] [--budget MiB] [--dir D] [--keep]\n"
               "  --rows N,N,...  row counts, each a data set of its own (default 1000000,10000000)\n"
               "  --rounds N      interleaved rounds; the median of each tool is reported (default 5)\n"
               "  --budget MiB    the rebuild's sort budget (default 256)\n"
               "  --dir D         work directory (default: a fresh directory under $TMPDIR, removed at the end)\n"
               "  --keep          keep the work directory\n");
  std::exit(status);
}

class PeersBench {
 public:
  PeersBench(const Options& o, const fs::path& dir) : o_(o), dir_(dir) {
    const fs::path self = fs::canonical("/proc/self/exe").parent_path();
    tambril_ = (self / ".." / "cli" / "tambril").lexically_normal().string();
    tambrilBench_ = (self / "tambril_bench").string();
    rebuildBench_ = (self / "rebuild_bench").string();
    for (const auto& p : {tambril_, tambrilBench_, rebuildBench_})
      if (!fs::exists(p)) throw std::runtime_error(p + " is missing: build tambril, tambril_bench and rebuild_bench");
  }

  // Runs every round for one row count; false when the disk is too small.
  bool runSize(std::uint64_t rows, SizeResult& r) {
    r.rows = rows;
    const fs::path sizeDir = dir_ / ("rows-" + std::to_string(rows));
    fs::create_directories(sizeDir);
    struct statvfs vfs{};
    if (::statvfs(sizeDir.c_str(), &vfs) == 0) {
      const double freeBytes = static_cast<double>(vfs.f_bavail) * static_cast<double>(vfs.f_frsize);
      const double needBytes = static_cast<double>(rows * kDiskBytesPerRow);
      if (freeBytes < needBytes) {
        std::printf("\n== %" PRIu64 " rows: skipped, it needs about %.1f GB free in %s and %.1f GB are\n", rows,
                    needBytes / 1e9, sizeDir.c_str(), freeBytes / 1e9);
        fs::remove_all(sizeDir);
        return false;
      }
    }
    r.loadStart = LoadAverage();
    makeData(sizeDir, rows);
    const fs::path csv = sizeDir / "bench.csv", table = sizeDir / "bench.db", database = sizeDir / "bench.sqlite";
    r.csvBytes = fs::file_size(csv);
    r.tableBytes = fs::file_size(table);
    r.databaseBytes = fs::file_size(database);
    std::printf("CSV %.1f MB, table %.1f MB, sqlite database %.1f MB; %d rounds; load average at start %s\n",
                static_cast<double>(r.csvBytes) / 1e6, static_cast<double>(r.tableBytes) / 1e6,
                static_cast<double>(r.databaseBytes) / 1e6, o_.rounds, r.loadStart.c_str());
    std::printf("page cache: warm for every tool (its input file is read once with cat, untimed, right before its "
                "timed run)\n");
    for (int round = 1; round <= o_.rounds; ++round) {
      std::printf("round %d:", round);
      std::array<bench::Child, kTools> c;
      c[kRead] = readPass(table);
      c[kVerify] = timed(table, {tambril_, "verify", table.string()});
      c[kIntegrity] = sqliteCheck(database, "integrity_check", sizeDir);
      c[kQuick] = sqliteCheck(database, "quick_check", sizeDir);
      c[kRebuild] = rebuild(table, sizeDir);
      c[kVacuum] = vacuum(database, sizeDir);
      c[kImport] = import(csv, sizeDir, rows);
      c[kSqliteImport] = sqliteImport(csv, sizeDir, rows);
      for (int t = 0; t < kTools; ++t) {
        r.samples[t].add(c[t]);
        std::printf(" %s %.3f", kShortNames[t], c[t].wall);
      }
      std::printf(" s\n");
    }
    r.loadEnd = LoadAverage();
    report(r);
    if (!o_.keep) fs::remove_all(sizeDir);
    return true;
  }

 private:
  // tambril_bench writes the CSV, the table and the sqlite database, and the
  // sqlite load script that names the CSV; its own figures go to a log.
  void makeData(const fs::path& sizeDir, std::uint64_t rows) {
    std::printf("\n== %" PRIu64 " rows in %s\n", rows, sizeDir.c_str());
    const bench::Child c = bench::Run({tambrilBench_, "--rows", std::to_string(rows), "--dir", sizeDir.string(), "--keep",
                                       "--imports", "1", "--scans", "1", "--lookups", "1", "--append-rows", "0"},
                                      "", (sizeDir / "make.log").string());
    if (c.status != 0)
      throw std::runtime_error("tambril_bench could not make the data set (status " + std::to_string(c.status) +
                               "); its report: " + (sizeDir / "make.log").string());
    std::printf("data set made by tambril_bench in %.1f s\n", c.wall);
  }

  static void warm(const fs::path& input) {
    if (bench::Run({"cat", input.string()}, "", "/dev/null").status != 0)
      throw std::runtime_error("cannot read " + input.string());
  }

  // One timed run of a tool whose input is `input`, after the untimed read
  // that warms the page cache; its standard output goes to `out`.
  static bench::Child timed(const fs::path& input, const std::vector<std::string>& args,
                            const std::string& out = "/dev/null", const std::string& stdinPath = "") {
    warm(input);
    const bench::Child c = bench::Run(args, stdinPath, out);
    if (c.status != 0) throw std::runtime_error(args[0] + " " + args[1] + " failed (status " + std::to_string(c.status) + ")");
    return c;
  }

  static bench::Child readPass(const fs::path& table) { return timed(table, {"cat", table.string()}); }

  static bench::Child sqliteCheck(const fs::path& database, const std::string& pragma, const fs::path& sizeDir) {
    const fs::path out = sizeDir / "check.out";
    const bench::Child c = timed(database, {"sqlite3", database.string(), "PRAGMA " + pragma + ";"}, out.string());
    const std::string said = bench::ReadText(out);
    if (said != "ok") throw std::runtime_error("PRAGMA " + pragma + " says: " + said);
    return c;
  }

  // The rebuild of a fresh copy of the table, in place, as rebuild_bench's
  // child does it (ravlin::RebuildTableWith, which also writes and keeps a
  // backup). The copy is synced first, so none of its write-back is charged
  // to the rebuild.
  bench::Child rebuild(const fs::path& table, const fs::path& sizeDir) {
    const fs::path work = sizeDir / "rebuild", copy = work / "bench.db";
    fs::remove_all(work);
    fs::create_directories(work);
    fs::copy_file(table, copy);
    const int fd = ::open(copy.c_str(), O_RDONLY);
    if (fd < 0 || ::fsync(fd) != 0) throw std::runtime_error("cannot sync " + copy.string());
    ::close(fd);
    const bench::Child c = timed(copy, {rebuildBench_, "--rebuild-child", copy.string(), std::to_string(o_.budgetMiB << 20)},
                                 (sizeDir / "rebuild.out").string());
    fs::remove_all(work);
    return c;
  }

  static bench::Child vacuum(const fs::path& database, const fs::path& sizeDir) {
    const fs::path target = sizeDir / "vacuum.sqlite";
    fs::remove(target);
    const bench::Child c = timed(database, {"sqlite3", "-batch", "-bail", database.string(), "VACUUM INTO '" + target.string() + "'"});
    fs::remove(target);
    return c;
  }

  // tambril_bench's import child: creates the table with the benchmark's
  // structure and imports the CSV; it prints "rows wall cpu faults".
  bench::Child import(const fs::path& csv, const fs::path& sizeDir, std::uint64_t rows) {
    const fs::path fresh = sizeDir / "import.db", out = sizeDir / "import.out";
    fs::remove(fresh);
    const bench::Child c = timed(csv, {tambrilBench_, "--import-child", fresh.string(), csv.string()}, out.string());
    const std::uint64_t imported = std::strtoull(bench::ReadText(out).c_str(), nullptr, 10);
    if (imported != rows)
      throw std::runtime_error("the import holds " + std::to_string(imported) + " rows, not " + std::to_string(rows));
    fs::remove(fresh);
    return c;
  }

  // tambril_bench's sqlite load script (its schema: INTEGER PRIMARY KEY and
  // an index on City, then .import of the CSV) into a fresh database.
  static bench::Child sqliteImport(const fs::path& csv, const fs::path& sizeDir, std::uint64_t rows) {
    const fs::path fresh = sizeDir / "import.sqlite", script = sizeDir / "bench.sqlite.sql", out = sizeDir / "count.out";
    fs::remove(fresh);
    fs::remove(fs::path(fresh.string() + "-journal"));
    const bench::Child c = timed(csv, {"sqlite3", "-batch", "-bail", fresh.string()}, "/dev/null", script.string());
    bench::Run({"sqlite3", "-batch", fresh.string(), "SELECT count(*) FROM t;"}, "", out.string());
    const std::string count = bench::ReadText(out);
    if (count != std::to_string(rows)) throw std::runtime_error("sqlite3 .import holds " + count + " rows, not " + std::to_string(rows));
    fs::remove(fresh);
    return c;
  }

  static void report(const SizeResult& r) {
    std::printf("\n%" PRIu64 " rows, medians of %zu rounds (page cache warm for every tool):\n", r.rows,
                r.samples[kRead].wall.size());
    std::printf("  %-36s %9s %9s %9s %9s %12s\n", "tool", "median s", "min s", "max s", "CPU s", "peak RSS MiB");
    for (int t = 0; t < kTools; ++t) {
      const Samples& s = r.samples[t];
      std::printf("  %-36s %9.3f %9.3f %9.3f %9.3f %12.1f\n", kToolNames[t], Median(s.wall),
                  *std::min_element(s.wall.begin(), s.wall.end()), *std::max_element(s.wall.begin(), s.wall.end()),
                  Median(s.cpu), MiB(s.peakKiB));
    }
    std::printf("  ratios Mendwell / peer (below 1: Mendwell takes less time):\n");
    std::printf("    verify / integrity_check      %.3f\n", r.median(kVerify) / r.median(kIntegrity));
    std::printf("    verify / quick_check          %.3f\n", r.median(kVerify) / r.median(kQuick));
    std::printf("    rebuild / VACUUM INTO         %.3f\n", r.median(kRebuild) / r.median(kVacuum));
    std::printf("    import / sqlite3 .import      %.3f\n", r.median(kImport) / r.median(kSqliteImport));
    const double mb = static_cast<double>(r.tableBytes) / 1e6;
    std::printf("  verify: %.0f MB/s of a %.1f MB table file; plain read pass (cat): %.0f MB/s; verify / read pass %.2f\n",
                mb / r.median(kVerify), mb, mb / r.median(kRead), r.median(kVerify) / r.median(kRead));
    std::printf("  rebuild: %.3f us a row\n", r.median(kRebuild) * 1e6 / static_cast<double>(r.rows));
    std::printf("  load average: %s at start, %s at end\n", r.loadStart.c_str(), r.loadEnd.c_str());
  }

  const Options& o_;
  fs::path dir_;
  std::string tambril_, tambrilBench_, rebuildBench_;
};

int RunAll(const Options& o) {
  bool ownDir = false;
  const fs::path dir = bench::WorkDirectory(o.dir, "peers_bench", ownDir);
  const std::string loadStart = LoadAverage();
  std::printf("peers_bench: %d rounds a size, in %s; load average at start %s\n", o.rounds, dir.c_str(), loadStart.c_str());
  std::vector<SizeResult> done;
  int status = 0;
  try {
    PeersBench b(o, dir);
    for (std::uint64_t rows : o.rows) {
      SizeResult r;
      if (b.runSize(rows, r)) done.push_back(r);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "peers_bench: %s\n", e.what());
    status = 1;
  }

  if (!done.empty()) {
    std::printf("\nsummary (medians; ratios Mendwell / peer; page cache warm for every tool)\n");
    std::printf("  %10s %8s %8s %8s %8s %8s %8s %8s %8s %8s %8s %8s %8s %9s\n", "rows", "read s", "verify s", "integ s",
                "quick s", "rebuild", "vacuum", "import", "sq.imp", "v/integ", "v/quick", "reb/vac", "imp/sq",
                "reb us/row");
    for (const SizeResult& r : done)
      std::printf("  %10" PRIu64 " %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f %9.3f\n", r.rows,
                  r.median(kRead), r.median(kVerify), r.median(kIntegrity), r.median(kQuick), r.median(kRebuild),
                  r.median(kVacuum), r.median(kImport), r.median(kSqliteImport), r.median(kVerify) / r.median(kIntegrity),
                  r.median(kVerify) / r.median(kQuick), r.median(kRebuild) / r.median(kVacuum),
                  r.median(kImport) / r.median(kSqliteImport),
                  r.median(kRebuild) * 1e6 / static_cast<double>(r.rows));
    const auto [smallest, largest] = std::minmax_element(
        done.begin(), done.end(), [](const SizeResult& a, const SizeResult& b) { return a.rows < b.rows; });
    if (smallest->rows != largest->rows) {
      const double perRowSmall = smallest->median(kRebuild) / static_cast<double>(smallest->rows);
      const double perRowLarge = largest->median(kRebuild) / static_cast<double>(largest->rows);
      std::printf("  rebuild time a row at %" PRIu64 " rows / at %" PRIu64 " rows: %.2f\n", largest->rows, smallest->rows,
                  perRowLarge / perRowSmall);
    }
  }
  std::printf("load average: %s at start, %s at end; this program's own peak %.1f MiB\n", loadStart.c_str(),
              LoadAverage().c_str(), MiB(bench::PeakKiB()));
  std::error_code ec;
  if (o.keep) std::printf("kept: %s\n", dir.c_str());
  else if (ownDir) fs::remove_all(dir, ec);
  else  // a size that failed midway leaves its folder behind
    for (std::uint64_t rows : o.rows) fs::remove_all(dir / ("rows-" + std::to_string(rows)), ec);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw std::runtime_error(a + " wants a value");
        return argv[++i];
      };
      if (a == "--rows") o.rows = ParseRows(value());
      else if (a == "--rounds") o.rounds = std::atoi(value().c_str());
      else if (a == "--budget") o.budgetMiB = std::strtoull(value().c_str(), nullptr, 10);
      else if (a == "--dir") o.dir = value();
      else if (a == "--keep") o.keep = true;
      else if (a == "--help" || a == "-h") Usage(0);
      else {
        std::fprintf(stderr, "peers_bench: unknown option %s\n", a.c_str());
        Usage(2);
      }
    }
    if (o.rounds < 1 || o.rounds > 1000 || o.budgetMiB == 0)
      throw std::runtime_error("--rounds wants 1 to 1000 and --budget a positive number of MiB");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "peers_bench: %s\n", e.what());
    return 2;
  }
  try {
    return RunAll(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "peers_bench: %s\n", e.what());
    return 1;
  }
}
