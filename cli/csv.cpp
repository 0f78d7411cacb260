#include "cli/csv.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <utility>


namespace tambril::cli {
namespace {

// Bytes that end an unquoted cell or force a cell to be quoted.
constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> table{};
  table[static_cast<unsigned char>(',')] = true;
  table[static_cast<unsigned char>('"')] = true;
  table[static_cast<unsigned char>('\r')] = true;
  table[static_cast<unsigned char>('\n')] = true;
  return table;
}();

// Written just past the unread data; must be special so an unquoted scan
// stops there, and must be neither '"' nor ',' so that peeking one byte past
// a closing quote at the end of the data is harmless.
constexpr char kSentinel = '\n';

constexpr std::size_t kWriterFlushBytes = std::size_t{1} << 20;

inline bool is_special(char c) { return kSpecial[static_cast<unsigned char>(c)]; }

std::string format_what(const std::string& file, std::uint64_t line, std::size_t cell,
                        const std::string& message) {
  std::string what = file;
  if (line != 0) what += ":" + std::to_string(line);
  what += ": ";
  if (cell != 0) what += "cell " + std::to_string(cell) + ": ";
  what += message;
  return what;
}

std::string with_errno(const char* what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

std::uint64_t count_newlines(const char* from, const char* to) {
  return static_cast<std::uint64_t>(std::count(from, to, '\n'));
}

}  // namespace

CsvError::CsvError(std::string file, std::uint64_t line, std::size_t cell, std::string message)
    : std::runtime_error(format_what(file, line, cell, message)),
      file_(std::move(file)),
      line_(line),
      cell_(cell),
      message_(std::move(message)) {}

// ---------------------------------------------------------------------------
// CsvReader

void CsvReader::FileCloser::operator()(std::FILE* f) const noexcept { std::fclose(f); }

CsvReader::CsvReader(std::string name, CsvReaderOptions options)
    : name_(std::move(name)), options_(options) {
  options_.max_record_bytes = std::max<std::size_t>(options_.max_record_bytes, 1);
  // A buffer no larger than the limit plus one byte fills up, and so gets
  // checked, as soon as a record overruns the limit.
  options_.chunk_bytes =
      std::clamp<std::size_t>(options_.chunk_bytes, 1, options_.max_record_bytes + 1);
}

CsvReader::CsvReader(std::FILE* in, std::string name, CsvReaderOptions options)
    : CsvReader(std::move(name), options) {
  in_ = in;
  buffer_.resize(options_.chunk_bytes + 1);
  buffer_[0] = kSentinel;
}

CsvReader CsvReader::open(const std::filesystem::path& path, CsvReaderOptions options) {
  // Opened without waiting for a writer; a named pipe then waits a bounded
  // time for its first writer's bytes, rather than hold the
  // command forever when no program ever writes to it. Reads wait as usual.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw CsvError(path.string(), 0, 0, with_errno("cannot open", errno));
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
    const auto wait = options.pipe_wait;
    pollfd p{fd, POLLIN, 0};
    int ready;
    do ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(wait.count(), INT32_MAX)));
    while (ready < 0 && errno == EINTR);
    if (ready == 0) {
      ::close(fd);
      throw CsvError(path.string(), 0, 0,
                     "no program wrote to this named pipe within " + std::to_string(static_cast<double>(wait.count()) / 1000.0).substr(0, 4) +
                         " seconds");
    }
  }
  const int flags = ::fcntl(fd, F_GETFL);
  std::FILE* f = flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ? nullptr : ::fdopen(fd, "rb");
  if (f == nullptr) {
    const int why = errno;
    ::close(fd);
    throw CsvError(path.string(), 0, 0, with_errno("cannot open", why));
  }
  CsvReader reader(f, path.string(), options);
  reader.owned_.reset(f);
  return reader;
}

CsvReader CsvReader::from_string(std::string name, std::string contents,
                                 CsvReaderOptions options) {
  CsvReader reader(std::move(name), options);
  reader.end_ = contents.size();
  reader.buffer_ = std::move(contents);
  reader.buffer_.push_back(kSentinel);
  reader.eof_ = true;
  return reader;
}

