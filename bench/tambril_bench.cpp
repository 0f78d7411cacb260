// tambril_bench: measures CSV import, full scan and primary-key lookups of a
// Tambril table, and the same CSV loaded by the sqlite3 command-line program,
// on one generated data set; and one row appended to a large table by each
// (time and peak memory). It reports figures; it never fails on a slow one
// (it marks a figure that misses its target "below target" and still exits 0).
// A nonzero exit means the benchmark itself could not run or its results were
// wrong (missing rows, failed lookups). Both imports and both appends run as
// fresh processes (sqlite3, and this program with --import-child or
// --append-child), timed from spawn to exit.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.h"
#include "cli/command_error.h"
#include "cli/csv.h"
#include "cli/import_export.h"
#include "cli/structure_spec.h"
#include "nex/table.h"
#include "tambril/btree.h"
#include "tambril/file_io.h"
#include "tambril/records.h"
#include "tambril/structure.h"
#include "tambril/table_writer.h"
#include "tambril/value.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kScanTargetBytesPerSecond = 1e9;  // of table file
constexpr double kSqliteRatioTarget = 2.0;         // sqlite3 seconds / tambril import seconds
constexpr std::uint64_t kSeed = 0x6D656E6477656C6CULL;

double Seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

using bench::TimevalSeconds;

// User plus system CPU seconds of this process so far; wall time well above
// the CPU time of a step is time spent waiting (for the disk, mostly).
double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return TimevalSeconds(u.ru_utime) + TimevalSeconds(u.ru_stime);
}

// Page faults so far: on a virtual machine each first touch of a fresh page
// can cost microseconds, so fresh buffers are a large part of a bulk import.
long PageFaults() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt + u.ru_majflt;
}

// splitmix64: a fixed, portable sequence, so every run and every machine gets
// the same CSV for the same row count (std:: distributions are not portable).
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Uniform in [0, n); the modulo bias is irrelevant at these n.
  std::uint64_t below(std::uint64_t n) { return next() % n; }

 private:
  std::uint64_t state_;
};

constexpr std::array kFirstNames = {
    "James",   "Mary",     "John",     "Patricia", "Robert",  "Jennifer", "Michael",   "Linda",    "William",
    "Elizabeth", "David",  "Barbara",  "Richard",  "Susan",   "Joseph",   "Jessica",   "Thomas",   "Sarah",
    "Charles", "Karen",    "Daniel",   "Nancy",    "Matthew", "Lisa",     "Anthony",   "Margaret", "Mark",
    "Betty",   "Donald",   "Sandra",   "Steven",   "Ashley",  "Paul",     "Dorothy",   "Andrew",   "Kimberly",
    "Joshua",  "Emily",    "Kenneth",  "Donna",    "Kevin",   "Michelle", "Brian",     "Carol",    "George",
    "Amanda",  "Edward",   "Melissa",  "Ronald",   "Deborah", "Timothy",  "Stephanie", "Jason",    "Rebecca",
    "Jeffrey", "Laura",    "Ryan",     "Sharon",   "Jacob",   "Cynthia",  "Gary",      "Kathleen", "Nicholas",
    "Amy",     "Eric",     "Shirley",  "Jonathan", "Angela",  "Stephen",  "Helen",     "Larry",    "Anna",
    "Justin",  "Brenda",   "Scott",    "Pamela",   "Brandon", "Nicole",   "Benjamin",  "Samantha", "Samuel",
    "Katherine", "Gregory", "Emma",    "Frank",    "Ruth",    "Alexander", "Christine", "Raymond", "Catherine",
    "Patrick", "Debra",    "Jack",     "Rachel",   "Dennis",  "Carolyn",  "Jerry",     "Janet",    "Tyler",
    "Virginia", "Ingrid",  "Sven",     "Yuki",     "Hiroshi", "Amara",    "Kwame",     "Priya",    "Arjun",
    "Mei",     "Wei",      "Lucia",    "Mateo",    "Sofia",   "Pierre",   "Chloe",     "Lars",     "Astrid",
};

constexpr std::array kLastNames = {
    "Smith",     "Johnson",   "Williams", "Brown",     "Jones",     "Garcia",    "Miller",    "Davis",
    "Rodriguez", "Martinez",  "Hernandez", "Lopez",    "Gonzalez",  "Wilson",    "Anderson",  "Thomas",
    "Taylor",    "Moore",     "Jackson",  "Martin",    "Lee",       "Perez",     "Thompson",  "White",
    "Harris",    "Sanchez",   "Clark",    "Ramirez",   "Lewis",     "Robinson",  "Walker",    "Young",
    "Allen",     "King",      "Wright",   "Scott",     "Torres",    "Nguyen",    "Hill",      "Flores",
    "Green",     "Adams",     "Nelson",   "Baker",     "Hall",      "Rivera",    "Campbell",  "Mitchell",
    "Carter",    "Roberts",   "Gomez",    "Phillips",  "Evans",     "Turner",    "Diaz",      "Parker",
    "Cruz",      "Edwards",   "Collins",  "Reyes",     "Stewart",   "Morris",    "Morales",   "Murphy",
    "Cook",      "Rogers",    "Gutierrez", "Ortiz",    "Morgan",    "Cooper",    "Peterson",  "Bailey",
    "Reed",      "Kelly",     "Howard",   "Ramos",     "Kim",       "Cox",       "Ward",      "Richardson",
    "Watson",    "Brooks",    "Chavez",   "Wood",      "James",     "Bennett",   "Gray",      "Mendoza",
    "Ruiz",      "Hughes",    "Price",    "Alvarez",   "Castillo",  "Sanders",   "Patel",     "Myers",
    "O'Brien",   "Van der Berg", "Schneider", "Fischer", "Kowalski", "Novak",    "Johansson", "Lindqvist",
    "Tanaka",    "Yamamoto",  "Okafor",   "Mensah",    "Chen",      "Wang",      "Singh",     "Kaur",
    "Rossi",     "Bianchi",   "Dubois",   "Lefebvre",  "Papadopoulos", "Ivanov", "Kuznetsova", "Haddad",
};

