// The engine's table API for its own users (the command-line tool, the
// table-utility library, tests): create a table, append records in bulk, scan
// in primary-key order, look up by key, read the structure and the figures.
//
// Every write replaces the whole table file atomically: an append that fails
// for any record leaves the table exactly as it was.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "nex/errors.h"
#include "tambril/records.h"
#include "tambril/structure.h"

namespace tambril {
class TableLock;
class TableReader;
}

namespace nex {

// A refused table operation: the engine result code and a message naming the
// file, record and field at fault.
class TableError : public std::runtime_error {
 public:
  TableError(Result code, const std::string& message) : std::runtime_error(message), code_(code) {}
  Result code() const { return code_; }

 private:
  Result code_;
};

// Creates an empty table; refuses an existing path. Throws TableError.
void CreateTable(const std::string& path, const tambril::TableStructure& structure);

// Names a new record in messages, e.g. "line 12"; the default is "record N"
// (1-based position in the batch).
using RecordLabel = std::function<std::string(std::size_t index)>;

// Appends a batch of records, each in the table's record layout. Absent fields
// with a default get it; absent autoincrement fields get the next value.
// Every record must then hold valid values, pass the validity checks and keep
// the primary key and unique indexes unique, or nothing is appended.
// Returns the number of records appended. Throws TableError.
//
// Memory: the batch, its keys, and kAppendSortBudget for the new table's
// index entries; nothing grows with the table, which is read a block at a
// time as the new one is written (sorted runs beyond the budget go to
// scratch files in the table's folder, unlinked at once).
// `madeFor`, when given, is the field list the records were made for (read
// from the table before): the append is refused with kInvalidParameter when
// the table's fields are no longer those (another process restructured it
// meanwhile), so no value lands in the wrong field.
std::uint64_t AppendRecords(const std::string& path, tambril::RecordSet records, const RecordLabel& label = {},
                            const std::vector<tambril::Field>* madeFor = nullptr);
inline constexpr std::size_t kAppendSortBudget = std::size_t{32} << 20;

class Table {
 public:
  // Opens a table for reading, and holds a shared lock on it until
  // destroyed, so a writer of the table waits for the reads to end. Throws
  // TableError (kNotATable, kIoError, kTableCorrupt, kTableLocked when a
  // writer holds the table longer than the lock wait).
  explicit Table(const std::string& path);
  ~Table();
  Table(Table&&) noexcept;

  const std::string& path() const { return path_; }
  const tambril::TableStructure& structure() const;
  const tambril::RecordLayout& layout() const;
  tambril::TableFigures figures() const;
  std::uint64_t recordCount() const;
  std::uint32_t nextAutoInc() const;
  // Why a header copy could not be used (empty when both are sound). The
  // table was then read from the other copy.
  const std::vector<std::string>& headerProblems() const;

  // Every record in primary-key order (insertion order for a table without a
  // key); `visit` returns false to stop.
  void scan(const std::function<bool(const std::uint8_t* record)>& visit) const;

  // The record whose primary key fields hold these values, given as text in
  // the command-line tool's dialect; nullopt when there is none.
  std::optional<std::vector<std::uint8_t>> lookup(const std::vector<std::string>& keyValues) const;
  // The same with the primary key already in key form.
  std::optional<std::vector<std::uint8_t>> lookupKey(const std::uint8_t* key) const;

 private:
  std::string path_;
  std::unique_ptr<tambril::TableLock> lock_;
  std::unique_ptr<tambril::TableReader> reader_;
};

// Formats one field of a record as text (empty for an absent field).
std::string FieldText(const tambril::TableStructure& s, const tambril::RecordLayout& layout,
                      const std::uint8_t* record, std::size_t field);

}  // namespace nex
