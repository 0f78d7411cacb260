/*
 * Tests a CSV reader and writer against tables of cases. Each reading case goes through
 * for_each_source, which reads the input once from memory and then from a temporary file in
 * several chunk sizes, down to one byte, so every record, cell and quote boundary falls on a
 * buffer edge. read_all turns records into Row values holding the record's starting line and each
 * cell's text and quoted flag, so one equality check covers text, quoting and line numbers. Error
 * cases check the thrown CsvError's file, line, cell and message. Writer cases check minimal
 * quoting, flush failures, and that random byte records read back unchanged.
 */
#include "cli/csv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace tambril::cli {
namespace {

using namespace std::string_literals;

// One cell as the reader reported it; the quoted flag lets a test tell a quoted empty cell from an
// unquoted one, since both have empty text.
struct Cell {
  std::string text;
  bool quoted = false;
  bool operator==(const Cell&) const = default;
  // Prints bytes outside printable ASCII as \xNN so failures involving NUL, CR or 0xff stay
  // readable, e.g. q("a\rb") prints q[a\x0db].
  friend std::ostream& operator<<(std::ostream& os, const Cell& c) {
    os << (c.quoted ? "q" : "u") << '[';
    for (unsigned char ch : c.text) {
      if (ch >= 0x20 && ch < 0x7f) {
        os << ch;
      } else {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", ch);
        os << hex;
      }
    }
    return os << ']';
  }
};

// u and q build expected unquoted and quoted cells, keeping the case tables short.
Cell u(std::string text) { return {std::move(text), false}; }
Cell q(std::string text) { return {std::move(text), true}; }

// line is the line on which the record begins, so a record after a two-line quoted cell carries a
// number that skips one.
struct Row {
  std::uint64_t line;
  std::vector<Cell> cells;
  bool operator==(const Row&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Row& r) {
    os << "line " << r.line << ":";
    for (const Cell& c : r.cells) os << ' ' << c;
    return os;
  }
};

// Drains the reader, reading line() and quoted(i) right after each next() so they describe the
// record just returned.
std::vector<Row> read_all(CsvReader& reader) {
  std::vector<Row> rows;
  std::vector<std::string_view> cells;
  while (reader.next(cells)) {
    Row row{reader.line(), {}};
    for (std::size_t i = 0; i < cells.size(); ++i) {
      // The views are copied into owned strings before the next call, so the collected rows do not
      // depend on what the reader does with its buffer afterwards.
      row.cells.push_back({std::string(cells[i]), reader.quoted(i)});
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Names each parameterized case after its `name` field.
struct CaseName {
  template <class Case>
  std::string operator()(const testing::TestParamInfo<Case>& case_info) const {
    return case_info.param.name;
  }
};

// Lets unique_ptr close a C FILE, so every temporary file is closed when its FilePtr goes out of
// scope.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// An anonymous temporary file holding `contents`, positioned at its start.
FilePtr temp_file_with(const std::string& contents) {
  FilePtr file(std::tmpfile());
  if (!file) throw std::runtime_error("tmpfile failed");
  std::fwrite(contents.data(), 1, contents.size(), file.get());
  // Rewinds after writing so the reader starts at the first byte and not at end of file.
  std::rewind(file.get());
  return file;
}

std::string read_back(std::FILE* file) {
  // C streams need a flush or seek between writing and reading the same FILE; the flush also
  // pushes out any bytes still buffered.
  std::fflush(file);
  std::rewind(file);
  std::string out;
  char block[4096];
  // Reads in blocks until fread returns 0, which covers both end of file and a read error.
  for (std::size_t n; (n = std::fread(block, 1, sizeof block, file)) > 0;) out.append(block, n);
  return out;
}

// Tiny chunks put every possible record, cell and quote-pair boundary at the
// edge of the read buffer at least once.
constexpr std::size_t kChunkSizes[] = {1, 2, 3, 5, 64, std::size_t{1} << 20};

// Runs `body` on readers over `input`: once from memory, then streamed
// through a file with each chunk size.
template <class Body>
void for_each_source(const std::string& input, Body body) {
  {
    SCOPED_TRACE("from memory");
    // The in-memory reader never refills, so it is the baseline that the streamed readers must
    // match.
    CsvReader reader = CsvReader::from_string("input.csv", input);
    body(reader);
  }
  for (const std::size_t chunk : kChunkSizes) {
    SCOPED_TRACE("streamed in chunks of " + std::to_string(chunk));
    // A fresh file for each chunk size, because the previous reader has consumed its file up to
    // the end.
    FilePtr file = temp_file_with(input);
    CsvReader reader(file.get(), "input.csv", CsvReaderOptions{.chunk_bytes = chunk});
    body(reader);
  }
}

// ---------------------------------------------------------------------------
// Reading well-formed input

struct ParseCase {
  const char* name;
  std::string input;
  std::vector<Row> expected;
};

class CsvParse : public testing::TestWithParam<ParseCase> {};

TEST_P(CsvParse, YieldsExpectedRecordsAndLines) {
  const ParseCase& c = GetParam();
  // Every source must yield identical rows, so a chunk edge that splits a CRLF or a doubled quote
  // shows up as a difference.
  for_each_source(c.input, [&](CsvReader& reader) { EXPECT_EQ(read_all(reader), c.expected); });
}

INSTANTIATE_TEST_SUITE_P(
    Reader, CsvParse,
    testing::Values(
        ParseCase{"empty_input", "", {}},
        ParseCase{"simple", "a,b,c\nd,e,f\n", {{1, {u("a"), u("b"), u("c")}}, {2, {u("d"), u("e"), u("f")}}}},
        ParseCase{"last_record_without_line_end", "a,b\nc,d", {{1, {u("a"), u("b")}}, {2, {u("c"), u("d")}}}},
        ParseCase{"crlf", "a,b\r\nc,d\r\n", {{1, {u("a"), u("b")}}, {2, {u("c"), u("d")}}}},
        ParseCase{"mixed_line_ends", "a\r\nb\nc\r\n", {{1, {u("a")}}, {2, {u("b")}}, {3, {u("c")}}}},
        ParseCase{"empty_cells", ",,\n", {{1, {u(""), u(""), u("")}}}},
        ParseCase{"trailing_empty_cell_at_eof", "a,", {{1, {u("a"), u("")}}}},
        ParseCase{"leading_empty_cell_at_eof", ",a", {{1, {u(""), u("a")}}}},
        ParseCase{"lone_line_end_is_one_empty_cell", "\n", {{1, {u("")}}}},
        ParseCase{"lone_crlf_is_one_empty_cell", "\r\n", {{1, {u("")}}}},
        ParseCase{"empty_line_inside", "a\n\nb\n", {{1, {u("a")}}, {2, {u("")}}, {3, {u("b")}}}},
        ParseCase{"empty_line_before_final_line_end", "a\n\n", {{1, {u("a")}}, {2, {u("")}}}},
        ParseCase{"spaces_are_kept", " a , b \n", {{1, {u(" a "), u(" b ")}}}},
        ParseCase{"quoted_separators", "\"a,b\",c\n", {{1, {q("a,b"), u("c")}}}},
        ParseCase{"quoted_empty_differs_from_empty", "\"\",\n", {{1, {q(""), u("")}}}},
        ParseCase{"doubled_quote", "\"a\"\"b\"\n", {{1, {q("a\"b")}}}},
        ParseCase{"only_a_quote", "\"\"\"\"\n", {{1, {q("\"")}}}},
        ParseCase{"only_quotes", "\"\"\"\"\"\"\"\"", {{1, {q("\"\"\"")}}}},
        ParseCase{"several_unescaped_cells", "\"x\"\"\",plain,\"\"\"y\"\n",
                  {{1, {q("x\""), u("plain"), q("\"y")}}}},
        ParseCase{"quoted_at_eof", "a,\"b\"", {{1, {u("a"), q("b")}}}},
        ParseCase{"quoted_then_crlf", "\"a\"\r\n\"b\"\r\n", {{1, {q("a")}}, {2, {q("b")}}}},
        ParseCase{"multiline_cell_moves_line_numbers", "\"a\nb\",c\nd\n",
                  {{1, {q("a\nb"), u("c")}}, {3, {u("d")}}}},
        ParseCase{"crlf_inside_quoted_cell", "\"a\r\nb\"\r\nc\r\n", {{1, {q("a\r\nb")}}, {3, {u("c")}}}},
        ParseCase{"quoted_cell_of_line_ends", "\"\n\n\"\nx\n", {{1, {q("\n\n")}}, {4, {u("x")}}}},
        ParseCase{"two_multiline_cells_in_one_record", "\"1\n2\",\"3\n4\"\nz",
                  {{1, {q("1\n2"), q("3\n4")}}, {4, {u("z")}}}},
        ParseCase{"bare_cr_inside_quotes", "\"a\rb\"\n", {{1, {q("a\rb")}}}},
        ParseCase{"arbitrary_bytes", "a\0b,\xff\xfe\n\"\0\"\n"s, {{1, {u("a\0b"s), u("\xff\xfe")}}, {2, {q("\0"s)}}}},
        ParseCase{"utf8", "名前,ü\n", {{1, {u("名前"), u("ü")}}}}),
    CaseName());

// ---------------------------------------------------------------------------
// Rejecting malformed input

struct ErrorCase {
  const char* name;
  std::string input;
  std::uint64_t line;
  std::size_t cell;
  const char* message_part;
};

class CsvMalformed : public testing::TestWithParam<ErrorCase> {};

TEST_P(CsvMalformed, ThrowsNamingFileLineAndCell) {
  const ErrorCase& c = GetParam();
  // The same error, with the same line and cell, is expected from every source, including one-byte
  // chunks.
  for_each_source(c.input, [&](CsvReader& reader) {
    try {
      read_all(reader);
      ADD_FAILURE() << "no error raised";
    } catch (const CsvError& e) {
      EXPECT_EQ(e.file(), "input.csv");
      EXPECT_EQ(e.line(), c.line);
      EXPECT_EQ(e.cell(), c.cell);
      EXPECT_NE(e.message().find(c.message_part), std::string::npos) << e.what();
    }
  });
}

INSTANTIATE_TEST_SUITE_P(
    Reader, CsvMalformed,
    testing::Values(
        ErrorCase{"quote_in_unquoted_cell", "ab\"c\n", 1, 1, "quote inside an unquoted cell"},
        ErrorCase{"quote_in_later_cell", "a,b\nc,d\"\n", 2, 2, "quote inside an unquoted cell"},
        ErrorCase{"text_after_closing_quote", "\"abc\"x,d\n", 1, 1, "after the closing quote"},
        ErrorCase{"space_after_closing_quote", "a,\"b\" \n", 1, 2, "after the closing quote"},
        ErrorCase{"text_after_multiline_cell", "a,\"b\nc\"d\n", 2, 2, "after the closing quote"},
        ErrorCase{"unclosed_quote", "a\n\"b,c\nd\n", 2, 1, "not closed"},
        ErrorCase{"unclosed_quote_last_cell", "x,\"", 1, 2, "not closed"},
        ErrorCase{"unclosed_after_doubled_quote", "\"a\"\"", 1, 1, "not closed"},
        ErrorCase{"bare_cr", "a\rb\n", 1, 1, "carriage return"},
        ErrorCase{"bare_cr_at_eof", "a,b\r", 1, 2, "carriage return"},
        ErrorCase{"bare_cr_after_quoted", "\"a\"\rb\n", 1, 1, "carriage return"},
        ErrorCase{"error_after_multiline_record", "\"a\nb\"\nc\"d\n", 3, 1, "quote inside an unquoted cell"}),
    CaseName());

TEST(CsvReaderErrors, WhatReadsFileLineCellMessage) {
  CsvReader reader = CsvReader::from_string("people.csv", "id,name\n1,\"Ann\"x\n");
  std::vector<std::string_view> cells;
  ASSERT_TRUE(reader.next(cells));
  try {
    reader.next(cells);
    FAIL() << "no error raised";
  } catch (const CsvError& e) {
    // what() joins file, line, cell number and message as "file:line: cell N: message".
    EXPECT_STREQ(e.what(), "people.csv:2: cell 2: unexpected text after the closing quote of a quoted cell");
  }
}

// After an error the reader does not resume at the next line: a second call throws again with the
// same line rather than returning "b".
TEST(CsvReaderErrors, LaterCallsRepeatTheError) {
  CsvReader reader = CsvReader::from_string("in.csv", "a\"\nb\n");
  std::vector<std::string_view> cells;
  EXPECT_THROW(reader.next(cells), CsvError);
  try {
    reader.next(cells);
    FAIL() << "second call returned normally";
  } catch (const CsvError& e) {
    EXPECT_EQ(e.line(), 1u);
  }
}

TEST(CsvReaderErrors, MissingFileIsNamed) {
  try {
    CsvReader::open("/nonexistent-dir/rows.csv");
    FAIL() << "no error raised";
  } catch (const CsvError& e) {
    EXPECT_EQ(e.file(), "/nonexistent-dir/rows.csv");
    EXPECT_NE(std::string(e.what()).find("cannot open"), std::string::npos) << e.what();
  }
}

TEST(CsvReaderErrors, ReadFailureIsReported) {
  // Opening a directory succeeds on Linux; reading it fails.
  const std::string dir = testing::TempDir();
  // Opening succeeds here; the failure is expected only from the first next().
  CsvReader reader = CsvReader::open(dir);
  std::vector<std::string_view> cells;
  try {
    reader.next(cells);
    FAIL() << "no error raised";
  } catch (const CsvError& e) {
    EXPECT_EQ(e.file(), dir);
    EXPECT_NE(e.message().find("read failed"), std::string::npos) << e.what();
  }
}

// ---------------------------------------------------------------------------
// Record size limit on streamed input

struct LimitCase {
  const char* name;
  std::string input;
  bool accepted;
};

class CsvRecordLimit : public testing::TestWithParam<LimitCase> {};

TEST_P(CsvRecordLimit, AppliesToWholeRecordIncludingLineEnd) {
  const LimitCase& c = GetParam();
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    FilePtr file = temp_file_with(c.input);
    // Chunks of 1 and 7 bytes make the long record span many reads, so the limit has to be counted
    // across refills.
    CsvReader reader(file.get(), "big.csv", {.chunk_bytes = chunk, .max_record_bytes = 16});
    if (c.accepted) {
      EXPECT_NO_THROW(read_all(reader));
    } else {
      try {
        read_all(reader);
        ADD_FAILURE() << "no error raised";
      } catch (const CsvError& e) {
        EXPECT_EQ(e.line(), 2u);
        EXPECT_NE(e.message().find("longer than 16 bytes"), std::string::npos) << e.what();
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Reader, CsvRecordLimit,
    testing::Values(LimitCase{"at_limit_with_lf", "a\n" + std::string(15, 'x') + "\n", true},
                    LimitCase{"at_limit_without_line_end", "a\n" + std::string(16, 'x'), true},
                    LimitCase{"over_limit_by_line_end", "a\n" + std::string(16, 'x') + "\n", false},
                    LimitCase{"over_limit_at_eof", "a\n" + std::string(17, 'x'), false},
                    LimitCase{"unclosed_quote_runs_on", "a\n\"" + std::string(100, 'x') + "\n", false}),
    CaseName());

TEST(CsvReaderFile, OpenReadsNamedFile) {
  const std::filesystem::path path =
      std::filesystem::path(testing::TempDir()) / "tambril_csv_open_test.csv";
  {
    std::ofstream out(path, std::ios::binary);
    out << "id,note\r\n1,\"two\nlines\"\r\n2,\r\n";
  }
  // A 4-byte chunk splits both the CRLFs and the quoted line end across refills.
  CsvReader reader = CsvReader::open(path, {.chunk_bytes = 4});
  EXPECT_EQ(reader.name(), path.string());
  const std::vector<Row> expected = {
      {1, {u("id"), u("note")}}, {2, {u("1"), q("two\nlines")}}, {4, {u("2"), u("")}}};
  EXPECT_EQ(read_all(reader), expected);
  std::filesystem::remove(path);
}

// ---------------------------------------------------------------------------
// Writing

struct WriteCase {
  const char* name;
  std::vector<std::string> cells;
  std::string expected;
};

class CsvWrite : public testing::TestWithParam<WriteCase> {};

// Only a comma, quote, CR or LF makes the writer quote; spaces do not. The writer is destroyed
// before out.str() is read, and its output is expected there without an explicit flush.
TEST_P(CsvWrite, QuotesOnlyWhenNeeded) {
  const WriteCase& c = GetParam();
  std::ostringstream out;
  {
    CsvWriter writer(out);
    writer.write_record(c.cells);
  }
  EXPECT_EQ(out.str(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Writer, CsvWrite,
    testing::Values(WriteCase{"plain", {"a", "b"}, "a,b\n"},
                    WriteCase{"comma", {"a,b", "c"}, "\"a,b\",c\n"},
                    WriteCase{"quotes_doubled", {"say \"hi\""}, "\"say \"\"hi\"\"\"\n"},
                    WriteCase{"only_quote", {"\""}, "\"\"\"\"\n"},
                    WriteCase{"lf", {"x\ny"}, "\"x\ny\"\n"},
                    WriteCase{"cr", {"x\r"}, "\"x\r\"\n"},
                    WriteCase{"spaces_not_quoted", {" padded "}, " padded \n"},
                    WriteCase{"empty_cells", {"", ""}, ",\n"},
                    WriteCase{"single_empty_cell", {""}, "\n"},
                    WriteCase{"no_cells", {}, "\n"},
                    WriteCase{"binary", {"\0\xff"s}, "\0\xff\n"s}),
    CaseName());

TEST(CsvWriter, QuotedCellMarksEmptyStringApartFromNull) {
  std::ostringstream out;
  {
    CsvWriter writer(out);
    // quoted_cell quotes even when nothing needs it, so "" comes out as "\"\"" and reads back as
    // q("") rather than u("").
    writer.quoted_cell("");
    writer.cell("");
    writer.quoted_cell("plain");
    writer.end_record();
  }
  EXPECT_EQ(out.str(), "\"\",,\"plain\"\n");
  CsvReader reader = CsvReader::from_string("out.csv", out.str());
  EXPECT_EQ(read_all(reader), (std::vector<Row>{{1, {q(""), u(""), q("plain")}}}));
}

TEST(CsvWriter, FullDeviceFailsOnFlush) {
  // On Linux every write to /dev/full fails with no space left; write_record is expected to return
  // normally and the error to surface at flush().
  FilePtr full(std::fopen("/dev/full", "w"));
  if (!full) GTEST_SKIP() << "/dev/full is not available";
  CsvWriter writer(full.get(), "export.csv");
  writer.write_record({"a", "b"});
  try {
    writer.flush();
    FAIL() << "no error raised";
  } catch (const CsvError& e) {
    EXPECT_EQ(e.file(), "export.csv");
    EXPECT_NE(e.message().find("write failed"), std::string::npos) << e.what();
  }
}

TEST(CsvWriter, FailedStreamFailsOnFlush) {
  // The stream never opens because the directory does not exist, so the writer writes into a
  // failed stream and flush() must throw.
  std::ofstream out("/nonexistent-dir/export.csv");
  CsvWriter writer(out, "export.csv");
  writer.write_record({"a"});
  EXPECT_THROW(writer.flush(), CsvError);
}

TEST(CsvWriter, OutputLargerThanBufferArrivesWhole) {
  FilePtr file(std::tmpfile());
  ASSERT_TRUE(file);
  constexpr int kRecords = 100'000;  // about 3 MB: several buffer drains
  {
    CsvWriter writer(file.get());
    for (int i = 0; i < kRecords; ++i) {
      const std::string n = std::to_string(i);
      // The second cell holds a comma, so every record includes a quoted cell and the parse is not
      // trivial.
      writer.write_record({n, "cell, with comma " + n, "tail"});
    }
  }
  std::rewind(file.get());
  CsvReader reader(file.get(), "big.csv", {.chunk_bytes = 4096});
  std::vector<std::string_view> cells;
  int count = 0;
  while (reader.next(cells)) {
    ASSERT_EQ(cells.size(), 3u);
    const std::string n = std::to_string(count);
    ASSERT_EQ(cells[0], n);
    ASSERT_EQ(cells[1], "cell, with comma " + n);
    ASSERT_EQ(cells[2], "tail");
    // Each record is one line, so the record with index i starts on line i + 1.
    ASSERT_EQ(reader.line(), static_cast<std::uint64_t>(count) + 1);
    ++count;
  }
  EXPECT_EQ(count, kRecords);
}

// ---------------------------------------------------------------------------
// Round trip

// Records of at least one cell built mostly from the bytes that matter to the
// format, plus arbitrary others.
std::vector<std::vector<std::string>> random_records(std::uint32_t seed, int count) {
  std::mt19937 rng(seed);
  // The s suffix keeps the trailing NUL; built from a plain char pointer, the string would end at
  // that NUL.
  const std::string interesting = ",\"\r\n a\0"s;
  std::vector<std::vector<std::string>> records(count);
  for (auto& record : records) {
    const int cells = std::uniform_int_distribution<int>(1, 6)(rng);
    for (int i = 0; i < cells; ++i) {
      std::string text(std::uniform_int_distribution<std::size_t>(0, 12)(rng), '\0');
      for (char& ch : text) {
        const unsigned pick = std::uniform_int_distribution<unsigned>(0, 255)(rng);
        // A pick below 160 takes one of the seven format bytes (pick 9 gives 9 % 7 = 2, the CR);
        // higher picks use the byte itself, 0xa0 to 0xff. Lengths of 0 to 12 also produce empty
        // cells.
        ch = pick < 160 ? interesting[pick % interesting.size()] : static_cast<char>(pick);
      }
      record.push_back(std::move(text));
    }
  }
  return records;
}

// Matches the writer's quoting rule shown in the CsvWrite cases, so after a round trip quoted(i)
// must equal it for each cell.
bool needs_quotes(const std::string& text) {
  return text.find_first_of(",\"\r\n") != std::string::npos;
}

TEST(CsvRoundTrip, AnyBytesReadBackUnchanged) {
  // A fixed seed makes each run use the same records, so a failure can be repeated.
  const auto records = random_records(20240611, 3000);
  FilePtr file(std::tmpfile());
  ASSERT_TRUE(file);
  {
    CsvWriter writer(file.get());
    for (const auto& record : records) writer.write_record(record);
    // Flushed inside the block so read_back sees every byte before the writer is destroyed.
    writer.flush();
  }
  const std::string written = read_back(file.get());
  for_each_source(written, [&](CsvReader& reader) {
    std::vector<std::string_view> cells;
    for (std::size_t r = 0; r < records.size(); ++r) {
      ASSERT_TRUE(reader.next(cells)) << "record " << r;
      ASSERT_EQ(cells.size(), records[r].size()) << "record " << r;
      for (std::size_t i = 0; i < cells.size(); ++i) {
        ASSERT_EQ(std::string(cells[i]), records[r][i]) << "record " << r << " cell " << i;
        ASSERT_EQ(reader.quoted(i), needs_quotes(records[r][i])) << "record " << r << " cell " << i;
      }
    }
    // After the last expected record the reader must report the end, with no extra empty record
    // produced by the final line end.
    EXPECT_FALSE(reader.next(cells));
  });
}

TEST(CsvRoundTrip, StreamAndFileWritersAgree) {
  const auto records = random_records(7, 500);
  std::ostringstream stream_out;
  FilePtr file(std::tmpfile());
  ASSERT_TRUE(file);
  {
    CsvWriter to_stream(stream_out);
    CsvWriter to_file(file.get());
    for (const auto& record : records) {
      to_stream.write_record(record);
      to_file.write_record(record);
    }
  }
  // The block ends first, so both writers are destroyed and their output is complete before the
  // bytes are compared.
  EXPECT_EQ(stream_out.str(), read_back(file.get()));
}

}  // namespace
}  // namespace tambril::cli
