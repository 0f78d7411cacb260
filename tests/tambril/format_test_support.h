// Shared helpers of the format tests: a temporary directory per test, fields
// and records built from text, whole-file byte access, and a block-by-block
// check of a written table.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "tambril/block.h"
#include "tambril/coding.h"
#include "tambril/header.h"
#include "tambril/records.h"
#include "tambril/structure.h"
#include "tambril/value.h"

namespace format_test {

using Bytes = std::vector<std::uint8_t>;

// A fresh directory under the system's temporary directory, removed with
// everything in it when the test ends.
class TempDir {
 public:
  // mkdtemp replaces the trailing XXXXXX in place with a unique suffix and creates the directory,
  // writing through pattern.data(), so the string must stay a mutable buffer. A failure throws, so
  // no test runs without its directory.
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mendwell-format-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  // The error_code overload keeps the destructor from throwing when something in the directory
  // cannot be removed; such errors are ignored.
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Only joins the name under the directory and creates nothing: "a.db" gives
  // "<temp>/mendwell-format-<suffix>/a.db".
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline tambril::Field F(std::string name, tambril::FieldType type, std::uint16_t size = 0) {
  return tambril::Field{std::move(name), type, size};
}

// The storage form of `text`; the test fails when the text is refused.
inline Bytes Stored(const tambril::Field& field, const std::string& text) {
  // The buffer is filled with 0xEE first, so bytes that ParseValue leaves unwritten show up in
  // byte comparisons instead of reading as zero. On a refusal the test is marked failed but goes
  // on, and the filled buffer is returned.
  Bytes out(tambril::StorageWidth(field), 0xEE);
  if (auto why = tambril::ParseValue(field, text, out.data()))
    ADD_FAILURE() << "\"" << text << "\" refused for " << tambril::TypeSpelling(field) << ": " << *why;
  return out;
}

inline std::string Text(const tambril::Field& field, const std::uint8_t* stored) {
  std::string out;
  tambril::FormatValue(field, stored, out);
  return out;
}

// One record per row; an empty text leaves the field absent.
inline tambril::RecordSet Records(const tambril::TableStructure& s,
                                  const std::vector<std::vector<std::string>>& rows) {
  // Each record starts from appendZeroed. Fields past the end of a shorter row keep those zeroed
  // bytes, and texts beyond the structure's field count are ignored.
  const tambril::RecordLayout layout = tambril::LayoutOf(s.fields);
  tambril::RecordSet set(layout.recordSize);
  for (const auto& row : rows) {
    std::uint8_t* r = set.appendZeroed();
    for (std::size_t f = 0; f < row.size() && f < s.fields.size(); ++f) {
      if (row[f].empty()) continue;
      if (auto why = tambril::ParseValue(s.fields[f], row[f], r + layout.offsets[f]))
        ADD_FAILURE() << "field " << s.fields[f].name << " refused \"" << row[f] << "\": " << *why;
      // The presence bit is set even after a refusal, so the record still marks the field present
      // with whatever ParseValue left in it.
      tambril::SetFieldPresent(r, f, true);
    }
  }
  return set;
}

// The text of every field of a record; an absent field is "".
inline std::vector<std::string> RowText(const tambril::TableStructure& s, const tambril::RecordLayout& layout,
                                        const std::uint8_t* record) {
  std::vector<std::string> row;
  for (std::size_t f = 0; f < s.fields.size(); ++f)
    row.push_back(tambril::FieldPresent(record, f) ? Text(s.fields[f], record + layout.offsets[f]) : "");
  return row;
}

inline Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Throws instead of returning an empty vector, so a missing file is never mistaken for an empty
  // one.
  if (!in) throw std::runtime_error("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // The stream is checked after the write, so both a failed open and a short write throw.
  if (!out) throw std::runtime_error("cannot write " + path);
}

// A freshly written table is exactly blockCount blocks, and every block is
// sealed, names itself and belongs to the table.
inline void ExpectSoundBlocks(const std::string& path, const tambril::TableHeader& h) {
  const Bytes file = ReadFile(path);
  const std::size_t bs = h.structure.blockSize;
  // ASSERT stops the check on a size mismatch, so the loop below never reads past the end of the
  // buffer.
  ASSERT_EQ(file.size(), static_cast<std::size_t>(h.blockCount) * bs) << path;
  for (std::uint32_t n = 0; n < h.blockCount; ++n) {
    // Block n starts at n times the block size: with 4096-byte blocks, block 3 starts at byte
    // 12288.
    const std::uint8_t* b = file.data() + static_cast<std::size_t>(n) * bs;
    tambril::BlockHeader bh;
    // Only the magic check is fatal, because the checks after it read the decoded header. The rest
    // are EXPECTs, so every bad block in the file is reported.
    ASSERT_TRUE(tambril::DecodeBlockHeader(b, &bh)) << "block " << n << " has no block magic";
    EXPECT_TRUE(tambril::ChecksumHolds(b, bs)) << "block " << n << " fails its checksum";
    EXPECT_EQ(bh.number, n) << "block " << n;
    EXPECT_EQ(bh.tableId, h.tableId) << "block " << n;
    EXPECT_EQ(bh.sizeShift, tambril::BlockSizeShift(h.structure.blockSize)) << "block " << n;
  }
}

// Every part of two structures, compared one by one so a failure names it.
inline void ExpectSameStructure(const tambril::TableStructure& a, const tambril::TableStructure& b) {
  // Counts are ASSERTed before each loop, so indexing b's vectors never goes out of range.
  // SCOPED_TRACE tags each failure with the field's 1-based number, or with the name for indexes,
  // references and passwords.
  ASSERT_EQ(a.fields.size(), b.fields.size());
  for (std::size_t i = 0; i < a.fields.size(); ++i) {
    SCOPED_TRACE("field " + std::to_string(i + 1));
    EXPECT_EQ(a.fields[i].name, b.fields[i].name);
    EXPECT_EQ(a.fields[i].type, b.fields[i].type);
    EXPECT_EQ(a.fields[i].size, b.fields[i].size);
  }
  EXPECT_EQ(a.keyFields, b.keyFields);
  ASSERT_EQ(a.indexes.size(), b.indexes.size());
  for (std::size_t i = 0; i < a.indexes.size(); ++i) {
    SCOPED_TRACE("index " + a.indexes[i].name);
    EXPECT_EQ(a.indexes[i].name, b.indexes[i].name);
    EXPECT_EQ(a.indexes[i].primary, b.indexes[i].primary);
    EXPECT_EQ(a.indexes[i].unique, b.indexes[i].unique);
    EXPECT_EQ(a.indexes[i].fields, b.indexes[i].fields);
  }
  ASSERT_EQ(a.checks.size(), b.checks.size());
  for (std::size_t i = 0; i < a.checks.size(); ++i) {
    SCOPED_TRACE("check " + std::to_string(i + 1));
    EXPECT_EQ(a.checks[i].field, b.checks[i].field);
    EXPECT_EQ(a.checks[i].required, b.checks[i].required);
    EXPECT_EQ(a.checks[i].minimum, b.checks[i].minimum);
    EXPECT_EQ(a.checks[i].maximum, b.checks[i].maximum);
    EXPECT_EQ(a.checks[i].defaultValue, b.checks[i].defaultValue);
  }
  ASSERT_EQ(a.references.size(), b.references.size());
  for (std::size_t i = 0; i < a.references.size(); ++i) {
    SCOPED_TRACE("reference " + a.references[i].name);
    EXPECT_EQ(a.references[i].name, b.references[i].name);
    EXPECT_EQ(a.references[i].fields, b.references[i].fields);
    EXPECT_EQ(a.references[i].masterTable, b.references[i].masterTable);
    EXPECT_EQ(a.references[i].masterFields, b.references[i].masterFields);
  }
  ASSERT_EQ(a.auxPasswords.size(), b.auxPasswords.size());
  for (std::size_t i = 0; i < a.auxPasswords.size(); ++i) {
    SCOPED_TRACE("auxiliary password " + a.auxPasswords[i].name);
    EXPECT_EQ(a.auxPasswords[i].name, b.auxPasswords[i].name);
    EXPECT_EQ(a.auxPasswords[i].rights, b.auxPasswords[i].rights);
    EXPECT_EQ(a.auxPasswords[i].hash, b.auxPasswords[i].hash);
  }
  // The scalar settings are compared last, after every list has matched in length.
  EXPECT_EQ(a.blockSize, b.blockSize);
  EXPECT_EQ(a.codePage, b.codePage);
  EXPECT_EQ(a.restructureVersion, b.restructureVersion);
}

}  // namespace format_test
