// `tambril info TABLE`: a table's ten figures and its structure, read from
// its header; a damaged table is described as far as one sound header copy
// allows, and said to be damaged.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

#include "cli/command_error.h"
#include "cli/commands/commands.h"
#include "cli/json_text.h"
#include "cli/structure_spec.h"
#include "tambril/error.h"
#include "tambril/file_io.h"
#include "tambril/header.h"
#include "tambril/identity.h"
#include "tambril/value.h"

namespace tambril::cli {
namespace {

using nlohmann::json;

// Builds the ten figures as one JSON object whose keys follow the same order as the text rows that
// Info prints.
json FiguresJson(const TableFigures& f) {
  return json{{"fields", f.fields},           {"recordSize", f.recordSize},
              {"indexes", f.indexes},         {"validities", f.validities},
              {"references", f.references},   {"restructureVersion", f.restructureVersion},
              {"auxPasswords", f.auxPasswords}, {"codePage", f.codePage},
              {"blockSize", f.blockSize},     {"tableLevel", f.tableLevel}};
}

// Joins the names of the given field positions with commas and no spaces, so fields {0, 2} over
// id, name, city give "id,city". Each entry must be a position in s.fields, because it is used as
// an index without a check.
std::string FieldNames(const TableStructure& s, const std::vector<std::uint16_t>& fields) {
  std::string out;
  for (auto f : fields) out += (out.empty() ? "" : ",") + s.fields[f].name;
  return out;
}

// Formats a stored value (a minimum, maximum or default) as the field's text by passing
// FormatValue the start of its bytes.
std::string ValueText(const Field& f, const std::vector<std::uint8_t>& v) {
  std::string out;
  FormatValue(f, v.data(), out);
  return out;
}

// A table's header, read under the table's shared lock. One sound header
// copy is enough to describe a damaged table; what is wrong with the file
// besides comes back as problems.
struct Described {
  // The header copy that FindHeader judged sound; Info takes the structure, record count and next
  // auto-increment from it.
  TableHeader header;
  // Findings about the rest of the file; when this is not empty, Info reports the table as
  // damaged.
  std::vector<std::string> problems;
};

// The shared lock and the input file live only inside this call, so the returned header is a copy
// and is read again on the next call. Every failure here is turned into a kExitCannotRun
// CommandError.
Described Describe(const std::string& path) {
  try {
    const TableLock lock(path, LockMode::kShared);
    const InputFile file(path);
    std::vector<std::string> problems;
    auto found = FindHeader(file, &problems);
    if (!found) {
      // With no sound header, a file that changed while it was read is reported as a read failure
      // rather than as a file that is not a table.
      if (file.changed())
        throw CommandError(kExitCannotRun, path + ": part of the file could not be read (another program cut it "
                                                  "short, or the device failed)");
      // A problem that mentions a newer level is reported ahead of the first problem, so such a
      // table is named for that reason and not as unreadable.
      for (const std::string& p : problems)
        if (p.find(tambril::kNewerLevel) != std::string::npos) throw CommandError(kExitCannotRun, path + ": " + p);
      throw CommandError(kExitCannotRun, path + ": not a readable table (" +
                                             (problems.empty() ? std::string("no header") : problems.front()) + ")");
    }
    // The problems found with the header start the list; the size check below adds to it.
    Described d{std::move(found->header), std::move(found->problems)};
    // The expected length is blockCount × blockSize, computed in 64 bits, so 100000 blocks of 4096
    // bytes give 409,600,000. A shorter file is recorded as a problem and not thrown, so the
    // header can still be shown.
    const std::uint64_t expected = static_cast<std::uint64_t>(d.header.blockCount) * d.header.structure.blockSize;
    if (file.size() < expected)
      d.problems.push_back("the file is " + std::to_string(file.size()) + " bytes, shorter than its " +
                           std::to_string(d.header.blockCount) + " blocks");
    return d;
  } catch (const tambril::Error& e) {
    throw CommandError(kExitCannotRun, e.what());
  }
}

// Returns 0 even for a damaged table; the damage shows only in headerProblems and damaged, or in
// the Warning lines.
int Info(const std::string& path, bool asJson) {
  const Described table = Describe(path);
  const TableStructure& s = table.header.structure;
  const TableFigures fig = FiguresOf(s);
  const std::vector<Index> indexes = AllIndexes(s);
  if (asJson) {
    json j;
    j["table"] = path;
    j["figures"] = FiguresJson(fig);
    // The record count as the header states it; no records are counted.
    j["records"] = table.header.recordCount;
    j["nextAutoInc"] = table.header.nextAutoInc;
    j["headerProblems"] = table.problems;
    j["damaged"] = !table.problems.empty();
    for (std::size_t i = 0; i < s.fields.size(); ++i)
      j["fields"].push_back({{"name", s.fields[i].name}, {"type", TypeSpelling(s.fields[i])}, {"key", i < s.keyFields}});
    // These arrays are set before the loops so an empty section prints as [] instead of being left
    // out.
    j["indexes"] = json::array();
    for (const Index& x : indexes)
      j["indexes"].push_back({{"name", x.primary ? "(primary)" : x.name}, {"fields", FieldNames(s, x.fields)},
                              {"unique", x.unique}, {"primary", x.primary}});
    j["checks"] = json::array();
    for (const ValidityCheck& c : s.checks) {
      const Field& f = s.fields[c.field];
      // min, max and default appear only when the check sets them; required is always written.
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
  // The labels follow the JSON figures in the same order; %-21s pads each one to 21 columns, and
  // "Restructure Version:" (20 characters) fits with one space.
  const std::pair<const char*, unsigned> rows[] = {
      {"Fields:", fig.fields},          {"Record Size:", fig.recordSize},
      {"Indexes:", fig.indexes},        {"Validities:", fig.validities},
      {"References:", fig.references},  {"Restructure Version:", fig.restructureVersion},
      {"Aux Passwords:", fig.auxPasswords}, {"Code Page:", fig.codePage},
      {"Block Size:", fig.blockSize},   {"Table Level:", fig.tableLevel}};
  for (const auto& [label, value] : rows) std::printf("%-21s%u\n", label, value);
  // Records are printed on their own line as a 64-bit count, because the rows above hold unsigned
  // values.
  std::printf("%-21s%llu\n", "Records:", static_cast<unsigned long long>(table.header.recordCount));
  for (const std::string& p : table.problems) std::printf("Warning:             %s\n", p.c_str());
  if (!table.problems.empty())
    std::printf("Warning:             the table is damaged: verify it, and rebuild it to repair it\n");
  std::printf("\nFields:\n");
  for (std::size_t i = 0; i < s.fields.size(); ++i)
    std::printf("  %-3zu %-31s %-12s%s\n", i + 1, s.fields[i].name.c_str(), TypeSpelling(s.fields[i]).c_str(),
                i < s.keyFields ? " key" : "");
  // Each section heading appears only when that section has entries.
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
    // Master fields are names in the master table, not positions in s, so they are joined directly
    // and not through FieldNames.
    for (const auto& m : r.masterFields) master += (master.empty() ? "" : ",") + m;
    std::printf("  %-31s (%s) -> %s (%s)\n", r.name.c_str(), FieldNames(s, r.fields).c_str(), r.masterTable.c_str(),
                master.c_str());
  }
  if (!s.auxPasswords.empty()) std::printf("\nAux passwords:\n");
  for (const AuxPassword& a : s.auxPasswords) std::printf("  %-31s %s\n", a.name.c_str(), RightsText(a.rights).c_str());
  return 0;
}

}  // namespace

// The options sit in a shared_ptr so the returned lambda still owns the values that CLI11 parsed
// into them when it runs later.
CommandRun RegisterInfo(CLI::App& command) {
  struct Options {
    std::string table;
    bool json = false;
  };
  auto options = std::make_shared<Options>();
  command.description("Show a table's ten figures and its structure");
  command.add_option("TABLE", options->table, "Table file")->required();
  command.add_flag("--json", options->json, "Print JSON");
  return [options] {
    // Root describing a user's table reads it as that user.
    const tambril::ActingAs as(options->table);
    return Info(options->table, options->json);
  };
}

}  // namespace tambril::cli
