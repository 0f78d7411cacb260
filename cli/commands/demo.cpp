// `tambril demo DIR`: writes a demo directory: realistic healthy tables
// (customers, parts, orders, vault) and an engine configuration naming it as
// alias DEMO. The damaged samples beside them come from a developer tool
// built with the tests (mendwell-damage-samples), never from the shipped
// program.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>

#include "cli/command_error.h"
#include "cli/commands/commands.h"
#include "cli/output_guard.h"
#include "cli/structure_spec.h"
#include "nex/password.h"
#include "nex/table.h"
#include "tambril/error.h"
#include "tambril/file_io.h"
#include "tambril/value.h"

namespace tambril::cli {
namespace {

namespace fs = std::filesystem;

// Lists of text the generators pick from, uniformly at random.
constexpr const char* kFirstNames[] = {"Ada", "Bruno", "Chiara", "Dmitri", "Elif", "Farid", "Greta", "Hiro",
                                       "Ines", "Jonas", "Kalani", "Lena", "Mateo", "Nadia", "Oskar", "Priya"};
constexpr const char* kLastNames[] = {"Lindqvist", "Okafor", "Moreau", "Tanaka", "Novak", "Silva", "Brennan",
                                      "Haddad", "Kowalski", "Rossi", "Andersen", "Nguyen", "Schmidt", "Duarte"};
// kCities and kCountries are parallel: one index picks both, so Lisbon goes with Portugal and
// Porto also with Portugal. The two arrays must keep the same length and order.
constexpr const char* kCities[] = {"Lisbon", "Oslo", "Nairobi", "Osaka", "Toronto", "Valparaiso", "Tallinn",
                                   "Porto", "Leeds", "Brno", "Adelaide", "Tucson", "Graz", "Cork"};
constexpr const char* kCountries[] = {"Portugal", "Norway", "Kenya", "Japan", "Canada", "Chile", "Estonia",
                                      "Portugal", "England", "Czechia", "Australia", "USA", "Austria", "Ireland"};
constexpr const char* kCategories[] = {"Fasteners", "Bearings", "Seals", "Valves", "Filters", "Gaskets", "Springs"};
constexpr const char* kNouns[] = {"bolt", "washer", "bearing", "o-ring", "valve", "filter", "gasket", "spring",
                                  "bushing", "coupling", "clamp", "shim"};

template <std::size_t N>
const char* Pick(std::mt19937& rng, const char* const (&items)[N]) {
  // Both bounds of the distribution are inclusive, so 0..N-1 covers every item of the array.
  return items[std::uniform_int_distribution<std::size_t>(0, N - 1)(rng)];
}

// Builds records from text cells; an empty cell is an absent value.
class RecordBuilder {
 public:
  // records_ is built from layout_.recordSize, which works only because layout_ is declared before
  // records_. s_ is a reference, so the structure must outlive the builder.
  RecordBuilder(const TableStructure& s) : s_(s), layout_(LayoutOf(s.fields)), records_(layout_.recordSize) {}
  // Cells are matched to fields by position; a field with no cell, or with an empty one, stays
  // zeroed and absent. The present flag is set only once the value has parsed into the record.
  void add(const std::vector<std::string>& cells) {
    std::uint8_t* r = records_.appendZeroed();
    for (std::size_t f = 0; f < cells.size(); ++f) {
      if (cells[f].empty()) continue;
      if (auto why = ParseValue(s_.fields[f], cells[f], r + layout_.offsets[f]))
        throw CommandError(kExitCannotRun, "demo data for field \"" + s_.fields[f].name + "\": " + *why);
      SetFieldPresent(r, f, true);
    }
  }
  // Moves the records out; call it once, after the last add.
  RecordSet take() { return std::move(records_); }

