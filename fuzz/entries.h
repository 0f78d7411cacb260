// The entry points the fuzz targets drive, shared with the regression test
// (tests/fuzz_regressions) so that every kept input is re-run by the normal
// test suite through exactly the same calls.
//
// Contract checked here beyond "no crash, no hang, no sanitizer report": a
// verification that succeeds reports a level in 0..4, and a table the rebuild
// produced verifies cleanly. A broken contract aborts, so the fuzzer keeps
// the input and the regression test fails.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "cli/csv.h"
#include "cli/structure_spec.h"
#include "nex/config.h"
#include "nex/errors.h"
#include "nex/session.h"
#include "nex/table.h"
#include "ravlin/cur_props.h"
#include "ravlin/descriptor.h"
#include "ravlin/ravlin.h"
#include "ravlin/salvage/salvage.h"
#include "tambril/block.h"
#include "tambril/header.h"
#include "tambril/value.h"

namespace mendwell::fuzz {

[[noreturn]] inline void ContractBroken(const char* what, long value) {
  std::fprintf(stderr, "mendwell fuzz: contract broken: %s (%ld)\n", what, value);
  std::abort();
}

// The inputs of the file targets (header, table, rebuild) are framed: the
// first byte chooses how the rest becomes a file. k = byte % 8; for k in 1..6
// every whole block of 512 << k bytes (1024 .. 32768) is re-sealed with its
// checksum, so mutations reach the checks behind the checksum; otherwise the
// bytes are taken as they are. An empty input is an empty file.
inline std::vector<std::uint8_t> TableFile(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return {};
  std::vector<std::uint8_t> file(data + 1, data + size);
  const unsigned k = data[0] % 8u;
  if (k >= 1 && k <= 6) {
    const std::size_t blockSize = std::size_t{512} << k;
    for (std::size_t at = 0; at + blockSize <= file.size(); at += blockSize) tambril::SealBlock(file.data() + at, blockSize);
  }
  return file;
}

// The input as the header blob itself, and as a whole table file: its
// header, then every block's frame and checksum at every block size, and
// every record slot of the data blocks checked against the structure the
// header gives.
inline void DecodeHeader(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> file = TableFile(data, size);
  tambril::TableHeader header;
  (void)tambril::DecodeHeaderBlob(file.data(), file.size(), &header);
  std::vector<std::string> problems;
  const auto found = tambril::FindHeader(file.data(), file.size(), &problems);
  std::optional<tambril::RecordLayout> layout;
  if (found) layout = tambril::LayoutOf(found->header.structure.fields);
  for (const std::size_t bs : tambril::kBlockSizes) {
    for (std::size_t at = 0; at + bs <= file.size(); at += bs) {
      const std::uint8_t* b = file.data() + at;
      tambril::BlockHeader bh;
      if (!tambril::DecodeBlockHeader(b, &bh) || !tambril::ChecksumHolds(b, bs)) continue;
      if (!found || bh.kind != tambril::BlockKind::kData || bs != found->header.structure.blockSize) continue;
      const std::uint16_t level = found->header.tableLevel;
      const std::size_t slots = tambril::SlotsPerDataBlock(bs, layout->recordSize, level);
      const std::uint8_t* slot = b + tambril::kBlockHeaderSize;
      for (std::size_t i = 0; i < slots; ++i, slot += tambril::SlotBytes(layout->recordSize, level))
        if (slot[0] == tambril::kSlotLive) (void)tambril::CheckRecord(found->header.structure.fields, *layout, slot + 1);
    }
  }
}

inline void ParseConfigText(const std::uint8_t* data, std::size_t size) {
  const nex::ConfigResult r =
      nex::ParseConfig("/fuzz/nex/nex.ini", std::string_view(reinterpret_cast<const char*>(data), size));
  // Failure means no aliases; success means every alias is within its limits.
  if (!r.ok() && !r.aliases.empty()) ContractBroken("aliases returned with an error", 0);
  for (const nex::Alias& a : r.aliases) {
    if (a.name.empty() || a.name.size() > nex::kMaxAliasNameBytes) ContractBroken("alias name length", static_cast<long>(a.name.size()));
    if (a.type.empty() || a.type.size() > nex::kMaxAliasTypeBytes) ContractBroken("alias type length", static_cast<long>(a.type.size()));
    if (a.path.empty()) ContractBroken("empty alias path", 0);
  }
}

// Every record; a malformed text ends in CsvError, nothing else.
inline void ReadCsv(const std::uint8_t* data, std::size_t size) {
  auto reader = tambril::cli::CsvReader::from_string(
      "fuzz.csv", std::string(reinterpret_cast<const char*>(data), size));
  std::vector<std::string_view> cells;
  try {
    std::size_t bytes = 0;
    while (reader.next(cells)) {
      if (cells.empty()) ContractBroken("a record without cells", 0);
      for (std::size_t i = 0; i < cells.size(); ++i) {
        bytes += cells[i].size();
        (void)reader.quoted(i);
      }
      if (bytes > size) ContractBroken("cells hold more bytes than the input", static_cast<long>(bytes));
    }
  } catch (const tambril::cli::CsvError&) {
  }
}

// The seed tables' structure: a key, an autoincrement field, unique and
// non-unique indexes and validity checks.
inline tambril::TableStructure SeedStructure() {
  tambril::cli::StructureSpec spec;
  spec.fields = {"Id:long:key", "Seq:autoinc", "Name:alpha(20):required", "City:alpha(12)",
                 "Since:date:min=2000-01-01", "Code:alpha(8)"};
  spec.indexes = {"ByCity=City", "ByCode=Code:unique"};
  spec.blockSize = 1024;
  return tambril::cli::ParseStructure(spec);
}

// The rebuild's salvage scan alone, in memory: the geometry from the input's
// header (or, without one, guessed with the seed structure from a scratch
// copy), the survey of every block, then the extraction of every record. A
// record handed on as good must pass the format's value rules.
class SalvageHarness {
 public:
  SalvageHarness() : structure_(SeedStructure()) {
    const std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path();
    scratch_ = (base / (std::string("mendwell-salvage-") + std::to_string(::getpid()) + ".db")).string();
  }
  ~SalvageHarness() {
    std::error_code ec;
    std::filesystem::remove(scratch_, ec);
  }
  SalvageHarness(const SalvageHarness&) = delete;
  SalvageHarness& operator=(const SalvageHarness&) = delete;