constexpr std::array kCities = {
    "Tokyo",          "Delhi",         "Shanghai",     "Sao Paulo",      "Mexico City",   "Cairo",
    "Mumbai",         "Beijing",       "Dhaka",        "Osaka",          "New York",      "Karachi",
    "Buenos Aires",   "Chongqing",     "Istanbul",     "Kolkata",        "Manila",        "Lagos",
    "Rio de Janeiro", "Tianjin",       "Kinshasa",     "Guangzhou",      "Los Angeles",   "Moscow",
    "Shenzhen",       "Lahore",        "Bangalore",    "Paris",          "Bogota",        "Jakarta",
    "Chennai",        "Lima",          "Bangkok",      "Seoul",          "Nagoya",        "Hyderabad",
    "London",         "Tehran",        "Chicago",      "Chengdu",        "Nanjing",       "Wuhan",
    "Ho Chi Minh City", "Luanda",      "Ahmedabad",    "Kuala Lumpur",   "Xian",          "Hong Kong",
    "Hangzhou",       "Shenyang",      "Riyadh",       "Baghdad",        "Santiago",      "Surat",
    "Madrid",         "Suzhou",        "Pune",         "Harbin",         "Houston",       "Dallas",
    "Toronto",        "Dar es Salaam", "Miami",        "Belo Horizonte", "Singapore",     "Philadelphia",
    "Atlanta",        "Fukuoka",       "Khartoum",     "Barcelona",      "Johannesburg",  "Saint Petersburg",
    "Qingdao",        "Dalian",        "Washington",   "Yangon",         "Alexandria",    "Jinan",
    "Guadalajara",    "Abidjan",       "Ankara",       "Chittagong",     "Melbourne",     "Sydney",
    "Monterrey",      "Nairobi",       "Hanoi",        "Brasilia",       "Cape Town",     "Jeddah",
    "Kabul",          "Rome",          "Berlin",       "Athens",         "Lisbon",        "Vienna",
    "Warsaw",         "Budapest",      "Prague",       "Munich",         "Hamburg",       "Milan",
    "Naples",         "Turin",         "Amsterdam",    "Rotterdam",      "Brussels",      "Antwerp",
    "Copenhagen",     "Stockholm",     "Oslo",         "Helsinki",       "Dublin",        "Edinburgh",
    "Glasgow",        "Manchester",    "Birmingham",   "Liverpool",      "Leeds",         "Bristol",
    "Lyon",           "Marseille",     "Toulouse",     "Nice",           "Bordeaux",      "Lille",
    "Zurich",         "Geneva",        "Basel",        "Bern",           "Frankfurt",     "Cologne",
    "Stuttgart",      "Dresden",       "Leipzig",      "Krakow",         "Gdansk",        "Wroclaw",
    "Bucharest",      "Sofia",         "Belgrade",     "Zagreb",         "Ljubljana",     "Bratislava",
    "Kyiv",           "Minsk",         "Riga",         "Vilnius",        "Tallinn",       "Reykjavik",
    "Valencia",       "Seville",       "Bilbao",       "Porto",          "Florence",      "Venice",
    "Bologna",        "Genoa",         "Palermo",      "Thessaloniki",   "Izmir",         "Tel Aviv",
    "Beirut",         "Amman",         "Dubai",        "Abu Dhabi",      "Doha",          "Muscat",
    "Casablanca",     "Tunis",         "Algiers",      "Accra",          "Dakar",         "Addis Ababa",
    "Kampala",        "Harare",        "Lusaka",       "Durban",         "Perth",         "Brisbane",
    "Adelaide",       "Auckland",      "Wellington",   "Vancouver",      "Montreal",      "Calgary",
    "Ottawa",         "Boston",        "Seattle",      "San Francisco",  "San Diego",     "Denver",
    "Phoenix",        "Detroit",       "Minneapolis",  "Portland",       "Austin",        "Nashville",
    "New Orleans",    "Havana",        "Panama City",  "San Jose",       "Quito",         "Caracas",
    "Montevideo",     "Asuncion",      "La Paz",       "Medellin",       "Cordoba",       "Valparaiso",
};

struct Options {
  std::uint64_t rows = 1'000'000;
  std::uint64_t lookups = 1'000'000;
  int scans = 5;
  int importRuns = 3;
  std::string dir;  // empty: a fresh temporary directory
  bool keep = false;
  bool sqlite = true;
  bool phases = false;
  std::uint64_t appendRows = 2'000'000;  // 0: no append figure
  int appendRuns = 3;
};

[[noreturn]] void Usage(int status) {
  std::fprintf(status ? stderr : stdout,
               "usage: tambril_bench [--rows N] [--lookups N] [--scans N] [--imports N] [--append-rows N] [--appends N]\n"
               "                     [--dir D] [--keep] [--no-sqlite] [--phases]\n"
               "  --rows N      rows in the generated CSV (default 1000000)\n"
               "  --lookups N   random primary-key lookups to time (default 1000000)\n"
               "  --scans N     full scans to run; the best is reported (default 5)\n"
               "  --imports N   import rounds (tambril, then sqlite3, each round); the best of each is reported (default 3)\n"
               "  --append-rows N  rows of the table one row is appended to (default 2000000; 0 skips the append)\n"
               "  --appends N   append rounds, one row each (default 3)\n"
               "  --dir D       work directory (default: a fresh temporary directory, removed at the end)\n"
               "  --keep        keep the CSV, the table and the sqlite database\n"
               "  --no-sqlite   skip the sqlite3 comparison\n"
               "  --phases      also time the import path step by step (a diagnostic, see bench/README.md)\n");
  std::exit(status);
}

std::uint64_t ParseCount(const char* text, const char* option) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v == 0) {
    std::fprintf(stderr, "tambril_bench: %s wants a positive number, not \"%s\"\n", option, text);
    std::exit(2);
  }
  return v;
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "tambril_bench: %s wants a value\n", argv[i]);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--rows") o.rows = ParseCount(value(), "--rows");
    else if (a == "--lookups") o.lookups = ParseCount(value(), "--lookups");
    else if (a == "--scans") o.scans = static_cast<int>(std::min<std::uint64_t>(ParseCount(value(), "--scans"), 1000));
    else if (a == "--imports") o.importRuns = static_cast<int>(std::min<std::uint64_t>(ParseCount(value(), "--imports"), 100));
    else if (a == "--append-rows") {
      const char* v = value();
      o.appendRows = std::string_view(v) == "0" ? 0 : ParseCount(v, "--append-rows");
    } else if (a == "--appends") o.appendRuns = static_cast<int>(std::min<std::uint64_t>(ParseCount(value(), "--appends"), 100));
    else if (a == "--dir") o.dir = value();
    else if (a == "--keep") o.keep = true;
    else if (a == "--no-sqlite") o.sqlite = false;
    else if (a == "--phases") o.phases = true;
    else if (a == "--help" || a == "-h") Usage(0);
    else {
      std::fprintf(stderr, "tambril_bench: unknown option %s\n", argv[i]);
      Usage(2);
    }
  }
  // ID is a long (32-bit signed) field.
  if (o.rows > 0x7FFFFFFFull || o.appendRows + 100 > 0x7FFFFFFFull) {
    std::fprintf(stderr, "tambril_bench: --rows and --append-rows must be below 2147483547\n");
    std::exit(2);
  }
  return o;
}

