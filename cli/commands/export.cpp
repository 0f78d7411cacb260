// `tambril export TABLE [-o FILE]`: a table as CSV in primary-key order
// (import_export.h).
#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <streambuf>

#include "cli/command_error.h"
#include "cli/commands/commands.h"
#include "cli/csv.h"
#include "cli/import_export.h"
#include "cli/open_table.h"
#include "cli/output_guard.h"
#include "tambril/error.h"
#include "tambril/file_io.h"
#include "tambril/identity.h"
#include "tambril/value.h"

namespace tambril::cli {
namespace {

constexpr OutputWords kExportWords = {
    .outcome = "nothing was written",
    .repairFolder = "lies inside a repair folder, which holds only what the repair runs wrote",
    .ownRepairFolder = nullptr,
    .isTheTable = "is the table being exported",
    .tableName = "is a table file's name (.db); export writes CSV",
    .tableFile = "is a table file; export writes CSV and replaces no table",
};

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
  // Made in the folder the checks reached, relative to its descriptor.
  std::optional<tambril::OutputPlace> place;
  if (!outPath.empty()) place.emplace(GuardOutput(outPath, tablePath, kExportWords));
  nex::Table table = OpenTable(tablePath);
  const TableStructure& s = table.structure();
  const RecordLayout& layout = table.layout();
  // A file is written whole beside its name and renamed over it at the end,
  // as the table files are: a failed or killed export leaves any earlier
  // output as it was, and the next export removes the killed one's leftovers.
  std::unique_ptr<tambril::NewFile> file;
  std::unique_ptr<NewFileBuffer> buffer;
  std::unique_ptr<std::ostream> stream;
  if (place) {
    try {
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
    throw CommandError(ExitStatusOf(e.code()), e.what());
  } catch (const tambril::Error& e) {
    throw CommandError(kExitCannotRun, e.what());
  }
  if (!file && std::fflush(stdout) != 0)
    throw CommandError(kExitCannotRun, "<stdout>: write failed: " + std::string(std::strerror(errno)));
  progress.finish();
  return rows;
}

CommandRun RegisterExport(CLI::App& command) {
  struct Options {
    std::string table, output;
  };
  auto options = std::make_shared<Options>();
  command.description("Write a table as CSV in primary-key order");
  command.add_option("TABLE", options->table, "Table file")->required();
  command.add_option("-o,--output", options->output,
                     "CSV file to write (default: standard output); an existing table file is never replaced");
  return [options] {
    ExportCsv(options->table, options->output);
    return kExitOk;
  };
}

}  // namespace tambril::cli
