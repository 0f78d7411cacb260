// tambril: the command-line tool over the Nex engine, for scripts and batch
// work. Exit status: 0 success, 1 the command ran and found a problem, 2 it
// could not run.
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <nlohmann/json.hpp>

#include "cli/command_error.h"
#include "cli/json_text.h"
#include "cli/demo.h"
#include "cli/import_export.h"
#include "cli/rebuild_command.h"
#include "cli/repair_commands.h"
#include "cli/structure_spec.h"
#include "cli/verify_command.h"
#include "nex/errors.h"
#include "nex/listing.h"
#include "nex/password.h"
#include "nex/session.h"
#include "nex/table.h"
#include "tambril/error.h"
#include "tambril/file_io.h"
#include "tambril/identity.h"
#include "tambril/header.h"
#include "tambril/value.h"

namespace {

using namespace tambril;
using namespace tambril::cli;
using nlohmann::json;

// One line of standard input without its line end; false at the end of the
// input. A password is short: a longer line is refused, not read whole
// (standard input may be endless).
bool ReadPasswordLine(std::string& line, const std::string& name) {
  constexpr std::size_t kLimit = 1024;
  // Room for the limit and a carriage return before the line feed.
  auto tooLong = [&] {
    return line.size() > kLimit + 1 || (line.size() == kLimit + 1 && line.back() != '\r');
  };
  auto refuse = [&] {
    throw CommandError(kExitCannotRun, "the password for \"" + name + "\" is longer than " +
                                           std::to_string(kLimit) + " bytes");
  };
  line.clear();
  bool any = false;
  for (int c = std::cin.get(); c != std::char_traits<char>::eof(); c = std::cin.get()) {
    any = true;
    if (c == '\n') break;
    line.push_back(static_cast<char>(c));
    if (line.size() > kLimit + 1) refuse();
  }
  if (tooLong()) refuse();
  return any;
}

// Reads one password: from the terminal without echo (asked twice), or as one
// line of standard input when that is not a terminal. Never from arguments.
std::string ReadPassword(const std::string& name) {
  std::string password;
  if (::isatty(STDIN_FILENO)) {
    termios old{};
    ::tcgetattr(STDIN_FILENO, &old);
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    auto ask = [&](const char* prompt) {
      std::fprintf(stderr, prompt, name.c_str());
      std::fflush(stderr);
      ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
      std::string line;
      try {
        ReadPasswordLine(line, name);
      } catch (...) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &old);
        throw;
      }
      ::tcsetattr(STDIN_FILENO, TCSANOW, &old);
      std::fputc('\n', stderr);
      return line;
    };
    password = ask("Password for %s: ");
    if (ask("Repeat the password for %s: ") != password)
      throw CommandError(kExitCannotRun, "the two passwords for \"" + name + "\" differ");
  } else if (!ReadPasswordLine(password, name)) {
    throw CommandError(kExitCannotRun, "no password for \"" + name + "\" on standard input");
  }
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty()) throw CommandError(kExitCannotRun, "the password for \"" + name + "\" is empty");
  return password;
}

json FiguresJson(const TableFigures& f) {
  return json{{"fields", f.fields},           {"recordSize", f.recordSize},
              {"indexes", f.indexes},         {"validities", f.validities},
              {"references", f.references},   {"restructureVersion", f.restructureVersion},
              {"auxPasswords", f.auxPasswords}, {"codePage", f.codePage},
              {"blockSize", f.blockSize},     {"tableLevel", f.tableLevel}};
}

std::string FieldNames(const TableStructure& s, const std::vector<std::uint16_t>& fields) {
  std::string out;
  for (auto f : fields) out += (out.empty() ? "" : ",") + s.fields[f].name;
  return out;
}

std::string ValueText(const Field& f, const std::vector<std::uint8_t>& v) {
  std::string out;
  FormatValue(f, v.data(), out);
  return out;
}

// A table's header, read under the table's shared lock. One sound header
// copy is enough to describe a damaged table; what is wrong with the file
// besides comes back as problems.
struct Described {
  TableHeader header;
  std::vector<std::string> problems;
};

Described Describe(const std::string& path) {
  try {
    const TableLock lock(path, LockMode::kShared);
    const InputFile file(path);
    std::vector<std::string> problems;
    auto found = FindHeader(file, &problems);
    if (!found) {
      if (file.changed())
        throw CommandError(kExitCannotRun, path + ": part of the file could not be read (another program cut it "
                                                  "short, or the device failed)");
      for (const std::string& p : problems)
        if (p.find(tambril::kNewerLevel) != std::string::npos) throw CommandError(kExitCannotRun, path + ": " + p);
      throw CommandError(kExitCannotRun, path + ": not a readable table (" +
                                             (problems.empty() ? std::string("no header") : problems.front()) + ")");
    }
    Described d{std::move(found->header), std::move(found->problems)};
    const std::uint64_t expected = static_cast<std::uint64_t>(d.header.blockCount) * d.header.structure.blockSize;
    if (file.size() < expected)
      d.problems.push_back("the file is " + std::to_string(file.size()) + " bytes, shorter than its " +
                           std::to_string(d.header.blockCount) + " blocks");
    return d;
  } catch (const tambril::Error& e) {
    throw CommandError(kExitCannotRun, e.what());
  }
}

