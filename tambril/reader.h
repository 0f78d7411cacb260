// Reads a healthy table: its header (from the first sound copy), its records
// in primary-key order along the data chain, and lookups through an index,
// a block at a time. It takes no lock: its callers hold the table's lock
// (shared to read, or the writer's exclusive one).
// Any rule broken on the way raises Error(kCorruption) naming the file and
// block; a thorough check of every rule is the verifier's job.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tambril/block.h"
#include "tambril/file_io.h"
#include "tambril/header.h"
#include "tambril/records.h"

namespace tambril {

class TableReader {
 public:
  // Throws Error: kIo when the file cannot be read, kNotATable when no header
  // copy can be read, kUnsupported for a newer table level.
  explicit TableReader(const std::string& path);

  const TableHeader& header() const { return header_; }
  const TableStructure& structure() const { return header_.structure; }
  const RecordLayout& layout() const { return layout_; }
  unsigned headerCopy() const { return copy_; }
  const std::vector<std::string>& headerProblems() const { return headerProblems_; }

  // Calls `visit` for every live record along the data chain (primary-key
  // order for a keyed table). `visit` returns false to stop.
  void scan(const std::function<bool(const std::uint8_t* record)>& visit) const;
  RecordSet readAll() const;

  // The record whose key in index `indexNumber` (AllIndexes order) equals `key`
  // (KeyBytes long); for a non-unique index, the first such record.
  std::optional<std::vector<std::uint8_t>> lookup(std::size_t indexNumber, const std::uint8_t* key) const;

 private:
  // Block n, checked, read into `buffer`.
  const std::uint8_t* block(std::uint32_t n, BlockKind kind, const char* what, std::vector<std::uint8_t>& buffer) const;
  [[noreturn]] void corrupt(const std::string& what) const;
  // Throws Error(kIo) once a part of the file could not be read: what was
  // read may hold zeros where the file was. `thorough` also notices a file
  // that shrank (a system call).
  void checkReadable(bool thorough = false) const;

  InputFile file_;
  TableHeader header_;
  RecordLayout layout_;
  unsigned copy_ = 0;
  std::vector<std::string> headerProblems_;
};

}  // namespace tambril
