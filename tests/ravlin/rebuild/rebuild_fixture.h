// Tables made by the engine in a scratch directory, damaged by the damage
// kit, rebuilt through the library as the desktop program does (counts,
// descriptor, fill, RvRebuildTable) or through its C++ call, and read back.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "cli/import_export.h"
#include "cli/structure_spec.h"
#include "nex/table.h"
#include "ravlin/descriptor.h"
#include "ravlin/ravlin.h"
#include "ravlin/rebuild_api.h"
#include "ravlin/repair_api.h"
#include "tambril/block.h"
#include "tambril/coding.h"
#include "tambril/header.h"
#include "tambril/reader.h"
#include "tambril/value.h"
#include "tests/support/io_faults.h"
#include "tests/support/library_session.h"

namespace ravlin {
// A run's kind and outcome in a failed expectation, in the words the tool shows.
inline void PrintTo(RunKind kind, std::ostream* os) { *os << RunKindName(kind); }
inline void PrintTo(RunOutcome outcome, std::ostream* os) { *os << RunOutcomeName(outcome); }
}  // namespace ravlin

namespace mendwell::testing {

// Every record of a table as bytes, in scan order.
inline std::vector<Bytes> Records(const std::string& table) {
  std::vector<Bytes> out;
  const nex::Table t(table);
  const std::size_t n = t.layout().recordSize;
  t.scan([&](const std::uint8_t* r) {
    out.emplace_back(r, r + n);
    return true;
  });
  return out;
}

// The live records of each data block of a healthy table file, by block.
inline std::vector<std::pair<std::uint32_t, std::vector<Bytes>>> RecordsByBlock(const Bytes& file) {
  std::vector<std::pair<std::uint32_t, std::vector<Bytes>>> out;
  auto found = tambril::FindHeader(file.data(), file.size(), nullptr);
  if (!found) return out;
  const tambril::TableHeader& h = found->header;
  const tambril::RecordLayout layout = tambril::LayoutOf(h.structure.fields);
  const std::size_t bs = h.structure.blockSize;
  const std::size_t slots = tambril::SlotsPerDataBlock(bs, layout.recordSize, h.tableLevel);
  for (std::uint32_t n = h.firstData; n != 0;) {
    const std::uint8_t* b = file.data() + static_cast<std::size_t>(n) * bs;
    std::vector<Bytes> records;
    for (std::size_t i = 0; i < slots; ++i) {
      const std::uint8_t* s = b + tambril::kBlockHeaderSize + i * tambril::SlotBytes(layout.recordSize, h.tableLevel);
      if (s[0] == tambril::kSlotLive) records.emplace_back(s + 1, s + 1 + layout.recordSize);
    }
    out.emplace_back(n, std::move(records));
    n = tambril::GetU32(b + 20);
  }
  return out;
}

// Every file under a folder, by path relative to it, with its bytes.
inline std::map<std::string, Bytes> Tree(const std::filesystem::path& root) {
  std::map<std::string, Bytes> out;
  if (!std::filesystem::exists(root)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[std::filesystem::relative(e.path(), root).string()] = ReadFile(e.path());
  return out;
}

class RebuildFixture : public LibrarySession {
 protected:
  RebuildFixture() : LibrarySession("mendwell-rebuild-") {}
  void TearDown() override {
    ClearFault();
    LibrarySession::TearDown();
  }

  static tambril::cli::StructureSpec CustomerForm(std::uint32_t blockSize = 1024) {
    tambril::cli::StructureSpec form;
    form.fields = {"Id:long:key", "Seq:autoinc", "Name:alpha(20):required", "City:alpha(12)", "Active:logical",
                   "Since:date:min=2000-01-01", "Code:alpha(8)"};
    form.indexes = {"ByCity=City", "ByCode=Code:unique"};
    form.blockSize = blockSize;
    return form;
  }

  // Creates a table and appends rows given as text cells (empty: absent).
  std::string Make(const std::string& name, const tambril::cli::StructureSpec& form,
                   const std::vector<std::vector<std::string>>& rows) {
    const tambril::TableStructure s = tambril::cli::ParseStructure(form);
    const std::string p = path(name);
    nex::CreateTable(p, s);
    const tambril::RecordLayout layout = tambril::LayoutOf(s.fields);
    tambril::RecordSet records(layout.recordSize);
    for (const auto& cells : rows) {
      std::uint8_t* r = records.appendZeroed();
      for (std::size_t f = 0; f < s.fields.size() && f < cells.size(); ++f) {
        if (cells[f].empty()) continue;
        EXPECT_FALSE(tambril::ParseValue(s.fields[f], cells[f], r + layout.offsets[f])) << cells[f];
        tambril::SetFieldPresent(r, f, true);
      }
    }
    if (!rows.empty()) nex::AppendRecords(p, std::move(records));
    return p;
  }

  // The customers table: key, autoincrement, unique and non-unique indexes,
  // validity checks.
  std::string MakeTable(const std::string& name, int rows, std::uint32_t blockSize = 1024) {
    const char* cities[] = {"Oslo", "Lima", "Pune", "Kyiv", "Graz"};
    std::vector<std::vector<std::string>> cells;
    for (int i = 0; i < rows; ++i)
      cells.push_back({std::to_string(i * 3 + 1), "", "Name " + std::to_string(i), cities[i % 5],
                       i % 2 ? "true" : "false", "2001-02-" + std::to_string(10 + i % 18),
                       "C" + std::to_string(100000 + i)});
    return Make(name, CustomerForm(blockSize), cells);
  }

  // What the desktop program does, through the seven C functions.
  RvResult RebuildViaLibrary(const std::string& table, const char* keyViolations = "KEYVIOL.DB",
                             const char* problems = "PROBLEM.DB", const char* backup = "Backup.Db") {
    std::array<std::uint16_t, ravlin::kArrayCount> counts{};
    if (RvResult r = RvGetCRTblDescCount(session_, table.c_str(), &counts[0], &counts[1], &counts[2], &counts[3],
                                         &counts[4], &counts[5], &counts[6]))
      return r;
    Bytes d(ravlin::Descriptor::kSize, 0);
    std::memcpy(d.data(), table.c_str(), table.size() + 1);
    std::memcpy(d.data() + ravlin::Descriptor::kDriverType, "TAMBRIL", 7);
    std::memcpy(d.data() + ravlin::Descriptor::kErrorTable, "Rebuild.DB", 10);
    std::array<Bytes, ravlin::kArrayCount> arrays;
    for (std::size_t n = 0; n < ravlin::kArrayCount; ++n) {
      arrays[n].assign(counts[n] * ravlin::kElementBytes[n], 0);
      if (n < 6) ravlin::SetDescriptorCount(d.data(), n + 1, counts[n]);
      ravlin::SetDescriptorAddress(d.data(), n + 1, counts[n] ? arrays[n].data() : nullptr);
    }
    if (RvResult r = RvFillCRTblDesc(session_, d.data(), table.c_str(), 0)) return r;
    return RvRebuildTable(session_, table.c_str(), "TAMBRIL", backup, keyViolations, problems, d.data());
  }

  // The C++ call with a report; the structure from `structureFrom` (the
  // table's own when empty).
  nex::Result Rebuild(const std::string& table, ravlin::RebuildReport& report, const std::string& structureFrom = "",
                      ravlin::RebuildSettings settings = {}) {
    ravlin::OwnedDescriptor d;
    if (nex::Result r = ravlin::MakeDescriptor(table, structureFrom, d)) return r;
    return ravlin::RebuildTableWith(table.c_str(), "TAMBRIL", "Backup.Db", "KEYVIOL.DB", "PROBLEM.DB", d.data(),
                                    settings, &report);
  }

  std::uint64_t Count(const std::string& table) const { return nex::Table(table).recordCount(); }

  // The runs of `table` (a path), newest first.
  static std::vector<ravlin::RepairRun> Runs(const std::string& table) {
    std::vector<ravlin::RepairRun> runs;
    EXPECT_EQ(ravlin::ListRepairRuns(table, runs), nex::kOk);
    return runs;
  }

  // A file of the newest run of `table` (a name in the scratch directory).
  std::string RunFile(const std::string& name, const std::string& table = "t.db") const {
    const std::vector<ravlin::RepairRun> runs = Runs(path(table));
    if (runs.empty()) {
      ADD_FAILURE() << table << " has no run";
      return path("no-run") + "/" + name;
    }
    return runs.front().folder + "/" + name;
  }

  // Rows of the newest run's error table as "role: message".
  std::vector<std::string> ErrorRows(const std::string& name = "Rebuild.DB") const {
    std::vector<std::string> rows;
    const nex::Table t(RunFile(name));
    t.scan([&](const std::uint8_t* r) {
      rows.push_back(nex::FieldText(t.structure(), t.layout(), r, 1) + ": " +
                     nex::FieldText(t.structure(), t.layout(), r, 6));
      return true;
    });
    return rows;
  }

  // Names in the scratch directory.
  std::set<std::string> Listing() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) names.insert(e.path().filename().string());
    return names;
  }
};

// Every index of a table answers a lookup for every record's key with a
// record holding that key.
inline void ExpectLookupsWork(const std::string& table) {
  const tambril::TableReader reader(table);
  const tambril::TableStructure& s = reader.structure();
  const std::vector<tambril::Index> indexes = tambril::AllIndexes(s);
  reader.scan([&](const std::uint8_t* r) {
    for (std::size_t i = 0; i < indexes.size(); ++i) {
      Bytes key(tambril::KeyBytes(s, indexes[i])), found(key.size());
      tambril::EncodeIndexKey(s, reader.layout(), indexes[i], r, key.data());
      const auto hit = reader.lookup(i, key.data());
      EXPECT_TRUE(hit.has_value()) << "index " << i;
      if (!hit) return false;
      tambril::EncodeIndexKey(s, reader.layout(), indexes[i], hit->data(), found.data());
      EXPECT_EQ(found, key) << "index " << i;
      if (indexes[i].unique) {
        EXPECT_TRUE(std::equal(hit->begin(), hit->end(), r)) << "index " << i;
      }
    }
    return true;
  });
}

}  // namespace mendwell::testing