 private:
  const TableStructure& s_;
  RecordLayout layout_;
  RecordSet records_;
};

// Takes whole cents and writes two decimals: 123456 gives "1234" + "." + '5' + '6' = "1234.56",
// and 5 gives "0.05". Every caller passes a value of zero or more.
std::string Money(std::int64_t cents) {
  std::string out = std::to_string(cents / 100) + ".";
  out += static_cast<char>('0' + cents % 100 / 10);
  out += static_cast<char>('0' + cents % 10);
  return out;
}

// 2015, 3, 7 gives "2015-03-07". The callers keep the day at 28 or less, so every month they pick
// is valid.
std::string Date(int year, unsigned month, unsigned day) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", year, month, day);
  return buf;
}

// CreateTable refuses an existing path, so a file that appeared after the
// check in WriteDemo is never replaced.
void WriteNewTable(const std::string& path, const TableStructure& s, RecordSet records) {
  try {
    nex::CreateTable(path, s);
    nex::AppendRecords(path, std::move(records));
  } catch (const nex::TableError& e) {
    throw CommandError(kExitCannotRun, e.what());
  }
}

constexpr const char* kHealthyTables[] = {"customers.db", "parts.db", "orders.db", "vault.db"};
constexpr const char* kEmptyAliasDir = "empty";
constexpr const char* kIniFile = "nex.ini";

// Every name the demo writes directly in DIR. The demo only ever creates
// these, so a directory holding none of them loses nothing.
std::vector<std::string> DemoEntries() {
  // The four tables first, then the empty alias folder and the configuration file.
  std::vector<std::string> names(std::begin(kHealthyTables), std::end(kHealthyTables));
  names.emplace_back(kEmptyAliasDir);
  names.emplace_back(kIniFile);
  return names;
}

constexpr OutputWords kDemoWords = {
    .outcome = "the demo is written elsewhere",
    .repairFolder = "lies inside a repair folder, which holds only what the repair runs wrote",
    .ownRepairFolder = nullptr,
    .isTheTable = nullptr,
    .tableName = nullptr,
    .tableFile = nullptr,
};

// Replaces nothing: when DIR holds any file or directory the demo would
// write, it refuses (CommandError naming the first one) before writing
// anything; an empty or new directory is always fine. Returns the paths of the
// tables written.
std::vector<std::string> WriteDemo(const std::string& dir) {
  // DIR is guarded first, then each entry is checked; nothing is created until every check has
  // passed.
  std::error_code ec;
  (void)GuardOutput(dir, {}, kDemoWords, OutputKind::kFolder);
  for (const std::string& name : DemoEntries()) {
    const std::string p = dir + "/" + name;
    // symlink_status: a dangling link is in the way as much as a file.
    if (fs::exists(fs::symlink_status(p, ec)))
      throw CommandError(kExitCannotRun, p + " already exists; the demo writes only into an empty or new directory "
                                             "and replaces nothing");
  }
  try {
    (void)tambril::MakeDirectories(dir, 0777);
  } catch (const tambril::Error& e) {
    throw CommandError(kExitCannotRun, e.what());
  }
  // Checked again after creation, so a DIR that names something other than a directory ends here
  // before any table is written.
  if (!fs::is_directory(dir)) throw CommandError(kExitCannotRun, dir + ": cannot create the directory: not a directory");
  // A fixed seed gives the same engine output on every run. The distributions are
  // implementation-defined, though, so the data repeats only with the same standard library.
  std::mt19937 rng(20261212);
  std::vector<std::string> written;

  StructureSpec customersSpec;
  // CustNo runs from 1001 to 6000. Every 17th row has no phone, every 11th has no credit limit,
  // and every 23rd is inactive; the rest leave Active absent.
  customersSpec.fields = {"CustNo:long:key", "Name:alpha(30):required", "City:alpha(20)", "Country:alpha(20)",
                          "Phone:alpha(15)", "Since:date:min=1990-01-01", "CreditLimit:money:min=0:default=1000.00",
                          "Active:logical:default=true"};
  customersSpec.indexes = {"ByCity=City"};
  const TableStructure customers = ParseStructure(customersSpec);
  const int customerCount = 5000;
  {
    RecordBuilder b(customers);
    for (int i = 0; i < customerCount; ++i) {
      // The city index is drawn once and used for both city and country.
      std::size_t city = std::uniform_int_distribution<std::size_t>(0, std::size(kCities) - 1)(rng);
      // The number has 11 digits, so the phone has 12 characters with the "+" and fits alpha(15).
      std::string phone = "+" + std::to_string(std::uniform_int_distribution<long>(10000000000, 99999999999)(rng));
      b.add({std::to_string(1001 + i), std::string(Pick(rng, kFirstNames)) + " " + Pick(rng, kLastNames),
             kCities[city], kCountries[city], i % 17 == 0 ? "" : phone,
             Date(std::uniform_int_distribution<int>(1990, 2026)(rng), std::uniform_int_distribution<unsigned>(1, 12)(rng),
                  std::uniform_int_distribution<unsigned>(1, 28)(rng)),
             i % 11 == 0 ? "" : Money(std::uniform_int_distribution<std::int64_t>(0, 5000000)(rng)),
             i % 23 == 0 ? "false" : ""});
    }
    written.push_back(dir + "/customers.db");
    WriteNewTable(written.back(), customers, b.take());
  }

  StructureSpec partsSpec;
  // The PartNo values "P-00001" to "P-02000" are the ones orders draw from.
  partsSpec.fields = {"PartNo:alpha(10):key", "Description:alpha(40):required", "Category:alpha(15)",
                      "Price:money:min=0.01", "Weight:number", "InStock:short:min=0"};
  partsSpec.indexes = {"ByCategory=Category", "ByDescription=Description:unique"};
  partsSpec.blockSize = 2048;
  const TableStructure parts = ParseStructure(partsSpec);
  const int partCount = 2000;
  {
    RecordBuilder b(parts);
    for (int i = 0; i < partCount; ++i) {
      char no[16];
      std::snprintf(no, sizeof no, "P-%05d", i + 1);
      // The description ends in i + 1, so no two parts share a description, as the unique
      // ByDescription index needs.
      std::string description = std::string(Pick(rng, kNouns)) + " " + std::to_string(2 + i % 40) + "mm type " +
                                std::to_string(i + 1);
      // Prices drawn from 5 to 250000 cents give 0.05 to 2500.00, above the 0.01 minimum. Every
      // 9th part has no weight, and InStock runs from 0 to 900, which is never below its minimum
      // of 0.
      b.add({no, description, Pick(rng, kCategories), Money(std::uniform_int_distribution<std::int64_t>(5, 250000)(rng)),
             i % 9 == 0 ? "" : std::to_string(std::uniform_int_distribution<int>(1, 50000)(rng) / 100.0),
             std::to_string(std::uniform_int_distribution<int>(0, 900)(rng))});
    }
    written.push_back(dir + "/parts.db");
    WriteNewTable(written.back(), parts, b.take());
  }

  StructureSpec ordersSpec;
  ordersSpec.fields = {"OrderNo:autoinc:key", "CustNo:long:required", "PartNo:alpha(10):required",
                       "Quantity:short:min=1:max=1000:default=1", "OrderedAt:timestamp:required",
                       "ShipBy:time:min=06:00:00:max=20:00:00", "Total:money", "Note:alpha(60)"};
  ordersSpec.indexes = {"ByCustomer=CustNo", "ByPart=PartNo,OrderedAt"};
  ordersSpec.references = {"OrderCustomer=CustNo:customers.db:CustNo", "OrderPart=PartNo:parts.db:PartNo"};
  const TableStructure orders = ParseStructure(ordersSpec);
  {
    RecordBuilder b(orders);
    for (int i = 0; i < 20000; ++i) {
      char part[16];
      std::snprintf(part, sizeof part, "P-%05d", std::uniform_int_distribution<int>(1, partCount)(rng));
      char at[32];
      // The year is 2020 + i / 4000, so rows 0 to 19999 fall in 2020 to 2024; the day is 1 + i %
      // 28.
      std::snprintf(at, sizeof at, "%04d-%02d-%02d %02d:%02d:%02d", 2020 + i / 4000, 1 + i % 12, 1 + i % 28,
                    std::uniform_int_distribution<int>(0, 23)(rng), std::uniform_int_distribution<int>(0, 59)(rng),
                    std::uniform_int_distribution<int>(0, 59)(rng));
      char ship[16];
      // Hours 6..19 and minutes 0, 15, 30 or 45 keep ShipBy between the 06:00:00 minimum and the
      // 20:00:00 maximum; every 7th order has none.
      std::snprintf(ship, sizeof ship, "%02d:%02d:00", std::uniform_int_distribution<int>(6, 19)(rng),
                    std::uniform_int_distribution<int>(0, 3)(rng) * 15);
      // A quantity of 1..40 lies inside the field's 1..1000. Every 13th order leaves Quantity
      // absent, yet its Total is still worked out from the drawn quantity.
      const int quantity = std::uniform_int_distribution<int>(1, 40)(rng);
      // The empty first cell leaves OrderNo absent for the autoinc field. CustNo is drawn from
      // 1001..6000 and PartNo from 1..partCount, both ranges the master tables hold, as the
      // references need.
      b.add({"", std::to_string(std::uniform_int_distribution<int>(1001, 1000 + customerCount)(rng)), part,
             i % 13 == 0 ? "" : std::to_string(quantity), at, i % 7 == 0 ? "" : ship,
             Money(quantity * std::uniform_int_distribution<std::int64_t>(50, 90000)(rng)),
             i % 50 == 0 ? "Deliver to the loading dock, \"gate 4\"" : ""});
    }
    written.push_back(dir + "/orders.db");
    WriteNewTable(written.back(), orders, b.take());
  }

  // A table whose figures differ from the others' in every way that shows.
  StructureSpec vaultSpec;
  // Box runs from 1 to 120. The owner is 1001 + (i*37) % 5000, always an existing CustNo. Contents
  // is absent for every 5th box, and Sealed is always left absent.
  vaultSpec.fields = {"Box:short:key", "Owner:long:required", "Opened:date", "Contents:alpha(80)",
                      "Sealed:logical:default=true"};
  vaultSpec.indexes = {"ByOwner=Owner"};
  vaultSpec.references = {"VaultOwner=Owner:customers.db:CustNo"};
  vaultSpec.blockSize = 16384;
  vaultSpec.codePage = 1252;
  TableStructure vault = ParseStructure(vaultSpec);
  // A failure to hash either password becomes exit status 2, like the other write failures.
  try {
    // The demo's passwords are published here on purpose; only their hashes are stored.
    vault.auxPasswords = {AuxPassword{"clerk", kRightRead, nex::HashPassword("demo-clerk")},
                          AuxPassword{"keeper", kRightsAll, nex::HashPassword("demo-keeper")}};
  } catch (const nex::TableError& e) {
    throw CommandError(kExitCannotRun, e.what());
  }
  {
    RecordBuilder b(vault);
    for (int i = 0; i < 120; ++i)
      b.add({std::to_string(i + 1), std::to_string(1001 + (i * 37) % customerCount),
             Date(2015 + i % 10, 1 + i % 12, 1 + i % 27), i % 5 ? "Deeds and papers, box " + std::to_string(i + 1) : "",
             ""});
    written.push_back(dir + "/vault.db");
    WriteNewTable(written.back(), vault, b.take());
  }

  // An alias whose directory holds no tables.
  const std::string emptyDir = dir + "/" + kEmptyAliasDir;
  // create_directory returns false without an error code when the path already exists, so an empty
  // ec picks the "already exists" message for a folder that appeared after the check.
  if (!fs::create_directory(emptyDir, ec))
    throw CommandError(kExitCannotRun, emptyDir + ": cannot create the directory" +
                                           (ec ? ": " + ec.message() : std::string(": it already exists")));

  // "x": the configuration is created, never written over one that appeared
  // since the check.
  const std::string ini = dir + "/" + kIniFile;
  // Mode "x" fails when the file exists rather than truncating it. The unique_ptr closes the file
  // on any throw.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(ini.c_str(), "wx"), std::fclose);
  if (!out) throw CommandError(kExitCannotRun, ini + ": cannot create: " + std::strerror(errno));
  const char text[] =
      "; Engine configuration written by `tambril demo`.\n"
      "; Point NEX_CONFIG at this file to use it.\n"
      "[DEMO]\nTYPE=STANDARD\nPATH=.\n\n"
      "; A directory without tables.\n"
      "[EMPTY]\nTYPE=STANDARD\nPATH=empty\n\n"
      "; An alias of another type: not a directory of tables, so never offered.\n"
      "[REMOTE]\nTYPE=SERVER\nPATH=.\n";
  // sizeof text - 1 leaves out the closing NUL. release() hands the file to the explicit fclose,
  // so the unique_ptr does not close it a second time, and a failed close is reported.
  if (std::fwrite(text, 1, sizeof text - 1, out.get()) != sizeof text - 1 || std::fclose(out.release()) != 0)
    throw CommandError(kExitCannotRun, ini + ": cannot write: " + std::strerror(errno));
  return written;
}

}  // namespace

// The tables' paths are printed only once WriteDemo has returned. If writing fails partway, no
// path is printed, and the tables already written stay in DIR.
CommandRun RegisterDemo(CLI::App& command) {
  auto dir = std::make_shared<std::string>();
  command.description(
      "Write demo tables and an engine configuration into DIR; refuses a DIR holding any file it would write");
  command.add_option("DIR", *dir, "Directory to write (empty or new)")->required();
  return [dir] {
    for (const std::string& t : WriteDemo(*dir)) std::printf("%s\n", t.c_str());
    std::printf("%s/nex.ini\n", dir->c_str());
    return kExitOk;
  };
}

}  // namespace tambril::cli