int Info(const std::string& path, bool asJson) {
  const Described table = Describe(path);
  const TableStructure& s = table.header.structure;
  const TableFigures fig = FiguresOf(s);
  const std::vector<Index> indexes = AllIndexes(s);
  if (asJson) {
    json j;
    j["table"] = path;
    j["figures"] = FiguresJson(fig);
    j["records"] = table.header.recordCount;
    j["nextAutoInc"] = table.header.nextAutoInc;
    j["headerProblems"] = table.problems;
    j["damaged"] = !table.problems.empty();
    for (std::size_t i = 0; i < s.fields.size(); ++i)
      j["fields"].push_back({{"name", s.fields[i].name}, {"type", TypeSpelling(s.fields[i])}, {"key", i < s.keyFields}});
    j["indexes"] = json::array();
    for (const Index& x : indexes)
      j["indexes"].push_back({{"name", x.primary ? "(primary)" : x.name}, {"fields", FieldNames(s, x.fields)},
                              {"unique", x.unique}, {"primary", x.primary}});
    j["checks"] = json::array();
    for (const ValidityCheck& c : s.checks) {
      const Field& f = s.fields[c.field];
      json e{{"field", f.name}, {"required", c.required}};
      if (c.minimum) e["min"] = ValueText(f, *c.minimum);
      if (c.maximum) e["max"] = ValueText(f, *c.maximum);
      if (c.defaultValue) e["default"] = ValueText(f, *c.defaultValue);
      j["checks"].push_back(e);
    }
    j["references"] = json::array();
    for (const Reference& r : s.references)
      j["references"].push_back({{"name", r.name}, {"fields", FieldNames(s, r.fields)}, {"master", r.masterTable},
                                 {"masterFields", r.masterFields}});
    j["auxPasswords"] = json::array();
    for (const AuxPassword& a : s.auxPasswords)
      j["auxPasswords"].push_back({{"name", a.name}, {"rights", RightsText(a.rights)}});
    std::cout << JsonText(j) << "\n";
    return 0;
  }
  std::printf("Table:               %s\n", path.c_str());
  const std::pair<const char*, unsigned> rows[] = {
      {"Fields:", fig.fields},          {"Record Size:", fig.recordSize},
      {"Indexes:", fig.indexes},        {"Validities:", fig.validities},
      {"References:", fig.references},  {"Restructure Version:", fig.restructureVersion},
      {"Aux Passwords:", fig.auxPasswords}, {"Code Page:", fig.codePage},
      {"Block Size:", fig.blockSize},   {"Table Level:", fig.tableLevel}};
  for (const auto& [label, value] : rows) std::printf("%-21s%u\n", label, value);
  std::printf("%-21s%llu\n", "Records:", static_cast<unsigned long long>(table.header.recordCount));
  for (const std::string& p : table.problems) std::printf("Warning:             %s\n", p.c_str());
  if (!table.problems.empty())
    std::printf("Warning:             the table is damaged: verify it, and rebuild it to repair it\n");
  std::printf("\nFields:\n");
  for (std::size_t i = 0; i < s.fields.size(); ++i)
    std::printf("  %-3zu %-31s %-12s%s\n", i + 1, s.fields[i].name.c_str(), TypeSpelling(s.fields[i]).c_str(),
                i < s.keyFields ? " key" : "");
  if (!indexes.empty()) std::printf("\nIndexes:\n");
  for (const Index& x : indexes)
    std::printf("  %-31s (%s)%s\n", x.primary ? "(primary)" : x.name.c_str(), FieldNames(s, x.fields).c_str(),
                x.unique ? " unique" : "");
  if (!s.checks.empty()) std::printf("\nValidity checks:\n");
  for (const ValidityCheck& c : s.checks) {
    const Field& f = s.fields[c.field];
    std::string line;
    if (c.required) line += " required";
    if (c.minimum) line += " min=" + ValueText(f, *c.minimum);
    if (c.maximum) line += " max=" + ValueText(f, *c.maximum);
    if (c.defaultValue) line += " default=" + ValueText(f, *c.defaultValue);
    std::printf("  %-31s%s\n", f.name.c_str(), line.c_str());
  }
  if (!s.references.empty()) std::printf("\nReferences:\n");
  for (const Reference& r : s.references) {
    std::string master;
    for (const auto& m : r.masterFields) master += (master.empty() ? "" : ",") + m;
    std::printf("  %-31s (%s) -> %s (%s)\n", r.name.c_str(), FieldNames(s, r.fields).c_str(), r.masterTable.c_str(),
                master.c_str());
  }
  if (!s.auxPasswords.empty()) std::printf("\nAux passwords:\n");
  for (const AuxPassword& a : s.auxPasswords) std::printf("  %-31s %s\n", a.name.c_str(), RightsText(a.rights).c_str());
  return 0;
}