  void Scan(const std::uint8_t* data, std::size_t size) {
    namespace rb = ravlin::rebuild;
    const std::vector<std::uint8_t> file = TableFile(data, size);
    rb::Geometry g;
    std::vector<std::string> problems;
    if (auto found = tambril::FindHeader(file.data(), file.size(), &problems)) {
      g = rb::GeometryOf(*found);
    } else {
      {
        std::ofstream out(scratch_, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
      }
      tambril::InputFile in(scratch_);
      if (rb::GuessGeometry(in, structure_, g, [](std::uint64_t) {})) return;
    }
    rb::Survey survey(g, file.size());
    constexpr std::size_t kChunk = 32768;
    for (std::size_t at = 0; at < file.size(); at += kChunk)
      survey.consume(at, file.data() + at, std::min(kChunk, file.size() - at));
    survey.finish(file.size());
    const tambril::RecordLayout layout = tambril::LayoutOf(g.structure.fields);
    struct Sink : rb::SalvageSink {
      const tambril::TableStructure* s;
      const tambril::RecordLayout* layout;
      void good(const std::uint8_t* record) override {
        if (auto why = tambril::CheckRecord(s->fields, *layout, record)) ContractBroken("a good record breaks the value rules", 0);
      }
      void problem(const std::uint8_t*, bool, const std::string&) override {}
    } sink;
    sink.s = &g.structure;
    sink.layout = &layout;
    rb::Extract(
        survey, g,
        [&](std::uint64_t offset, std::uint8_t* out, std::size_t n) -> std::size_t {
          if (offset >= file.size()) return 0;
          const std::size_t got = std::min<std::size_t>(n, file.size() - offset);
          std::memcpy(out, file.data() + offset, got);
          return got;
        },
        sink, [] {});
  }

 private:
  tambril::TableStructure structure_;
  std::string scratch_;
};

// One engine session and one library session for the life of the object, and
// a scratch directory (in memory where there is one) that each run writes its
// table into and leaves empty again.
class TableHarness {
 public:
  TableHarness() {
    std::random_device rd;
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm")
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    dir_ = base / ("mendwell-fuzz-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
    table_ = (dir_ / "t.db").string();
    // A configuration file that does not exist: no aliases, no error.
    setenv("NEX_CONFIG", (dir_ / "none.ini").c_str(), 1);
    if (nex::SessionStart() != nex::kOk) ContractBroken("engine session did not start", 0);
    if (RvInit(&session_) != 0) ContractBroken("library session did not open", 0);
    MakeDescriptor();
  }
  ~TableHarness() {
    RvExit(session_);
    nex::SessionEnd();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TableHarness(const TableHarness&) = delete;
  TableHarness& operator=(const TableHarness&) = delete;

  // The input as a table file: its properties, then a verification. Returns
  // the verification's result.
  RvResult Verify(const std::uint8_t* data, std::size_t size) {
    WriteTable(data, size);
    std::array<std::uint8_t, ravlin::cur_props::kSize> props{};
    (void)RvFillCURProps(session_, table_.c_str(), props.data());
    std::int32_t level = -1;
    const RvResult r = RvVerifyTable(session_, table_.c_str(), "TAMBRIL", "VERIFY.DB", 0, 0, &level);
    if (r == 0 && (level < 0 || level > 4)) ContractBroken("verification level out of range", level);
    Clear();
    return r;
  }

  // The input as a damaged copy of the seed table, rebuilt to the seed
  // table's structure; a table the rebuild writes must verify cleanly.
  // Returns the rebuild's result.
  RvResult Rebuild(const std::uint8_t* data, std::size_t size) {
    WriteTable(data, size);
    std::vector<std::uint8_t> d = descriptor_;
    std::array<std::vector<std::uint8_t>, ravlin::kArrayCount> arrays = arrays_;
    for (std::size_t n = 0; n < ravlin::kArrayCount; ++n)
      ravlin::SetDescriptorAddress(d.data(), n + 1, arrays[n].empty() ? nullptr : arrays[n].data());
    const RvResult rebuilt =
        RvRebuildTable(session_, table_.c_str(), "TAMBRIL", "Backup.Db", "KEYVIOL.DB", "PROBLEM.DB", d.data());
    if (rebuilt == 0) {
      std::int32_t level = -1;
      const RvResult r = RvVerifyTable(session_, table_.c_str(), "TAMBRIL", "VERIFY.DB", 0, 0, &level);
      if (r != 0) ContractBroken("rebuilt table cannot be verified", r);
      if (level != 0) ContractBroken("rebuilt table is not clean", level);
    }
    Clear();
    return rebuilt;
  }

  // The seed table the rebuild's structure comes from, as bytes.
  const std::vector<std::uint8_t>& seed() const { return seed_; }

 private:
  void WriteTable(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> file = TableFile(data, size);
    std::ofstream out(table_, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  }
  void Clear() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_, ec)) std::filesystem::remove_all(e.path(), ec);
  }

