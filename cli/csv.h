// RFC 4180 CSV reading and writing for the tambril import and export paths.
//
// Dialect, shared by reader and writer:
//   * cells are separated by ',' and may be enclosed in '"'; inside a quoted
//     cell a quote is written as two quotes, and ',', CR and LF are literal;
//   * the writer ends every record with LF; the reader accepts LF and CRLF;
//   * the last record may lack a line end, and the empty text after the final
//     line end is not a record ("a\n" is one record, "" is none);
//   * an empty line before the end of the input is a record holding one empty
//     cell, so a one-column table whose value is empty survives a round trip;
//   * bytes are passed through untouched: no encoding checks, no BOM removal,
//     no trimming of spaces.
// Anything written by CsvWriter reads back as the same cells, for any bytes.

#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <optional>
#include <ranges>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tambril::cli {

// A malformed input or a failed read or write. what() reads
// "<file>:<line>: cell <n>: <message>", leaving out the parts that do not
// apply (an I/O failure has no line or cell).
class CsvError : public std::runtime_error {
 public:
  CsvError(std::string file, std::uint64_t line, std::size_t cell, std::string message);

  const std::string& file() const noexcept { return file_; }
  // 1-based physical line of the fault; 0 when it is not tied to a line.
  std::uint64_t line() const noexcept { return line_; }
  // 1-based position of the offending cell in its record; 0 when none.
  std::size_t cell() const noexcept { return cell_; }
  // The message without the location prefix.
  const std::string& message() const noexcept { return message_; }

 private:
  std::string file_;
  std::uint64_t line_;
  std::size_t cell_;
  std::string message_;
};

struct CsvReaderOptions {
  // Bytes requested from the stream per read; the buffer grows beyond this
  // only to hold a single record that does not fit.
  std::size_t chunk_bytes = std::size_t{1} << 20;
  // A streamed record longer than this, line end included, is rejected
  // rather than buffered, so a stray quote early in a huge file fails fast
  // instead of swallowing the rest of it. Text given to from_string() is
  // already in memory and is not limited.
  std::size_t max_record_bytes = std::size_t{256} << 20;
  // How long open() waits for a named pipe's first writer before it gives up
  // with an error (a pipe no program writes to would hold the reader forever).
  std::chrono::milliseconds pipe_wait{30000};
};

// Streams records out of CSV text. Cells are views into the reader's own
// buffer and stay valid until the next call to next(): an unquoted cell, and a
// quoted one without doubled quotes, are never copied; doubled quotes are
// collapsed in place inside that buffer.
class CsvReader {
 public:
  // Reads the named file in chunks. Throws CsvError if it cannot be opened.
  static CsvReader open(const std::filesystem::path& path, CsvReaderOptions options = {});
  // Reads from a stream the caller keeps open (stdin, a pipe); `name` is used
  // in error messages.
  CsvReader(std::FILE* in, std::string name, CsvReaderOptions options = {});
  // Parses text already in memory; it is taken over, not copied.
  static CsvReader from_string(std::string name, std::string contents,
                               CsvReaderOptions options = {});

  CsvReader(CsvReader&&) noexcept = default;
  CsvReader& operator=(CsvReader&&) noexcept = default;
  CsvReader(const CsvReader&) = delete;
  CsvReader& operator=(const CsvReader&) = delete;
  ~CsvReader() = default;

  // Replaces `cells` with the next record and returns true, or returns false
  // at the end of the input. A record always has at least one cell. Throws
  // CsvError on malformed input or a read failure; once it has thrown, every
  // later call throws the same error.
  bool next(std::vector<std::string_view>& cells);

  // Whether cell `index` (0-based) of the last record was enclosed in quotes:
  // tells `""` (an empty string) from an empty unquoted cell (a null).
  bool quoted(std::size_t index) const { return quoted_[index] != 0; }

  // A record of more than `n` cells is rejected as soon as the reader sees
  // its (n+1)th cell, so one long line of separators cannot take memory in
  // proportion to its length. Unlimited until called.
  void limit_cells(std::size_t n) { max_cells_ = n; }

  // 1-based physical line on which the last record returned by next() starts.
  std::uint64_t line() const noexcept { return record_line_; }

  const std::string& name() const noexcept { return name_; }

 private:
  struct FileCloser {
    void operator()(std::FILE* f) const noexcept;
  };
  enum class Scan { complete, need_more };

  CsvReader(std::string name, CsvReaderOptions options);
  Scan scan(std::vector<std::string_view>& cells);
  void refill();
  void complete(std::size_t record_end, std::uint64_t lines);
  [[noreturn]] void record_too_long();
  void unescape(std::vector<std::string_view>& cells);
  [[noreturn]] void fail(std::uint64_t line, std::size_t cell, std::string message);

  std::string name_;
  CsvReaderOptions options_;
  std::unique_ptr<std::FILE, FileCloser> owned_;
  std::FILE* in_ = nullptr;
  // Holds [begin_, end_) unread bytes plus one sentinel byte at end_, which
  // lets the unquoted-cell scan run without a bounds check per byte.
  std::string buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  std::uint64_t next_line_ = 1;
  std::uint64_t record_line_ = 0;
  std::size_t max_cells_ = SIZE_MAX;
  std::vector<unsigned char> quoted_;
  std::vector<std::size_t> escaped_;
  std::optional<CsvError> failure_;
};

// Writes CSV through a large internal buffer. A cell is quoted only when it
// contains ',', '"', CR or LF; quotes inside are doubled. Records end in LF.
class CsvWriter {
 public:
  // The caller keeps `out` open; `name` is used in error messages.
  explicit CsvWriter(std::FILE* out, std::string name = "<output>");
  explicit CsvWriter(std::ostream& out, std::string name = "<output>");
  // Flushes, ignoring failures: call flush() first to learn of them.
  ~CsvWriter();
  CsvWriter(const CsvWriter&) = delete;
  CsvWriter& operator=(const CsvWriter&) = delete;

  // Appends a cell to the current record. An empty text gives an empty
  // unquoted cell, which the importer reads as null.
  void cell(std::string_view text);
  // Appends a cell that is always quoted: quoted_cell("") writes `""`, an
  // empty string as opposed to a null.
  void quoted_cell(std::string_view text);
  // Ends the current record. A record with no cells is written as an empty
  // line and so reads back as one empty cell.
  void end_record();

  template <std::ranges::input_range R>
    requires std::convertible_to<std::ranges::range_reference_t<R>, std::string_view>
  void write_record(const R& cells) {
    for (auto&& text : cells) cell(std::string_view(text));
    end_record();
  }
  void write_record(std::initializer_list<std::string_view> cells) {
    for (std::string_view text : cells) cell(text);
    end_record();
  }

  // Hands everything buffered to the destination and flushes it. Throws
  // CsvError if the destination reports a failure.
  void flush();

 private:
  void separate();
  void append_quoted(std::string_view text);
  void drain();

  std::string name_;
  std::FILE* file_ = nullptr;
  std::ostream* stream_ = nullptr;
  std::string buffer_;
  bool record_started_ = false;
};

}  // namespace tambril::cli