int List(const std::string& dir, const std::string& alias) {
  std::vector<std::string> names;
  nex::Result r;
  if (!alias.empty()) {
    if ((r = nex::SessionStart()) != nex::kOk) throw CommandError(kExitCannotRun, nex::PlainMessage(r));
    r = nex::ListTables(alias.c_str(), "*.*", true, false, names);
    nex::SessionEnd();
  } else {
    r = nex::ListTablesInDirectory(dir, "*.*", true, names);
  }
  if (r != nex::kOk) throw CommandError(kExitCannotRun, nex::PlainMessage(r));
  for (const std::string& n : names) std::printf("%s\n", n.c_str());
  return 0;
}

int Create(const std::string& path, StructureSpec spec, const std::vector<std::string>& aux) {
  TableStructure s;
  try {
    s = ParseStructure(spec);
    for (const std::string& entry : aux) {
      const std::size_t colon = entry.find(':');
      AuxPassword a;
      a.name = entry.substr(0, colon);
      a.rights = colon == std::string::npos ? static_cast<std::uint16_t>(kRightRead) : ParseRights(entry.substr(colon + 1));
      s.auxPasswords.push_back(std::move(a));
    }
  } catch (const SpecError& e) {
    throw CommandError(kExitCannotRun, e.what());
  }
  try {
    // The structure is checked before any slow hashing or prompting.
    for (auto& a : s.auxPasswords) a.hash = "pending";
    ValidateStructure(s);
  } catch (const Error& e) {
    throw CommandError(kExitCannotRun, e.what());
  }
  try {
    for (auto& a : s.auxPasswords) a.hash = nex::HashPassword(ReadPassword(a.name));
    nex::CreateTable(path, s);
  } catch (const nex::TableError& e) {
    throw CommandError(kExitCannotRun, e.what());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  tambril::IgnoreWriteSignals();
  CLI::App app{"tambril: create, fill, export, describe, verify and rebuild Tambril tables (.db)"};
  app.require_subcommand(1);
  app.set_help_all_flag("--help-all", "Show help for every command");
  app.set_version_flag("--version", std::string("tambril ") + MENDWELL_VERSION, "Print the version and exit");

  std::string table, csv, out, dir, alias;
  bool asJson = false;
  StructureSpec spec;
  std::vector<std::string> aux;

  auto* create = app.add_subcommand("create", "Create an empty table");
  create->add_option("TABLE", table, "Table file to create (.db)")->required();
  create->add_option("FIELD", spec.fields,
                     "NAME:TYPE[:key][:required][:min=V][:max=V][:default=V]; TYPE is alpha(N) short long autoinc "
                     "number money date time timestamp logical bytes(N)")
      ->required();
  create->add_option("--index", spec.indexes, "NAME=FIELD[,FIELD...][:unique]");
  create->add_option("--ref", spec.references, "NAME=FIELD[,FIELD...]:MASTER.db[:MFIELD[,MFIELD...]]");
  create->add_option("--block-size", spec.blockSize, "1024, 2048, 4096, 8192, 16384 or 32768")
      ->check(CLI::IsMember({1024, 2048, 4096, 8192, 16384, 32768}));
  create->add_option("--code-page", spec.codePage, "Code page number of the table's text");
  create->add_option("--aux-password", aux,
                     "NAME[:RIGHTS] an auxiliary password entry; RIGHTS is read,insert,update,delete,restructure or "
                     "all; the password is read from the terminal or standard input");

  auto* import = app.add_subcommand("import", "Append the rows of a CSV file to a table, all or nothing");
  import->add_option("TABLE", table, "Table file")->required();
  import->add_option("FILE", csv, "CSV file with a header row of field names")->required();

  auto* exportCmd = app.add_subcommand("export", "Write a table as CSV in primary-key order");
  exportCmd->add_option("TABLE", table, "Table file")->required();
  exportCmd->add_option("-o,--output", out,
                        "CSV file to write (default: standard output); an existing table file is never replaced");

  auto* info = app.add_subcommand("info", "Show a table's ten figures and its structure");
  info->add_option("TABLE", table, "Table file")->required();
  info->add_flag("--json", asJson, "Print JSON");

  auto* list = app.add_subcommand("list", "List the tables of a directory or of an alias");
  list->add_option("DIR", dir, "Directory");
  list->add_option("--alias", alias, "Alias of the engine configuration");

  std::vector<std::string> tables;
  auto* verify = app.add_subcommand(
      "verify", "Check tables thoroughly; print each one's problems (kept as VERIFY.DB in TABLE.repair/)");
  verify->add_option("TABLE", tables, "Table files")->required();
  verify->add_flag("--json", asJson, "Print JSON");
  std::string mapPath;
  auto* mapOption = verify->add_option(
      "--map", mapPath,
      "Also write a block map of the table (one TABLE only) as an SVG file, after the verify; never over the table, "
      "a table file or anything in a repair folder");

  RebuildOptions rebuildOptions;
  auto* rebuild = app.add_subcommand(
      "rebuild", "Rebuild a table from every record still readable; the table as it was and the records set aside "
                 "are kept in a new run folder in TABLE.repair/");
  rebuild->add_option("TABLE", rebuildOptions.table, "Table file")->required();
  rebuild->add_flag("--json", rebuildOptions.json, "Print JSON");
  rebuild->add_option("--structure", rebuildOptions.structureFrom,
                      "Give the rebuilt table this table's structure: for a table whose header is lost");
  rebuild->add_flag("--restructure", rebuildOptions.restructure,
                    "With --structure on a table whose header is readable: restructure it all the same");
  rebuild->add_option("--memory-budget", rebuildOptions.memoryBudget,
                      "Memory for sorting before scratch files are used, e.g. 64MiB (default 256MiB)")
      ->transform(CLI::AsSizeValue(false));

  std::string run;
  auto* repairs = app.add_subcommand("repairs", "List a table's rebuild and restore runs, newest first");
  repairs->add_option("TABLE", table, "Table file")->required();
  repairs->add_flag("--json", asJson, "Print JSON");

  auto* restore = app.add_subcommand(
      "restore", "Put a run's backup back as the table; the table it replaces is kept as the backup of a new run");
  restore->add_option("TABLE", table, "Table file")->required();
  restore->add_option("RUN", run, "Run folder name, as `repairs` lists it (default: the newest run with a backup)");
  restore->add_flag("--json", asJson, "Print JSON");
  bool dryRun = false;
  restore->add_flag("--dry-run", dryRun,
                    "Change nothing: show the run that would be put back, and for its backup and the table now each "
                    "one's size, record count, verify level and time; refuses what the restore would refuse");

  auto* demo = app.add_subcommand(
      "demo", "Write demo tables and an engine configuration into DIR; refuses a DIR holding any file it would write");
  demo->add_option("DIR", dir, "Directory to write (empty or new)")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e);
    return status == 0 ? 0 : kExitCannotRun;
  }

  const auto runCommand = [&]() -> int {
    try {
      // Root working on a user's table works as that user on every file.
      std::optional<tambril::ActingAs> as;
      if (*create || *import || *info) as.emplace(table);
      if (*create) return Create(table, spec, aux);
      if (*import) {
        const std::uint64_t n = ImportCsv(table, csv);
        std::fprintf(stderr, "%s: %llu rows imported\n", table.c_str(), static_cast<unsigned long long>(n));
        return 0;
      }
      if (*exportCmd) {
        ExportCsv(table, out);
        return 0;
      }
      if (*info) return Info(table, asJson);
      if (*list) {
        if (dir.empty() == alias.empty()) throw CommandError(kExitCannotRun, "list: give either DIR or --alias NAME");
        return List(dir, alias);
      }
      if (*verify) return RunVerify(tables, asJson, mapOption->count() ? std::optional<std::string>(mapPath) : std::nullopt);
      if (*rebuild) return RunRebuild(rebuildOptions);
      if (*repairs) return RunRepairs(table, asJson);
      if (*restore) return RunRestore(table, run, asJson, dryRun);
      if (*demo) {
        for (const std::string& t : WriteDemo(dir)) std::printf("%s\n", t.c_str());
        std::printf("%s/nex.ini\n", dir.c_str());
        return 0;
      }
    } catch (const CommandError& e) {
      std::fprintf(stderr, "tambril: %s\n", e.what());
      return e.exitStatus();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tambril: %s\n", e.what());
      return kExitCannotRun;
    }
    return kExitCannotRun;
  };
  const int status = runCommand();
  // A report that did not reach standard output (a closed pipe, a full disk)
  // is a failure, whatever the command found; a command that could not run
  // has said why already.
  errno = 0;
  if ((std::fflush(stdout) != 0 || std::ferror(stdout)) && status != kExitCannotRun) {
    std::fprintf(stderr, "tambril: <stdout>: write failed%s%s\n", errno ? ": " : "", errno ? std::strerror(errno) : "");
    return kExitCannotRun;
  }
  return status;
}