  // The seed table, made at the path the inputs are written to.
  void MakeDescriptor() {
    const tambril::TableStructure s = SeedStructure();
    nex::CreateTable(table_, s);
    const tambril::RecordLayout layout = tambril::LayoutOf(s.fields);
    tambril::RecordSet records(layout.recordSize);
    const char* cities[] = {"Oslo", "Lima", "Pune"};
    for (int i = 0; i < 24; ++i) {
      const std::string cells[] = {std::to_string(i * 3 + 1), "", "Name " + std::to_string(i), cities[i % 3],
                                   "2001-02-" + std::to_string(10 + i % 18), "C" + std::to_string(1000 + i)};
      std::uint8_t* r = records.appendZeroed();
      for (std::size_t f = 0; f < s.fields.size(); ++f) {
        if (cells[f].empty()) continue;
        (void)tambril::ParseValue(s.fields[f], cells[f], r + layout.offsets[f]);
        tambril::SetFieldPresent(r, f, true);
      }
    }
    nex::AppendRecords(table_, std::move(records));
    {
      std::ifstream in(table_, std::ios::binary);
      seed_.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::array<std::uint16_t, ravlin::kArrayCount> counts{};
    if (RvGetCRTblDescCount(session_, table_.c_str(), &counts[0], &counts[1], &counts[2], &counts[3], &counts[4],
                            &counts[5], &counts[6]) != 0)
      ContractBroken("seed table has no descriptor counts", 0);
    descriptor_.assign(ravlin::Descriptor::kSize, 0);
    std::memcpy(descriptor_.data(), table_.c_str(), table_.size() + 1);
    std::memcpy(descriptor_.data() + ravlin::Descriptor::kDriverType, "TAMBRIL", 7);
    std::memcpy(descriptor_.data() + ravlin::Descriptor::kErrorTable, "Rebuild.DB", 10);
    for (std::size_t n = 0; n < ravlin::kArrayCount; ++n) {
      arrays_[n].assign(counts[n] * ravlin::kElementBytes[n], 0);
      if (n < 6) ravlin::SetDescriptorCount(descriptor_.data(), n + 1, counts[n]);
      ravlin::SetDescriptorAddress(descriptor_.data(), n + 1, arrays_[n].empty() ? nullptr : arrays_[n].data());
    }
    if (RvFillCRTblDesc(session_, descriptor_.data(), table_.c_str(), 0) != 0)
      ContractBroken("seed table descriptor cannot be filled", 0);
    Clear();
  }

  std::filesystem::path dir_;
  std::string table_;
  RvSession session_ = 0;
  std::vector<std::uint8_t> seed_;
  std::vector<std::uint8_t> descriptor_;
  std::array<std::vector<std::uint8_t>, ravlin::kArrayCount> arrays_;
};

}  // namespace mendwell::fuzz