void CsvReader::fail(std::uint64_t line, std::size_t cell, std::string message) {
  failure_.emplace(name_, line, cell, std::move(message));
  throw *failure_;
}

bool CsvReader::next(std::vector<std::string_view>& cells) {
  if (failure_) throw *failure_;
  for (;;) {
    if (begin_ == end_) {
      if (eof_) {
        cells.clear();
        quoted_.clear();
        return false;
      }
    } else if (scan(cells) == Scan::complete) {
      break;
    }
    refill();
  }
  if (!escaped_.empty()) unescape(cells);
  return true;
}

void CsvReader::refill() {
  const std::size_t pending = end_ - begin_;
  if (begin_ != 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, pending);
    begin_ = 0;
    end_ = pending;
  }
  const std::size_t capacity = buffer_.size() - 1;
  if (end_ == capacity) {
    // One unfinished record fills the whole buffer.
    if (pending > options_.max_record_bytes) record_too_long();
    const std::size_t grown = std::min(capacity * 2, options_.max_record_bytes + 1);
    buffer_.resize(grown + 1);
  }
  const std::size_t want = buffer_.size() - 1 - end_;
  const std::size_t got = std::fread(buffer_.data() + end_, 1, want, in_);
  if (got < want) {
    if (std::ferror(in_)) fail(0, 0, with_errno("read failed", errno));
    eof_ = true;
  }
  end_ += got;
  buffer_[end_] = kSentinel;
}

// Finds the extent of the record at begin_ without modifying the buffer, so
// that a record cut off by the end of the buffer can simply be scanned again
// once more data is in.
CsvReader::Scan CsvReader::scan(std::vector<std::string_view>& cells) {
  cells.clear();
  quoted_.clear();
  escaped_.clear();
  const char* const base = buffer_.data();
  const char* const end = base + end_;
  const char* p = base + begin_;
  std::uint64_t newlines = 0;  // line ends inside quoted cells read so far

  for (;;) {
    if (cells.size() == max_cells_)
      fail(next_line_ + newlines, cells.size() + 1, "more than " + std::to_string(max_cells_) + " cells");
    if (*p != '"') {
      const char* const start = p;
      while (!is_special(*p)) ++p;
      cells.emplace_back(start, static_cast<std::size_t>(p - start));
      quoted_.push_back(0);
      if (*p == ',') {
        ++p;
        continue;
      }
      if (*p == '"') {
        fail(next_line_ + newlines, cells.size(),
             "quote inside an unquoted cell (a cell containing quotes must be enclosed in "
             "quotes, with each quote doubled)");
      }
    } else {
      const std::uint64_t opened_on = next_line_ + newlines;
      const char* const start = p + 1;
      const char* from = start;
      bool doubled = false;
      const char* close;
      for (;;) {
        close = static_cast<const char*>(
            std::memchr(from, '"', static_cast<std::size_t>(end - from)));
        if (close == nullptr) {
          if (!eof_) return Scan::need_more;
          fail(opened_on, cells.size() + 1,
               "quoted cell opened on line " + std::to_string(opened_on) +
                   " is not closed before the end of the file");
        }
        newlines += count_newlines(from, close);
        // A quote as the last byte read may be the first half of a pair; the
        // sentinel makes it look like a closing quote at the end of the data,
        // which asks for more data below.
        if (close[1] != '"') break;
        doubled = true;
        from = close + 2;
      }
      if (doubled) escaped_.push_back(cells.size());
      cells.emplace_back(start, static_cast<std::size_t>(close - start));
      quoted_.push_back(1);
      p = close + 1;
      if (*p == ',') {
        ++p;
        continue;
      }
      if (*p != '\n' && *p != '\r') {
        fail(next_line_ + newlines, cells.size(),
             "unexpected text after the closing quote of a quoted cell");
      }
    }

    // p is at CR, at LF, or at the end of the data.
    if (p == end) {
      if (!eof_) return Scan::need_more;
      complete(end_, newlines);
      return Scan::complete;
    }
    if (*p == '\r') {
      if (p + 1 == end && !eof_) return Scan::need_more;
      if (p + 1 == end || p[1] != '\n') {
        fail(next_line_ + newlines, cells.size(),
             "carriage return not followed by a line feed outside a quoted cell");
      }
      ++p;
    }
    complete(static_cast<std::size_t>(p + 1 - base), newlines + 1);
    return Scan::complete;
  }
}