std::uint64_t FileSize(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

void AppendNumber(std::string& out, std::uint64_t v) {
  char buf[24];
  int n = std::snprintf(buf, sizeof buf, "%" PRIu64, v);
  out.append(buf, static_cast<std::size_t>(n));
}

// Writes the CSV and fsyncs it, so that none of its dirty pages are written
// back during (and charged to) either timed import.
void GenerateCsv(const fs::path& path, std::uint64_t rows) {
  Rng rng(kSeed);
  const std::int32_t firstDay = tambril::DaysFromCivil(1930, 1, 1);
  const std::int32_t lastDay = tambril::DaysFromCivil(2005, 12, 31);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error(path.string() + ": cannot create: " + std::strerror(errno));
  std::string buf;
  buf.reserve(1 << 21);
  buf += "ID,Name,City,Balance,Born\n";
  char cell[64];
  for (std::uint64_t id = 1; id <= rows; ++id) {
    AppendNumber(buf, id);
    buf += ',';
    const char* first = kFirstNames[rng.below(kFirstNames.size())];
    const char* last = kLastNames[rng.below(kLastNames.size())];
    // Now and then a middle initial, as real name columns have.
    if (rng.below(5) == 0) {
      std::snprintf(cell, sizeof cell, "%s %c. %s", first, static_cast<char>('A' + rng.below(26)), last);
    } else {
      std::snprintf(cell, sizeof cell, "%s %s", first, last);
    }
    buf.append(cell, std::min<std::size_t>(std::strlen(cell), 30));
    buf += ',';
    buf += kCities[rng.below(kCities.size())];
    buf += ',';
    // Mostly modest balances, a few large ones, about one in eight negative.
    std::int64_t cents = static_cast<std::int64_t>(rng.below(rng.below(10) == 0 ? 100'000'000 : 2'000'000));
    if (rng.below(8) == 0) cents = -cents;
    if (cents < 0) buf += '-';
    const std::uint64_t mag = static_cast<std::uint64_t>(cents < 0 ? -cents : cents);
    AppendNumber(buf, mag / 100);
    std::snprintf(cell, sizeof cell, ".%02u,", static_cast<unsigned>(mag % 100));
    buf += cell;
    int y;
    unsigned m, d;
    tambril::CivilFromDays(firstDay + static_cast<std::int32_t>(rng.below(static_cast<std::uint64_t>(lastDay - firstDay + 1))), y, m, d);
    std::snprintf(cell, sizeof cell, "%04d-%02u-%02u\n", y, m, d);
    buf += cell;
    if (buf.size() >= (1u << 20)) {
      if (std::fwrite(buf.data(), 1, buf.size(), f) != buf.size()) throw std::runtime_error(path.string() + ": write failed");
      buf.clear();
    }
  }
  if (std::fwrite(buf.data(), 1, buf.size(), f) != buf.size() || std::fflush(f) != 0 || ::fsync(::fileno(f)) != 0) {
    std::fclose(f);
    throw std::runtime_error(path.string() + ": write failed");
  }
  std::fclose(f);
}

// bench::Run with this program's error report: the exit status, or -1 when
// the program cannot be run. The child's CPU seconds go to `cpuSeconds` and
// its ru_maxrss (KiB) to `maxRssKiB` when given (see bench::Child).
int Run(const std::vector<std::string>& args, const std::string& stdinPath, const std::string& stdoutPath,
        double* cpuSeconds = nullptr, long* maxRssKiB = nullptr) {
  bench::Child c;
  try {
    c = bench::Run(args, stdinPath, stdoutPath);
  } catch (const std::runtime_error& e) {
    std::fprintf(stderr, "tambril_bench: %s\n", e.what());
    return -1;
  }
  if (cpuSeconds) *cpuSeconds = c.cpu;
  if (maxRssKiB) *maxRssKiB = c.maxRssKiB;
  return c.status;
}

using bench::ReadText;

void WriteText(const fs::path& p, const std::string& text) {
  std::FILE* f = std::fopen(p.c_str(), "wb");
  if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size()) {
    if (f) std::fclose(f);
    throw std::runtime_error(p.string() + ": cannot write");
  }
  std::fclose(f);
}

// A dot-command argument in double quotes, so paths with spaces survive.
std::string SqliteQuoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Adds up every byte of a record, eight at a time, so the scan cannot be
// optimised away and every record byte is read.
inline std::uint64_t RecordSum(const std::uint8_t* r, std::size_t size) {
  std::uint64_t sum = 0, w;
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::memcpy(&w, r + i, 8);
    sum += w;
  }
  for (; i < size; ++i) sum += r[i];
  return sum;
}

std::string Rate(double perSecond, const char* unit) {
  char buf[64];
  if (perSecond >= 1e6) std::snprintf(buf, sizeof buf, "%.2f M%s/s", perSecond / 1e6, unit);
  else if (perSecond >= 1e3) std::snprintf(buf, sizeof buf, "%.1f k%s/s", perSecond / 1e3, unit);
  else std::snprintf(buf, sizeof buf, "%.1f %s/s", perSecond, unit);
  return buf;
}

std::string Bytes(double perSecond) {
  char buf[64];
  if (perSecond >= 1e9) std::snprintf(buf, sizeof buf, "%.2f GB/s", perSecond / 1e9);
  else std::snprintf(buf, sizeof buf, "%.1f MB/s", perSecond / 1e6);
  return buf;
}

tambril::TableStructure BenchStructure() {
  tambril::cli::StructureSpec spec;
  spec.fields = {"ID:long:key", "Name:alpha(30)", "City:alpha(20)", "Balance:money", "Born:date"};
  spec.indexes = {"ByCity=City"};
  return tambril::cli::ParseStructure(spec);
}

