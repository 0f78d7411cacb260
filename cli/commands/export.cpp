#include "cli/import_export.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <ostream>
#include <streambuf>

#include "cli/command_error.h"
#include "cli/csv.h"
#include "nex/table.h"
#include "tambril/block.h"
#include "tambril/error.h"
#include "tambril/file_io.h"
#include "tambril/identity.h"
#include "tambril/value.h"
#include "tambril/text.h"

namespace tambril::cli {
namespace {

int StatusFor(nex::Result code) {
  switch (code) {
    case nex::kDuplicateKey:
    case nex::kValidityCheckFailed:
    case nex::kInvalidParameter:
    case nex::kTableCorrupt:
      return kExitProblem;
    default:
      return kExitCannotRun;
  }
}

nex::Table OpenTable(const std::string& path) {
  try {
    return nex::Table(path);
  } catch (const nex::TableError& e) {
    throw CommandError(kExitCannotRun, e.what());
  }
}

std::uint64_t FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

bool EndsWithDb(const std::string& path) {
  return path.size() >= 3 && tambril::AsciiLower(std::string_view(path).substr(path.size() - 3)) == ".db";
}

// Every block of a table file, the first included, starts with the block magic.
bool StartsLikeATable(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  std::uint8_t magic[sizeof kBlockMagic];
  return f && std::fread(magic, 1, sizeof magic, f.get()) == sizeof magic &&
         std::memcmp(magic, kBlockMagic, sizeof magic) == 0;
}

// An export replaces only an ordinary file: never the table it reads (by
// whatever path or link), a table file or anything that is not a regular file.
void RefuseToReplace(const std::string& tablePath, const std::string& outPath) {
  struct stat out;
  if (::stat(outPath.c_str(), &out) != 0) return;  // nothing there to lose
  struct stat table;
  if (::stat(tablePath.c_str(), &table) == 0 && out.st_dev == table.st_dev && out.st_ino == table.st_ino)
    throw CommandError(kExitCannotRun, outPath + ": is the table being exported; nothing was written");
  if (!S_ISREG(out.st_mode))
    throw CommandError(kExitCannotRun, outPath + ": is not a regular file; nothing was written");
  if (EndsWithDb(outPath) || StartsLikeATable(outPath))
    throw CommandError(kExitCannotRun,
                       outPath + ": is a table file; export writes CSV and replaces no table; nothing was written");
}

// The file an export writes, checked first: the target of a symlink at
// `outPath` (the link stays a link), never a name inside a repair folder or a
// table's name (.db), and never a file RefuseToReplace protects.
std::string ExportTarget(const std::string& tablePath, const std::string& outPath) {
  struct stat st;
  if (::lstat(outPath.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::stat(outPath.c_str(), &st) != 0)
    throw CommandError(kExitCannotRun, outPath + ": is a symlink to a file that does not exist; nothing was written");
  const std::string target = tambril::ResolvedTable(outPath);
  if (tambril::UnderRepairFolder(target))
    throw CommandError(kExitCannotRun, outPath + ": lies inside a repair folder, which holds only what the repair "
                                                 "runs wrote; nothing was written");
  RefuseToReplace(tablePath, target);
  if (EndsWithDb(outPath) || EndsWithDb(target))
    throw CommandError(kExitCannotRun, outPath + ": is a table file's name (.db); export writes CSV; nothing was "
                                                 "written");
  // Every name on the way, links included, is looked at as it will be
  // followed: no repair folder by any route, and no link that someone else
  // could have put there.
  try {
    (void)tambril::ResolveOutput(outPath);
  } catch (const tambril::Error& e) {
    throw CommandError(kExitCannotRun, std::string(e.what()) + "; nothing was written");
  }
  return target;
}

}  // namespace

std::uint64_t ImportCsv(const std::string& tablePath, const std::string& csvPath, ProgressBar::Display display) {
  // The structure is read under the table's shared lock, which is let go
  // before the append takes the exclusive one; the append checks every
  // record against the table as it then is.
  TableStructure s;
  RecordLayout layout;
  {
    const nex::Table table = OpenTable(tablePath);
    s = table.structure();
    layout = table.layout();
  }
  std::optional<CsvReader> reader;
  try {
    CsvReaderOptions options;
    options.pipe_wait = tambril::LockWait();  // another program's, as for a table's lock
    reader.emplace(CsvReader::open(csvPath, options));
  } catch (const CsvError& e) {
    throw CommandError(kExitCannotRun, e.what());
  }
  RecordSet records(layout.recordSize);
  std::vector<std::uint64_t> lines;
  std::vector<int> columnField;
  ProgressBar progress("import", FileSize(csvPath), stderr, display);
  std::uint64_t consumed = 0;
  try {
    std::vector<std::string_view> cells;
    // Each header cell names a distinct field, and each row has a cell per
    // header cell: a record with more is refused as soon as it shows.
    reader->limit_cells(s.fields.size());
    if (!reader->next(cells)) throw CommandError(kExitProblem, csvPath + ": the file is empty; expected a header row of field names");
    // A byte-order mark some programs put before the first name is not part of it.
    if (!cells.empty() && cells[0].starts_with("\xEF\xBB\xBF")) cells[0].remove_prefix(3);
    for (std::size_t c = 0; c < cells.size(); ++c) {
      const std::string name(cells[c]);
      int found = -1;
      for (std::size_t f = 0; f < s.fields.size(); ++f)
        if (tambril::AsciiLower(s.fields[f].name) == tambril::AsciiLower(name)) found = static_cast<int>(f);
      if (found < 0)
        throw CommandError(kExitProblem, csvPath + ":1: column " + std::to_string(c + 1) + " \"" + name +
                                             "\" names no field of " + tablePath);
      if (std::find(columnField.begin(), columnField.end(), found) != columnField.end())
        throw CommandError(kExitProblem, csvPath + ":1: field \"" + name + "\" is named twice");
      columnField.push_back(found);
    }
    reader->limit_cells(columnField.size());
    // Room for every row at once: growing a large buffer step by step costs
    // more than the pages a generous estimate leaves untouched. The estimate
    // is address space, not memory; where the process may not have that
    // much, the rows grow as they come.
    const std::uint64_t bytesPerRow = std::max<std::uint64_t>(2 * columnField.size(), 8);
    try {
      records.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(FileSize(csvPath) / bytesPerRow, 1u << 26)));
    } catch (const std::bad_alloc&) {
    }
    while (reader->next(cells)) {
      const std::uint64_t line = reader->line();
      if (cells.size() != columnField.size())
        throw CommandError(kExitProblem, csvPath + ":" + std::to_string(line) + ": " + std::to_string(cells.size()) +
                                             " cells, expected " + std::to_string(columnField.size()));
      std::uint8_t* r = records.appendZeroed();
      for (std::size_t c = 0; c < cells.size(); ++c) {
        consumed += cells[c].size() + 1;
        if (cells[c].empty()) continue;
        const auto f = static_cast<std::size_t>(columnField[c]);
        if (auto why = ParseValue(s.fields[f], cells[c], r + layout.offsets[f]))
          throw CommandError(kExitProblem, csvPath + ":" + std::to_string(line) + ": field \"" + s.fields[f].name +
                                               "\": " + *why);
        SetFieldPresent(r, f, true);
      }
      lines.push_back(line);
      progress.update(consumed);
    }
  } catch (const CsvError& e) {
    // A fault tied to no line is the file failing to read, not a bad row.
    throw CommandError(e.line() == 0 ? kExitCannotRun : kExitProblem, e.what());
  } catch (const std::bad_alloc&) {
    throw CommandError(kExitCannotRun, csvPath + ":" + std::to_string(reader->line()) +
                                           ": not enough memory to hold the rows read so far (" +
                                           std::to_string(lines.size()) + " rows of " +
                                           std::to_string(layout.recordSize) + " bytes); nothing was imported");
  }
  try {
    std::uint64_t n = nex::AppendRecords(
        tablePath, std::move(records), [&](std::size_t i) { return csvPath + ":" + std::to_string(lines[i]); },
        &s.fields);
    progress.finish();
    return n;
  } catch (const nex::TableError& e) {
    throw CommandError(StatusFor(e.code()), e.what());
  }
}