void CsvReader::complete(std::size_t record_end, std::uint64_t lines) {
  // The buffer may hold one byte more than the limit; that byte must not be
  // part of the record.
  if (in_ != nullptr && record_end - begin_ > options_.max_record_bytes) record_too_long();
  begin_ = record_end;
  record_line_ = next_line_;
  next_line_ += lines;
}

void CsvReader::record_too_long() {
  fail(next_line_, 0,
       "record is longer than " + std::to_string(options_.max_record_bytes) +
           " bytes; is a quoted cell left unclosed?");
}

// Collapses doubled quotes in place; the record has been fully scanned and
// none of its bytes will be looked at again.
void CsvReader::unescape(std::vector<std::string_view>& cells) {
  char* const base = buffer_.data();
  for (const std::size_t index : escaped_) {
    const std::string_view text = cells[index];
    char* const dest = base + (text.data() - base);
    char* out = dest;
    const char* from = text.data();
    const char* const stop = from + text.size();
    while (from < stop) {
      const auto* quote = static_cast<const char*>(
          std::memchr(from, '"', static_cast<std::size_t>(stop - from)));
      const char* const copy_end = quote == nullptr ? stop : quote + 1;
      const auto n = static_cast<std::size_t>(copy_end - from);
      std::memmove(out, from, n);
      out += n;
      from = quote == nullptr ? stop : quote + 2;
    }
    cells[index] = std::string_view(dest, static_cast<std::size_t>(out - dest));
  }
}

// ---------------------------------------------------------------------------
// CsvWriter

CsvWriter::CsvWriter(std::FILE* out, std::string name) : name_(std::move(name)), file_(out) {
  buffer_.reserve(kWriterFlushBytes + 4096);
}

CsvWriter::CsvWriter(std::ostream& out, std::string name)
    : name_(std::move(name)), stream_(&out) {
  buffer_.reserve(kWriterFlushBytes + 4096);
}

CsvWriter::~CsvWriter() {
  try {
    flush();
  } catch (...) {
    // Destructors must not throw; flush() is how callers see the failure.
  }
}

void CsvWriter::separate() {
  if (record_started_) buffer_.push_back(',');
  record_started_ = true;
}

void CsvWriter::cell(std::string_view text) {
  separate();
  if (std::any_of(text.begin(), text.end(), is_special)) {
    append_quoted(text);
  } else {
    buffer_.append(text);
  }
  if (buffer_.size() >= kWriterFlushBytes) drain();
}

void CsvWriter::quoted_cell(std::string_view text) {
  separate();
  append_quoted(text);
  if (buffer_.size() >= kWriterFlushBytes) drain();
}

void CsvWriter::append_quoted(std::string_view text) {
  buffer_.push_back('"');
  for (std::size_t quote; (quote = text.find('"')) != std::string_view::npos;) {
    buffer_.append(text.substr(0, quote + 1));
    buffer_.push_back('"');
    text.remove_prefix(quote + 1);
  }
  buffer_.append(text);
  buffer_.push_back('"');
}

void CsvWriter::end_record() {
  buffer_.push_back('\n');
  record_started_ = false;
  if (buffer_.size() >= kWriterFlushBytes) drain();
}

void CsvWriter::drain() {
  if (buffer_.empty()) return;
  if (file_ != nullptr) {
    const std::size_t written = std::fwrite(buffer_.data(), 1, buffer_.size(), file_);
    if (written != buffer_.size()) {
      const int error = errno;
      buffer_.clear();
      throw CsvError(name_, 0, 0, with_errno("write failed", error));
    }
  } else {
    stream_->write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    if (!*stream_) {
      buffer_.clear();
      throw CsvError(name_, 0, 0, "write failed");
    }
  }
  buffer_.clear();
}

void CsvWriter::flush() {
  drain();
  if (file_ != nullptr) {
    if (std::fflush(file_) != 0) throw CsvError(name_, 0, 0, with_errno("write failed", errno));
  } else {
    stream_->flush();
    if (!*stream_) throw CsvError(name_, 0, 0, "write failed");
  }
}

}  // namespace tambril::cli
