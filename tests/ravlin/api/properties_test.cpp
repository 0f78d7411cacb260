/*
 * Checks RvFillCURProps, which fills a fixed-size property record for a table file given by path.
 * FillCurProps builds tables from a structure spec in the library session's directory and can
 * corrupt them one byte at a time. The tests compare the record's 16-bit fields with the counts
 * the spec implies and the figures the table reports. They also check that a table with a damaged
 * first header copy is still described, and which result code each kind of unreadable file gives.
 * Record offsets come from ravlin::cur_props.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cli/structure_spec.h"
#include "nex/table.h"
#include "ravlin/cur_props.h"
#include "ravlin/ravlin.h"
#include "tambril/block.h"
#include "tambril/coding.h"
#include "tambril/header.h"
#include "tests/support/library_session.h"

namespace {

namespace cp = ravlin::cur_props;
using tambril::GetU16;

class FillCurProps : public mendwell::testing::LibrarySession {
 protected:
  FillCurProps() : LibrarySession("mendwell-props-") {}

  // Creates the table at a path inside the session directory and returns that path for the calls
  // under test.
  std::string Make(const std::string& name, tambril::cli::StructureSpec spec) {
    const std::string p = path(name);
    nex::CreateTable(p, tambril::cli::ParseStructure(spec));
    return p;
  }

  // Flips one byte of a file in place.
  static void Flip(const std::string& path, std::size_t offset) {
    // Opened for both reading and writing, so the file keeps its length and contents apart from
    // the one byte.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(offset));
    char c;
    f.get(c);
    f.seekp(static_cast<std::streamoff>(offset));
    // XOR with a nonzero mask always changes the byte.
    f.put(static_cast<char>(c ^ 0x5A));
  }
};

TEST_F(FillCurProps, FiguresMatchTheTable) {
  tambril::cli::StructureSpec spec;
  // Each spec entry shows up in a field checked below: four fields with one key field, one
  // reference, block size 16384 and code page 1252.
  spec.fields = {"Id:long:key", "Name:alpha(30):required", "Qty:short:min=0:max=9", "When:date"};
  spec.indexes = {"ByName=Name", "ByWhen=When:unique"};
  spec.references = {"ToIds=Id:ids.db"};
  spec.blockSize = 16384;
  spec.codePage = 1252;
  const std::string path = Make("t.db", spec);
  std::uint8_t props[cp::kSize];
  // Prefilled with 0xEE so the zero check at the end proves the call writes bytes it does not
  // define.
  std::memset(props, 0xEE, sizeof props);
  ASSERT_EQ(RvFillCURProps(session_, path.c_str(), props), 0);
  const nex::Table table(path);
  const tambril::TableFigures f = table.figures();
  // The record size is taken from the table's own figures rather than fixed here, so a change in
  // field sizing does not break the test.
  const std::pair<std::size_t, unsigned> expected[] = {
      {cp::kFields, 4},        {cp::kRecordSize, f.recordSize}, {cp::kIndexes, 3},
      {cp::kValidities, 2},    {cp::kReferences, 1},            {cp::kRestructureVersion, 1},
      {cp::kAuxPasswords, 0},  {cp::kCodePage, 1252},           {cp::kBlockSize, 16384},
      {cp::kTableLevel, tambril::kTableLevel},    {cp::kKeyFields, 1},             {cp::kHeaderCopy, 0}};
  for (auto [offset, value] : expected) EXPECT_EQ(GetU16(props + offset), value) << "offset " << offset;
  // The record begins with the table path as a NUL-terminated string.
  EXPECT_STREQ(reinterpret_cast<const char*>(props), path.c_str());
  EXPECT_STREQ(reinterpret_cast<const char*>(props + cp::kDriverType), "TAMBRIL");
  // Bytes the record does not define are zero, not left as they were.
  for (std::size_t i : {293u, 333u, 353u, 386u, 389u, 426u}) EXPECT_EQ(props[i], 0) << i;
}

TEST_F(FillCurProps, DamagedFirstHeaderCopyIsReadFromTheSecond) {
  tambril::cli::StructureSpec spec;
  spec.fields = {"Id:long:key", "Name:alpha(30)"};
  spec.blockSize = 2048;
  const std::string path = Make("t.db", spec);
  Flip(path, 100);  // inside block 0, the first header copy
  std::uint8_t props[cp::kSize];
  ASSERT_EQ(RvFillCURProps(session_, path.c_str(), props), 0);
  // The header-copy field reads 1 when the second copy was used; the undamaged table in
  // FiguresMatchTheTable gives 0.
  EXPECT_EQ(GetU16(props + cp::kHeaderCopy), 1);
  EXPECT_EQ(GetU16(props + cp::kBlockSize), 2048);
  EXPECT_EQ(GetU16(props + cp::kFields), 2);
}

TEST_F(FillCurProps, WhatIsNoReadableTableIsRefused) {
  tambril::cli::StructureSpec spec;
  spec.fields = {"Id:long:key"};
  const std::string both = Make("both.db", spec);
  Flip(both, 100);
  // With both flips in place, the file is expected to be refused as not a table.
  Flip(both, 4096 + 100);
  std::ofstream((dir_ / "text.db").string()) << "just some text";
  std::filesystem::create_directories(dir_ / "dir.db");
  std::ofstream((dir_ / "empty.db").string());
  // Damaged, text and empty files give kNotATable. A directory gives kIoError, and a missing or
  // empty path gives kNotFound.
  const std::pair<std::string, nex::Result> cases[] = {
      {both, nex::kNotATable},
      {(dir_ / "text.db").string(), nex::kNotATable},
      {(dir_ / "empty.db").string(), nex::kNotATable},
      {(dir_ / "dir.db").string(), nex::kIoError},
      {(dir_ / "missing.db").string(), nex::kNotFound},
      {"", nex::kNotFound},
  };
  for (const auto& [path, code] : cases) {
    // Zeroed for each case so one case's output cannot show up in the next.
    std::uint8_t props[cp::kSize] = {};
    EXPECT_EQ(RvFillCURProps(session_, path.c_str(), props), code) << path;
    // Every failure message must contain the path it was given.
    EXPECT_NE(nex::ErrorMessage(code).find(path), std::string::npos) << nex::ErrorMessage(code);
  }
}

}  // namespace