namespace {

// CSV text written into a new file that becomes the output on commit. A
// failed write throws the file layer's error through the stream (badbit is
// an exception), so it is reported with its cause.
class NewFileBuffer : public std::streambuf {
 public:
  explicit NewFileBuffer(tambril::NewFile& file) : file_(file) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const auto byte = static_cast<std::uint8_t>(traits_type::to_char_type(c));
    file_.write(&byte, 1);
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    file_.write(reinterpret_cast<const std::uint8_t*>(s), static_cast<std::size_t>(n));
    return n;
  }

 private:
  tambril::NewFile& file_;
};

}  // namespace

std::uint64_t ExportCsv(const std::string& tablePath, const std::string& outPath, ProgressBar::Display display) {
  // Root exporting a user's table reads it, and writes the file, as that user.
  std::optional<tambril::ActingAs> as;
  try {
    as.emplace(tablePath);
  } catch (const tambril::Error& e) {
    throw CommandError(kExitCannotRun, e.what());
  }
  const std::string target = outPath.empty() ? outPath : ExportTarget(tablePath, outPath);
  nex::Table table = OpenTable(tablePath);
  const TableStructure& s = table.structure();
  const RecordLayout& layout = table.layout();
  // A file is written whole beside its name and renamed over it at the end,
  // as the table files are: a failed or killed export leaves any earlier
  // output as it was, and the next export removes the killed one's leftovers.
  std::optional<tambril::OutputPlace> place;
  std::unique_ptr<tambril::NewFile> file;
  std::unique_ptr<NewFileBuffer> buffer;
  std::unique_ptr<std::ostream> stream;
  if (!outPath.empty()) {
    try {
      // Made in the folder the checks reached, relative to its descriptor.
      place.emplace(tambril::ResolveOutput(target));
      place->directory->removeLeftovers({place->name});
      file = std::make_unique<tambril::NewFile>(place->path, *place->directory);
    } catch (const tambril::Error& e) {
      throw CommandError(kExitCannotRun, e.what());
    }
    buffer = std::make_unique<NewFileBuffer>(*file);
    stream = std::make_unique<std::ostream>(buffer.get());
    stream->exceptions(std::ios::badbit);
  }
  std::uint64_t rows = 0;
  ProgressBar progress("export", table.recordCount(), stderr, display);
  try {
    std::optional<CsvWriter> writer;
    if (stream) writer.emplace(*stream, outPath);
    else writer.emplace(stdout, "<stdout>");
    for (const Field& f : s.fields) writer->cell(f.name);
    writer->end_record();
    std::string text;
    table.scan([&](const std::uint8_t* r) {
      for (std::size_t f = 0; f < s.fields.size(); ++f) {
        text.clear();
        if (FieldPresent(r, f)) FormatValue(s.fields[f], r + layout.offsets[f], text);
        writer->cell(text);
      }
      writer->end_record();
      progress.update(++rows);
      return true;
    });
    writer->flush();
    writer.reset();
    if (file) file->commit();
  } catch (const CsvError& e) {
    throw CommandError(kExitCannotRun, e.what());
  } catch (const nex::TableError& e) {
    throw CommandError(StatusFor(e.code()), e.what());
  } catch (const tambril::Error& e) {
    throw CommandError(kExitCannotRun, e.what());
  }
  if (!file && std::fflush(stdout) != 0)
    throw CommandError(kExitCannotRun, "<stdout>: write failed: " + std::string(std::strerror(errno)));
  progress.finish();
  return rows;
}

}  // namespace tambril::cli