// The tambril side of one import round, run as a fresh process (this program
// again, with --import-child) so that it starts with a fresh heap and page
// tables, as the command-line tool and the sqlite3 process do: creates the
// table, imports the CSV, and prints the row count and the wall and CPU
// seconds of the ImportCsv call alone.
int ImportChild(const std::string& tablePath, const std::string& csvPath) {
  nex::CreateTable(tablePath, BenchStructure());
  const long faults0 = PageFaults();
  const double cpu0 = CpuSeconds();
  const auto t0 = Clock::now();
  const std::uint64_t rows = tambril::cli::ImportCsv(tablePath, csvPath, tambril::cli::ProgressBar::Display::never);
  const double wall = Seconds(t0, Clock::now());
  std::printf("%" PRIu64 " %.6f %.6f %ld\n", rows, wall, CpuSeconds() - cpu0, PageFaults() - faults0);
  return 0;
}

using bench::PeakKiB;

constexpr const char* kAppendedRow[] = {"Appended Row", "Oslo", "12.34", "2000-01-01"};  // after the ID

// The tambril side of one append round, a fresh process (this program again,
// with --append-child) that does nothing but append one row with the given ID
// through nex::AppendRecords, as `tambril import` of a one-line CSV would.
// Prints the rows appended, the wall and CPU seconds of the call, and the
// process's peak memory (VmHWM, KiB) before and after it.
int AppendChild(const std::string& tablePath, std::uint64_t id) {
  const tambril::TableStructure s = BenchStructure();
  const tambril::RecordLayout layout = tambril::LayoutOf(s.fields);
  tambril::RecordSet row(layout.recordSize);
  std::uint8_t* r = row.appendZeroed();
  for (std::size_t f = 0; f < s.fields.size(); ++f) {
    const std::string cell = f == 0 ? std::to_string(id) : kAppendedRow[f - 1];
    if (auto why = tambril::ParseValue(s.fields[f], cell, r + layout.offsets[f])) throw std::runtime_error(*why);
    tambril::SetFieldPresent(r, f, true);
  }
  const long before = PeakKiB();
  const double cpu0 = CpuSeconds();
  const auto t0 = Clock::now();
  const std::uint64_t appended = nex::AppendRecords(tablePath, std::move(row));
  const double wall = Seconds(t0, Clock::now());
  std::printf("%" PRIu64 " %.6f %.6f %ld %ld\n", appended, wall, CpuSeconds() - cpu0, before, PeakKiB());
  return 0;
}

// --- Import phases ----------------------------------------------------------
// A diagnostic: the steps that ImportCsv (cli/import_export.cpp) and
// nex::AppendRecords (nex/table.cpp) take for a CSV appended to an empty
// table, redone one at a time through the same public functions and timed
// separately (wall and CPU). It mirrors that code as it stood when written;
// when the import path changes, change this to match or the split misleads.
// The authoritative figure is always the timed ImportCsv call itself.

class PhaseTimer {
 public:
  void start() {
    faults_ = PageFaults();
    cpu_ = CpuSeconds();
    wall_ = Clock::now();
  }
  void stop(const std::string& what) {
    const double wall = Seconds(wall_, Clock::now());
    const double cpu = CpuSeconds() - cpu_;
    const long faults = PageFaults() - faults_;
    std::printf("  %-58s %7.3f s wall %7.3f s CPU %7ld faults\n", what.c_str(), wall, cpu, faults);
    total_ += wall;
    totalCpu_ += cpu;
  }
  double totalCpu() const { return totalCpu_; }
  double total() const { return total_; }

 private:
  Clock::time_point wall_;
  double cpu_ = 0;
  long faults_ = 0;
  double total_ = 0;
  double totalCpu_ = 0;
};

