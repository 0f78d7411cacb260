/*
 * Writes the tables a rebuild leaves beside the new one: the error table, built here row by row
 * from RebuildProblem entries, and any table whose records already wait in an ExternalSorter
 * spool. Both go through a NewFile and a TableStreamWriter, and the file is renamed onto its path
 * only by commit, after the writer has finished. An exception before that point leaves the target
 * untouched. PutNumber and PutAlpha each fill one field of a zeroed record and mark it present,
 * and they leave it absent when there is nothing to put.
 */
#include "ravlin/rebuild/tables.h"

#include <algorithm>
#include <cstring>

#include "ravlin/rebuild/records.h"
#include "tambril/table_writer.h"
#include "tambril/coding.h"
#include "tambril/value.h"

namespace ravlin::rebuild {

using tambril::Directory;
using tambril::ExternalSorter;
using tambril::NewFile;
using tambril::TableStreamWriter;
namespace {

// The memory budget given to the error table's writer is 1 MiB, since no caller's setting reaches
// WriteErrorTable.
constexpr std::size_t kMinBudget = std::size_t{1} << 20;

void PutNumber(std::uint8_t* record, const tambril::RecordLayout& layout, std::size_t field, std::int64_t v) {
  // A negative value, the -1 of a RebuildProblem that is about no block, leaves the field absent
  // rather than holding a number.
  if (v < 0) return;
  // The value is stored as the bits of a double, so block 7 is written as 7.0.
  const double d = static_cast<double>(v);
  std::uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  tambril::PutU64(record + layout.offsets[field], bits);
  tambril::SetFieldPresent(record, field, true);
}

void PutAlpha(std::uint8_t* record, const tambril::RecordLayout& layout, const tambril::Field& f, std::size_t field,
              const std::string& text) {
  // When Fit leaves nothing, the field stays absent instead of present and empty.
  const std::string t = Fit(text, f.size);
  if (t.empty()) return;
  std::memcpy(record + layout.offsets[field], t.data(), t.size());
  tambril::SetFieldPresent(record, field, true);
}

}  // namespace

tambril::TableStructure ErrorTableStructure() {
  tambril::TableStructure s;
  s.fields = {{"Problem", tambril::FieldType::kLong, 0},       {"Role", tambril::FieldType::kAlpha, 16},
              {"First Block", tambril::FieldType::kNumber, 0}, {"Last Block", tambril::FieldType::kNumber, 0},
              {"First Byte", tambril::FieldType::kNumber, 0},  {"Last Byte", tambril::FieldType::kNumber, 0},
              {"Message", tambril::FieldType::kAlpha, 255}};
  // Only Problem, the row number, forms the key.
  s.keyFields = 1;
  return s;
}

void WriteSpooled(const std::string& path, Directory& dir, const tambril::TableStructure& s, ExternalSorter& spool,
                  std::uint32_t nextAutoInc, std::size_t budget, const std::string& scratchDirectory,
                  const std::string& like) {
  NewFile file(path, dir, like);
  // The writer is given the spool's record count before the spool is finished and its records are
  // read back in order.
  TableStreamWriter writer(file, s, spool.count(), 0, nextAutoInc, budget, scratchDirectory);
  spool.finish();
  while (const std::uint8_t* r = spool.next()) writer.add(r);
  writer.finish();
  // Without this commit, the NewFile's destructor unlinks the temporary file and nothing appears
  // at path.
  file.commit();
}

void WriteErrorTable(const std::string& path, Directory& dir, const std::vector<RebuildProblem>& rows,
                     const std::string& like) {
  const tambril::TableStructure s = ErrorTableStructure();
  const tambril::RecordLayout layout = tambril::LayoutOf(s.fields);
  NewFile file(path, dir, like);
  // The next autoincrement value starts at 1, and sorting scratch goes in the directory the table
  // is written to.
  TableStreamWriter writer(file, s, rows.size(), 0, 1, kMinBudget, dir.path());
  std::vector<std::uint8_t> r(layout.recordSize);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Each row starts from zeros, so a field left absent in this row does not keep the previous
    // row's bytes.
    std::fill(r.begin(), r.end(), 0);
    // Problem numbers run 1, 2, 3 in the order of rows, so the key is unique and ascending.
    tambril::PutU32(r.data() + layout.offsets[0], static_cast<std::uint32_t>(i + 1));
    tambril::SetFieldPresent(r.data(), 0, true);
    PutAlpha(r.data(), layout, s.fields[1], 1, rows[i].role);
    PutNumber(r.data(), layout, 2, rows[i].firstBlock);
    PutNumber(r.data(), layout, 3, rows[i].lastBlock);
    PutNumber(r.data(), layout, 4, rows[i].firstByte);
    PutNumber(r.data(), layout, 5, rows[i].lastByte);
    PutAlpha(r.data(), layout, s.fields[6], 6, rows[i].message);
    writer.add(r.data());
  }
  writer.finish();
  file.commit();
}

RebuildProblem Note(const std::string& role, const std::string& message) {
  RebuildProblem p;
  p.role = role;
  p.message = message;
  return p;
}

}  // namespace ravlin::rebuild