void RunPhases(const fs::path& dir, const fs::path& csvPath, const tambril::TableStructure& s) {
  using tambril::cli::CsvReader;
  const tambril::RecordLayout layout = tambril::LayoutOf(s.fields);
  std::printf("import phases (each step redone alone, in this process):\n");
  PhaseTimer t;
  std::vector<std::string_view> cells;

  // 1. Splitting the CSV into cells, nothing else.
  t.start();
  {
    CsvReader reader = CsvReader::open(csvPath);
    std::uint64_t bytes = 0;
    while (reader.next(cells))
      for (auto c : cells) bytes += c.size();
    if (bytes == 0) throw std::runtime_error("phases: empty CSV");
  }
  t.stop("1 CSV tokenize (CsvReader::next)");
  const double tokenize = t.total();
  const double tokenizeCpu = t.totalCpu();

  // 2. ImportCsv's row loop: tokenize, ParseValue into a growing RecordSet.
  // The CSV columns are the fields in order, as GenerateCsv writes them.
  tambril::RecordSet records(layout.recordSize);
  std::vector<std::uint64_t> lines;
  t.start();
  {
    CsvReader reader = CsvReader::open(csvPath);
    reader.next(cells);  // header
    while (reader.next(cells)) {
      std::uint8_t* r = records.appendZeroed();
      for (std::size_t c = 0; c < cells.size(); ++c) {
        if (cells[c].empty()) continue;
        if (auto why = tambril::ParseValue(s.fields[c], cells[c], r + layout.offsets[c]))
          throw std::runtime_error("phases: " + *why);
        tambril::SetFieldPresent(r, c, true);
      }
      lines.push_back(reader.line());
    }
  }
  t.stop("2 tokenize + ParseValue + RecordSet growth (ImportCsv loop)");
  const std::size_t n = records.count();

  // 2'. What-if: the same loop with the record buffer reserved up front, to
  // show what the doubling growth of RecordSet costs (untimed in the sum).
  {
    PhaseTimer w;
    tambril::RecordSet reserved(layout.recordSize);
    std::vector<std::uint64_t> reservedLines;
    w.start();
    reserved.reserve(n);
    reservedLines.reserve(n);
    CsvReader reader = CsvReader::open(csvPath);
    reader.next(cells);
    while (reader.next(cells)) {
      std::uint8_t* r = reserved.appendZeroed();
      for (std::size_t c = 0; c < cells.size(); ++c) {
        if (cells[c].empty()) continue;
        tambril::ParseValue(s.fields[c], cells[c], r + layout.offsets[c]);
        tambril::SetFieldPresent(r, c, true);
      }
      reservedLines.push_back(reader.line());
    }
    w.stop("   (what-if, not summed: step 2 with records reserved)");
  }

  // 2''. ParseValue alone, one column at a time, over that column's cells
  // gathered beforehand, into one scratch record (so no page faults).
  for (std::size_t column = 0; column < s.fields.size(); ++column) {
    std::string text;
    std::vector<std::size_t> ends;
    ends.reserve(n);
    {
      CsvReader reader = CsvReader::open(csvPath);
      reader.next(cells);
      while (reader.next(cells)) {
        text += cells[column];
        ends.push_back(text.size());
      }
    }
    std::vector<std::uint8_t> scratch(layout.recordSize);
    const Clock::time_point from = Clock::now();
    std::size_t begin = 0;
    for (std::size_t end : ends) {
      if (end > begin)
        tambril::ParseValue(s.fields[column], std::string_view(text).substr(begin, end - begin),
                            scratch.data() + layout.offsets[column]);
      begin = end;
    }
    const double parse = Seconds(from, Clock::now());
    std::printf("     ParseValue of %-8s %-10s %6.3f s, %4.0f ns a value\n", s.fields[column].name.c_str(),
                tambril::TypeSpelling(s.fields[column]).c_str(), parse, parse * 1e9 / static_cast<double>(ends.size()));
  }

  // 3. PrepareNewRecords: no defaults or autoincrement here, so the checks.
  t.start();
  for (std::size_t i = 0; i < n; ++i) {
    if (auto why = tambril::CheckRecord(s.fields, layout, records.at(i))) throw std::runtime_error("phases: " + *why);
    if (auto why = tambril::CheckValidity(s, layout, records.at(i))) throw std::runtime_error("phases: " + *why);
  }
  t.stop("3 CheckRecord + CheckValidity per record");

  // 4. The batch's primary key: encode, order (is_sorted first), duplicate
  // scan. The batch itself is neither copied nor permuted.
  std::vector<std::uint32_t> order(n);
  t.start();
  {
    const tambril::Index primary = tambril::AllIndexes(s).front();
    const std::size_t kb = tambril::KeyBytes(s, primary);
    std::vector<std::uint8_t> keys(n * kb);
    std::vector<bool> complete(n, true);
    for (std::size_t i = 0; i < n; ++i) {
      tambril::EncodeIndexKey(s, layout, primary, records.at(i), keys.data() + i * kb);
      for (auto f : primary.fields) complete[i] = complete[i] && tambril::FieldPresent(records.at(i), f);
    }
    std::iota(order.begin(), order.end(), 0u);
    const std::uint8_t* k = keys.data();
    auto less = [&](std::uint32_t a, std::uint32_t b) {
      int c = std::memcmp(k + a * kb, k + b * kb, kb);
      return c < 0 || (c == 0 && a < b);
    };
    if (!std::is_sorted(order.begin(), order.end(), less)) std::sort(order.begin(), order.end(), less);
    std::size_t dups = 0;
    for (std::size_t i = 1; i < n; ++i)
      if (complete[order[i]] && std::memcmp(k + order[i - 1] * kb, k + order[i] * kb, kb) == 0) ++dups;
    if (dups) throw std::runtime_error("phases: duplicate keys");
  }
  t.stop("4 primary key: encode, is_sorted, duplicate scan");

  // 5-7. The table writer with the append's sort budget: every record in key
  // order (data blocks, checksums, index entries into the sorters), then the
  // index trees (the sorted runs merged), then fsync, rename, folder sync.
  const fs::path phasePath = dir / "bench.phases.db";
  fs::remove(phasePath);
  const double before = t.total();
  {
    tambril::NewFile file(phasePath.string(), tambril::Replace::kNever);
    t.start();
    tambril::TableStreamWriter writer(file, s, n, 0, 1, nex::kAppendSortBudget, dir.string());
    for (std::size_t i = 0; i < n; ++i) writer.add(records.at(order[i]));
    t.stop("5 TableStreamWriter: add every record");
    t.start();
    writer.finish();
    t.stop("6 TableStreamWriter: finish (the index trees)");
    t.start();
    file.commit();
    t.stop("7 NewFile::commit (fsync, rename, folder sync)");
  }
  const double writer = t.total() - before;
  const std::uint64_t fileBytes = FileSize(phasePath);

  // 7a-7b: what the file system charges for the table file's bytes alone;
  // not added to the sum.
  {
    PhaseTimer w;
    const fs::path raw = dir / "bench.phases.raw";
    std::vector<std::uint8_t> block(4 << 20, 0x5A);
    int fd = ::open(raw.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error(raw.string() + ": cannot create");
    w.start();
    for (std::uint64_t left = fileBytes; left > 0;) {
      const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
      if (::write(fd, block.data(), chunk) != static_cast<ssize_t>(chunk)) throw std::runtime_error("write failed");
      left -= chunk;
    }
    w.stop("   7a write() of " + std::to_string(fileBytes / 1000000) + " MB into the page cache");
    w.start();
    ::fsync(fd);
    w.stop("   7b fsync of those bytes");
    ::close(fd);
    fs::remove(raw);
  }
  fs::remove(phasePath);
  std::printf("  %-58s %7.3f s wall %7.3f s CPU (writer %.3f s wall); compare the ImportCsv call below\n\n",
              "sum of steps 2-7 (step 1 is inside 2)", t.total() - tokenize, t.totalCpu() - tokenizeCpu, writer);
}

struct SummaryRow {
  std::string figure, value, target, verdict;
};

constexpr double kAppendPeakTargetMiB = 64;

double MiB(long kib) { return static_cast<double>(kib) / 1024.0; }

// --- Append one row to a large table ----------------------------------------
// Both sides get a table of --append-rows rows from the same CSV (imported by
// a child, loaded by sqlite3), then each round appends one row in a fresh
// process: this program with --append-child (nex::AppendRecords), and sqlite3
// with one INSERT. Times are spawn to exit; memory is the append process's
// peak: the child's own VmHWM for tambril, ru_maxrss for sqlite3 (true while
// this process is the smaller, so this runs before anything here grows).
// Returns false when a result was wrong.
bool RunAppend(const Options& o, const fs::path& dir, std::vector<SummaryRow>& summary) {
  const fs::path csv = dir / "append.csv";
  const fs::path table = dir / "append.db";
  const fs::path db = dir / "append.sqlite";
  const fs::path script = dir / "append.sqlite.sql";
  const fs::path out = dir / "append.out";
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  for (const auto& p : {table, db}) fs::remove(p);
  auto t0 = Clock::now();
  GenerateCsv(csv, o.appendRows);
  if (Run({self, "--import-child", table.string(), csv.string()}, "/dev/null", out.string()) != 0)
    throw std::runtime_error("the import of the append table failed");
  bool sqliteOk = o.sqlite;
  if (sqliteOk) {
    WriteText(script, "CREATE TABLE t(ID INTEGER PRIMARY KEY, Name TEXT, City TEXT, Balance NUMERIC, Born TEXT);\n"
                      "CREATE INDEX ByCity ON t(City);\n.mode csv\n.import --skip 1 " +
                          SqliteQuoted(csv.string()) + " t\n");
    sqliteOk = Run({"sqlite3", "-batch", "-bail", db.string()}, script.string(), "") == 0;
    if (!sqliteOk) std::fprintf(stderr, "tambril_bench: sqlite3 could not load the append table\n");
  }
  fs::remove(csv);
  std::printf("append: tables of %" PRIu64 " rows ready in %.1f s (table file %.1f MB)\n", o.appendRows,
              Seconds(t0, Clock::now()), static_cast<double>(FileSize(table)) / 1e6);

  bool ok = true;
  double best = 1e300, bestCall = 0, sqliteBest = 1e300;
  long startKiB = 0, peakKiB = 0, sqlitePeakKiB = 0;
  for (int round = 1; round <= o.appendRuns; ++round) {
    const std::uint64_t id = o.appendRows + static_cast<std::uint64_t>(round);
    double cpu = 0;
    t0 = Clock::now();
    const int rc = Run({self, "--append-child", table.string(), std::to_string(id)}, "/dev/null", out.string(), &cpu);
    const double wall = Seconds(t0, Clock::now());
    unsigned long long appended = 0;
    double call = 0, callCpu = 0;
    long before = 0, peak = 0;
    if (rc != 0 || std::sscanf(ReadText(out).c_str(), "%llu %lf %lf %ld %ld", &appended, &call, &callCpu, &before,
                               &peak) != 5 || appended != 1)
      throw std::runtime_error("the append process failed (status " + std::to_string(rc) + ")");
    std::printf("append round %d: tambril %.3f s (%.3f s CPU; AppendRecords call %.3f s, %.3f s CPU), peak %.1f MiB "
                "(%.1f MiB before the call)",
                round, wall, cpu, call, callCpu, MiB(peak), MiB(before));
    std::fflush(stdout);
    if (wall < best) best = wall, bestCall = call;
    peakKiB = std::max(peakKiB, peak);
    startKiB = std::max(startKiB, before);
    if (sqliteOk) {
      const std::string row = std::to_string(id) + ",'" + kAppendedRow[0] + "','" + kAppendedRow[1] + "'," +
                              kAppendedRow[2] + ",'" + kAppendedRow[3] + "'";
      long rss = 0;
      t0 = Clock::now();
      const int src = Run({"sqlite3", "-batch", "-bail", db.string(), "INSERT INTO t VALUES(" + row + ");"},
                          "/dev/null", "", &cpu, &rss);
      const double swall = Seconds(t0, Clock::now());
      if (src != 0) {
        std::fprintf(stderr, "\ntambril_bench: sqlite3 INSERT failed (status %d)\n", src);
        sqliteOk = false;
        ok = false;
      } else {
        std::printf(", sqlite3 %.3f s (%.3f s CPU), peak %.1f MiB", swall, cpu, MiB(rss));
        sqliteBest = std::min(sqliteBest, swall);
        sqlitePeakKiB = std::max(sqlitePeakKiB, rss);
      }
    }
    std::printf("\n");
  }
  const std::uint64_t expected = o.appendRows + static_cast<std::uint64_t>(o.appendRuns);
  if (nex::Table(table.string()).recordCount() != expected) {
    std::fprintf(stderr, "tambril_bench: the append table does not hold %" PRIu64 " rows\n", expected);
    ok = false;
  }
  char text[160];
  const bool missed = MiB(peakKiB) > kAppendPeakTargetMiB;
  std::snprintf(text, sizeof text, "%.3f s  peak %.1f MiB (%.1f at start)", best, MiB(peakKiB), MiB(startKiB));
  std::printf("append 1 row to %" PRIu64 " rows: tambril best of %d %.3f s (AppendRecords call %.3f s), peak %.1f MiB%s\n",
              o.appendRows, o.appendRuns, best, bestCall, MiB(peakKiB), missed ? "  below target" : "");
  char target[32];
  std::snprintf(target, sizeof target, "<= %.0f MiB peak", kAppendPeakTargetMiB);
  summary.push_back({"append 1 row, tambril (best of " + std::to_string(o.appendRuns) + ")", text, target,
                     missed ? "below target" : "ok"});
  if (sqliteOk) {
    Run({"sqlite3", "-batch", db.string(), "SELECT count(*) FROM t;"}, "/dev/null", out.string());
    if (std::strtoull(ReadText(out).c_str(), nullptr, 10) != expected) {
      std::fprintf(stderr, "tambril_bench: the sqlite append table does not hold %" PRIu64 " rows\n", expected);
      ok = false;
    }
    std::snprintf(text, sizeof text, "%.3f s  peak %.1f MiB", sqliteBest, MiB(sqlitePeakKiB));
    std::printf("append 1 row to %" PRIu64 " rows: sqlite3 best of %d %.3f s, peak %.1f MiB (this program's own peak, "
                "which it carries over: %.1f MiB)\n",
                o.appendRows, o.appendRuns, sqliteBest, MiB(sqlitePeakKiB), MiB(PeakKiB()));
    summary.push_back({"append 1 row, sqlite3 (best of " + std::to_string(o.appendRuns) + ")", text, "", ""});
  }
  if (!o.keep)
    for (const auto& p : {table, db, script, out}) fs::remove(p);
  return ok;
}

int RunBench(const Options& o) {
  bool ownDir = false;
  const fs::path dir = bench::WorkDirectory(o.dir, "tambril_bench", ownDir);
  const fs::path csvPath = dir / "bench.csv";
  const fs::path tablePath = dir / "bench.db";
  const fs::path sqlitePath = dir / "bench.sqlite";
  const fs::path scriptPath = dir / "bench.sqlite.sql";
  const fs::path outPath = dir / "bench.out";  // standard output of the child processes
  for (const auto& p : {csvPath, tablePath, sqlitePath, scriptPath, outPath}) fs::remove(p);
  fs::remove(fs::path(sqlitePath.string() + "-journal"));
  auto cleanUp = [&] {
    if (o.keep) {
      std::printf("kept: %s\n", dir.c_str());
      return;
    }
    std::error_code ec;
    if (ownDir) {
      fs::remove_all(dir, ec);
    } else {
      for (const auto& p : {csvPath, tablePath, sqlitePath, scriptPath, outPath}) fs::remove(p, ec);
    }
  };

  std::vector<SummaryRow> summary;
  int status = 0;
  try {
    std::printf("tambril_bench: %" PRIu64 " rows in %s\n", o.rows, dir.c_str());

    // --- Data set -------------------------------------------------------
    auto t0 = Clock::now();
    GenerateCsv(csvPath, o.rows);
    const std::uint64_t csvBytes = FileSize(csvPath);
    std::printf("generate: %.2f s, CSV %.1f MB\n", Seconds(t0, Clock::now()), static_cast<double>(csvBytes) / 1e6);

    // --- Append one row to a large table -----------------------------------
    // First, while this process is small (see RunAppend).
    if (o.appendRows && !RunAppend(o, dir, summary)) status = 1;

    // --- Import, tambril and sqlite3 in alternation ---------------------
    // Each round loads the CSV into a fresh table and a fresh sqlite
    // database; the best round of each side is reported, which keeps a burst
    // of load from another process on this machine out of one side only.
    const tambril::TableStructure structure = BenchStructure();
    // Before the imports, while this process's heap is as fresh as the
    // import processes' are.
    if (o.phases) RunPhases(dir, csvPath, structure);
    if (o.sqlite)
      WriteText(scriptPath,
                "CREATE TABLE t(ID INTEGER PRIMARY KEY, Name TEXT, City TEXT, Balance NUMERIC, Born TEXT);\n"
                "CREATE INDEX ByCity ON t(City);\n"
                ".mode csv\n"
                ".import --skip 1 " +
                    SqliteQuoted(csvPath.string()) + " t\n");
    double importSeconds = 1e300, importCpu = 0, importInner = 0, importInnerCpu = 0;
    double sqliteSeconds = 1e300, sqliteCpu = 0;
    double leastImportCpu = 1e300, leastSqliteCpu = 1e300;  // for the contention-proof CPU ratio
    bool sqliteOk = o.sqlite;
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    for (int round = 1; round <= o.importRuns; ++round) {
      fs::remove(tablePath);
      double childCpu = 0;
      t0 = Clock::now();
      const int rc = Run({self, "--import-child", tablePath.string(), csvPath.string()}, "/dev/null", outPath.string(), &childCpu);
      const double wall = Seconds(t0, Clock::now());
      if (rc != 0) throw std::runtime_error("the import process failed (status " + std::to_string(rc) + ")");
      unsigned long long imported = 0;
      double inner = 0, innerCpu = 0;
      long faults = 0;
      if (std::sscanf(ReadText(outPath).c_str(), "%llu %lf %lf %ld", &imported, &inner, &innerCpu, &faults) != 4)
        throw std::runtime_error("the import process reported nothing");
      if (imported != o.rows) {
        std::fprintf(stderr, "tambril_bench: imported %llu rows, expected %" PRIu64 "\n", imported, o.rows);
        status = 1;
      }
      std::printf("round %d: tambril %.3f s (%.3f s CPU; ImportCsv call %.3f s, %.3f s CPU, %ld page faults)", round, wall,
                  childCpu, inner, innerCpu, faults);
      std::fflush(stdout);
      leastImportCpu = std::min(leastImportCpu, childCpu);
      if (wall < importSeconds) importSeconds = wall, importCpu = childCpu, importInner = inner, importInnerCpu = innerCpu;
      if (sqliteOk) {
        fs::remove(sqlitePath);
        fs::remove(fs::path(sqlitePath.string() + "-journal"));
        t0 = Clock::now();
        const int src = Run({"sqlite3", "-batch", "-bail", sqlitePath.string()}, scriptPath.string(), "", &childCpu);
        const double swall = Seconds(t0, Clock::now());
        if (src != 0) {
          std::fprintf(stderr, "\ntambril_bench: sqlite3 failed (status %d)\n", src);
          status = 1;
          sqliteOk = false;
        } else {
          std::printf(", sqlite3 %.3f s (%.3f s CPU)", swall, childCpu);
          leastSqliteCpu = std::min(leastSqliteCpu, childCpu);
          if (swall < sqliteSeconds) sqliteSeconds = swall, sqliteCpu = childCpu;
        }
      }
      std::printf("\n");
    }
    const std::uint64_t tableBytes = FileSize(tablePath);
    const double importRows = static_cast<double>(o.rows) / importSeconds;
    std::printf("import: best of %d %.3f s (%.3f s CPU; ImportCsv call %.3f s, %.3f s CPU), %s, %s of CSV; table file %.1f MB\n",
                o.importRuns, importSeconds, importCpu, importInner, importInnerCpu, Rate(importRows, "rows").c_str(),
                Bytes(static_cast<double>(csvBytes) / importSeconds).c_str(), static_cast<double>(tableBytes) / 1e6);
    char text[160];
    std::snprintf(text, sizeof text, "%.3f s  %s  %s CSV", importSeconds, Rate(importRows, "rows").c_str(),
                  Bytes(static_cast<double>(csvBytes) / importSeconds).c_str());
    summary.push_back({"import, tambril (best of " + std::to_string(o.importRuns) + ")", text, "", ""});
    if (sqliteOk) {
      // Untimed: check the load and show the durability settings in force.
      Run({"sqlite3", "-batch", sqlitePath.string(), "SELECT count(*) FROM t; PRAGMA journal_mode; PRAGMA synchronous;"},
          "/dev/null", outPath.string());
      std::string out = ReadText(outPath);
      for (char& c : out)
        if (c == '\n') c = ' ';
      const std::uint64_t sqliteRows = std::strtoull(out.c_str(), nullptr, 10);
      if (sqliteRows != o.rows) {
        std::fprintf(stderr, "tambril_bench: sqlite3 holds %" PRIu64 " rows, expected %" PRIu64 "\n", sqliteRows, o.rows);
        status = 1;
      }
      const double ratio = sqliteSeconds / importSeconds;
      const bool ratioMissed = ratio < kSqliteRatioTarget;
      std::printf("sqlite3: best of %d %.3f s (%.3f s CPU), %s; database %.1f MB; count, journal_mode, synchronous: %s\n",
                  o.importRuns, sqliteSeconds, sqliteCpu, Rate(static_cast<double>(o.rows) / sqliteSeconds, "rows").c_str(),
                  static_cast<double>(FileSize(sqlitePath)) / 1e6, out.c_str());
      std::printf("ratio sqlite3 / tambril import: %.2f%s (least CPU seconds of each: %.2f)\n", ratio,
                  ratioMissed ? "  below target" : "", leastSqliteCpu / leastImportCpu);
      std::snprintf(text, sizeof text, "%.3f s  %s", sqliteSeconds, Rate(static_cast<double>(o.rows) / sqliteSeconds, "rows").c_str());
      summary.push_back({"import, sqlite3 CLI (best of " + std::to_string(o.importRuns) + ")", text, "", ""});
      std::snprintf(text, sizeof text, "%.2f", ratio);
      summary.push_back({"sqlite3 s / tambril s", text, ">= 2.0", ratioMissed ? "below target" : "ok"});
    }

    // --- Full scan ------------------------------------------------------
    nex::Table table(tablePath.string());
    const std::size_t recordSize = table.layout().recordSize;
    double bestScan = 1e300;
    std::uint64_t checksum = 0, scanned = 0;
    for (int run = 0; run < o.scans; ++run) {
      std::uint64_t sum = 0, count = 0;
      t0 = Clock::now();
      table.scan([&](const std::uint8_t* r) {
        sum += RecordSum(r, recordSize);
        ++count;
        return true;
      });
      const double sec = Seconds(t0, Clock::now());
      bestScan = std::min(bestScan, sec);
      if (run > 0 && (sum != checksum || count != scanned)) {
        std::fprintf(stderr, "tambril_bench: scans disagree\n");
        status = 1;
      }
      checksum = sum;
      scanned = count;
    }
    if (scanned != o.rows) {
      std::fprintf(stderr, "tambril_bench: the scan saw %" PRIu64 " records, expected %" PRIu64 "\n", scanned, o.rows);
      status = 1;
    }
    const double scanBytesPerSecond = static_cast<double>(tableBytes) / bestScan;
    const bool scanMissed = scanBytesPerSecond < kScanTargetBytesPerSecond;
    std::printf("scan: best of %d %.4f s, %s, %s of table file (checksum %016" PRIx64 ")%s\n", o.scans, bestScan,
                Rate(static_cast<double>(scanned) / bestScan, "rows").c_str(), Bytes(scanBytesPerSecond).c_str(), checksum,
                scanMissed ? "  below target" : "");
    summary.push_back({"full scan (best of " + std::to_string(o.scans) + ")",
                       Rate(static_cast<double>(scanned) / bestScan, "rows") + "  " + Bytes(scanBytesPerSecond) + " file",
                       ">= 1 GB/s", scanMissed ? "below target" : "ok"});

    // --- Key lookups ----------------------------------------------------
    {
      const tambril::TableStructure& s = table.structure();
      const tambril::RecordLayout& layout = table.layout();
      const tambril::Index primary = tambril::AllIndexes(s).front();
      const std::size_t kb = tambril::KeyBytes(s, primary);
      std::vector<std::uint8_t> keys(o.lookups * kb);
      std::vector<std::uint8_t> record(layout.recordSize);
      Rng rng(kSeed ^ 0xA5A5A5A5ULL);
      for (std::uint64_t i = 0; i < o.lookups; ++i) {
        std::fill(record.begin(), record.end(), 0);
        const std::string id = std::to_string(1 + rng.below(o.rows));
        if (auto why = tambril::ParseValue(s.fields[0], id, record.data() + layout.offsets[0]))
          throw std::runtime_error("cannot encode key " + id + ": " + *why);
        tambril::SetFieldPresent(record.data(), 0, true);
        tambril::EncodeIndexKey(s, layout, primary, record.data(), keys.data() + i * kb);
      }
      std::uint64_t found = 0, sum = 0;
      t0 = Clock::now();
      for (std::uint64_t i = 0; i < o.lookups; ++i) {
        auto r = table.lookupKey(keys.data() + i * kb);
        if (r) {
          ++found;
          sum += RecordSum(r->data(), r->size());
        }
      }
      const double sec = Seconds(t0, Clock::now());
      if (found != o.lookups) {
        std::fprintf(stderr, "tambril_bench: %" PRIu64 " of %" PRIu64 " lookups found nothing\n", o.lookups - found, o.lookups);
        status = 1;
      }
      std::printf("lookup: %" PRIu64 " random primary-key lookups in %.3f s, %s, %.2f us each (checksum %016" PRIx64 ")\n",
                  o.lookups, sec, Rate(static_cast<double>(o.lookups) / sec, "lookups").c_str(),
                  sec * 1e6 / static_cast<double>(o.lookups), sum);
      summary.push_back({"key lookup (" + std::to_string(o.lookups) + " random)",
                         Rate(static_cast<double>(o.lookups) / sec, "lookups"), "", ""});
    }

  } catch (...) {
    cleanUp();
    throw;
  }

  std::printf("\n%-34s %-44s %-10s %s\n", "figure", "measured", "target", "");
  std::printf("%s\n", std::string(100, '-').c_str());
  for (const auto& row : summary)
    std::printf("%-34s %-44s %-10s %s\n", row.figure.c_str(), row.value.c_str(), row.target.c_str(), row.verdict.c_str());
  cleanUp();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && (std::string_view(argv[1]) == "--import-child" || std::string_view(argv[1]) == "--append-child")) {
    try {
      if (std::string_view(argv[1]) == "--import-child") return ImportChild(argv[2], argv[3]);
      return AppendChild(argv[2], std::strtoull(argv[3], nullptr, 10));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tambril_bench: %s\n", e.what());
      return 1;
    }
  }
  const Options o = ParseOptions(argc, argv);
  try {
    return RunBench(o);
  } catch (const tambril::cli::CommandError& e) {
    std::fprintf(stderr, "tambril_bench: %s\n", e.what());
  } catch (const nex::TableError& e) {
    std::fprintf(stderr, "tambril_bench: %s\n", e.what());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tambril_bench: %s\n", e.what());
  }
  return 1;
}
